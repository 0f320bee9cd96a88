#include "local/usb_descriptors.h"

#include <algorithm>
#include <cstring>

#include "util/coding.h"

namespace tarvimo {
namespace {

constexpr std::uint8_t kStringDescriptorType = 3;
constexpr std::uint8_t kInterfaceDescriptorType = 4;

// The packed layout both requests share; byte 23 is the speed or the low-speed flag.
std::optional<UsbConnectionRecord> ReadCommonFields(const std::uint8_t* reply,
                                                    std::size_t returned) {
  if (reply == nullptr || returned < kUsbConnectionRecordHeader) return std::nullopt;
  UsbConnectionRecord record;
  record.connectionIndex = DecodeFixed32(reply);
  std::memcpy(record.deviceDescriptor, reply + 4, kUsbDeviceDescriptorBytes);
  record.currentConfigurationValue = reply[22];
  record.speed = reply[23];
  record.deviceIsHub = reply[24] != 0;
  record.deviceAddress = DecodeFixed16(reply + 25);
  record.numberOfOpenPipes = DecodeFixed32(reply + 27);
  record.connectionStatus = DecodeFixed32(reply + 31);
  return record;
}

// The length test also lets callers read up to descriptor[8] without a check of their own.
bool IsInterfaceDescriptor(const std::uint8_t* descriptor, std::uint8_t length) {
  return descriptor[1] == kInterfaceDescriptorType && (length == 9 || length == 11);
}

}  // namespace

std::uint16_t UsbConnectionRecord::VendorId() const {
  return DecodeFixed16(deviceDescriptor + 8);
}

std::uint16_t UsbConnectionRecord::ProductId() const {
  return DecodeFixed16(deviceDescriptor + 10);
}

std::optional<UsbConnectionRecord> ReadConnectionRecord(const std::uint8_t* reply,
                                                        std::size_t returned) {
  return ReadCommonFields(reply, returned);
}

std::optional<UsbConnectionRecord> ReadOldConnectionRecord(const std::uint8_t* reply,
                                                           std::size_t returned) {
  std::optional<UsbConnectionRecord> record = ReadCommonFields(reply, returned);
  // The flag and the speed constants run opposite ways: a flag of 1 becomes 0 (low), and a flag of
  // 0 becomes 1 (full).
  if (record) record->speed = record->speed != 0 ? kUsbLowSpeed : kUsbFullSpeed;
  return record;
}

std::uint16_t ConfigurationTotalLength(const UsbBytes& configuration) {
  return configuration.size() < 4 ? 0 : DecodeFixed16(configuration.data() + 2);
}

bool HasMassStorageInterface(const UsbBytes& configuration) {
  bool found = false;
  ForEachDescriptor(configuration, [&](const std::uint8_t* descriptor, std::uint8_t length) {
    // The interface test must come first, since a visited descriptor may be shorter than the six
    // bytes needed for descriptor[5].
    if (IsInterfaceDescriptor(descriptor, length) && descriptor[5] == kUsbMassStorageClass)
      found = true;
  });
  return found;
}

bool IsMassStorageDevice(const UsbConnectionRecord& connection,
                         const std::optional<UsbBytes>& configuration) {
  if (connection.DeviceClass() == kUsbMassStorageClass) return true;
  // Class 0 leaves the class to the interfaces. With another nonzero class the interfaces are not
  // consulted, and without a configuration class 0 gives false.
  return connection.DeviceClass() == 0 && configuration && HasMassStorageInterface(*configuration);
}

std::vector<std::uint8_t> ConfigurationStringIndexes(const UsbBytes& configuration) {
  std::vector<std::uint8_t> indexes;
  if (configuration.size() >= 9 && configuration[6] != 0) indexes.push_back(configuration[6]);
  ForEachDescriptor(configuration, [&](const std::uint8_t* descriptor, std::uint8_t length) {
    // Accepts a length of 9 or more, wider than IsInterfaceDescriptor, because only byte 8 has to
    // exist. Repeated indexes are kept.
    if (descriptor[1] == kInterfaceDescriptorType && length >= 9 && descriptor[8] != 0)
      indexes.push_back(descriptor[8]);
  });
  return indexes;
}

UsbBytes DescriptorRequest(std::uint32_t connectionIndex, std::uint16_t value, std::uint16_t index,
                           std::uint16_t length) {
  UsbBytes request(kUsbDescriptorRequestHeader + length, 0);
  EncodeFixed32(request.data(), connectionIndex);
  request[4] = 0x80;  // device to host
  request[5] = 6;     // GET_DESCRIPTOR
  EncodeFixed16(request.data() + 6, value);
  EncodeFixed16(request.data() + 8, index);
  EncodeFixed16(request.data() + 10, length);
  return request;
}

std::optional<UsbBytes> AcceptedStringDescriptor(const std::uint8_t* reply, std::size_t returned) {
  if (reply == nullptr || returned < kUsbDescriptorRequestHeader + 2) return std::nullopt;
  const std::uint8_t* descriptor = reply + kUsbDescriptorRequestHeader;
  const std::uint8_t length = descriptor[0];
  if (descriptor[1] != kStringDescriptorType) return std::nullopt;
  // With a length byte of 4 the reply must be exactly 16 bytes. Together with the minimum of 14
  // above, this also rules out lengths 0 and 1.
  if (returned != std::size_t{length} + kUsbDescriptorRequestHeader) return std::nullopt;
  if (length % 2 != 0) return std::nullopt;
  return UsbBytes(descriptor, descriptor + length);
}

std::vector<std::uint16_t> LanguageIds(const UsbBytes& descriptorZero) {
  std::vector<std::uint16_t> languages;
  const std::size_t end =
      std::min<std::size_t>(descriptorZero.empty() ? 0 : descriptorZero[0], descriptorZero.size());
  for (std::size_t at = 2; at + 2 <= end; at += 2)
    languages.push_back(DecodeFixed16(&descriptorZero[at]));
  return languages;
}

WString StringText(const UsbDeviceEntry& device, std::uint8_t index) {
  if (index == 0) return WString();
  for (const UsbStringDescriptor& string : device.strings) {
    if (string.index != index) continue;
    const std::size_t end =
        std::min<std::size_t>(string.bytes.empty() ? 0 : string.bytes[0], string.bytes.size());
    std::u16string text;
    for (std::size_t at = 2; at + 2 <= end; at += 2)
      text.push_back(static_cast<char16_t>(DecodeFixed16(&string.bytes[at])));
    return WString(std::u16string_view(text));
  }
  return WString();
}

}  // namespace tarvimo
