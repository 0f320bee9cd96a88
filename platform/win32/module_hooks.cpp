// Windows entry point of the module. A detach with a non-null reserved pointer is the
// process ending: its other threads are already gone.
#include "platform/module_hooks.h"

#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) tarvimo::OnModuleAttach();
  if (reason == DLL_PROCESS_DETACH) {
    if (reserved != nullptr) {
      tarvimo::OnProcessExit();
    } else {
      tarvimo::OnModuleDetach();
    }
  }
  return TRUE;
}
