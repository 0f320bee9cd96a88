/*
 * Registers the program as a source of the Windows Application log and writes entries under that
 * source. AddEventSource records the running program's path in the registry, so that a log viewer
 * can find the message table that gives entries their text. EventLog then opens the source by
 * name, which must be the registered one for its entries to be matched with that table.
 */
#include "platform/event_log.h"

#include <windows.h>

// These need windows.h first.
#include <knownfolders.h>
#include <shlobj.h>

#include "platform/win32/system.h"

namespace tarvimo::platform {
namespace {

using win32::Failed;
using win32::ProgramPath;
using win32::Wide;

// The one entry of the program's message table: its text is the entry's only string.
constexpr DWORD kEventId = 1;

std::wstring SourceKey(const std::u16string& source) {
  return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" +
         std::wstring(Wide(source));
}

WORD TypeOf(EventKind kind) {
  switch (kind) {
    case EventKind::kWarning:
      return EVENTLOG_WARNING_TYPE;
    case EventKind::kError:
      return EVENTLOG_ERROR_TYPE;
    default:
      return EVENTLOG_INFORMATION_TYPE;
  }
}

}  // namespace

bool HasEventLog() {
  return true;
}

// Writes under HKEY_LOCAL_MACHINE, so it normally needs administrator rights. An existing key is
// opened and its values overwritten, so registering again updates the path.
bool AddEventSource(const std::u16string& source, std::string& why) {
  const std::u16string program = ProgramPath();
  if (program.empty()) return why = Failed("GetModuleFileNameW"), false;
  HKEY key = nullptr;
  LONG error = RegCreateKeyExW(HKEY_LOCAL_MACHINE, SourceKey(source).c_str(), 0, nullptr, 0,
                               KEY_SET_VALUE, nullptr, &key, nullptr);
  if (error != ERROR_SUCCESS) return why = Failed("RegCreateKeyExW", error), false;
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  // The size is in bytes and includes the terminator: a path of 8 units gives (8 + 1) * 2 = 18.
  error = RegSetValueExW(key, L"EventMessageFile", 0, REG_SZ,
                         reinterpret_cast<const BYTE*>(program.c_str()),
                         static_cast<DWORD>((program.size() + 1) * sizeof(wchar_t)));
  if (error == ERROR_SUCCESS) {
    error = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&types), sizeof types);
  }
  RegCloseKey(key);
  if (error != ERROR_SUCCESS) return why = Failed("RegSetValueExW", error), false;
  return true;
}

bool RemoveEventSource(const std::u16string& source, std::string& why) {
  const LONG error = RegDeleteKeyW(HKEY_LOCAL_MACHINE, SourceKey(source).c_str());
  // A key that is already gone counts as removed, so this can be repeated.
  if (error == ERROR_SUCCESS || error == ERROR_FILE_NOT_FOUND) return true;
  why = Failed("RegDeleteKeyW", error);
  return false;
}

// The known folder, not the environment: a service's environment need not name it.
std::u16string ProgramDataFolder() {
  wchar_t* path = nullptr;
  std::u16string folder;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path))) {
    folder = reinterpret_cast<const char16_t*>(path);
  }
  // Runs after a failure too; freeing null does nothing.
  CoTaskMemFree(path);
  return folder;
}

// A failed registration leaves a null handle, which Report turns into ERROR_INVALID_HANDLE.
EventLog::EventLog(const std::u16string& source)
    : handle_(RegisterEventSourceW(nullptr, Wide(source))) {}

EventLog::~EventLog() {
  if (handle_ != nullptr) DeregisterEventSource(handle_);
}

bool EventLog::Report(EventKind kind, const std::u16string& text, unsigned long& error) {
  if (handle_ == nullptr) return error = ERROR_INVALID_HANDLE, false;
  const wchar_t* strings[] = {Wide(text)};
  // Passes one string and no binary data; `error` is written only on failure.
  if (ReportEventW(handle_, TypeOf(kind), 0, kEventId, nullptr, 1, 0, strings, nullptr)) {
    return true;
  }
  error = GetLastError();
  return false;
}

}  // namespace tarvimo::platform
