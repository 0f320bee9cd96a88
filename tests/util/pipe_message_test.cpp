#include "util/pipe_message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "util/message.h"

namespace tarvimo {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::u16string U(const WString& s) {
  return std::u16string(s.View());
}

TEST(PipeMessage, UnitsGoLittleEndianWithOneNullUnitAfterThem) {
  Bytes bytes = {0x55};
  EncodePipeMessage(u"A\u20AC\uFFFF", bytes);
  EXPECT_EQ(bytes, (Bytes{0x55, 0x41, 0x00, 0xAC, 0x20, 0xFF, 0xFF, 0x00, 0x00}))
      << "appended after what the buffer held";
  bytes.clear();
  EncodePipeMessage(u"", bytes);
  EXPECT_EQ(bytes, (Bytes{0, 0}));
}

// What a reader takes from the bytes of one pipe read, copied out or decoded in place.
TEST(PipeMessage, AReaderTakesTheUnitsBeforeTheFirstNullUnit) {
  const struct {
    Bytes bytes;
    std::u16string message;
  } cases[] = {
      {{0x41, 0x00, 0x42, 0x00, 0x00, 0x00}, u"AB"},
      {{0x41, 0x00, 0x00, 0x00, 0x42, 0x00}, u"A"},  // nothing after the null counts
      {{0x41, 0x00, 0xAC, 0x20}, u"A\u20AC"},        // no null: every unit
      {{0x41, 0x00, 0x42}, u"A"},                    // an odd last byte is no unit
      {{0x00, 0x41}, u"\u4100"},                     // a null byte alone ends nothing
      {{0x41}, u""},
      {{}, u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(U(DecodePipeMessage(c.bytes)), c.message) << c.bytes.size();
    std::vector<char16_t> units(c.bytes.size() / 2 + 1, u'?');
    std::copy(c.bytes.begin(), c.bytes.end(), reinterpret_cast<std::uint8_t*>(units.data()));
    EXPECT_EQ(DecodePipeMessageInPlace(units.data(), c.bytes.size()), c.message) << c.bytes.size();
  }
  const WString message = EncodeMessage({u"RESULT", u"0", u"arWORDS", u"00FF\u00E9"});
  Bytes bytes;
  EncodePipeMessage(message.View(), bytes);
  EXPECT_EQ(DecodePipeMessage(bytes), message);
}

TEST(PipeMessage, ARequestCarriesItsNumberInFrontOfItsItems) {
  Bytes bytes;
  EncodePipeRequest(EncodeMessage({u"ACTION", u"Read", u"nStart", u"3"}), u"-12", bytes);
  EXPECT_EQ(bytes.size() % 2, 0u);
  EXPECT_EQ(U(DecodePipeMessage(bytes)),
            u"0000000006"
            u"0000000003UID"
            u"0000000003-12"
            u"0000000006ACTION"
            u"0000000004Read"
            u"0000000006nStart"
            u"00000000013");
  EXPECT_EQ(bytes.end()[-2] | bytes.end()[-1], 0) << "one null unit ends it";
}

// The count is read as the lenient reader reads it and the rest passes on as it was: the
// service, not the module, judges a malformed request.
TEST(PipeMessage, ARequestOfAnyFormKeepsWhatFollowsItsCount) {
  const struct {
    std::u16string request;
    std::u16string sent;
  } cases[] = {
      {u"",
       u"0000000002"
       u"0000000003UID"
       u"00000000017"},
      {u"0000000004",
       u"0000000006"
       u"0000000003UID"
       u"00000000017"},
      {u"00000000010000000001x",
       u"0000000003"
       u"0000000003UID"
       u"00000000017"
       u"0000000001x"},
      {u"-000000009tail",
       u"0000000000"
       u"0000000003UID"
       u"00000000017"
       u"tail"},
      {u"abc",
       u"0000000002"
       u"0000000003UID"
       u"00000000017"},
  };
  for (const auto& c : cases) {
    Bytes bytes;
    EncodePipeRequest(WString(std::u16string_view(c.request)), u"7", bytes);
    EXPECT_EQ(U(DecodePipeMessage(bytes)), c.sent)
        << std::string(c.request.begin(), c.request.end());
  }
}

}  // namespace
}  // namespace tarvimo
