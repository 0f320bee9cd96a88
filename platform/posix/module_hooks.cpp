// Linux entry points of the module: run at dlopen and dlclose (or process exit).
#include "platform/module_hooks.h"

namespace {

__attribute__((constructor)) void ModuleLoaded() {
  tarvimo::OnModuleAttach();
}
__attribute__((destructor)) void ModuleUnloading() {
  tarvimo::OnModuleDetach();
}

}  // namespace
