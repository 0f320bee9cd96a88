// Small pieces the Windows platform files share.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace tarvimo::platform::win32 {

// "WHAT failed with error N", for a system call that failed with `error`.
std::string Failed(const char* what, DWORD error = GetLastError());

// The running program's full path, of any length; empty when the system does not tell it.
std::u16string ProgramPath();

// Waits for any of `handles`, handling meanwhile the messages sent to this thread's windows
// (posted ones stay queued): a thread waited for may be inside a send to one of them. Returns
// what ended the wait, as MsgWaitForMultipleObjectsEx tells it.
DWORD WaitHandlingSentMessages(DWORD count, const HANDLE* handles);

// A UTF-16 string as the system's wide string (the two have the same units on Windows).
inline const wchar_t* Wide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}

// A wide string of the system's as UTF-16 units, for the platform's own text functions.
inline std::u16string_view Units(std::wstring_view text) {
  return {reinterpret_cast<const char16_t*>(text.data()), text.size()};
}

}  // namespace tarvimo::platform::win32
