// USB descriptors and the hub driver's records as plain bytes: the connection record of a
// hub port, the scans of a configuration descriptor, the acceptance of string descriptors
// and the texts of a device entry. Every reader stays inside the bytes it is given.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "util/wstring.h"

namespace tarvimo {

using UsbBytes = std::vector<std::uint8_t>;

// The request header (connection index and setup packet) before descriptor data.
constexpr std::size_t kUsbDescriptorRequestHeader = 12;
// The connection record up to its pipe list, and with room for 30 pipes.
constexpr std::size_t kUsbConnectionRecordHeader = 35;
constexpr std::size_t kUsbConnectionRecordBytes = 365;
constexpr std::size_t kUsbNodeInformationBytes = 76;
constexpr std::size_t kUsbDeviceDescriptorBytes = 18;

constexpr std::uint32_t kUsbNoDeviceConnected = 0;
constexpr std::uint32_t kUsbDeviceConnected = 1;
constexpr std::uint8_t kUsbLowSpeed = 0;
constexpr std::uint8_t kUsbFullSpeed = 1;
constexpr std::uint8_t kUsbMassStorageClass = 8;

// The fields of USB_NODE_CONNECTION_INFORMATION_EX before its pipe list.
struct UsbConnectionRecord {
  std::uint32_t connectionIndex = 0;
  std::uint8_t deviceDescriptor[kUsbDeviceDescriptorBytes] = {};
  std::uint8_t currentConfigurationValue = 0;
  std::uint8_t speed = 0;
  bool deviceIsHub = false;
  std::uint16_t deviceAddress = 0;
  std::uint32_t numberOfOpenPipes = 0;
  std::uint32_t connectionStatus = kUsbNoDeviceConnected;

  std::uint8_t DeviceClass() const { return deviceDescriptor[4]; }
  std::uint16_t VendorId() const;
  std::uint16_t ProductId() const;
  std::uint8_t ManufacturerIndex() const { return deviceDescriptor[14]; }
  std::uint8_t ProductIndex() const { return deviceDescriptor[15]; }
  std::uint8_t SerialNumberIndex() const { return deviceDescriptor[16]; }
};

// Reads the reply to the extended connection request; none when it is shorter than the
// record's fixed part.
std::optional<UsbConnectionRecord> ReadConnectionRecord(const std::uint8_t* reply,
                                                        std::size_t returned);
// Reads the reply to the older request, whose speed byte is a low-speed flag: the speed
// becomes low when it is set and full otherwise.
std::optional<UsbConnectionRecord> ReadOldConnectionRecord(const std::uint8_t* reply,
                                                           std::size_t returned);

// wTotalLength of a configuration descriptor; 0 when fewer than 4 bytes are there.
std::uint16_t ConfigurationTotalLength(const UsbBytes& configuration);

// Calls visit(const uint8_t* descriptor, uint8_t bLength) for each descriptor from the
// start to wTotalLength (never past the bytes held), stopping at a descriptor whose
// bLength is 0 or that would run past the end.
template <typename Visit>
void ForEachDescriptor(const UsbBytes& configuration, Visit visit) {
  const std::size_t end =
      std::min<std::size_t>(ConfigurationTotalLength(configuration), configuration.size());
  std::size_t at = 0;
  while (at + 2 <= end) {
    const std::uint8_t length = configuration[at];
    if (length == 0 || at + length > end) return;
    visit(configuration.data() + at, length);
    at += length;
  }
}

// An interface descriptor (type 4, bLength 9 or 11) of class 8 in the configuration.
bool HasMassStorageInterface(const UsbBytes& configuration);
// A mass-storage device: device class 8, or class 0 with a mass-storage interface.
bool IsMassStorageDevice(const UsbConnectionRecord& connection,
                         const std::optional<UsbBytes>& configuration);
// iConfiguration, then the iInterface of each interface descriptor, zeros left out.
std::vector<std::uint8_t> ConfigurationStringIndexes(const UsbBytes& configuration);

// A descriptor request for a connection: the 12-byte header and room for `length` bytes.
UsbBytes DescriptorRequest(std::uint32_t connectionIndex, std::uint16_t value, std::uint16_t index,
                           std::uint16_t length);
// The string descriptor in a reply, accepted when at least 2 descriptor bytes came back,
// its type is 3, the reply is its bLength plus the request header, and bLength is even.
std::optional<UsbBytes> AcceptedStringDescriptor(const std::uint8_t* reply, std::size_t returned);
// The language IDs of string descriptor 0, in its order.
std::vector<std::uint16_t> LanguageIds(const UsbBytes& descriptorZero);

struct UsbStringDescriptor {
  std::uint8_t index = 0;
  std::uint16_t language = 0;
  UsbBytes bytes;
};

// A device on a hub port, as the USB walk read it.
struct UsbDeviceEntry {
  UsbConnectionRecord connection;
  std::optional<UsbBytes> configuration;
  std::vector<UsbStringDescriptor> strings;  // in the order they were read
};

// The text of the first string descriptor with the index; empty for index 0 or none.
WString StringText(const UsbDeviceEntry& device, std::uint8_t index);

}  // namespace tarvimo
