// Windows entry point of the module.
#include "platform/module_hooks.h"

#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) tarvimo::OnModuleAttach();
  if (reason == DLL_PROCESS_DETACH) tarvimo::OnModuleDetach();
  return TRUE;
}
