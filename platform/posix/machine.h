// The simulated machine of the Linux platform layer: one folder, $TARVIMO_MACHINE (default
// /tmp/tarvimo), that holds the drives, pipes, network and debugger output.
#pragma once

#include <string>

namespace tarvimo::platform {

std::string MachineDirectory();
// The file a Windows path names: drive X is $TARVIMO_MACHINE/drives/X (letter upper-cased),
// and each backslash separates folders.
std::string NativePath(const std::u16string& path);

}  // namespace tarvimo::platform
