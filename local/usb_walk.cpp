#include "local/usb_walk.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "util/coding.h"

namespace tarvimo {
namespace {

using platform::DeviceAccess;
using platform::DeviceHandle;
using platform::DeviceRequest;

// The number is appended as a single digit, so the names run from HCD0 to HCD9; a larger count
// would need another way to format it.
constexpr int kHcdNumbers = 10;
// The first request for a name carries room for its length and one unit (the records are
// packed: 6 bytes, and 10 with the connection index in front).
constexpr std::size_t kNameProbeBytes = 6;
constexpr std::size_t kConnectionNameProbeBytes = 10;
// No driver reports names this long; a larger length is taken as a failed request.
constexpr std::uint32_t kMaxNameBytes = 0x10000;
// The descriptor type sits in the high byte of the request value and the descriptor index in the
// low byte; 0x0200 is therefore configuration 0.
constexpr std::uint16_t kConfigurationRequest = 0x0200;
constexpr std::uint16_t kStringRequest = 0x0300;
constexpr std::uint16_t kConfigurationHeadBytes = 9;
// The largest length a string descriptor's one-byte length field can state, so one request is
// enough and no size probe is needed.
constexpr std::uint16_t kStringRequestBytes = 255;

const std::u16string kDevicePrefix = u"\\\\.\\";

// Sends `buffer` as the request and takes the reply into it; the returned size, never more
// than the buffer holds, or none when the device refused.
std::optional<std::size_t> Ask(DeviceHandle& handle, DeviceRequest request, UsbBytes& buffer) {
  std::size_t returned = 0;
  // One buffer is both input and output, so the request is overwritten by the reply. A caller that
  // asks again has to build the request anew.
  if (!handle.Control(request, buffer.data(), buffer.size(), buffer.data(), buffer.size(),
                      returned))
    return std::nullopt;
  return std::min(returned, buffer.size());
}

// A name reply: `lengthAt` holds the reply's whole size (ActualLength), the name follows.
// The first request learns the size, the second reads the whole reply; a size of
// `shortest` bytes or less counts as a failure.
std::optional<std::u16string> ReadName(DeviceHandle& handle, DeviceRequest request,
                                       const UsbBytes& probe, std::size_t lengthAt,
                                       std::size_t shortest) {
  UsbBytes first = probe;
  const std::optional<std::size_t> probed = Ask(handle, request, first);
  if (!probed || *probed < lengthAt + 4) return std::nullopt;
  const std::uint32_t actual = DecodeFixed32(first.data() + lengthAt);
  if (actual <= shortest || actual > kMaxNameBytes) return std::nullopt;
  UsbBytes whole(actual, 0);
  std::copy(probe.begin(), probe.begin() + static_cast<std::ptrdiff_t>(lengthAt), whole.begin());
  const std::optional<std::size_t> returned = Ask(handle, request, whole);
  if (!returned) return std::nullopt;
  std::u16string name;
  for (std::size_t at = lengthAt + 4; at + 2 <= *returned; at += 2) {
    const auto unit = static_cast<char16_t>(DecodeFixed16(&whole[at]));
    if (unit == 0) break;
    name.push_back(unit);
  }
  return name;
}

class Walk {
 public:
  explicit Walk(platform::DeviceSystem& system) : system_(system) {}

  std::vector<UsbDeviceEntry> Run() {
    // The numbered names go first, which puts controllers reached this way ahead of those found
    // only through their interface.
    for (int i = 0; i < kHcdNumbers; ++i) {
      TakeController(kDevicePrefix + u"HCD" + static_cast<char16_t>(u'0' + i));
    }
    // The largest possible limit means that no interface is left out for the size of its detail.
    const auto interfaces = system_.PresentInterfaces(platform::InterfaceClass::kUsbHostController,
                                                      std::numeric_limits<std::size_t>::max());
    for (const platform::DeviceInterface& controller : interfaces) TakeController(controller.path);
    return std::move(selected_);
  }

 private:
  void TakeController(const std::u16string& path) {
    const std::unique_ptr<DeviceHandle> controller = system_.Open(path, DeviceAccess::kWrite);
    if (!controller) return;
    const UsbBytes probe(kNameProbeBytes, 0);
    const std::optional<std::u16string> key =
        ReadName(*controller, DeviceRequest::kHcdDriverKeyName, probe, 0, kNameProbeBytes);
    // The same controller is met through its HCD name and through its interface.
    if (!key || std::find(driverKeys_.begin(), driverKeys_.end(), *key) != driverKeys_.end())
      return;
    // Recorded before the root hub is asked for, so a controller whose hub name cannot be read is
    // not tried again through its second path.
    driverKeys_.push_back(*key);
    const std::optional<std::u16string> rootHub =
        ReadName(*controller, DeviceRequest::kRootHubName, probe, 0, kNameProbeBytes);
    if (rootHub) WalkHub(*rootHub);
  }

  // Takes the name without the device prefix, as ReadName returns it, and adds the prefix here.
  // The hub's handle stays open while its ports, and any hubs below them, are walked.
  void WalkHub(const std::u16string& name) {
    const std::unique_ptr<DeviceHandle> hub =
        system_.Open(kDevicePrefix + name, DeviceAccess::kWrite);
    if (!hub) return;
    // Starts as zeros, so a reply too short to reach the port count leaves 0 ports and the loop
    // does nothing.
    UsbBytes information(kUsbNodeInformationBytes, 0);
    if (!Ask(*hub, DeviceRequest::kNodeInformation, information)) return;
    const std::uint8_t ports = information[6];  // bNumberOfPorts of the hub descriptor
    // Ports are numbered from 1. The counter is wider than the count, so a hub reporting 255 ports
    // still ends the loop.
    for (std::uint32_t port = 1; port <= ports; ++port) WalkPort(*hub, port);
  }

  void WalkPort(DeviceHandle& hub, std::uint32_t port) {
    std::optional<UsbConnectionRecord> connection = ReadConnection(hub, port);
    if (!connection) return;
    UsbDeviceEntry entry;
    entry.connection = *connection;
    if (connection->connectionStatus == kUsbDeviceConnected)
      entry.configuration = ReadConfiguration(hub, port);
    if (entry.configuration && HasStringIndex(entry)) ReadStrings(hub, port, entry);
    if (connection->deviceIsHub) {
      UsbBytes probe(kConnectionNameProbeBytes, 0);
      EncodeFixed32(probe.data(), port);
      const std::optional<std::u16string> name =
          ReadName(hub, DeviceRequest::kNodeConnectionName, probe, 4, kConnectionNameProbeBytes);
      if (name) WalkHub(*name);
      return;
    }
    if (connection->connectionStatus != kUsbNoDeviceConnected &&
        IsMassStorageDevice(entry.connection, entry.configuration))
      selected_.push_back(std::move(entry));
  }

  // The extended record, or the older one converted when the hub does not know it.
  static std::optional<UsbConnectionRecord> ReadConnection(DeviceHandle& hub, std::uint32_t port) {
    UsbBytes reply(kUsbConnectionRecordBytes, 0);
    EncodeFixed32(reply.data(), port);
    if (const auto returned = Ask(hub, DeviceRequest::kNodeConnectionInformationEx, reply)) {
      if (auto record = ReadConnectionRecord(reply.data(), *returned)) return record;
    }
    std::fill(reply.begin(), reply.end(), 0);
    EncodeFixed32(reply.data(), port);
    const auto returned = Ask(hub, DeviceRequest::kNodeConnectionInformation, reply);
    if (!returned) return std::nullopt;
    return ReadOldConnectionRecord(reply.data(), *returned);
  }

  // Reads in two steps: nine bytes to learn the total length, then the whole. For a total of 32
  // the replies must be exactly 21 and 44 bytes, counting the 12-byte header.
  static std::optional<UsbBytes> ReadConfiguration(DeviceHandle& hub, std::uint32_t port) {
    UsbBytes head = DescriptorRequest(port, kConfigurationRequest, 0, kConfigurationHeadBytes);
    const auto headReturned = Ask(hub, DeviceRequest::kDescriptorFromNodeConnection, head);
    if (!headReturned || *headReturned != head.size()) return std::nullopt;
    const UsbBytes first(head.begin() + kUsbDescriptorRequestHeader, head.end());
    const std::uint16_t total = ConfigurationTotalLength(first);
    // A total below 9 could not even cover the configuration descriptor's own nine bytes.
    if (total <= 8) return std::nullopt;
    UsbBytes full = DescriptorRequest(port, kConfigurationRequest, 0, total);
    const auto fullReturned = Ask(hub, DeviceRequest::kDescriptorFromNodeConnection, full);
    if (!fullReturned || *fullReturned != full.size()) return std::nullopt;
    UsbBytes configuration(full.begin() + kUsbDescriptorRequestHeader, full.end());
    // Rejects a configuration whose stated length differs between the two reads, so a kept one
    // holds exactly as many bytes as it claims.
    if (ConfigurationTotalLength(configuration) != total) return std::nullopt;
    return configuration;
  }

  // Needs entry.configuration to be set; the caller checks this.
  static bool HasStringIndex(const UsbDeviceEntry& entry) {
    const UsbConnectionRecord& device = entry.connection;
    return device.ManufacturerIndex() != 0 || device.ProductIndex() != 0 ||
           device.SerialNumberIndex() != 0 ||
           !ConfigurationStringIndexes(*entry.configuration).empty();
  }

  static std::optional<UsbBytes> ReadString(DeviceHandle& hub, std::uint32_t port,
                                            std::uint8_t index, std::uint16_t language) {
    // For index 2 the value is 0x0302.
    UsbBytes request = DescriptorRequest(port, static_cast<std::uint16_t>(kStringRequest | index),
                                         language, kStringRequestBytes);
    const auto returned = Ask(hub, DeviceRequest::kDescriptorFromNodeConnection, request);
    if (!returned) return std::nullopt;
    return AcceptedStringDescriptor(request.data(), *returned);
  }

  // Descriptor 0 lists the languages; every string is then read in each of them.
  static void ReadStrings(DeviceHandle& hub, std::uint32_t port, UsbDeviceEntry& entry) {
    std::optional<UsbBytes> zero = ReadString(hub, port, 0, 0);
    if (!zero) return;
    // The languages are taken out before the next line moves the bytes away. Descriptor 0 is kept
    // too, under index 0 and language 0.
    const std::vector<std::uint16_t> languages = LanguageIds(*zero);
    entry.strings.push_back({0, 0, std::move(*zero)});
    std::vector<std::uint8_t> indexes = {entry.connection.ManufacturerIndex(),
                                         entry.connection.ProductIndex(),
                                         entry.connection.SerialNumberIndex()};
    const std::vector<std::uint8_t> more = ConfigurationStringIndexes(*entry.configuration);
    indexes.insert(indexes.end(), more.begin(), more.end());
    // An index used twice, say by the product and an interface, is read and stored twice; lookups
    // by index take the first.
    for (std::uint8_t index : indexes) {
      if (index == 0) continue;
      for (std::uint16_t language : languages) {
        // A string refused in one language is skipped without affecting the others, so an index
        // may have fewer entries than there are languages.
        if (std::optional<UsbBytes> string = ReadString(hub, port, index, language))
          entry.strings.push_back({index, language, std::move(*string)});
      }
    }
  }

  // Held by reference, so the device system must outlive the walk.
  platform::DeviceSystem& system_;
  std::vector<std::u16string> driverKeys_;
  std::vector<UsbDeviceEntry> selected_;
};

}  // namespace

std::vector<UsbDeviceEntry> ListMassStorageDevices(platform::DeviceSystem& system) {
  return Walk(system).Run();
}

}  // namespace tarvimo
