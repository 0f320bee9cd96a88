// The module's load and unload notifications. The platform's entry point (DllMain on
// Windows, constructor and destructor functions on Linux) calls these; the module defines
// them.
#pragma once

namespace tarvimo {

// Process attach: registrations, message pump, thread table, in that order.
void OnModuleAttach();
// Process detach: ends command threads still running, then undoes the start-up in reverse.
void OnModuleDetach();
// The process is ending with the module still loaded: called instead of OnModuleDetach.
void OnProcessExit();

}  // namespace tarvimo
