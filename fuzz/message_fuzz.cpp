// Reading a message from any text: the item count, every item, the values of the protocol's
// keys and the word arrays in them. Reading never fails, so the checks are that the readers
// agree with one another and that what a reader returns encodes and reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "util/message.h"

namespace tarvimo::fuzz {
namespace {

const char16_t* const kKeys[] = {u"UID",       u"ACTION",    u"COMPUTER", u"RESULT",
                                 u"nPosition", u"wNewValue", u"pSize",    u"nStart",
                                 u"nCount",    u"arWORDS",   u"DRIVES",   u"DRIVEINFO"};

constexpr std::size_t kCheckedItems = 16;

// The most words decoded from one value: enough to cover any value of a small input.
constexpr std::size_t kMaxWords = 1024;

void CheckWords(const WString& value) {
  const std::size_t count = std::min<std::size_t>(value.Length() / 4 + 1, kMaxWords);
  std::vector<std::uint16_t> words(count, 0xFFFF);
  DecodeWords(value, count, words.data());
  const WString again = EncodeWords(words.data(), count);
  Check(again.Length() == static_cast<int32_t>(4 * count), "EncodeWords writes 4 digits a word");
  std::vector<std::uint16_t> decoded(count, 0);
  DecodeWords(again, count, decoded.data());
  Check(decoded == words, "DecodeWords reads back what EncodeWords wrote");
}

// What the strict reader accepts, the lenient one reads alike: the same items, the same
// value for every key.
void CheckStrictReading(const WString& message, const std::vector<WString>& items) {
  std::vector<std::u16string_view> strict;
  if (!ReadMessagePairs(message.View(), strict)) return;
  Check(strict.size() == items.size(), "both readers see the same number of items");
  for (std::size_t i = 0; i < strict.size(); ++i)
    Check(strict[i] == items[i].View(), "both readers see the same items");
  for (const char16_t* key : kKeys) {
    const std::u16string_view* value = FindPairValue(strict, key);
    const WString lenient = GetMessageValue(message, key, u"\xFFFF");
    Check(value == nullptr ? lenient == u"\xFFFF" : lenient.View() == *value,
          "both readers find the same value");
  }
}

}  // namespace
}  // namespace tarvimo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvimo;
  using namespace tarvimo::fuzz;
  const WString message = TextOf(data, size);
  const int32_t count = GetMessageItemCount(message);
  const std::vector<WString> items = GetMessageItems(message);
  Check(static_cast<int64_t>(items.size()) <= std::max(count, 0), "no more items than counted");
  // Each GetMessageItem walks from the start: the first items and the last one suffice.
  auto checkItem = [&](std::size_t i) {
    Check(GetMessageItem(message, static_cast<int32_t>(i)) == items[i],
          "GetMessageItem agrees with GetMessageItems");
  };
  for (std::size_t i = 0; i < std::min(items.size(), kCheckedItems); ++i) checkItem(i);
  if (items.size() > kCheckedItems) checkItem(items.size() - 1);
  Check(GetMessageItem(message, -1).IsEmpty(), "a negative index reads as empty");
  Check(GetMessageItem(message, static_cast<int32_t>(items.size())).IsEmpty(),
        "an index past the items reads as empty");

  const WString encoded = EncodeMessage(items);
  Check(GetMessageItems(encoded) == items, "the items encode and read back unchanged");

  const WString fallback = u"\xFFFF";
  for (const char16_t* key : kKeys) {
    const WString value = GetMessageValue(message, key, fallback);
    GetMessageInt(message, key, u"");
    if (value != fallback) CheckWords(value);
  }
  // The first key of the message names the first pair. (With an odd count, the value of a
  // last key is read from whatever follows the counted items.)
  if (count >= 2 && items.size() >= 2) {
    Check(GetMessageValue(message, items[0], fallback) == items[1], "the first pair is found");
  }
  CheckStrictReading(message, items);
  CheckWords(message);
  return 0;
}
