// DeviceInfo: the description of one attached USB storage device, and its message text.
#pragma once

#include <cstdint>
#include <vector>

#include "util/wstring.h"

namespace tarvimo {

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::uint8_t data4[8] = {};

  friend bool operator==(const Guid& a, const Guid& b);
  friend bool operator!=(const Guid& a, const Guid& b) { return !(a == b); }
};

struct DeviceInfo {
  WString DeviceID;
  std::uint16_t ManufacturerID = 0;
  std::uint16_t ProductID = 0;
  WString SerialNumber;
  std::int32_t IsSerialNumberGenerated = 1;
  WString Manufacturer;
  WString Product;
  WString Path;
  WString DriveLetter;
  Guid guidDeviceInterface;

  // Every field equal; texts compared exactly, letter case included.
  friend bool operator==(const DeviceInfo& a, const DeviceInfo& b);
  friend bool operator!=(const DeviceInfo& a, const DeviceInfo& b) { return !(a == b); }
};

// A list of records, each owned by the list.
using DeviceInfoList = std::vector<DeviceInfo>;

// The message of 20 items: each field name followed by its value.
WString DeviceInfoToText(const DeviceInfo& info);
// Reads the fields from a message, keys in any letter case; missing fields stay as in a new
// record, except IsSerialNumberGenerated, which reads as 0 when missing.
DeviceInfo DeviceInfoFromText(const WString& text);

// 32 upper-case hexadecimal digits: data1, data2, data3, then the 8 bytes of data4.
WString GuidToText(const Guid& guid);
// Reads the digits in that order; a character that is no hexadecimal digit counts as 0.
Guid GuidFromText(const WString& text);

// Fills DeviceID, ManufacturerID, ProductID, SerialNumber and IsSerialNumberGenerated from
// a USB instance ID "USB\VID_xxxx&PID_xxxx\serial"; what the ID does not hold stays new.
DeviceInfo DescribeUsbInstance(const WString& instanceId);

}  // namespace tarvimo
