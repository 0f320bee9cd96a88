// The drive search: every drive letter that lies on an attached USB mass-storage device
// becomes a DeviceInfo, joining the storage stack's view of the drive (its storage device
// and the USB instance ID above it) with the strings the USB walk read from the device.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "device/device_info.h"
#include "local/search_observer.h"
#include "local/usb_descriptors.h"
#include "platform/devices.h"

namespace tarvimo {

Guid InterfaceClassGuid(platform::InterfaceClass interfaceClass);

// The storage interface class of a drive: removable drives are floppies when their DOS
// device name contains "\Floppy" and disks otherwise; fixed drives are disks; CD-ROM
// drives CD-ROMs. Other drive types have no storage device.
std::optional<platform::InterfaceClass> StorageInterfaceClass(platform::DriveType type,
                                                              const std::u16string& dosDevice);

// The first device with the record's vendor and product numbers whose serial-number
// string equals the record's serial number, letter case ignored; null when none.
const UsbDeviceEntry* MatchingUsbDevice(const std::vector<UsbDeviceEntry>& devices,
                                        const DeviceInfo& record);

// Walks the USB buses once, then looks at the drive letters A to Z in order, reporting the
// walk and every drive whose volume opens to the observer.
DeviceInfoList SearchDrives(platform::DeviceSystem& system,
                            LocalSearchObserver& observer = NoLocalSearchObserver());
// The same over this machine's devices.
DeviceInfoList SearchMachineDrives(LocalSearchObserver& observer = NoLocalSearchObserver());

}  // namespace tarvimo
