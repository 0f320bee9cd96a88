// Windows entry point of the module. A detach with a non-null reserved pointer is the
// process ending: its other threads are already gone.
#include "platform/module_hooks.h"

#include <windows.h>

#include "platform/thread.h"

// The C++ runtime is linked into the module. At load it sets aside a reserve for exceptions
// thrown when memory runs out (about 70 KB on x86_64), which nothing gives back: this does,
// at unload, once no thread runs the module's code any more.
namespace __gnu_cxx {
void __freeres() noexcept;
}

// The thread library linked into the module gives each thread that first uses it a record
// with a thread handle and an event, released as that thread ends while the module is
// loaded. The thread that loads the module makes the library's first use (the C++ runtime's
// first guarded initialisation) and lives on: its record is released at the end of the
// load, by the library's own thread-end callback.
extern "C" PIMAGE_TLS_CALLBACK __xl_f;

namespace {

void ReleaseThreadRecord(HINSTANCE module) {
  if (__xl_f != nullptr) __xl_f(module, DLL_THREAD_DETACH, nullptr);
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    tarvimo::OnModuleAttach();
    ReleaseThreadRecord(module);
  }
  if (reason == DLL_THREAD_ATTACH) tarvimo::platform::NoteThreadAttach();
  if (reason == DLL_PROCESS_DETACH) {
    if (reserved != nullptr) {
      tarvimo::OnProcessExit();
    } else {
      tarvimo::OnModuleDetach();
      __gnu_cxx::__freeres();
    }
  }
  return TRUE;
}
