// Initialize: opens the alias's device connection in two stages.
#include <new>

#include "commands/commands.h"
#include "plugin/plugin_instance.h"

namespace tarvimo {
namespace {

// An access object that cannot be allocated counts as a failed stage.
std::unique_ptr<CHHLI> Make(const std::function<std::unique_ptr<CHHLI>()>& make) {
  try {
    return make ? make() : nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::unique_ptr<CHHLI> OpenedOrNull(std::unique_ptr<CHHLI> access) {
  if (access && access->Initialize() == kHhliOk) return access;
  return nullptr;  // a failed access object is destroyed here
}

}  // namespace

std::unique_ptr<CHHLI> OpenConnection(const ConnectionOpeners& openers) {
  if (auto network = OpenedOrNull(Make(openers.makeNetwork))) return network;
  // A device service of this computer owns the device: never open it beside the service.
  if (openers.serviceRunsHere && openers.serviceRunsHere()) return nullptr;
  return OpenedOrNull(Make(openers.makeLocal));
}

int32_t InitializeCommand(PluginInstance& instance, CommandContext&) {
  instance.ReplaceConnection([] { return OpenConnection(DeviceOpeners()); });
  return 0;
}

}  // namespace tarvimo
