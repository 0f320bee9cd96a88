// tarvimo-store's stick commands: attach, detach and list simulated USB sticks (Linux),
// and the device identity of the stick at a drive letter (both platforms).
#pragma once

#include <string>

namespace tarvimo::store_tool {

// The help text of the stick commands.
extern const char kStickUsage[];

bool IsStickCommand(const std::string& command);
// Runs "attach", "detach" or "list" with the rest of the command line; the exit code.
int RunStickCommand(int argc, char** argv);

// The instance ID of the USB device at the drive, as the drive search finds it; empty when
// no USB stick with a serial number of its own is there.
std::string AttachedDeviceId(char letter);

}  // namespace tarvimo::store_tool
