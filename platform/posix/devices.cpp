// The machine's devices on Linux: the simulated sticks attached under
// $TARVIMO_MACHINE/usb, one "*.stick" file each, read afresh on every call.
#include "platform/devices.h"

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/posix/machine.h"
#include "platform/simulated_devices.h"

namespace tarvimo::platform {
namespace {

std::vector<sim::Stick> AttachedSticks() {
  std::vector<sim::Stick> sticks;
  const std::string folder = MachineDirectory() + "/usb";
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return sticks;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.size() > 6 && name.compare(name.size() - 6, 6, ".stick") == 0) names.push_back(name);
  }
  ::closedir(listing);
  for (const std::string& name : names) {
    std::ifstream in(folder + "/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    sim::Stick stick;
    std::string why;
    // A file that is no stick is no device, as a stick that does not enumerate.
    if (in && sim::StickFromText(text.str(), stick, why)) sticks.push_back(std::move(stick));
  }
  std::sort(sticks.begin(), sticks.end(),
            [](const sim::Stick& a, const sim::Stick& b) { return a.port < b.port; });
  return sticks;
}

}  // namespace

std::unique_ptr<DeviceSystem> MachineDevices() {
  return std::make_unique<sim::SimulatedSystem>(sim::MachineOfSticks(AttachedSticks()));
}

}  // namespace tarvimo::platform
