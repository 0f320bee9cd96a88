#include "util/message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace tarvimo {
namespace {

std::u16string U(const WString& s) {
  return std::u16string(s.View());
}

TEST(Message, EncodesTheIncrementRequestExample) {
  WString request = EncodeMessage(
      {u"UID", u"5", u"ACTION", u"Increment", u"COMPUTER", u"PC7", u"nPosition", u"12"});
  EXPECT_EQ(U(request),
            u"0000000008"
            u"0000000003UID"
            u"00000000015"
            u"0000000006ACTION"
            u"0000000009Increment"
            u"0000000008COMPUTER"
            u"0000000003PC7"
            u"0000000009nPosition"
            u"000000000212");
  EXPECT_EQ(GetMessageItemCount(request), 8);
  EXPECT_EQ(U(GetMessageItem(request, 3)), u"Increment");
  EXPECT_EQ(U(GetMessageItem(request, 8)), u"");
  EXPECT_EQ(U(GetMessageItem(request, -1)), u"");
  EXPECT_EQ(GetMessageInt(request, u"nposition", u"0"), 12);
}

TEST(Message, ValueLookUpWalksPairs) {
  WString m = EncodeMessage({u"ACTION", u"RESULT", u"Result", u"3", u"RESULT", u"4"});
  EXPECT_EQ(GetMessageInt(m, u"RESULT", u""), 3) << "a value is never taken for a key";
  EXPECT_EQ(U(GetMessageValue(m, u"missing", u"dflt")), u"dflt");
  WString empty_value = EncodeMessage({u"K", u""});
  EXPECT_EQ(U(GetMessageValue(empty_value, u"K", u"dflt")), u"");
  // An empty key is a key like any other.
  WString empty_key = EncodeMessage({u"A", u"1", u"", u"v"});
  EXPECT_EQ(U(GetMessageValue(empty_key, u"", u"dflt")), u"v");
  EXPECT_EQ(U(GetMessageValue(EncodeMessage({u"A", u"1"}), u"", u"dflt")), u"dflt");
  // The count says one pair: the second is never looked at.
  WString short_count = u"0000000002" + EncodeMessage({u"A", u"1", u"B", u"2"}).Mid(10);
  EXPECT_EQ(U(GetMessageValue(short_count, u"B", u"none")), u"none");
}

TEST(Message, NestedMessagesComeBackWhole) {
  WString inner = EncodeMessage({u"VID", u"1234"});
  WString outer = EncodeMessage({u"DRIVEINFO", inner});
  WString back = GetMessageValue(outer, u"DRIVEINFO", u"");
  EXPECT_EQ(back, inner);
  EXPECT_EQ(GetMessageInt(back, u"VID", u"0"), 1234);
}

TEST(Message, MalformedInputStaysInsideTheText) {
  const char16_t* cases[] = {
      u"",
      u"0000000003",
      u"000000000",
      u"0000000002000000009"
      u"ab",
      u"0000000002-000000005abc",
      u"00000000029999999999ab",
      u"-000000002",
      u"+000000001"
      u"0000000001x",
      u"  00000001"
      u"0000000001x",
      u"abcdefghij0000000001x",
  };
  for (const char16_t* text : cases) {
    WString m(text);
    for (int i = -1; i < 4; ++i) (void)GetMessageItem(m, i);
    (void)GetMessageValue(m, u"", u"d");
    (void)GetMessageItems(m);
  }
  WString truncated(u"00000000050000000001r0000000001a00000000011");
  std::vector<WString> items = GetMessageItems(truncated);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(U(items[2]), u"1");
  EXPECT_EQ(U(GetMessageItem(u"00000000029999999999ab", 0)), u"ab") << "cut at the end";
  EXPECT_EQ(GetMessageItemCount(u"abc"), 0);
}

TEST(Message, ItemViewsReadAsItemsDoAndMessageAfterEncodesAsEncodeMessage) {
  for (const char16_t* text :
       {u"00000000050000000001r0000000001a00000000011", u"00000000029999999999ab", u"abc",
        u"-000000002", u"0000000002000000000100000000021"}) {
    const WString message(text);
    int32_t declared = -7;
    std::vector<std::u16string_view> views = GetMessageItemViews(message.View(), &declared);
    std::vector<WString> items = GetMessageItems(message);
    ASSERT_EQ(views.size(), items.size()) << message.Narrow();
    for (size_t i = 0; i < views.size(); ++i) EXPECT_EQ(views[i], items[i].View());
    EXPECT_EQ(declared, std::max(GetMessageItemCount(message), 0));
  }
  EXPECT_EQ(MessageAfter(u"TAG", {u"r", u"", u"value"}),
            u"TAG" + std::u16string(EncodeMessage({u"r", u"", u"value"}).View()));
}

TEST(Message, OddCountComparesTheLastKey) {
  WString m(
      u"0000000003"
      u"0000000001A"
      u"00000000011"
      u"0000000001B");
  EXPECT_EQ(U(GetMessageValue(m, u"B", u"dflt")), u"");
}

TEST(Words, EncodeAndDecode) {
  const uint16_t words[] = {1, 43981, 65535, 10};
  WString text = EncodeWords(words, 4);
  EXPECT_EQ(U(text), u"0001ABCDFFFF000A");
  uint16_t back[4] = {};
  DecodeWords(text, 4, back);
  EXPECT_EQ(back[1], 43981);
  EXPECT_EQ(back[3], 10);
  EXPECT_EQ(U(EncodeWords(words, 0)), u"");
  uint16_t shorter[2] = {7, 7};
  DecodeWords(u"00F", 2, shorter);  // missing digits read as 0
  EXPECT_EQ(shorter[0], 0x00F0);
  EXPECT_EQ(shorter[1], 0);
}

TEST(StrictMessage, ReadsAWellFormedMessageOfPairsInPlace) {
  const WString inner = EncodeMessage({u"VID", u"1234"});
  const WString m =
      EncodeMessage({u"UID", u"5", u"Action", u"Read", u"DRIVEINFO", inner, u"", u""});
  std::vector<std::u16string_view> items;
  ASSERT_TRUE(ReadMessagePairs(m.View(), items));
  ASSERT_EQ(items.size(), 8u);
  EXPECT_EQ(items[5], inner.View()) << "a nested message is one opaque item";
  EXPECT_EQ(items[5].data(), m.View().data() + m.View().find(inner.View()));
  ASSERT_NE(FindPairValue(items, u"ACTION"), nullptr);
  EXPECT_EQ(*FindPairValue(items, u"ACTION"), u"Read");
  EXPECT_EQ(*FindPairValue(items, u""), u"");
  EXPECT_EQ(FindPairValue(items, u"Read"), nullptr) << "values are never taken for keys";
  EXPECT_TRUE(ReadMessagePairs(u"0000000000", items));
  EXPECT_TRUE(items.empty());
}

TEST(StrictMessage, RefusesAnythingButTheExactForm) {
  const std::u16string pair(EncodeMessage({u"UID", u"5"}).View());
  const std::u16string cases[] = {
      u"",
      u"000000000",                     // count field short
      u"00000000x2" + pair.substr(10),  // count field not digits
      u" 000000002" + pair.substr(10),  // leading space
      u"-000000002" + pair.substr(10),  // sign
      pair.substr(0, pair.size() - 1),  // last item cut short
      pair + u"0000000001X",            // text after the last item
      u"0000000001"
      u"0000000003UID",                 // odd count
      u"9999999999" + pair.substr(10),  // more items than the text holds
      u"0000000002"
      u"9999999999UID",  // item longer than the text
      u"0000000002"
      u"000000003 UID00000000015",  // length field not digits
  };
  for (const std::u16string& text : cases) {
    std::vector<std::u16string_view> items = {u"stale"};
    EXPECT_FALSE(ReadMessagePairs(text, items)) << WString(std::u16string_view(text)).Narrow();
  }
}

TEST(StrictMessage, NumbersAreTakenOnlyAsPercentLdWritesThem) {
  struct Case {
    const char16_t* text;
    bool valid;
    int32_t value;
  };
  const Case cases[] = {
      {u"0", true, 0},
      {u"12", true, 12},
      {u"-7", true, -7},
      {u"007", true, 7},
      {u"2147483647", true, INT32_MAX},
      {u"-2147483648", true, INT32_MIN},
      {u"2147483648", false, 0},
      {u"-2147483649", false, 0},
      {u"99999999999", false, 0},
      {u"", false, 0},
      {u"-", false, 0},
      {u"+1", false, 0},
      {u" 1", false, 0},
      {u"1 ", false, 0},
      {u"1x", false, 0},
      {u"0x10", false, 0},
  };
  for (const Case& c : cases) {
    int32_t value = 12345;
    EXPECT_EQ(ReadNumberStrictly(c.text, value), c.valid) << WString(c.text).Narrow();
    if (c.valid) {
      EXPECT_EQ(value, c.value) << WString(c.text).Narrow();
    }
  }
}

TEST(StrictMessage, WordsMustBeExactlyCountTimesFourUpperCaseDigits) {
  std::vector<uint16_t> words;
  ASSERT_TRUE(DecodeWordsStrictly(u"0001ABCDFFFF", 3, words));
  EXPECT_EQ(words, (std::vector<uint16_t>{1, 0xABCD, 0xFFFF}));
  EXPECT_TRUE(DecodeWordsStrictly(u"", 0, words));
  EXPECT_TRUE(words.empty());
  EXPECT_FALSE(DecodeWordsStrictly(u"0001", 2, words));
  EXPECT_FALSE(DecodeWordsStrictly(u"00010002", 1, words));
  EXPECT_FALSE(DecodeWordsStrictly(u"abcd", 1, words));
  EXPECT_FALSE(DecodeWordsStrictly(u"00G0", 1, words));
  EXPECT_FALSE(DecodeWordsStrictly(u"0001", SIZE_MAX / 2, words)) << "no overflow of 4 * count";
}

}  // namespace
}  // namespace tarvimo
