// The scripted machine: answers the USB host controller, hub and storage requests from a
// description, with the byte layouts the system's drivers use.
#include "platform/simulated_devices.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "platform/codepage.h"
#include "util/coding.h"

namespace tarvimo::platform::sim {
namespace {

constexpr std::size_t kNodeInformationBytes = 76;
// The packed record adds up as index 4, device descriptor 18, configuration value 1, speed 1, hub
// flag 1, address 2, open pipes 4 and status 4: 35 bytes with no padding.
constexpr std::size_t kConnectionHeaderBytes = 35;
// A 4-byte connection index and the 8-byte USB setup packet; the descriptor's own bytes start
// after them.
constexpr std::size_t kDescriptorRequestHeader = 12;
constexpr std::size_t kDeviceNumberBytes = 12;
constexpr std::uint32_t kFileDeviceCdRom = 2;
constexpr std::uint32_t kFileDeviceDisk = 7;

// A reply of `header` bytes followed by a null-terminated name, whose ActualLength (at
// `lengthAt`) is the whole size; as much as fits is returned, as the drivers do.
bool NameReply(const Bytes& header, std::size_t lengthAt, const std::u16string& name, void* out,
               std::size_t outBytes, std::size_t& returned) {
  Bytes reply = header;
  for (char16_t unit : name) PutFixed16(reply, unit);
  PutFixed16(reply, 0);
  if (outBytes < lengthAt + 4) return false;
  EncodeFixed32(reply.data() + lengthAt, static_cast<std::uint32_t>(reply.size()));
  returned = std::min(outBytes, reply.size());
  std::memcpy(out, reply.data(), returned);
  return true;
}

// Compares without regard to case for a to z only; other characters, backslashes included, must
// match exactly.
bool PathIs(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// Initialised at run time, so code that runs in another file's static initialisers cannot count on
// it being set.
const std::u16string kDevicePrefix = u"\\\\.\\";

}  // namespace

// Shared by the system and the handles it opens, so the machine outlives the SimulatedSystem
// object for as long as a handle is left. Handles point into the machine's vectors, which
// therefore must not be changed once Open has given one out.
struct SimulatedSystem::State {
  Machine machine;
  int openHandles = 0;
};

namespace {

class SimulatedHandle : public DeviceHandle {
 public:
  enum class Kind { kController, kHub, kVolume, kStorage };

  SimulatedHandle(std::shared_ptr<SimulatedSystem::State> state, Kind kind, const void* target)
      : state_(std::move(state)), kind_(kind), target_(target) {
    // Paired with the destructor's decrement, so OpenHandles is back at 0 once the callers have
    // let go of their handles.
    ++state_->openHandles;
  }
  ~SimulatedHandle() override { --state_->openHandles; }

  bool Control(DeviceRequest request, const void* in, std::size_t inBytes, void* out,
               std::size_t outBytes, std::size_t& returned) override {
    // Cleared first because the helpers set it only on success; a failed request thus reports 0
    // bytes.
    returned = 0;
    switch (kind_) {
      case Kind::kController:
        return ControllerRequest(*static_cast<const Controller*>(target_), request, out, outBytes,
                                 returned);
      case Kind::kHub:
        return HubRequest(*static_cast<const Hub*>(target_), request,
                          static_cast<const std::uint8_t*>(in), inBytes,
                          static_cast<std::uint8_t*>(out), outBytes, returned);
      case Kind::kVolume: {
        const auto& volume = *static_cast<const Volume*>(target_);
        return DeviceNumber(request, volume.deviceNumber, kFileDeviceDisk, 1, out, outBytes,
                            returned);
      }
      case Kind::kStorage: {
        const auto& device = *static_cast<const StorageDevice*>(target_);
        const std::uint32_t type =
            device.interfaceClass == InterfaceClass::kCdRom ? kFileDeviceCdRom : kFileDeviceDisk;
        // 0xFFFFFFFF is -1 in the partition field: the record speaks of the device as a whole,
        // where a volume's record above gives partition 1.
        return DeviceNumber(request, device.deviceNumber, type, 0xFFFFFFFF, out, outBytes,
                            returned);
      }
    }
    return false;
  }

 private:
  static bool ControllerRequest(const Controller& controller, DeviceRequest request, void* out,
                                std::size_t outBytes, std::size_t& returned) {
    if (request == DeviceRequest::kHcdDriverKeyName && controller.driverKey) {
      // Parentheses give four zero bytes, the room for the length at offset 0; braces would give
      // one byte of value 4. A controller described without a driver key or root hub falls through
      // to the failure below.
      return NameReply(Bytes(4), 0, *controller.driverKey, out, outBytes, returned);
    }
    if (request == DeviceRequest::kRootHubName && controller.rootHub) {
      return NameReply(Bytes(4), 0, controller.rootHub->name, out, outBytes, returned);
    }
    return false;
  }

  static bool HubRequest(const Hub& hub, DeviceRequest request, const std::uint8_t* in,
                         std::size_t inBytes, std::uint8_t* out, std::size_t outBytes,
                         std::size_t& returned) {
    if (request == DeviceRequest::kNodeInformation) {
      if (!hub.answersNodeInformation || outBytes < kNodeInformationBytes) return false;
      std::memset(out, 0, kNodeInformationBytes);
      out[4] = 9;     // bDescriptorLength
      out[5] = 0x29;  // hub descriptor
      out[6] = hub.portCount;
      returned = kNodeInformationBytes;
      return true;
    }
    if (inBytes < 4) return false;
    const std::uint32_t index = DecodeFixed32(in);
    if (index < 1 || index > hub.portCount) return false;
    static const Port kEmptyPort;
    const Port& port = index <= hub.ports.size() ? hub.ports[index - 1] : kEmptyPort;
    switch (request) {
      case DeviceRequest::kNodeConnectionInformationEx:
      case DeviceRequest::kNodeConnectionInformation:
        return ConnectionRecord(port, index, request == DeviceRequest::kNodeConnectionInformationEx,
                                out, outBytes, returned);
      case DeviceRequest::kDescriptorFromNodeConnection:
        if (inBytes < kDescriptorRequestHeader) return false;
        return Descriptor(port, in, out, outBytes, returned);
      case DeviceRequest::kNodeConnectionName: {
        if (!port.hub || port.nameRefused) return false;
        Bytes header(8);
        EncodeFixed32(header.data(), index);
        return NameReply(header, 4, port.hub->name, out, outBytes, returned);
      }
      default:
        return false;
    }
  }

  static bool ConnectionRecord(const Port& port, std::uint32_t index, bool extended,
                               std::uint8_t* out, std::size_t outBytes, std::size_t& returned) {
    if (port.answer == ConnectionAnswer::kNone) return false;
    if (extended && port.answer == ConnectionAnswer::kOldOnly) return false;
    if (outBytes < kConnectionHeaderBytes) return false;
    std::memset(out, 0, kConnectionHeaderBytes);
    EncodeFixed32(out, index);
    std::copy_n(port.deviceDescriptor.begin(),
                std::min<std::size_t>(18, port.deviceDescriptor.size()), out + 4);
    const bool connected = port.status == kDeviceConnected;
    out[22] = connected ? 1 : 0;
    out[23] = extended ? port.speed : (port.speed == 0 ? 1 : 0);
    out[24] = port.hub ? 1 : 0;
    EncodeFixed16(out + 25, port.address);
    EncodeFixed32(out + 31, port.status);
    returned = kConnectionHeaderBytes;
    return true;
  }

  static bool Descriptor(const Port& port, const std::uint8_t* in, std::uint8_t* out,
                         std::size_t outBytes, std::size_t& returned) {
    if (port.status != kDeviceConnected || outBytes < kDescriptorRequestHeader) return false;
    const std::uint16_t value = DecodeFixed16(in + 6);
    const std::uint16_t language = DecodeFixed16(in + 8);
    const std::uint16_t length = DecodeFixed16(in + 10);
    const Bytes* source = nullptr;
    if ((value >> 8) == 2 && port.configuration) {
      source = length > 9 && port.configurationFullRead ? &*port.configurationFullRead
                                                        : &*port.configuration;
    } else if ((value >> 8) == 3) {
      for (const StringReply& reply : port.strings) {
        if (reply.index == (value & 0xFF) && reply.language == language) {
          source = &reply.bytes;
          break;
        }
      }
    }
    if (source == nullptr) return false;
    const std::size_t count =
        std::min({std::size_t{length}, source->size(), outBytes - kDescriptorRequestHeader});
    std::memmove(out, in, kDescriptorRequestHeader);
    std::copy_n(source->begin(), count, out + kDescriptorRequestHeader);
    returned = kDescriptorRequestHeader + count;
    return true;
  }

  static bool DeviceNumber(DeviceRequest request, const std::optional<std::uint32_t>& number,
                           std::uint32_t type, std::uint32_t partition, void* out,
                           std::size_t outBytes, std::size_t& returned) {
    if (request != DeviceRequest::kStorageDeviceNumber || !number) return false;
    if (outBytes < kDeviceNumberBytes) return false;
    auto* bytes = static_cast<std::uint8_t*>(out);
    EncodeFixed32(bytes, type);
    EncodeFixed32(bytes + 4, *number);
    EncodeFixed32(bytes + 8, partition);
    returned = kDeviceNumberBytes;
    return true;
  }

  std::shared_ptr<SimulatedSystem::State> state_;
  Kind kind_;
  // Not owned: it points into the machine that state_ keeps alive, and its real type follows from
  // kind_.
  const void* target_;
};

// Searches the hub and then the hubs behind its ports, depth first, and gives the first name that
// matches or null. Hubs must form a tree, since a hub reachable from itself would make the search
// endless. Whether the hub can be opened is left to the caller.
const Hub* FindHub(const Hub& hub, const std::u16string& name) {
  if (PathIs(hub.name, name)) return &hub;
  for (const Port& port : hub.ports) {
    if (port.hub) {
      if (const Hub* found = FindHub(*port.hub, name)) return found;
    }
  }
  return nullptr;
}

}  // namespace

SimulatedSystem::SimulatedSystem(Machine machine) : state_(std::make_shared<State>()) {
  state_->machine = std::move(machine);
}

SimulatedSystem::~SimulatedSystem() = default;

int SimulatedSystem::OpenHandles() const {
  return state_->openHandles;
}

std::unique_ptr<DeviceHandle> SimulatedSystem::Open(const std::u16string& path,
                                                    DeviceAccess access) {
  using Kind = SimulatedHandle::Kind;
  auto handle = [this](Kind kind, const void* target) {
    return std::make_unique<SimulatedHandle>(state_, kind, target);
  };
  const Machine& machine = state_->machine;
  if (access == DeviceAccess::kWrite) {
    for (const Controller& controller : machine.controllers) {
      const bool byNumber =
          controller.hcdNumber &&
          PathIs(path, kDevicePrefix + u"HCD" + Widen(std::to_string(*controller.hcdNumber)));
      const bool byInterface =
          !controller.interfacePath.empty() && PathIs(path, controller.interfacePath);
      if (byNumber || byInterface) return handle(Kind::kController, &controller);
    }
    if (path.compare(0, kDevicePrefix.size(), kDevicePrefix) != 0) return nullptr;
    const std::u16string name = path.substr(kDevicePrefix.size());
    for (const Controller& controller : machine.controllers) {
      if (!controller.rootHub) continue;
      const Hub* hub = FindHub(*controller.rootHub, name);
      if (hub != nullptr && hub->opens) return handle(Kind::kHub, hub);
    }
    return nullptr;
  }
  for (const Volume& volume : machine.volumes) {
    const std::u16string volumePath = kDevicePrefix + volume.letter + u":";
    if (volume.opens && PathIs(path, volumePath)) return handle(Kind::kVolume, &volume);
  }
  for (const StorageDevice& device : machine.storage) {
    if (device.opens && PathIs(path, device.path)) return handle(Kind::kStorage, &device);
  }
  return nullptr;
}

// Lists what is present, not what can be opened: a storage device whose opens is false still
// appears here, and Open then refuses it.
std::vector<DeviceInterface> SimulatedSystem::PresentInterfaces(InterfaceClass interfaceClass,
                                                                std::size_t maxDetailBytes) {
  std::vector<DeviceInterface> found;
  auto add = [&](const std::u16string& path, const std::u16string& parent) {
    // The size of the system's detail record: a 4-byte size field, then the path and its
    // terminator at 2 bytes each. A path of 10 characters needs 4 + 22 = 26 bytes; one that needs
    // more than the limit is left out without an error.
    const std::size_t detailBytes = 4 + 2 * (path.size() + 1);
    if (detailBytes <= maxDetailBytes) found.push_back({path, parent});
  };
  if (interfaceClass == InterfaceClass::kUsbHostController) {
    for (const Controller& controller : state_->machine.controllers) {
      if (!controller.interfacePath.empty()) add(controller.interfacePath, u"");
    }
    return found;
  }
  for (const StorageDevice& device : state_->machine.storage) {
    if (device.interfaceClass == interfaceClass) add(device.path, device.parentInstanceId);
  }
  return found;
}

DriveType SimulatedSystem::DriveTypeOf(const std::u16string& root) {
  for (const Volume& volume : state_->machine.volumes) {
    if (PathIs(root, std::u16string(1, volume.letter) + u":\\")) return volume.driveType;
  }
  return DriveType::kNoRootDir;
}

// On failure target is left as it was. A volume that matches but has no DOS device counts as not
// found.
bool SimulatedSystem::DosDeviceOf(const std::u16string& name, std::u16string& target) {
  for (const Volume& volume : state_->machine.volumes) {
    if (PathIs(name, std::u16string(1, volume.letter) + u":") && volume.dosDevice) {
      target = *volume.dosDevice;
      return true;
    }
  }
  return false;
}

// ---- Sticks ------------------------------------------------------------------------------

namespace {

// These words are what StickFromText accepts for the interface key, so the two must change
// together. A class other than CD-ROM or floppy is written as a disk.
const char* ClassName(InterfaceClass interfaceClass) {
  switch (interfaceClass) {
    case InterfaceClass::kCdRom:
      return "cdrom";
    case InterfaceClass::kFloppy:
      return "floppy";
    default:
      return "disk";
  }
}

// Spaces go between bytes only, so no bytes give an empty text, which ParseHexBytes reads back as
// no bytes.
std::string Hex(const Bytes& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t byte : bytes) {
    if (!text.empty()) text += ' ';
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

// Takes the rest of the stream and appends to bytes; those before a bad item remain there on
// failure.
bool ParseHexBytes(std::istream& in, Bytes& bytes) {
  std::string item;
  while (in >> item) {
    // Both digits are checked by hand because stoul alone would accept an item such as +5. The
    // cast is needed since isxdigit is undefined for negative char values.
    if (item.size() != 2 || !std::isxdigit(static_cast<unsigned char>(item[0])) ||
        !std::isxdigit(static_cast<unsigned char>(item[1])))
      return false;
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(item, nullptr, 16)));
  }
  return true;
}

bool ParseNumber(const std::string& text, int base, std::uint32_t limit, std::uint32_t& value) {
  if (text.empty()) return false;
  std::size_t used = 0;
  unsigned long parsed = 0;
  try {
    parsed = std::stoul(text, &used, base);
  } catch (const std::exception&) {
    return false;
  }
  // The whole text must have been used, so 12x fails. The sign is checked because stoul accepts -1
  // and wraps it to a huge value, which could pass the limit where unsigned long has 32 bits.
  if (used != text.size() || parsed > limit || text[0] == '-') return false;
  value = static_cast<std::uint32_t>(parsed);
  return true;
}

std::string Trim(const std::string& text) {
  // The carriage return is in the set so that text with CRLF line ends reads the same.
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

}  // namespace

// Writes one key and value per line in the form StickFromText reads back. A new key must be added
// there too, because an unknown key is an error. String 1 in language 0x0409 holding "A" becomes:
// string = 1 0409 04 03 41 00.
std::string StickToText(const Stick& stick) {
  std::ostringstream out;
  out << "# A simulated USB stick; made by tarvimo-store attach, removed by detach.\n";
  out << "port = " << stick.port << "\n";
  out << "internal = " << (stick.internal ? 1 : 0) << "\n";
  out << "device = " << Hex(stick.deviceDescriptor) << "\n";
  out << "configuration = " << Hex(stick.configuration) << "\n";
  for (const StringReply& reply : stick.strings) {
    char head[16];
    // The longest result, 255 ffff, has 8 characters and fits. The index is decimal and the
    // language hexadecimal, as the reader parses them.
    std::snprintf(head, sizeof head, "%u %04x", reply.index, reply.language);
    out << "string = " << head << " " << Hex(reply.bytes) << "\n";
  }
  out << "instance-id = " << Narrow(stick.instanceId) << "\n";
  out << "interface = " << ClassName(stick.interfaceClass) << "\n";
  out << "drive-type = " << static_cast<std::uint32_t>(stick.driveType) << "\n";
  out << "device-number = " << stick.deviceNumber << "\n";
  for (const Stick::Drive& drive : stick.drives) {
    out << "drive = " << Narrow(std::u16string(1, drive.letter)) << " " << Narrow(drive.dosDevice)
        << "\n";
  }
  return out.str();
}

bool StickFromText(const std::string& text, Stick& stick, std::string& why) {
  stick = Stick{};
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    const std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    const auto equals = trimmed.find('=');
    auto bad = [&](const std::string& what) {
      why = "line " + std::to_string(number) + ": " + what;
      return false;
    };
    if (equals == std::string::npos) return bad("no '='");
    const std::string key = Trim(trimmed.substr(0, equals));
    const std::string value = Trim(trimmed.substr(equals + 1));
    std::istringstream in(value);
    std::uint32_t parsed = 0;
    if (key == "port" || key == "internal" || key == "drive-type" || key == "device-number") {
      if (!ParseNumber(value, 10, 0xFFFFFFFF, parsed)) return bad("not a number: " + value);
      if (key == "port") stick.port = static_cast<int>(std::min<std::uint32_t>(parsed, 255));
      if (key == "internal") stick.internal = parsed != 0;
      if (key == "drive-type") stick.driveType = static_cast<DriveType>(parsed);
      if (key == "device-number") stick.deviceNumber = parsed;
    } else if (key == "device" || key == "configuration") {
      Bytes& bytes = key == "device" ? stick.deviceDescriptor : stick.configuration;
      if (!ParseHexBytes(in, bytes)) return bad("not hexadecimal bytes");
    } else if (key == "string") {
      std::string index;
      std::string language;
      in >> index >> language;
      StringReply reply;
      std::uint32_t indexValue = 0;
      std::uint32_t languageValue = 0;
      if (!ParseNumber(index, 10, 255, indexValue) ||
          !ParseNumber(language, 16, 0xFFFF, languageValue) || !ParseHexBytes(in, reply.bytes))
        return bad("a string is INDEX LANGUAGE BYTES");
      reply.index = static_cast<std::uint8_t>(indexValue);
      reply.language = static_cast<std::uint16_t>(languageValue);
      stick.strings.push_back(std::move(reply));
    } else if (key == "instance-id") {
      stick.instanceId = Widen(value);
    } else if (key == "interface") {
      if (value == "disk") {
        stick.interfaceClass = InterfaceClass::kDisk;
      } else if (value == "cdrom") {
        stick.interfaceClass = InterfaceClass::kCdRom;
      } else if (value == "floppy") {
        stick.interfaceClass = InterfaceClass::kFloppy;
      } else {
        return bad("unknown interface " + value);
      }
    } else if (key == "drive") {
      std::string letter;
      std::string dosDevice;
      in >> letter >> dosDevice;
      if (letter.size() != 1 || letter[0] < 'A' || letter[0] > 'Z' || dosDevice.empty())
        return bad("a drive is LETTER DOS-DEVICE");
      stick.drives.push_back({static_cast<char16_t>(letter[0]), Widen(dosDevice)});
    } else {
      return bad("unknown key " + key);
    }
  }
  return true;
}

Bytes DeviceDescriptor(std::uint8_t deviceClass, std::uint16_t vendorId, std::uint16_t productId,
                       std::uint8_t manufacturerIndex, std::uint8_t productIndex,
                       std::uint8_t serialNumberIndex) {
  Bytes descriptor = {18, 1, 0x00, 0x02, deviceClass, 0, 0, 64};
  descriptor.resize(18, 0);
  EncodeFixed16(&descriptor[8], vendorId);
  EncodeFixed16(&descriptor[10], productId);
  EncodeFixed16(&descriptor[12], 0x0100);
  descriptor[14] = manufacturerIndex;
  descriptor[15] = productIndex;
  descriptor[16] = serialNumberIndex;
  descriptor[17] = 1;
  return descriptor;
}

// Gives 23 bytes: a 9-byte interface descriptor and two 7-byte endpoint descriptors. Both
// endpoints are bulk with 512-byte packets (0, 2 is 0x0200), 0x81 towards the host and 0x02 away
// from it.
Bytes InterfaceDescriptor(std::uint8_t number, std::uint8_t interfaceClass,
                          std::uint8_t interfaceIndex) {
  // Class 8 is mass storage, with subclass 6 for SCSI commands and protocol 0x50 for bulk-only
  // transport; other classes get zeros.
  const std::uint8_t subclass = interfaceClass == 8 ? 6 : 0;
  const std::uint8_t protocol = interfaceClass == 8 ? 0x50 : 0;
  return {9,        4,        number,
          0,        2,        interfaceClass,
          subclass, protocol, interfaceIndex,
          7,        5,        0x81,
          2,        0,        2,
          0,        7,        5,
          0x02,     2,        0,
          2,        0};
}

Bytes ConfigurationDescriptor(const std::vector<Bytes>& interfaces,
                              std::uint8_t configurationIndex) {
  Bytes descriptor = {
      9, 2, 0, 0, static_cast<std::uint8_t>(interfaces.size()), 1, configurationIndex, 0x80, 50};
  for (const Bytes& interface : interfaces)
    descriptor.insert(descriptor.end(), interface.begin(), interface.end());
  EncodeFixed16(&descriptor[2], static_cast<std::uint16_t>(descriptor.size()));
  return descriptor;
}

Bytes StringDescriptor(const std::u16string& text) {
  // A descriptor's bLength of at most 255 bytes holds 126 units.
  const std::u16string held = text.substr(0, 126);
  Bytes descriptor = {static_cast<std::uint8_t>(2 + 2 * held.size()), 3};
  for (char16_t unit : held) PutFixed16(descriptor, unit);
  return descriptor;
}

Bytes LanguageDescriptor(const std::vector<std::uint16_t>& languages) {
  Bytes descriptor = {static_cast<std::uint8_t>(2 + 2 * languages.size()), 3};
  for (std::uint16_t language : languages) PutFixed16(descriptor, language);
  return descriptor;
}

Stick MakeStick(const StickDescription& wanted) {
  constexpr std::uint8_t kManufacturer = 1, kProduct = 2, kSerial = 3, kInterface = 4;
  char text[64];
  Stick stick;
  stick.port = wanted.port;
  stick.internal = wanted.internal;
  stick.interfaceClass = wanted.interfaceClass;
  stick.deviceNumber = wanted.deviceNumber;
  stick.driveType = wanted.interfaceClass == InterfaceClass::kCdRom ? DriveType::kCdRom
                    : wanted.fixed || wanted.internal               ? DriveType::kFixed
                                                                    : DriveType::kRemovable;
  for (std::size_t i = 0; i < wanted.letters.size(); ++i) {
    const char* device = wanted.interfaceClass == InterfaceClass::kCdRom ? "\\Device\\CdRom%u"
                         : wanted.interfaceClass == InterfaceClass::kFloppy
                             ? "\\Device\\Floppy%u"
                             : "\\Device\\HarddiskVolume%u";
    std::snprintf(text, sizeof text, device,
                  wanted.interfaceClass == InterfaceClass::kDisk
                      ? static_cast<unsigned>(wanted.deviceNumber * 10 + i + 1)
                      : static_cast<unsigned>(wanted.deviceNumber + i));
    stick.drives.push_back({wanted.letters[i], Widen(text)});
  }
  if (wanted.internal) {
    std::snprintf(text, sizeof text,
                  "PCI\\VEN_8086&DEV_A352&SUBSYS_00000000&REV_10\\3&11583659&0&%u",
                  static_cast<unsigned>(wanted.deviceNumber));
    stick.instanceId = Widen(text);
    return stick;
  }
  std::snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X\\", wanted.vendorId, wanted.productId);
  stick.instanceId = Widen(text);
  if (wanted.serialNumber) {
    for (char16_t unit : *wanted.serialNumber)
      stick.instanceId += unit >= u'a' && unit <= u'z' ? char16_t(unit - 32) : unit;
  } else {
    std::snprintf(text, sizeof text, "5&2A1B3C4D&0&%d", wanted.port);
    stick.instanceId += Widen(text);
  }
  stick.deviceDescriptor =
      DeviceDescriptor(wanted.deviceClass, wanted.vendorId, wanted.productId,
                       wanted.manufacturer.empty() ? 0 : kManufacturer,
                       wanted.product.empty() ? 0 : kProduct, wanted.serialNumber ? kSerial : 0);
  const Bytes storage = InterfaceDescriptor(wanted.massStorageSecond ? 1 : 0, 8, kInterface);
  const Bytes other = InterfaceDescriptor(wanted.massStorageSecond ? 0 : 1, 3);
  stick.configuration =
      ConfigurationDescriptor(wanted.massStorageSecond ? std::vector<Bytes>{other, storage}
                                                       : std::vector<Bytes>{storage, other});
  stick.strings.push_back({0, 0, LanguageDescriptor(wanted.languages)});
  auto add = [&](std::uint8_t index, const std::u16string& value, bool sameInEveryLanguage) {
    if (value.empty()) return;
    for (std::size_t i = 0; i < wanted.languages.size(); ++i) {
      std::u16string localized = value;
      if (i > 0 && !sameInEveryLanguage) {
        std::snprintf(text, sizeof text, " [%04x]", wanted.languages[i]);
        localized += Widen(text);
      }
      stick.strings.push_back({index, wanted.languages[i], StringDescriptor(localized)});
    }
  };
  add(kManufacturer, wanted.manufacturer, false);
  add(kProduct, wanted.product, false);
  if (wanted.serialNumber) add(kSerial, *wanted.serialNumber, true);
  add(kInterface, u"Mass Storage", false);
  return stick;
}

Machine MachineOfSticks(const std::vector<Stick>& sticks) {
  static const char16_t kStorageGuid[] = u"{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
  Machine machine;
  Controller controller;
  controller.hcdNumber = 0;
  controller.interfacePath =
      u"\\\\?\\pci#ven_8086&dev_a36d&subsys_00000000&rev_10#3&11583659&0&a0#"
      u"{3abf6f2d-71c4-462a-8a92-1e6861e6af27}";
  controller.driverKey = u"{36fc9e60-c465-11cf-8056-444553540000}\\0000";
  auto root = std::make_shared<Hub>();
  root->name = u"USB#ROOT_HUB30#4&2a8c7b2f&0&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
  root->portCount = 4;
  for (const Stick& stick : sticks) {
    const std::u16string number = Widen(std::to_string(stick.deviceNumber));
    machine.storage.push_back({stick.interfaceClass,
                               u"\\\\?\\" +
                                   std::u16string(stick.internal ? u"ide#disk" : u"usbstor#disk") +
                                   u"#" + number + u"&0#" + kStorageGuid,
                               stick.instanceId, stick.deviceNumber, true});
    for (const Stick::Drive& drive : stick.drives) {
      machine.volumes.push_back(
          {drive.letter, true, stick.deviceNumber, stick.driveType, drive.dosDevice});
    }
    if (stick.internal || stick.port < 1) continue;
    const auto port = static_cast<std::size_t>(stick.port);
    root->portCount = static_cast<std::uint8_t>(std::max<std::size_t>(root->portCount, port));
    if (root->ports.size() < port) root->ports.resize(port);
    Port& slot = root->ports[port - 1];
    slot.status = kDeviceConnected;
    slot.address = static_cast<std::uint16_t>(port + 1);
    slot.deviceDescriptor = stick.deviceDescriptor;
    slot.configuration = stick.configuration;
    slot.strings = stick.strings;
  }
  controller.rootHub = root;
  machine.controllers.push_back(std::move(controller));
  return machine;
}

}  // namespace tarvimo::platform::sim
