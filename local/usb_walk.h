// The walk over the machine's USB buses: every host controller, its root hub and the
// external hubs below it, port by port, reading each device's descriptors and strings.
#pragma once

#include <vector>

#include "local/usb_descriptors.h"
#include "platform/devices.h"

namespace tarvimo {

// The mass-storage devices attached to the machine, in walk order: host controllers in the
// order found, ports ascending, depth first through external hubs. A controller, hub or
// port that cannot be opened or queried adds nothing; the walk itself never fails.
std::vector<UsbDeviceEntry> ListMassStorageDevices(platform::DeviceSystem& system);

}  // namespace tarvimo
