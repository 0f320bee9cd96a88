// The message form shared by the host's argument and result lists, the device service's
// requests and responses, and the DeviceInfo text: a 10-digit item count, then each item as
// a 10-digit length in UTF-16 units followed by its text. Items alternate key and value.
// The lenient reading below never fails and never reads outside the text: malformed input
// reads as fewer or empty items and zero numbers. The strict reading at the end refuses
// anything but the exact form, for a peer that must not have a malformed request guessed at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "util/wstring.h"

namespace tarvimo {

// The units of one count field.
inline constexpr std::size_t kMessageFieldUnits = 10;
// Writes a count field at `digits`: `value` as 10 zero-padded decimal digits (the lowest 10
// digits of a larger value).
void FormatMessageField(std::uint64_t value, char16_t* digits);

WString EncodeMessage(std::initializer_list<WString> items);
WString EncodeMessage(const std::vector<WString>& items);
// `prefix` followed by the message of `items`, for a text that carries a message after text
// of its own; the items are not copied on the way.
std::u16string MessageAfter(std::u16string_view prefix,
                            std::initializer_list<std::u16string_view> items);
int32_t GetMessageItemCount(const WString& message);
// The item at a 0-based index; empty when the index is negative or not below the count.
WString GetMessageItem(const WString& message, int32_t index);
// The items that the text holds, in order: at most as many as the count says, fewer when
// the text ends early (the missing items would all read as empty).
std::vector<WString> GetMessageItems(const WString& message);
// The same items as views into `message`, copying no text; `declared` receives the count the
// message states (0 when negative), which may exceed the items the text holds.
std::vector<std::u16string_view> GetMessageItemViews(std::u16string_view message,
                                                     int32_t* declared = nullptr);
// The value of the first pair whose key matches, ignoring the case of A to Z.
WString GetMessageValue(const WString& message, const WString& key, const WString& fallback);
int32_t GetMessageInt(const WString& message, const WString& key, const WString& fallback);

// Each word as 4 upper-case hexadecimal digits, no separator.
WString EncodeWords(const uint16_t* words, size_t count);
// Fills `count` words from 4 digits each; a character that is no upper-case hexadecimal
// digit counts as 0, and digits missing at the end of the text count as 0.
void DecodeWords(const WString& text, size_t count, uint16_t* words);

// Strict reading. The items of `message` when it is exactly a message of key-value pairs:
// every count field 10 decimal digits, an even item count, every item inside the text and
// nothing after the last one; false otherwise. The items are views into `message`.
bool ReadMessagePairs(std::u16string_view message, std::vector<std::u16string_view>& items);
// The value of the first pair of `items` whose key matches, ignoring the case of A to Z;
// null when none does.
const std::u16string_view* FindPairValue(const std::vector<std::u16string_view>& items,
                                         std::u16string_view key);
// A signed 32-bit number exactly as "%ld" writes it: an optional minus sign and 1 to 10
// digits, nothing before or after, within the 32-bit range.
bool ReadNumberStrictly(std::u16string_view text, int32_t& value);
// Exactly `count` words of 4 upper-case hexadecimal digits each, nothing more.
bool DecodeWordsStrictly(std::u16string_view text, size_t count, std::vector<uint16_t>& words);

}  // namespace tarvimo
