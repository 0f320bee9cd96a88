#include "local/drive_search.h"

#include <memory>

#include "local/usb_walk.h"
#include "util/coding.h"

namespace tarvimo {
namespace {

using platform::DeviceAccess;
using platform::DeviceRequest;
using platform::DriveType;
using platform::InterfaceClass;

constexpr std::uint32_t kNoDeviceNumber = 0xFFFFFFFF;
constexpr std::size_t kDeviceNumberBytes = 12;  // STORAGE_DEVICE_NUMBER
constexpr std::size_t kMaxInterfaceDetailBytes = 1024;

const std::u16string kDevicePrefix = u"\\\\.\\";

// The DeviceNumber of STORAGE_DEVICE_NUMBER of an open device; none when refused.
std::optional<std::uint32_t> DeviceNumberOf(platform::DeviceHandle& device) {
  std::uint8_t reply[kDeviceNumberBytes] = {};
  std::size_t returned = 0;
  if (!device.Control(DeviceRequest::kStorageDeviceNumber, nullptr, 0, reply, sizeof reply,
                      returned) ||
      returned < 8)
    return std::nullopt;
  return DecodeFixed32(reply + 4);
}

// The same for a path, opened for the request and closed again.
std::optional<std::uint32_t> DeviceNumberOf(platform::DeviceSystem& system,
                                            const std::u16string& path) {
  const std::unique_ptr<platform::DeviceHandle> device = system.Open(path, DeviceAccess::kQuery);
  if (!device) return std::nullopt;
  return DeviceNumberOf(*device);
}

// The storage device of the class whose device number is the drive's, described by the
// instance ID of its parent, the USB device.
std::optional<DeviceInfo> FindStorageDevice(platform::DeviceSystem& system,
                                            std::uint32_t deviceNumber, InterfaceClass type) {
  // Device numbers are unique only within one kind of device: disk 0 and CD-ROM 0 can both be
  // present. The class therefore has to be settled before numbers are compared.
  for (const platform::DeviceInterface& device :
       system.PresentInterfaces(type, kMaxInterfaceDetailBytes)) {
    // A device that cannot be opened or refuses the request gives an empty optional, which is
    // unequal to any number, so it is passed over.
    if (DeviceNumberOf(system, device.path) != deviceNumber) continue;
    DeviceInfo record = DescribeUsbInstance(WString(std::u16string_view(device.parentInstanceId)));
    record.guidDeviceInterface = InterfaceClassGuid(type);
    return record;
  }
  return std::nullopt;
}

}  // namespace

Guid InterfaceClassGuid(InterfaceClass interfaceClass) {
  switch (interfaceClass) {
    case InterfaceClass::kDisk:
      return {0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
    case InterfaceClass::kCdRom:
      return {0x53F56308, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
    case InterfaceClass::kFloppy:
      return {0x53F56311, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
    case InterfaceClass::kUsbHostController:
      return {0x3ABF6F2D, 0x71C4, 0x462A, {0x8A, 0x92, 0x1E, 0x68, 0x61, 0xE6, 0xAF, 0x27}};
  }
  return {};
}

std::optional<InterfaceClass> StorageInterfaceClass(DriveType type,
                                                    const std::u16string& dosDevice) {
  switch (type) {
    case DriveType::kRemovable:
      return dosDevice.find(u"\\Floppy") != std::u16string::npos ? InterfaceClass::kFloppy
                                                                 : InterfaceClass::kDisk;
    case DriveType::kFixed:
      return InterfaceClass::kDisk;
    case DriveType::kCdRom:
      return InterfaceClass::kCdRom;
    default:
      return std::nullopt;
  }
}

const UsbDeviceEntry* MatchingUsbDevice(const std::vector<UsbDeviceEntry>& devices,
                                        const DeviceInfo& record) {
  // A device without a serial-number string has empty text here and so matches only a record whose
  // serial number is empty too. The result points into `devices` and holds only while that vector
  // is unchanged.
  for (const UsbDeviceEntry& device : devices) {
    if (device.connection.VendorId() == record.ManufacturerID &&
        device.connection.ProductId() == record.ProductID &&
        StringText(device, device.connection.SerialNumberIndex())
                .CompareNoCase(record.SerialNumber) == 0)
      return &device;
  }
  return nullptr;
}

namespace {

// How far the drive search takes one letter whose volume gave `number`; the step's record is
// complete when found.
DriveStep::Outcome ExamineDrive(platform::DeviceSystem& system,
                                const std::vector<UsbDeviceEntry>& usbDevices,
                                std::optional<std::uint32_t> number, DriveStep& step) {
  const std::u16string drive(1, step.letter);
  if (!number || *number == kNoDeviceNumber) return DriveStep::Outcome::kNoDeviceNumber;
  // The type is asked for the root, E:\, and the DOS name for the bare E:. Both go into the step
  // as they are learned, so the observer has them even when a later test fails.
  step.type = system.DriveTypeOf(drive + u":\\");
  if (!system.DosDeviceOf(drive + u":", step.dosDevice)) return DriveStep::Outcome::kNoDosDevice;
  const std::optional<InterfaceClass> storageClass =
      StorageInterfaceClass(step.type, step.dosDevice);
  if (!storageClass) return DriveStep::Outcome::kNoStorageClass;
  std::optional<DeviceInfo> record = FindStorageDevice(system, *number, *storageClass);
  if (!record) return DriveStep::Outcome::kNoStorageDevice;
  step.record = std::move(*record);
  if (step.record.DeviceID.View().substr(0, 4) != u"USB\\") return DriveStep::Outcome::kNotUsb;
  const UsbDeviceEntry* device = MatchingUsbDevice(usbDevices, step.record);
  if (device == nullptr) return DriveStep::Outcome::kNoUsbDevice;
  step.record.Manufacturer = StringText(*device, device->connection.ManufacturerIndex());
  step.record.Product = StringText(*device, device->connection.ProductIndex());
  step.record.Path = WString(std::u16string_view(kDevicePrefix + drive + u":"));
  step.record.DriveLetter = WString(step.letter);
  return DriveStep::Outcome::kFound;
}

}  // namespace

DeviceInfoList SearchDrives(platform::DeviceSystem& system, LocalSearchObserver& observer) {
  const std::vector<UsbDeviceEntry> usbDevices = ListMassStorageDevices(system);
  observer.UsbDevicesWalked(usbDevices);
  DeviceInfoList found;
  for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
    DriveStep step;
    step.letter = letter;
    std::optional<std::uint32_t> number;
    {
      const std::unique_ptr<platform::DeviceHandle> volume =
          system.Open(kDevicePrefix + std::u16string(1, letter) + u":", DeviceAccess::kQuery);
      // A letter that does not open is skipped without a report; one that opens but gives no
      // number still reaches ExamineDrive and is reported.
      if (!volume) continue;
      number = DeviceNumberOf(*volume);
    }  // the volume is closed before its storage device is looked for
    step.outcome = ExamineDrive(system, usbDevices, number, step);
    observer.DriveExamined(step);
    // This has to follow the observer's call, because the move takes the contents out of the
    // step's record.
    if (step.outcome == DriveStep::Outcome::kFound) found.push_back(std::move(step.record));
  }
  return found;
}

DeviceInfoList SearchMachineDrives(LocalSearchObserver& observer) {
  const std::unique_ptr<platform::DeviceSystem> system = platform::MachineDevices();
  return SearchDrives(*system, observer);
}

}  // namespace tarvimo
