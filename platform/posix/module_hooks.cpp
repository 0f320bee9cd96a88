// Linux entry points of the module: run at dlopen and dlclose.
//
// A process that exits with the module loaded runs the module's destructor functions only
// from the loader's finalisers, after the exit handlers have destroyed the static objects;
// an exit handler registered at load tells that case apart and runs first. At dlclose the
// destructor runs first and the exit handler, run then as well, does nothing.
#include "platform/module_hooks.h"

#include <atomic>

// The exit handler is registered for this module itself, so that unloading the module takes
// it away (a plain atexit may register for the whole process, as the sanitizers' does).
extern "C" int __cxa_atexit(void (*handler)(void*), void* argument, void* module);
extern "C" void* __dso_handle;

namespace {

std::atomic<bool> finished{false};  // unloaded, or the process's exit handled

void ProcessExiting(void*) {
  if (!finished.exchange(true)) tarvimo::OnProcessExit();
}

__attribute__((constructor)) void ModuleLoaded() {
  tarvimo::OnModuleAttach();
  __cxa_atexit(ProcessExiting, nullptr, &__dso_handle);
}
__attribute__((destructor)) void ModuleUnloading() {
  if (!finished.exchange(true)) tarvimo::OnModuleDetach();
}

}  // namespace
