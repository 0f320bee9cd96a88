/*
 * Implements the error text, program path and message-aware wait shared by the Windows files.
 */
#include "platform/win32/system.h"

#include <vector>

namespace tarvimo::platform::win32 {

std::string Failed(const char* what, DWORD error) {
  return std::string(what) + " failed with error " + std::to_string(error);
}

std::u16string ProgramPath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    // A length equal to the buffer size means the path was cut, so the buffer doubles, from 260 to
    // 520, and the call repeats.
    if (length < buffer.size()) return std::u16string(buffer.begin(), buffer.begin() + length);
    buffer.resize(buffer.size() * 2);
  }
}

DWORD WaitHandlingSentMessages(DWORD count, const HANDLE* handles) {
  for (;;) {
    MSG message;
    // Peeking delivers pending sent messages without removing posted ones.
    PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    const DWORD woken =
        MsgWaitForMultipleObjectsEx(count, handles, INFINITE, QS_SENDMESSAGE, MWMO_INPUTAVAILABLE);
    // Index `count` means a message arrived, not a handle.
    if (woken != WAIT_OBJECT_0 + count) return woken;
  }
}

}  // namespace tarvimo::platform::win32
