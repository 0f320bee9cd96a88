// The module's registrations, in load order.
#include "plugin/module.h"

namespace tarvimo {

RegistrationList CreateModuleRegistrations() {
  RegistrationList list;
  AddPluginProperties(list);
  return list;
}

}  // namespace tarvimo
