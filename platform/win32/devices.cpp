// The machine's devices on Windows: CreateFileW and DeviceIoControl on device paths,
// SetupAPI for the present interfaces of a class, the Configuration Manager for the parent
// device, GetDriveTypeW and QueryDosDeviceW for drive letters.
#include "platform/devices.h"

// clang-format off
#include <windows.h>
#include <winioctl.h>
#include <setupapi.h>
#include <cfgmgr32.h>
#include <usbioctl.h>
// clang-format on

#include <cstddef>
#include <utility>
#include <vector>

namespace tarvimo::platform {
namespace {

// Defined by value, so these need neither INITGUID nor a GUID library at link time.
const GUID kUsbHostControllerInterface = {
    0x3ABF6F2D, 0x71C4, 0x462A, {0x8A, 0x92, 0x1E, 0x68, 0x61, 0xE6, 0xAF, 0x27}};
const GUID kDiskInterface = {
    0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
const GUID kCdRomInterface = {
    0x53F56308, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
const GUID kFloppyInterface = {
    0x53F56311, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

// The USB walk and the drive search build and read these records as bytes, at the offsets of
// the system's layouts (those of usbioctl.h are packed, so they are the same on i686 and
// x86_64). A header whose layout differs breaks the build here, not the walk at run time.
static_assert(sizeof(USB_HCD_DRIVERKEY_NAME) == 6 && sizeof(USB_ROOT_HUB_NAME) == 6);
// A 4-byte ActualLength comes first, then the first WCHAR of the name: 4 + 2 gives the size of 6.
static_assert(offsetof(USB_HCD_DRIVERKEY_NAME, DriverKeyName) == 4);
static_assert(offsetof(USB_ROOT_HUB_NAME, RootHubName) == 4);
// Two 4-byte fields and one WCHAR make 10; natural alignment would round this up to 12.
static_assert(sizeof(USB_NODE_CONNECTION_NAME) == 10);
static_assert(offsetof(USB_NODE_CONNECTION_NAME, ActualLength) == 4);
static_assert(offsetof(USB_NODE_CONNECTION_NAME, NodeName) == 8);
// 4 bytes of node type, a 71-byte hub descriptor and a 1-byte flag make 76. The port count is the
// descriptor's third byte, hence 4 + 2 = 6 below.
static_assert(sizeof(USB_NODE_INFORMATION) == 76);
static_assert(offsetof(USB_NODE_INFORMATION, u.HubInformation.HubDescriptor.bNumberOfPorts) == 6);
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, bDeviceClass) == 4);
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, idVendor) == 8);
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, idProduct) == 10);
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, iManufacturer) == 14);
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, iProduct) == 15);
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, iSerialNumber) == 16);
// Without padding the offsets simply add up: the 18-byte device descriptor at 4 ends at 22, three
// single bytes follow at 22, 23 and 24, the 2-byte address is at 25, and the 4-byte pipe count and
// status at 27 and 31 lead to the pipe list at 35.
static_assert(offsetof(USB_NODE_CONNECTION_INFORMATION_EX, DeviceDescriptor) == 4);
static_assert(offsetof(USB_NODE_CONNECTION_INFORMATION_EX, CurrentConfigurationValue) == 22);
static_assert(offsetof(USB_NODE_CONNECTION_INFORMATION_EX, Speed) == 23);
static_assert(offsetof(USB_NODE_CONNECTION_INFORMATION_EX, DeviceIsHub) == 24);
static_assert(offsetof(USB_NODE_CONNECTION_INFORMATION_EX, DeviceAddress) == 25);
static_assert(offsetof(USB_NODE_CONNECTION_INFORMATION_EX, NumberOfOpenPipes) == 27);
static_assert(offsetof(USB_NODE_CONNECTION_INFORMATION_EX, ConnectionStatus) == 31);
static_assert(offsetof(USB_NODE_CONNECTION_INFORMATION_EX, PipeList) == 35);
// The older record matches the EX one at these offsets, but its byte 23 is the LowSpeed flag where
// EX has a Speed value, so that byte must be read according to the request that was sent.
static_assert(offsetof(USB_NODE_CONNECTION_INFORMATION, DeviceDescriptor) == 4);
static_assert(offsetof(USB_NODE_CONNECTION_INFORMATION, LowSpeed) == 23);
static_assert(offsetof(USB_NODE_CONNECTION_INFORMATION, DeviceAddress) == 25);
static_assert(offsetof(USB_NODE_CONNECTION_INFORMATION, ConnectionStatus) == 31);
static_assert(offsetof(USB_NODE_CONNECTION_INFORMATION, PipeList) == 35);
static_assert(sizeof(USB_PIPE_INFO) == 11);  // a reply with room for 30 pipes: 35 + 330 bytes
// The 4-byte connection index is followed by the 8-byte USB setup packet, so the descriptor data
// starts at 12.
static_assert(offsetof(USB_DESCRIPTOR_REQUEST, ConnectionIndex) == 0);
static_assert(offsetof(USB_DESCRIPTOR_REQUEST, SetupPacket.wValue) == 6);
static_assert(offsetof(USB_DESCRIPTOR_REQUEST, SetupPacket.wIndex) == 8);
static_assert(offsetof(USB_DESCRIPTOR_REQUEST, SetupPacket.wLength) == 10);
static_assert(offsetof(USB_DESCRIPTOR_REQUEST, Data) == 12);
static_assert(sizeof(STORAGE_DEVICE_NUMBER) == 12);
static_assert(offsetof(STORAGE_DEVICE_NUMBER, DeviceNumber) == 4);

// The SetupAPI records are handed over by type, but the system checks each cbSize against its
// own layout, which is packed on i686 and not on x86_64: a wrong size fails every call.
#ifdef _WIN64
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32 && sizeof(SP_DEVINFO_DATA) == 32);
// A DWORD and one WCHAR take 6 bytes, which the DWORD's alignment rounds up to 8 here; the packed
// i686 record stays at 6.
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 8);
#else
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 28 && sizeof(SP_DEVINFO_DATA) == 28);
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 6);
#endif
// The path starts at 4 under both layouts although the record sizes differ, so the room for the
// path has to be counted from this offset and not from the record's size.
static_assert(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) == 4);
static_assert(offsetof(SP_DEVINFO_DATA, DevInst) == 20);

// Both limits count wchar_t units, terminator included, as the calls that take them expect.
constexpr DWORD kInstanceIdUnits = 260;
constexpr DWORD kDosDeviceUnits = 260;

// wchar_t has 16 bits on Windows, so this is a view and not a copy: it is valid only while `text`
// lives unchanged.
const wchar_t* Wide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}

// Copies up to the first null, so the source must be terminated; the callers force a null into the
// last unit of their buffers.
std::u16string FromWide(const wchar_t* text) {
  return std::u16string(reinterpret_cast<const char16_t*>(text));
}

// There is no default case, so a compiler can warn when a new request has no code here. The 0
// after the switch is reached only by a value outside the listed ones.
DWORD ControlCode(DeviceRequest request) {
  switch (request) {
    case DeviceRequest::kHcdDriverKeyName:
      return IOCTL_GET_HCD_DRIVERKEY_NAME;
    case DeviceRequest::kRootHubName:
      return IOCTL_USB_GET_ROOT_HUB_NAME;
    case DeviceRequest::kNodeInformation:
      return IOCTL_USB_GET_NODE_INFORMATION;
    case DeviceRequest::kNodeConnectionInformationEx:
      return IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX;
    case DeviceRequest::kNodeConnectionInformation:
      return IOCTL_USB_GET_NODE_CONNECTION_INFORMATION;
    case DeviceRequest::kDescriptorFromNodeConnection:
      return IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION;
    case DeviceRequest::kNodeConnectionName:
      return IOCTL_USB_GET_NODE_CONNECTION_NAME;
    case DeviceRequest::kStorageDeviceNumber:
      return IOCTL_STORAGE_GET_DEVICE_NUMBER;
  }
  return 0;
}

// The result refers to a constant of this file, so callers may keep the reference. kDisk shares
// the final return with any unlisted value.
const GUID& ClassGuid(InterfaceClass interfaceClass) {
  switch (interfaceClass) {
    case InterfaceClass::kUsbHostController:
      return kUsbHostControllerInterface;
    case InterfaceClass::kCdRom:
      return kCdRomInterface;
    case InterfaceClass::kFloppy:
      return kFloppyInterface;
    case InterfaceClass::kDisk:
      break;
  }
  return kDiskInterface;
}

// An open device handle, closed on destruction.
class Win32Device : public DeviceHandle {
 public:
  // Takes ownership of the handle, which must be an open one: the destructor closes it unchecked.
  // Copying is deleted because two owners would close it twice.
  explicit Win32Device(HANDLE handle) : handle_(handle) {}
  ~Win32Device() override { ::CloseHandle(handle_); }
  Win32Device(const Win32Device&) = delete;
  Win32Device& operator=(const Win32Device&) = delete;

  bool Control(DeviceRequest request, const void* in, std::size_t inBytes, void* out,
               std::size_t outBytes, std::size_t& returned) override {
    // Cleared first, so a request refused for its size reports 0 bytes.
    returned = 0;
    // DeviceIoControl counts in DWORDs: on x86_64 a size of 2^32 + 8 would otherwise be cut to 8
    // by the casts below.
    if (inBytes > MAXDWORD || outBytes > MAXDWORD) return false;
    DWORD got = 0;
    // The null OVERLAPPED goes with Open, which does not ask for overlapped handles: the call
    // returns when the request is finished. The const_cast is there because the API declares its
    // input as non-const.
    const BOOL ok = ::DeviceIoControl(handle_, ControlCode(request), const_cast<void*>(in),
                                      static_cast<DWORD>(inBytes), out,
                                      static_cast<DWORD>(outBytes), &got, nullptr);
    // Also stored when the request failed, so the count alone does not tell success.
    returned = got;
    return ok != FALSE;
  }

 private:
  HANDLE handle_;
};

// A SetupAPI device information list, destroyed with its owner.
class DeviceInfoSet {
 public:
  explicit DeviceInfoSet(const GUID& interfaceClass)
      : set_(::SetupDiGetClassDevsW(&interfaceClass, nullptr, nullptr,
                                    DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)) {}
  ~DeviceInfoSet() {
    // SetupAPI marks a failed list with INVALID_HANDLE_VALUE, not null, and such a list must not
    // be destroyed.
    if (IsValid()) ::SetupDiDestroyDeviceInfoList(set_);
  }
  DeviceInfoSet(const DeviceInfoSet&) = delete;
  DeviceInfoSet& operator=(const DeviceInfoSet&) = delete;

  bool IsValid() const { return set_ != INVALID_HANDLE_VALUE; }
  HDEVINFO Get() const { return set_; }

 private:
  HDEVINFO set_;
};

// The instance ID of a device's parent; empty when either call fails.
std::u16string ParentInstanceId(DEVINST device) {
  DEVINST parent = 0;
  if (::CM_Get_Parent(&parent, device, 0) != CR_SUCCESS) return {};
  wchar_t id[kInstanceIdUnits] = {};
  if (::CM_Get_Device_IDW(parent, id, kInstanceIdUnits, 0) != CR_SUCCESS) return {};
  id[kInstanceIdUnits - 1] = L'\0';
  return FromWide(id);
}

class Win32Devices : public DeviceSystem {
 public:
  std::unique_ptr<DeviceHandle> Open(const std::u16string& path, DeviceAccess access) override {
    // Access other than kWrite asks for no rights at all (0), which is enough for control codes
    // that demand none and does not need permission to read the device.
    const bool write = access == DeviceAccess::kWrite;
    const HANDLE handle =
        ::CreateFileW(Wide(path), write ? GENERIC_WRITE : 0,
                      write ? FILE_SHARE_WRITE : FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    return std::make_unique<Win32Device>(handle);
  }

  std::vector<DeviceInterface> PresentInterfaces(InterfaceClass interfaceClass,
                                                 std::size_t maxDetailBytes) override {
    std::vector<DeviceInterface> found;
    const GUID& guid = ClassGuid(interfaceClass);
    const DeviceInfoSet set(guid);
    if (!set.IsValid()) return found;
    // The index grows until the enumeration fails, whether at the end of the list or on another
    // error. A `continue` below drops one interface and goes on with the next.
    for (DWORD member = 0;; ++member) {
      SP_DEVICE_INTERFACE_DATA data{};
      data.cbSize = sizeof data;
      if (!::SetupDiEnumDeviceInterfaces(set.Get(), nullptr, &guid, member, &data)) break;
      // This first call only asks for the size and is expected to fail for want of a buffer, so
      // its result is ignored; `required` stays 0 if no size came back.
      DWORD required = 0;
      ::SetupDiGetDeviceInterfaceDetailW(set.Get(), &data, nullptr, 0, &required, nullptr);
      // The upper limit bounds the allocation by the caller's choice; the lower one makes sure
      // that the fixed part of the record fits in the buffer.
      if (required == 0 || required > maxDetailBytes ||
          required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
        continue;
      // Whole 8-byte cells keep the detail record aligned.
      std::vector<std::uint64_t> buffer((required + 7) / 8, 0);
      auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
      // cbSize takes the size of the fixed record, 8 or 6 as asserted above, not that of the whole
      // buffer.
      detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
      SP_DEVINFO_DATA device{};
      device.cbSize = sizeof device;
      if (!::SetupDiGetDeviceInterfaceDetailW(set.Get(), &data, detail, required, nullptr, &device))
        continue;
      // The path ends within the detail even when the system left it unterminated.
      const auto* path = reinterpret_cast<const char16_t*>(detail->DevicePath);
      // For example, required = 102 leaves (102 - 4) / 2 = 49 units for the path, in a buffer of
      // 13 cells or 104 bytes.
      const std::size_t room =
          (required - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) / sizeof(wchar_t);
      std::size_t length = 0;
      while (length < room && path[length] != u'\0') ++length;
      // An interface whose parent cannot be found is still listed, with an empty parent ID.
      found.push_back({std::u16string(path, length), ParentInstanceId(device.DevInst)});
    }
    return found;
  }

  DriveType DriveTypeOf(const std::u16string& root) override {
    // Nothing is translated, so DriveType's values must equal the numbers GetDriveTypeW returns.
    // That call expects a root with its trailing backslash, such as C:\.
    return static_cast<DriveType>(::GetDriveTypeW(Wide(root)));
  }

  bool DosDeviceOf(const std::u16string& name, std::u16string& target) override {
    wchar_t buffer[kDosDeviceUnits] = {};
    // Unlike the root above, a drive's device name is given without a backslash, such as C:.
    // `target` is left alone on failure, which includes a mapping too long for the buffer.
    if (::QueryDosDeviceW(Wide(name), buffer, kDosDeviceUnits) == 0) return false;
    buffer[kDosDeviceUnits - 1] = L'\0';
    // The system may return several strings separated by nulls; only the first, the current
    // mapping, is kept.
    target = FromWide(buffer);
    return true;
  }
};

}  // namespace

std::unique_ptr<DeviceSystem> MachineDevices() {
  return std::make_unique<Win32Devices>();
}

}  // namespace tarvimo::platform
