// The module's registrations, in load order.
#include "commands/commands.h"
#include "plugin/module.h"

namespace tarvimo {

RegistrationList CreateModuleRegistrations() {
  RegistrationList list;
  AddPluginProperties(list);
  AddDeviceCommands(list);
  return list;
}

}  // namespace tarvimo
