// Start-up and shut-down of the loaded module.
#include "platform/module_hooks.h"
#include "platform/thread.h"
#include "plugin/dispatcher.h"
#include "plugin/message_pump.h"
#include "plugin/module.h"

namespace tarvimo {
namespace {

RegistrationList* registrations = nullptr;

}  // namespace

void OnModuleAttach() {
  try {
    registrations = new RegistrationList(CreateModuleRegistrations());
    StartMessagePump();
    StartThreadTable();
  } catch (...) {
    delete registrations;
    registrations = nullptr;
  }
}

void OnModuleDetach() {
  if (registrations == nullptr) return;
  EndRunningCommands();
  StopMessagePump();
  platform::JoinModuleThreads();
  // Reverse order of registration; the registries go with the last one.
  while (!registrations->empty()) registrations->pop_back();
  delete registrations;
  registrations = nullptr;
}

// Command threads still running are left to the system, which ends them with the process
// (on Windows it already has); what is still queued is delivered, in order, to a window that
// still answers. Nothing is destroyed: threads still running use it, and the process gives
// it all back.
void OnProcessExit() {
  if (registrations == nullptr) return;
  StopMessagePump();
}

}  // namespace tarvimo
