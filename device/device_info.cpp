/*
 * Converts a USB device record to a flat message of names and values and back, compares records,
 * and derives a record from a USB instance ID. Vendor and product numbers travel as one 16-bit
 * character each, the GUID as fixed-width hexadecimal digits. Reading a message is lenient: absent
 * fields become empty or 0 instead of failing. The instance ID parser moves one position through
 * literals and digit runs, and keeps what it has read when a part does not match. No state is kept
 * between calls.
 */
#include "device/device_info.h"

#include <cstring>

#include "util/message.h"

namespace tarvimo {
namespace {

constexpr char16_t kHexDigits[] = u"0123456789ABCDEF";

// Writes the highest digit first and pads with zeros: 0x1F in 4 digits gives "001F". Bits above
// the requested width are dropped.
void AppendHex(WString& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += kHexDigits[(value >> shift) & 0xF];
}

// Returns 0 both for '0' and for a character that is no digit, so ScanHex has to test the
// character before calling it.
std::uint32_t HexDigitValue(char16_t unit) {
  const char16_t upper = ToUpperAscii(unit);
  if (upper >= u'0' && upper <= u'9') return upper - u'0';
  if (upper >= u'A' && upper <= u'F') return upper - u'A' + 10;
  return 0;
}

// `digits` hexadecimal digits from `position` on; a missing digit counts as 0.
std::uint32_t ReadHex(const WString& text, int32_t& position, int digits) {
  std::uint32_t value = 0;
  // The position advances over bad digits too, so the next field still starts at its fixed offset.
  // "1G" read as two digits gives 0x10.
  for (int i = 0; i < digits; ++i) value = (value << 4) | HexDigitValue(text.GetAt(position++));
  return value;
}

// Undoes the one-character form in which DeviceInfoToText stores the vendor and product numbers;
// an empty value gives 0.
std::uint16_t FirstUnit(const WString& text) {
  return text.IsEmpty() ? 0 : text.GetAt(0);
}

// Reads hexadecimal digits as sscanf's %x does: stops at the first other character.
bool ScanHex(const WString& text, int32_t& position, std::uint32_t& value) {
  const int32_t start = position;
  value = 0;
  while (position < text.Length()) {
    const char16_t unit = ToUpperAscii(text.GetAt(position));
    const bool digit = (unit >= u'0' && unit <= u'9') || (unit >= u'A' && unit <= u'F');
    if (!digit) break;
    // Beyond 8 digits the oldest ones are shifted out, leaving the last 8.
    value = (value << 4) | HexDigitValue(unit);
    ++position;
  }
  // At least one digit is required; with none, the position has not moved.
  return position > start;
}

// Letter case is ignored. The position moves past the literal only on a match, so a failed attempt
// consumes nothing.
bool ScanLiteral(const WString& text, int32_t& position, const char16_t* literal) {
  const int32_t length = static_cast<int32_t>(std::char_traits<char16_t>::length(literal));
  if (text.Mid(position, length).CompareNoCase(literal) != 0) return false;
  position += length;
  return true;
}

}  // namespace

bool operator==(const Guid& a, const Guid& b) {
  return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 &&
         std::memcmp(a.data4, b.data4, sizeof a.data4) == 0;
}

// A field added to DeviceInfo has to be added here and in both text functions, or changes in it go
// unnoticed or are lost in transfer.
bool operator==(const DeviceInfo& a, const DeviceInfo& b) {
  return a.DeviceID == b.DeviceID && a.ManufacturerID == b.ManufacturerID &&
         a.ProductID == b.ProductID && a.SerialNumber == b.SerialNumber &&
         a.IsSerialNumberGenerated == b.IsSerialNumberGenerated &&
         a.Manufacturer == b.Manufacturer && a.Product == b.Product && a.Path == b.Path &&
         a.DriveLetter == b.DriveLetter && a.guidDeviceInterface == b.guidDeviceInterface;
}

// The widths 8, 4, 4 and 8 times 2 make 32 digits without separators; GuidFromText relies on these
// same widths to find each part.
WString GuidToText(const Guid& guid) {
  WString text;
  AppendHex(text, guid.data1, 8);
  AppendHex(text, guid.data2, 4);
  AppendHex(text, guid.data3, 4);
  for (std::uint8_t byte : guid.data4) AppendHex(text, byte, 2);
  return text;
}

Guid GuidFromText(const WString& text) {
  Guid guid;
  int32_t position = 0;
  guid.data1 = ReadHex(text, position, 8);
  guid.data2 = static_cast<std::uint16_t>(ReadHex(text, position, 4));
  guid.data3 = static_cast<std::uint16_t>(ReadHex(text, position, 4));
  for (std::uint8_t& byte : guid.data4)
    byte = static_cast<std::uint8_t>(ReadHex(text, position, 2));
  return guid;
}

// The numeric IDs are stored as raw characters, not digits: 0x0041 becomes "A". Any nonzero
// IsSerialNumberGenerated is written as '1', so a record holding 2 would not compare equal after a
// round trip.
WString DeviceInfoToText(const DeviceInfo& info) {
  return EncodeMessage({
      u"DeviceID",
      info.DeviceID,
      u"ManufacturerID",
      WString(static_cast<char16_t>(info.ManufacturerID)),
      u"ProductID",
      WString(static_cast<char16_t>(info.ProductID)),
      u"SerialNumber",
      info.SerialNumber,
      u"IsSerialNumberGenerated",
      WString(info.IsSerialNumberGenerated != 0 ? u'1' : u'0'),
      u"Manufacturer",
      info.Manufacturer,
      u"Product",
      info.Product,
      u"Path",
      info.Path,
      u"DriveLetter",
      info.DriveLetter,
      u"guidDeviceInterface",
      GuidToText(info.guidDeviceInterface),
  });
}

// The keys have to match those written by DeviceInfoToText.
DeviceInfo DeviceInfoFromText(const WString& text) {
  const WString none;
  DeviceInfo info;
  info.DeviceID = GetMessageValue(text, u"DeviceID", none);
  info.ManufacturerID = FirstUnit(GetMessageValue(text, u"ManufacturerID", none));
  info.ProductID = FirstUnit(GetMessageValue(text, u"ProductID", none));
  info.SerialNumber = GetMessageValue(text, u"SerialNumber", none);
  info.IsSerialNumberGenerated = GetMessageInt(text, u"IsSerialNumberGenerated", none);
  info.Manufacturer = GetMessageValue(text, u"Manufacturer", none);
  info.Product = GetMessageValue(text, u"Product", none);
  info.Path = GetMessageValue(text, u"Path", none);
  info.DriveLetter = GetMessageValue(text, u"DriveLetter", none);
  info.guidDeviceInterface = GuidFromText(GetMessageValue(text, u"guidDeviceInterface", none));
  return info;
}

// "USB\VID_1234&PID_5678\BENCH0001" gives 0x1234, 0x5678, the serial "BENCH0001" and a generated
// flag of 0. The nesting keeps earlier parts when a later one fails: with no "&PID_" the vendor
// number is still set.
DeviceInfo DescribeUsbInstance(const WString& instanceId) {
  DeviceInfo info;
  info.DeviceID = instanceId;
  int32_t position = 0;
  std::uint32_t vendor = 0;
  std::uint32_t product = 0;
  if (ScanLiteral(instanceId, position, u"USB\\VID_") && ScanHex(instanceId, position, vendor)) {
    info.ManufacturerID = static_cast<std::uint16_t>(vendor);
    if (ScanLiteral(instanceId, position, u"&PID_") && ScanHex(instanceId, position, product)) {
      info.ProductID = static_cast<std::uint16_t>(product);
      if (ScanLiteral(instanceId, position, u"\\")) {
        // The serial runs to the first white space or the end of the text, so further backslashes
        // would be part of it.
        int32_t end = position;
        while (end < instanceId.Length() && !IsWhiteSpace(instanceId.GetAt(end))) ++end;
        info.SerialNumber = instanceId.Mid(position, end - position);
      }
    }
  }
  // Windows puts '&' into the instance part it makes up for a device without a usable serial
  // number, as in "7&1A2B3C&0". This also runs after a failed parse, where the empty serial sets
  // the flag to 0.
  info.IsSerialNumberGenerated = info.SerialNumber.Find(u'&') >= 0 ? 1 : 0;
  return info;
}

}  // namespace tarvimo
