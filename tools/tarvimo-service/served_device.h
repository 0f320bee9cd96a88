// The device that the service serves: the first attached USB drive whose store opens, as
// local access finds it, or one store file named on the command line.
#pragma once

#include <memory>
#include <string>

#include "device/hhli.h"

namespace tarvimo::service {

struct ServedDevice {
  std::unique_ptr<CHHLI> device;
  std::string description;  // for the start-up message
};

// Local access over this machine's drives.
ServedDevice MachineDevice();

// Local access to the store file at `file` (a path of this system) for the device with the
// USB instance ID `deviceId`. A store's name derives from its device, so the file must be
// where that device's store lives below a drive root: ROOT/Security/NAME. Null device with
// `why` when the ID or the path does not fit, or the key profile cannot be read.
ServedDevice StoreFileDevice(const std::string& file, const std::string& deviceId,
                             std::string& why);

}  // namespace tarvimo::service
