// Windows entry point of the module. A detach with a non-null reserved pointer is the
// process ending: its other threads are already gone.
#include "platform/module_hooks.h"

#include <windows.h>

#include <cstdlib>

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

// The same thread library takes a thread-local storage index at its first use and never
// frees it: each load of the module would keep one of the process's 1,088 indexes, and a host
// that loads and unloads it a thousand times would die at the next load. Its only call to
// TlsAlloc goes through kernel32's import slot, which the module defines here itself: the call
// reaches the system's TlsAlloc and the index is noted, to be freed when the module has run
// its last code.
DWORD runtime_tls_index = TLS_OUT_OF_INDEXES;

using TlsAllocFunction = DWORD(WINAPI*)();

DWORD WINAPI NotedTlsAlloc() {
  const auto system_tls_alloc = reinterpret_cast<TlsAllocFunction>(
      reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "TlsAlloc")));
  const DWORD index = system_tls_alloc != nullptr ? system_tls_alloc() : TLS_OUT_OF_INDEXES;
  if (index != TLS_OUT_OF_INDEXES) runtime_tls_index = index;
  return index;
}

// Registered before any static object is made, so that it runs after the last of them is
// destroyed (the module's exit functions run last registered first, after DllMain).
void FreeRuntimeTlsIndex() {
  if (runtime_tls_index != TLS_OUT_OF_INDEXES) TlsFree(runtime_tls_index);
  runtime_tls_index = TLS_OUT_OF_INDEXES;
}

__attribute__((constructor(101))) void FreeRuntimeTlsIndexAtUnload() {
  atexit(FreeRuntimeTlsIndex);
}

}  // namespace

// The import slot's symbol: decorated as a __stdcall function of no arguments on i686.
#if defined(__i386__)
#define TARVIMO_TLS_ALLOC_IMPORT "__imp__TlsAlloc@0"
#else
#define TARVIMO_TLS_ALLOC_IMPORT "__imp_TlsAlloc"
#endif
extern "C" {
__attribute__((used))
TlsAllocFunction tarvimo_tls_alloc_import __asm__(TARVIMO_TLS_ALLOC_IMPORT) = NotedTlsAlloc;
}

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
