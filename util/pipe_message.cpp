#include "util/pipe_message.h"

#include <algorithm>

#include "util/coding.h"
#include "util/message.h"

namespace tarvimo {
namespace {

constexpr char16_t kIdKey[] = u"UID";

// The units before the first null unit of `size` bytes.
std::size_t UnitsBeforeNull(const std::uint8_t* bytes, std::size_t size) {
  std::size_t count = 0;
  while (count < size / 2 && DecodeFixed16(bytes + 2 * count) != 0) ++count;
  return count;
}

void PutUnits(std::vector<std::uint8_t>& bytes, std::u16string_view units) {
  const std::size_t at = bytes.size();
  bytes.resize(at + 2 * units.size());
  for (std::size_t i = 0; i < units.size(); ++i) EncodeFixed16(&bytes[at + 2 * i], units[i]);
}

void PutField(std::vector<std::uint8_t>& bytes, std::uint64_t value) {
  char16_t digits[kMessageFieldUnits];
  FormatMessageField(value, digits);
  PutUnits(bytes, std::u16string_view(digits, kMessageFieldUnits));
}

}  // namespace

void EncodePipeMessage(std::u16string_view message, std::vector<std::uint8_t>& bytes) {
  bytes.reserve(bytes.size() + 2 * (message.size() + 1));
  PutUnits(bytes, message);
  PutFixed16(bytes, 0);
}

void EncodePipeRequest(const WString& request, std::u16string_view id,
                       std::vector<std::uint8_t>& bytes) {
  const std::u16string_view units = request.View();
  const std::u16string_view items =
      units.size() > kMessageFieldUnits ? units.substr(kMessageFieldUnits) : std::u16string_view();
  const std::u16string_view key = kIdKey;
  bytes.reserve(bytes.size() +
                2 * (3 * kMessageFieldUnits + key.size() + id.size() + items.size() + 1));
  PutField(bytes, static_cast<std::uint64_t>(
                      std::max<std::int64_t>(std::int64_t{GetMessageItemCount(request)} + 2, 0)));
  PutField(bytes, key.size());
  PutUnits(bytes, key);
  PutField(bytes, id.size());
  PutUnits(bytes, id);
  EncodePipeMessage(items, bytes);
}

WString DecodePipeMessage(const std::uint8_t* bytes, std::size_t size) {
  std::u16string units(UnitsBeforeNull(bytes, size), u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) units[i] = DecodeFixed16(bytes + 2 * i);
  return WString(std::u16string_view(units));
}

std::u16string_view DecodePipeMessageInPlace(char16_t* units, std::size_t size) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(units);
  const std::size_t count = UnitsBeforeNull(bytes, size);
  // Each unit is read from its own two bytes before it is written over them.
  for (std::size_t i = 0; i < count; ++i) units[i] = DecodeFixed16(bytes + 2 * i);
  return std::u16string_view(units, count);
}

}  // namespace tarvimo
