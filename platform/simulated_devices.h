// A scripted machine of USB controllers, hubs, ports and volumes that answers the device
// requests with the system's byte layouts. The Linux platform layer builds one from the
// simulated sticks of $TARVIMO_MACHINE; tests build their own, with refusals and malformed
// descriptors, on every platform.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/devices.h"

namespace tarvimo::platform::sim {

using Bytes = std::vector<std::uint8_t>;

// USB_CONNECTION_STATUS values used here.
constexpr std::uint32_t kNoDeviceConnected = 0;
constexpr std::uint32_t kDeviceConnected = 1;

struct StringReply {
  std::uint8_t index = 0;
  std::uint16_t language = 0;
  Bytes bytes;  // the descriptor as the device returns it, well formed or not
};

struct Hub;

enum class ConnectionAnswer { kEx, kOldOnly, kNone };

struct Port {
  ConnectionAnswer answer = ConnectionAnswer::kEx;
  std::uint32_t status = kNoDeviceConnected;
  Bytes deviceDescriptor;  // the first 18 bytes go into the connection record
  std::uint8_t speed = 2;  // high speed; the older record only tells low speed (0) or not
  std::uint16_t address = 0;
  // The configuration descriptor the device returns, cut to the length asked for. Null:
  // every configuration request is refused.
  std::optional<Bytes> configuration;
  // When set, what the full-length configuration request returns instead.
  std::optional<Bytes> configurationFullRead;
  std::vector<StringReply> strings;  // a string request not listed here is refused
  std::shared_ptr<Hub> hub;          // set: the port holds an external hub
  bool nameRefused = false;          // the external hub's name cannot be read
};

struct Hub {
  std::u16string name;  // opened as "\\.\" followed by the name
  bool opens = true;
  bool answersNodeInformation = true;
  std::uint8_t portCount = 0;  // bNumberOfPorts of its hub descriptor
  std::vector<Port> ports;     // ports[i] is port i + 1; ports past the list are empty
};

struct Controller {
  std::optional<int> hcdNumber;             // also reached as "\\.\HCDn"
  std::u16string interfacePath;             // listed as a host controller interface unless empty
  std::optional<std::u16string> driverKey;  // null: the request is refused
  std::shared_ptr<Hub> rootHub;             // null: the root hub name is refused
};

struct Volume {
  char16_t letter = u'C';
  bool opens = true;
  std::optional<std::uint32_t> deviceNumber;  // null: the request is refused
  DriveType driveType = DriveType::kFixed;
  std::optional<std::u16string> dosDevice;  // null: QueryDosDevice fails
};

struct StorageDevice {
  InterfaceClass interfaceClass = InterfaceClass::kDisk;
  std::u16string path;
  std::u16string parentInstanceId;
  std::optional<std::uint32_t> deviceNumber;
  bool opens = true;
};

struct Machine {
  std::vector<Controller> controllers;
  std::vector<Volume> volumes;
  std::vector<StorageDevice> storage;
};

class SimulatedSystem : public DeviceSystem {
 public:
  explicit SimulatedSystem(Machine machine);
  ~SimulatedSystem() override;

  std::unique_ptr<DeviceHandle> Open(const std::u16string& path, DeviceAccess access) override;
  std::vector<DeviceInterface> PresentInterfaces(InterfaceClass interfaceClass,
                                                 std::size_t maxDetailBytes) override;
  DriveType DriveTypeOf(const std::u16string& root) override;
  bool DosDeviceOf(const std::u16string& name, std::u16string& target) override;

  // Handles opened and not yet closed.
  int OpenHandles() const;

  // The machine and the handle count, shared with the handles so that they outlive it.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

// One simulated stick, as tarvimo-store attach describes it: a USB device on a port of the
// machine's root hub with its volumes, or an internal disk with volumes only.
struct Stick {
  int port = 1;
  bool internal = false;
  Bytes deviceDescriptor;
  Bytes configuration;
  std::vector<StringReply> strings;
  std::u16string instanceId;  // of the USB device, or of the disk's parent when internal
  InterfaceClass interfaceClass = InterfaceClass::kDisk;
  DriveType driveType = DriveType::kRemovable;
  std::uint32_t deviceNumber = 0;
  struct Drive {
    char16_t letter;
    std::u16string dosDevice;
  };
  std::vector<Drive> drives;
};

// Descriptors as a device returns them.
Bytes DeviceDescriptor(std::uint8_t deviceClass, std::uint16_t vendorId, std::uint16_t productId,
                       std::uint8_t manufacturerIndex, std::uint8_t productIndex,
                       std::uint8_t serialNumberIndex);
// An interface descriptor of the class followed by two bulk endpoints.
Bytes InterfaceDescriptor(std::uint8_t number, std::uint8_t interfaceClass,
                          std::uint8_t interfaceIndex = 0);
// A configuration descriptor holding the interfaces, its wTotalLength and bNumInterfaces set.
Bytes ConfigurationDescriptor(const std::vector<Bytes>& interfaces,
                              std::uint8_t configurationIndex = 0);
Bytes StringDescriptor(const std::u16string& text);
Bytes LanguageDescriptor(const std::vector<std::uint16_t>& languages);

// What tarvimo-store attach is told about a stick.
struct StickDescription {
  std::uint16_t vendorId = 0x1234;
  std::uint16_t productId = 0x5678;
  std::optional<std::u16string> serialNumber;  // none: the system makes the instance part up
  std::u16string manufacturer;                 // empty: the device has no such string
  std::u16string product;
  std::vector<std::uint16_t> languages = {0x0409};
  std::uint8_t deviceClass = 0;    // 8, or 0 with the class given by the interface
  bool massStorageSecond = false;  // the mass-storage interface comes after another one
  InterfaceClass interfaceClass = InterfaceClass::kDisk;
  bool fixed = false;     // a disk that reports itself as a fixed drive
  bool internal = false;  // an internal disk, not on the USB bus
  int port = 1;
  std::uint32_t deviceNumber = 1;
  std::u16string letters;  // its drive letters, upper case
};

// The stick's descriptors, strings (texts in languages after the first carry the language
// in brackets), instance ID and volumes.
Stick MakeStick(const StickDescription& wanted);

// The text form of a stick, one "key = value" line each, descriptors as hexadecimal bytes.
std::string StickToText(const Stick& stick);
// False with `why` when the text is no stick.
bool StickFromText(const std::string& text, Stick& stick, std::string& why);
// The simulated machine of a set of sticks: one host controller, reached both as HCD0 and
// through its interface, whose root hub holds the USB sticks on their ports.
Machine MachineOfSticks(const std::vector<Stick>& sticks);

}  // namespace tarvimo::platform::sim
