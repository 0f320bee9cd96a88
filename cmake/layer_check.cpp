// Linked with the whole of one layer's library and the libraries below it: the link fails when
// the layer calls into a folder that it may not depend on.
#include "plugin/module.h"

namespace tarvimo {

// Each module defines its own registrations; the check stands in for the module.
RegistrationList CreateModuleRegistrations() {
  return {};
}

}  // namespace tarvimo

int main() {
  return 0;
}
