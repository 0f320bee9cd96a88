/*
 * Makes a key source from a cipher key and a check text, and derives from them the texts that tie
 * a store to one device. Active picks where the two values come from: the profile file named at
 * run time, parsed line by line, or the constants of the build. Parsing stops at the first error,
 * with a null result and a reason. File name, trailer and fingerprint all come from Derive, which
 * keeps them apart by a purpose string, so a change there changes all three.
 */
#include "local/key_source.h"

#include <optional>

#include "platform/codepage.h"
#include "platform/file.h"
#include "tarvimo_key_profile.h"

namespace tarvimo {
namespace {

constexpr std::size_t kMaxProfileBytes = 64 * 1024;
constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// The carriage return is here because lines are split at '\n' alone: in a file with CRLF line ends
// it stays at the end of the line and must pass as white space.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

std::string_view TrimLeft(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  return text;
}

// What may follow a value: nothing, white space, or white space and a comment.
bool IsValueEnd(std::string_view rest) {
  // The size comparison shows whether a blank was trimmed before the '#'. After a key, " # old" is
  // a comment, while "# old" directly against the last digit makes the value invalid.
  const std::string_view trimmed = TrimLeft(rest);
  return trimmed.empty() || (trimmed.front() == '#' && trimmed.size() < rest.size());
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseKey(std::string_view value, std::vector<std::uint8_t>& key, std::string& why) {
  std::size_t digits = 0;
  while (digits < value.size() && HexValue(value[digits]) >= 0) ++digits;
  // The key is filled only after the whole value has passed, so a refused value leaves it empty.
  // "0aFF # x" has 4 digits and becomes the bytes 0x0A and 0xFF.
  if (digits == 0 || !IsValueEnd(value.substr(digits)))
    return why = "cipher-key is not hexadecimal", false;
  if (digits % 2 != 0 || digits > 2 * Blowfish::kMaxKeyBytes) {
    return why = "cipher-key must be 1 to 56 whole bytes", false;
  }
  for (std::size_t i = 0; i < digits; i += 2) {
    key.push_back(static_cast<std::uint8_t>(HexValue(value[i]) * 16 + HexValue(value[i + 1])));
  }
  return true;
}

bool ParseCheckText(std::string_view value, Units& check, std::string& why) {
  const std::size_t n = KeySource::kCheckTextUnits;
  // The length test comes first and guards both the indexing and substr(n), which would throw on a
  // shorter value. Spaces and '#' among the first 40 characters belong to the text, but blanks
  // before it were already trimmed by ParseLine.
  bool printable = value.size() >= n;
  for (std::size_t i = 0; printable && i < n; ++i) printable = value[i] >= ' ' && value[i] <= '~';
  if (!printable || !IsValueEnd(value.substr(n))) {
    return why = "check-text must be exactly 40 printable ASCII characters", false;
  }
  check.assign(value.begin(), value.begin() + n);
  return true;
}

// Empty means not given yet. Neither parser accepts an empty value, so emptiness is enough to
// detect both a repeated name and a missing one.
struct ProfileValues {
  std::vector<std::uint8_t> key;
  Units check;
};

// Line `number`; false with `why` on a line that is not a known "name = value".
bool ParseLine(std::string_view line, int number, ProfileValues& values, std::string& why) {
  line = TrimLeft(line);
  if (line.empty() || line.front() == '#') return true;
  // The first '=' splits the line, so a check text may itself contain '='.
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) {
    return why = "line " + std::to_string(number) + " is not 'name = value'", false;
  }
  std::string_view name = line.substr(0, equals);
  while (!name.empty() && IsBlank(name.back())) name.remove_suffix(1);
  const std::string_view value = TrimLeft(line.substr(equals + 1));
  if (name == "cipher-key") {
    if (!values.key.empty()) return why = "cipher-key given twice", false;
    return ParseKey(value, values.key, why);
  }
  if (name == "check-text") {
    if (!values.check.empty()) return why = "check-text given twice", false;
    return ParseCheckText(value, values.check, why);
  }
  why = "line " + std::to_string(number) + ": unknown name '" + std::string(name) + "'";
  return false;
}

std::optional<std::string> ReadProfileFile(const std::u16string& path, std::string& why) {
  platform::File file;
  std::uint64_t size = 0;
  if (!file.Open(path, platform::File::Mode::kReadExisting) || !file.Size(size)) {
    why = "cannot be opened";
    return std::nullopt;
  }
  // Checked on the 64-bit size, before the cast and the allocation, so neither can be driven by a
  // huge file.
  if (size > kMaxProfileBytes) {
    why = "is too large to be a key profile";
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(size), '\0');
  std::size_t read = 0;
  if (!file.Read(text.data(), text.size(), read) || read != text.size()) {
    why = "cannot be read";
    return std::nullopt;
  }
  return text;
}

void AppendUtf16Le(std::vector<std::uint8_t>& bytes, std::uint16_t unit) {
  bytes.push_back(static_cast<std::uint8_t>(unit));
  bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
}

// Writes exactly `digits` characters, with leading zeros: 0x781 in 4 digits becomes "0781". The
// fixed width keeps the vendor and product numbers from running into each other.
void AppendHex(std::vector<std::uint8_t>& bytes, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    AppendUtf16Le(bytes, static_cast<std::uint8_t>(kHexDigits[(value >> shift) & 0xF]));
  }
}

std::uint32_t BigEndianWord(const std::uint8_t* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | bytes[3];
}

void AppendBigEndianWord(std::vector<std::uint8_t>& out, std::uint32_t word) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(word >> shift));
}

}  // namespace

std::shared_ptr<const KeySource> KeySource::FromProfileText(std::string_view text,
                                                            std::string& why) {
  ProfileValues values;
  // An editor may save the profile with a UTF-8 byte-order mark.
  if (text.substr(0, kUtf8ByteOrderMark.size()) == kUtf8ByteOrderMark)
    text.remove_prefix(kUtf8ByteOrderMark.size());
  for (int number = 1; !text.empty(); ++number) {
    const std::size_t end = text.find('\n');
    if (!ParseLine(text.substr(0, end), number, values, why)) return nullptr;
    // Without a final newline `end` is npos: substr above then took the whole rest, and the rest
    // is removed here, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  if (values.key.empty() || values.check.empty()) {
    why = "needs both cipher-key and check-text";
    return nullptr;
  }
  return std::make_shared<const KeySource>(values.key, values.check);
}

std::shared_ptr<const KeySource> KeySource::FromBuild() {
  const std::vector<std::uint8_t> key(std::begin(build_profile::kCipherKey),
                                      std::end(build_profile::kCipherKey));
  const Units check(std::begin(build_profile::kCheckText), std::end(build_profile::kCheckText));
  return std::make_shared<const KeySource>(key, check);
}

std::shared_ptr<const KeySource> KeySource::Active(std::string& why) {
  const std::u16string path = platform::RunTimeKeyProfilePath();
  // The build's keys serve only when no profile is named. A named profile that cannot be read or
  // parsed gives null, not the build's keys, so the caller doesn't go on under keys other than
  // those asked for.
  if (path.empty()) return FromBuild();
  std::string reason;
  const std::optional<std::string> text = ReadProfileFile(path, reason);
  std::shared_ptr<const KeySource> keys;
  if (text) keys = FromProfileText(*text, reason);
  if (!keys) {
    why = platform::ToAnsi(path.data(), path.size()) + ": " + reason +
          " (the key profile that TARVIMO_KEY_PROFILE names)";
  }
  return keys;
}

KeySource::KeySource(const std::vector<std::uint8_t>& key, const Units& checkText)
    : cipher_(key.data(), key.size()), checkText_(checkText) {}

// A keyed derivation: a CBC-MAC under the cipher key over the length, the check text and
// the device's identity, then counter blocks enciphered from that tag. Without the profile
// nobody can tell which device a store file name belongs to, or forge one.
std::vector<std::uint8_t> KeySource::Derive(const char* purpose, const DeviceInfo& device,
                                            std::size_t bytes) const {
  // The message is check text, purpose, newline, eight hex digits, newline, serial number, in
  // UTF-16LE. Any change to this order or encoding gives existing devices new file names and
  // trailers.
  std::vector<std::uint8_t> message;
  for (std::uint16_t unit : checkText_) AppendUtf16Le(message, unit);
  for (const char* c = purpose; *c != '\0'; ++c)
    AppendUtf16Le(message, static_cast<std::uint8_t>(*c));
  AppendUtf16Le(message, u'\n');
  AppendHex(message, device.ManufacturerID, 4);
  AppendHex(message, device.ProductID, 4);
  AppendUtf16Le(message, u'\n');
  for (int32_t i = 0; i < device.SerialNumber.Length(); ++i) {
    // Serial numbers that differ only in the case of ASCII letters give the same result, in line
    // with the drive search, which ignores case when it compares them.
    AppendUtf16Le(message, ToUpperAscii(device.SerialNumber.GetAt(i)));
  }
  std::vector<std::uint8_t> input;
  // The first block holds the message's byte length. A plain CBC-MAC is sound only when no message
  // is the beginning of another, and the length in front ensures that.
  AppendBigEndianWord(input, 0);
  AppendBigEndianWord(input, static_cast<std::uint32_t>(message.size()));
  input.insert(input.end(), message.begin(), message.end());
  // Zero-fills up to whole 8-byte blocks. For "store-trailer" and a 12-character serial number the
  // message is 150 bytes, the input 158, and the padded input 160. The length in front keeps the
  // padding from being mistaken for message bytes.
  input.resize((input.size() + 7) / 8 * 8, 0);

  std::uint32_t left = 0;
  std::uint32_t right = 0;
  for (std::size_t i = 0; i < input.size(); i += 8) {
    left ^= BigEndianWord(&input[i]);
    right ^= BigEndianWord(&input[i + 4]);
    cipher_.EncipherBlock(left, right);
  }
  std::vector<std::uint8_t> out;
  // The tag in left and right stays unchanged; the counter alters a copy, so successive blocks
  // differ. A block yields 8 bytes: a request for 20 takes three rounds, and the resize cuts 24
  // back to 20.
  for (std::uint32_t counter = 1; out.size() < bytes; ++counter) {
    std::uint32_t blockLeft = left;
    std::uint32_t blockRight = right ^ counter;
    cipher_.EncipherBlock(blockLeft, blockRight);
    AppendBigEndianWord(out, blockLeft);
    AppendBigEndianWord(out, blockRight);
  }
  out.resize(bytes);
  return out;
}

WString KeySource::StoreFileName(const DeviceInfo& device) const {
  std::u16string name;
  name.reserve(kFileNameDigits);
  // A byte gives two digits, high half first, hence half as many bytes as digits: 0xA7 becomes
  // "A7".
  for (std::uint8_t byte : Derive("store-file-name", device, kFileNameDigits / 2)) {
    name += static_cast<char16_t>(kHexDigits[byte >> 4]);
    name += static_cast<char16_t>(kHexDigits[byte & 0xF]);
  }
  return WString(name);
}

std::string KeySource::Fingerprint() const {
  std::string digits;
  // A blank device stands in for a real one, so the 16 digits depend on the profile alone. Two
  // profiles can be compared by them without showing the key.
  for (std::uint8_t byte : Derive("profile-fingerprint", DeviceInfo(), 8)) {
    digits += kHexDigits[byte >> 4];
    digits += kHexDigits[byte & 0xF];
  }
  return digits;
}

Units KeySource::TrailerText(const DeviceInfo& device) const {
  Units trailer;
  // The digits are stored as 16-bit units, and the separate purpose keeps the trailer from
  // repeating the digits visible in the file name.
  for (std::uint8_t byte : Derive("store-trailer", device, kTrailerUnits / 2)) {
    trailer.push_back(static_cast<std::uint16_t>(kHexDigits[byte >> 4]));
    trailer.push_back(static_cast<std::uint16_t>(kHexDigits[byte & 0xF]));
  }
  return trailer;
}

}  // namespace tarvimo
