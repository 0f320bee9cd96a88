#include "platform/library.h"

#include <windows.h>

namespace tarvimo::platform {
namespace {

std::wstring Wide(const std::string& utf8) {
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0)
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

}  // namespace

Library::Library(const std::string& path) {
  std::wstring wide = Wide(path);
  HMODULE already = GetModuleHandleW(wide.c_str());
  handle_ = LoadLibraryW(wide.c_str());
  first_load_ = already == nullptr;
  if (handle_ == nullptr)
    error_ = "LoadLibraryW failed with error " + std::to_string(GetLastError());
}

Library::~Library() {
  Unload();
}

// A command thread that is just finishing holds the module for a moment and unloads it as
// it exits. Waiting for that makes the next load of the same path a fresh module, as it is
// when the unload happens here.
void Library::Unload() {
  if (handle_ == nullptr) return;
  auto* module = static_cast<HMODULE>(handle_);
  FreeLibrary(module);
  handle_ = nullptr;
  if (!first_load_) return;
  constexpr DWORD kWaitLimitMs = 2000;
  const DWORD started = GetTickCount();
  HMODULE still = nullptr;
  while (GetModuleHandleExW(
             GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
             reinterpret_cast<LPCWSTR>(module), &still) &&
         still == module && GetTickCount() - started < kWaitLimitMs) {
    Sleep(1);
  }
}

void* Library::Symbol(const char* name) const {
  if (handle_ == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

std::string ExecutableDir() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring exe(path, n);
  exe = exe.substr(0, exe.find_last_of(L"\\/") + 1);
  int bytes = WideCharToMultiByte(CP_UTF8, 0, exe.data(), static_cast<int>(exe.size()), nullptr, 0,
                                  nullptr, nullptr);
  std::string out(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0) {
    WideCharToMultiByte(CP_UTF8, 0, exe.data(), static_cast<int>(exe.size()), out.data(), bytes,
                        nullptr, nullptr);
  }
  return out;
}

std::string ModuleFileName() {
  return "Tarvimo.dll";
}

}  // namespace tarvimo::platform
