// The machine's devices as the USB walk and the drive search reach them: device paths that
// open to handles answering control requests (DeviceIoControl), the present interfaces of a
// device class with the instance ID of each one's parent device (SetupAPI and the
// Configuration Manager), and the type and DOS device of each drive letter.
//
// Requests and replies carry the system's own byte layouts, so the code that builds and
// reads them is the same on every platform, and a test can answer them from a script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarvimo::platform {

enum class DeviceRequest {
  kHcdDriverKeyName,              // IOCTL_GET_HCD_DRIVERKEY_NAME
  kRootHubName,                   // IOCTL_USB_GET_ROOT_HUB_NAME
  kNodeInformation,               // IOCTL_USB_GET_NODE_INFORMATION
  kNodeConnectionInformationEx,   // IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX
  kNodeConnectionInformation,     // IOCTL_USB_GET_NODE_CONNECTION_INFORMATION
  kDescriptorFromNodeConnection,  // IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION
  kNodeConnectionName,            // IOCTL_USB_GET_NODE_CONNECTION_NAME
  kStorageDeviceNumber,           // IOCTL_STORAGE_GET_DEVICE_NUMBER
};

enum class DeviceAccess {
  kWrite,  // GENERIC_WRITE with FILE_SHARE_WRITE: host controllers and hubs
  kQuery,  // no access, FILE_SHARE_READ | FILE_SHARE_WRITE: volumes and storage devices
};

enum class InterfaceClass { kUsbHostController, kDisk, kCdRom, kFloppy };

// The values of GetDriveTypeW.
enum class DriveType : std::uint32_t {
  kUnknown = 0,
  kNoRootDir = 1,
  kRemovable = 2,
  kFixed = 3,
  kRemote = 4,
  kCdRom = 5,
  kRamDisk = 6,
};

struct DeviceInterface {
  std::u16string path;              // the device path of the interface detail
  std::u16string parentInstanceId;  // empty when the parent device or its ID is not known
};

// An open device; closed on destruction.
class DeviceHandle {
 public:
  virtual ~DeviceHandle() = default;
  // Sends `inBytes` bytes and takes up to `outBytes` bytes of reply; `returned` tells how
  // many came back. False when the device refuses the request.
  virtual bool Control(DeviceRequest request, const void* in, std::size_t inBytes, void* out,
                       std::size_t outBytes, std::size_t& returned) = 0;
};

class DeviceSystem {
 public:
  virtual ~DeviceSystem() = default;
  // Opens an existing device by path (CreateFileW); null when it cannot be opened.
  virtual std::unique_ptr<DeviceHandle> Open(const std::u16string& path, DeviceAccess access) = 0;
  // The present interfaces of the class in the system's order. Interfaces whose detail
  // is larger than `maxDetailBytes`, or cannot be read, are left out.
  virtual std::vector<DeviceInterface> PresentInterfaces(InterfaceClass interfaceClass,
                                                         std::size_t maxDetailBytes) = 0;
  // GetDriveTypeW of a root such as "E:\".
  virtual DriveType DriveTypeOf(const std::u16string& root) = 0;
  // The first target of a DOS device name such as "E:"; false when there is none.
  virtual bool DosDeviceOf(const std::u16string& name, std::u16string& target) = 0;
};

// This machine's devices: on Windows the system's own; on Linux the simulated sticks of
// $TARVIMO_MACHINE as they are attached at the time of the call.
std::unique_ptr<DeviceSystem> MachineDevices();

}  // namespace tarvimo::platform
