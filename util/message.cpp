#include "util/message.h"

#include <algorithm>

namespace tarvimo {
namespace {

constexpr int32_t kField = kMessageFieldUnits;

// The units of [start, start + length) that the message holds, read in place.
std::u16string_view PieceView(std::u16string_view units, int64_t start, int64_t length) {
  if (start < 0 || start >= static_cast<int64_t>(units.size())) return {};
  return units.substr(static_cast<size_t>(start),
                      static_cast<size_t>(std::clamp<int64_t>(length, 0, INT32_MAX)));
}

int32_t ReadField(std::u16string_view message, int64_t position) {
  return ParseDecimal(PieceView(message, position, kField));
}

// A length field read as a count of units: negative lengths count as 0.
int64_t ReadLength(std::u16string_view message, int64_t position) {
  return std::max(ReadField(message, position), 0);
}

WString Piece(const WString& message, int64_t start, int64_t length) {
  return WString(PieceView(message.View(), start, length));
}

bool IsDigit(char16_t unit) {
  return unit >= u'0' && unit <= u'9';
}

// The value of an upper-case hexadecimal digit; -1 for any other unit.
int HexDigit(char16_t unit) {
  if (IsDigit(unit)) return unit - u'0';
  if (unit >= u'A' && unit <= u'F') return unit - u'A' + 10;
  return -1;
}

// A count field read strictly: exactly 10 decimal digits at `position`.
bool ReadFieldStrictly(std::u16string_view text, size_t position, uint64_t& value) {
  // The first test keeps the unsigned subtraction in the second from wrapping.
  if (position > text.size() || text.size() - position < kField) return false;
  value = 0;
  for (size_t i = position; i < position + kField; ++i) {
    if (!IsDigit(text[i])) return false;
    value = value * 10 + static_cast<uint64_t>(text[i] - u'0');
  }
  return true;
}

void AppendField(std::u16string& out, size_t value) {
  char16_t digits[kField];
  FormatMessageField(value, digits);
  out.append(digits, kField);
}

std::u16string_view UnitsOf(const WString& item) {
  return item.View();
}
std::u16string_view UnitsOf(std::u16string_view item) {
  return item;
}

// The units of the message of `items`: a text is sized first, so that it is allocated once.
template <typename Items>
size_t MessageSize(const Items& items) {
  size_t size = kField;
  for (const auto& item : items) size += kField + UnitsOf(item).size();
  return size;
}

template <typename Items>
void AppendItems(std::u16string& out, const Items& items) {
  AppendField(out, items.size());
  for (const auto& item : items) {
    AppendField(out, UnitsOf(item).size());
    out.append(UnitsOf(item));
  }
}

template <typename Items>
WString Encode(const Items& items) {
  std::u16string out;
  out.reserve(MessageSize(items));
  AppendItems(out, items);
  return WString(out);
}

}  // namespace

void FormatMessageField(std::uint64_t value, char16_t* digits) {
  for (int i = kField - 1; i >= 0; --i, value /= 10)
    digits[i] = static_cast<char16_t>(u'0' + value % 10);
}

WString EncodeMessage(std::initializer_list<WString> items) {
  return Encode(items);
}
WString EncodeMessage(const std::vector<WString>& items) {
  return Encode(items);
}
std::u16string MessageAfter(std::u16string_view prefix,
                            std::initializer_list<std::u16string_view> items) {
  std::u16string out;
  out.reserve(prefix.size() + MessageSize(items));
  out.append(prefix);
  AppendItems(out, items);
  return out;
}

int32_t GetMessageItemCount(const WString& message) {
  return ReadField(message.View(), 0);
}

WString GetMessageItem(const WString& message, int32_t index) {
  int32_t count = GetMessageItemCount(message);
  int64_t position = kField;
  for (int32_t i = 0; i < count && position < message.Length(); ++i) {
    int64_t length = ReadLength(message.View(), position);
    if (i == index) return Piece(message, position + kField, length);
    position += kField + length;
  }
  return WString();
}

std::vector<WString> GetMessageItems(const WString& message) {
  std::vector<WString> items;
  for (std::u16string_view item : GetMessageItemViews(message.View())) items.emplace_back(item);
  return items;
}

std::vector<std::u16string_view> GetMessageItemViews(std::u16string_view message,
                                                     int32_t* declared) {
  const int32_t count = std::max(ReadField(message, 0), 0);
  if (declared != nullptr) *declared = count;
  std::vector<std::u16string_view> items;
  // Each item takes at least its length field: a count beyond that reserves nothing more.
  items.reserve(std::min<size_t>(static_cast<size_t>(count), message.size() / kField));
  int64_t position = kField;
  for (int32_t i = 0; i < count && position < static_cast<int64_t>(message.size()); ++i) {
    int64_t length = ReadLength(message, position);
    items.push_back(PieceView(message, position + kField, length));
    position += kField + length;
  }
  return items;
}

WString GetMessageValue(const WString& message, const WString& key, const WString& fallback) {
  int32_t count = GetMessageItemCount(message);
  int64_t position = kField;
  for (int64_t pair = 0; 2 * pair < count && position <= message.Length(); ++pair) {
    int64_t key_length = ReadLength(message.View(), position);
    const std::u16string_view item_key = PieceView(message.View(), position + kField, key_length);
    position += kField + key_length;
    int64_t value_length = ReadLength(message.View(), position);
    if (EqualsNoCase(item_key, key.View())) return Piece(message, position + kField, value_length);
    position += kField + value_length;
  }
  return fallback;
}

// The fallback is parsed like a value. A key that is present without a number gives 0, not the
// fallback.
int32_t GetMessageInt(const WString& message, const WString& key, const WString& fallback) {
  return ParseDecimal(GetMessageValue(message, key, fallback));
}

WString EncodeWords(const uint16_t* words, size_t count) {
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  std::u16string out;
  out.reserve(count * 4);
  for (size_t i = 0; i < count; ++i) {
    for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(words[i] >> shift) & 0xF];
  }
  return WString(out);
}

void DecodeWords(const WString& text, size_t count, uint16_t* words) {
  // HexDigit's -1 becomes 0 here, so "1a2F" decodes to 0x102F.
  auto digit = [](char16_t c) { return static_cast<uint16_t>(std::max(HexDigit(c), 0)); };
  for (size_t i = 0; i < count; ++i) {
    uint16_t word = 0;
    for (int d = 0; d < 4; ++d) {
      int64_t at = static_cast<int64_t>(i) * 4 + d;
      word = static_cast<uint16_t>(
          word * 16 + (at < INT32_MAX ? digit(text.GetAt(static_cast<int32_t>(at))) : 0));
    }
    words[i] = word;
  }
}

// On false, `items` may still hold the pairs read before the failure. The views last only as long
// as the text behind `message`.
bool ReadMessagePairs(std::u16string_view message, std::vector<std::u16string_view>& items) {
  items.clear();
  uint64_t count = 0;
  if (!ReadFieldStrictly(message, 0, count) || count % 2 != 0) return false;
  size_t position = kField;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t length = 0;
    if (!ReadFieldStrictly(message, position, length)) return false;
    position += kField;
    // Compares with what is left instead of adding, so a huge length cannot wrap the position.
    if (length > message.size() - position) return false;
    items.push_back(message.substr(position, static_cast<size_t>(length)));
    position += static_cast<size_t>(length);
  }
  return position == message.size();
}

// The result points into `items`, so changing that vector can invalidate it. A last key without a
// value is skipped.
const std::u16string_view* FindPairValue(const std::vector<std::u16string_view>& items,
                                         std::u16string_view key) {
  for (size_t i = 0; i + 1 < items.size(); i += 2) {
    if (EqualsNoCase(items[i], key)) return &items[i + 1];
  }
  return nullptr;
}

bool ReadNumberStrictly(std::u16string_view text, int32_t& value) {
  const bool negative = !text.empty() && text[0] == u'-';
  if (negative) text.remove_prefix(1);
  // At most ten digits keep the magnitude far inside 64 bits, so the range is tested after the
  // sign: "-2147483648" passes, "2147483648" does not.
  if (text.empty() || text.size() > 10) return false;
  int64_t magnitude = 0;
  for (char16_t unit : text) {
    if (!IsDigit(unit)) return false;
    magnitude = magnitude * 10 + (unit - u'0');
  }
  const int64_t signed_value = negative ? -magnitude : magnitude;
  if (signed_value < INT32_MIN || signed_value > INT32_MAX) return false;
  value = static_cast<int32_t>(signed_value);
  return true;
}

bool DecodeWordsStrictly(std::u16string_view text, size_t count, std::vector<uint16_t>& words) {
  // The division comes first so that 4 * count cannot wrap, and both tests precede the allocation.
  if (count > text.size() / 4 || text.size() != 4 * count) return false;
  words.assign(count, 0);
  for (size_t i = 0; i < text.size(); ++i) {
    const int digit = HexDigit(text[i]);
    if (digit < 0) return false;
    words[i / 4] = static_cast<uint16_t>(words[i / 4] * 16 + digit);
  }
  return true;
}

}  // namespace tarvimo
