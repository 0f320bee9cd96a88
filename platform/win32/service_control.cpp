#include "platform/service_control.h"

#include <windows.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "platform/win32/system.h"

namespace tarvimo::platform {
namespace {

using win32::Failed;
using win32::ProgramPath;
using win32::Wide;

struct ServiceHandleCloser {
  void operator()(SC_HANDLE handle) const {
    if (handle != nullptr) CloseServiceHandle(handle);
  }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

// What the running service needs inside the manager's callbacks.
struct Running {
  // A copy, since the dispatcher's table points into its characters.
  std::u16string name;
  // Borrowed, like `body`: both must outlive the dispatcher call in RunAsService.
  StopRequest* stop = nullptr;
  const std::function<int(const std::function<void()>&)>* body = nullptr;
  SERVICE_STATUS_HANDLE status = nullptr;
  // Stays 1 when the body never runs, so a failed handler registration does not look like success.
  int exitCode = 1;
};
Running running;

// Tells the manager the current state. It needs `running.status`, so it may be called only after
// ServiceMain has registered the handler.
void Report(DWORD state, DWORD exitCode = NO_ERROR) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  // Stop and shutdown are accepted only while running; in a pending state the manager refuses them
  // itself.
  status.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  // A nonzero code of the program's own travels in the service-specific field. For example, 3
  // gives ERROR_SERVICE_SPECIFIC_ERROR here and 3 in the next field, while 0 gives NO_ERROR and 0.
  status.dwWin32ExitCode = exitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  status.dwServiceSpecificExitCode = exitCode;
  // Pending states ask the manager for 10 seconds of patience; settled ones need none.
  status.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 10000;
  SetServiceStatus(running.status, &status);
}

DWORD WINAPI OnControl(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      // Reported before the request: once asked, the body may finish and ServiceMain report
      // SERVICE_STOPPED, which a late pending report would overwrite.
      Report(SERVICE_STOP_PENDING);
      running.stop->Request();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// The manager's entry point, on a thread the dispatcher makes. It stays in the body for the
// service's whole life.
void WINAPI ServiceMain(DWORD, wchar_t**) {
  running.status = RegisterServiceCtrlHandlerExW(Wide(running.name), OnControl, nullptr);
  if (running.status == nullptr) return;
  Report(SERVICE_START_PENDING);
  // The body calls the given function once it is ready; until then the service stays
  // start-pending. The exit code is stored before SERVICE_STOPPED is reported, because that report
  // lets the dispatcher return and RunAsService read it.
  running.exitCode = (*running.body)([] { Report(SERVICE_RUNNING); });
  Report(SERVICE_STOPPED, static_cast<DWORD>(running.exitCode));
}

constexpr wchar_t kServerParameters[] =
    L"SYSTEM\\CurrentControlSet\\Services\\LanmanServer\\Parameters";
constexpr wchar_t kNullSessionPipes[] = L"NullSessionPipes";

struct KeyCloser {
  void operator()(HKEY key) const { RegCloseKey(key); }
};
using Key = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

// Compares without regard to case for a to z only; other letters must match exactly.
bool SameName(const std::u16string& a, const std::u16string& b) {
  const auto fold = [](char16_t unit) {
    return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - u'a' + u'A') : unit;
  };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool Lists(const std::vector<std::u16string>& names, const std::u16string& name) {
  for (const std::u16string& listed : names) {
    if (SameName(listed, name)) return true;
  }
  return false;
}

// The names of the value `name`, none when it is absent; `exists` tells whether it is there.
bool ReadNames(HKEY key, const wchar_t* name, std::vector<std::u16string>& names, std::string& why,
               bool* exists = nullptr) {
  DWORD type = 0;
  DWORD bytes = 0;
  LONG error = RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes);
  if (exists != nullptr) *exists = error != ERROR_FILE_NOT_FOUND;
  if (error == ERROR_FILE_NOT_FOUND) return true;
  if (error != ERROR_SUCCESS) return why = Failed("RegQueryValueExW", error), false;
  if (type != REG_MULTI_SZ && type != REG_SZ)
    return why = Narrow(win32::Units(name)) + " is not a list of names", false;
  std::vector<wchar_t> text(bytes / sizeof(wchar_t) + 2, L'\0');
  error = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &bytes);
  if (error != ERROR_SUCCESS) return why = Failed("RegQueryValueExW", error), false;
  const std::size_t units = bytes / sizeof(wchar_t);
  for (std::size_t at = 0; at < units;) {
    std::size_t end = at;
    while (end < units && text[end] != L'\0') ++end;
    if (end > at) names.emplace_back(text.begin() + at, text.begin() + end);
    at = end + 1;
  }
  return true;
}

bool WriteNames(HKEY key, const wchar_t* name, const std::vector<std::u16string>& names,
                std::string& why) {
  std::u16string text;
  // Each name carries its own null and one more closes the list: "a" and "bc" make six units, 12
  // bytes.
  for (const std::u16string& listed : names) text += listed + u'\0';
  if (text.empty()) text += u'\0';  // an empty list is two nulls
  text += u'\0';
  const LONG error =
      RegSetValueExW(key, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(text.data()),
                     static_cast<DWORD>(text.size() * sizeof(char16_t)));
  if (error != ERROR_SUCCESS) return why = Failed("RegSetValueExW", error), false;
  return true;
}

// What install added to the null-session pipes, kept beside the program's other settings so
// that it outlives the service's own key, which DeleteService removes.
constexpr wchar_t kRecordParent[] = L"SOFTWARE\\Tarvimo";
constexpr wchar_t kAddedNames[] = L"NullSessionPipesAdded";
constexpr wchar_t kCreatedValue[] = L"NullSessionPipesCreated";

std::wstring RecordKey(const std::u16string& service) {
  return std::wstring(kRecordParent) + L"\\" + Wide(service);
}

bool WriteRecord(const std::u16string& service, const std::vector<std::u16string>& added,
                 bool created, std::string& why) {
  HKEY opened = nullptr;
  const LONG error = RegCreateKeyExW(HKEY_LOCAL_MACHINE, RecordKey(service).c_str(), 0, nullptr, 0,
                                     KEY_SET_VALUE, nullptr, &opened, nullptr);
  if (error != ERROR_SUCCESS) return why = Failed("RegCreateKeyExW", error), false;
  Key key(opened);
  const DWORD flag = created ? 1 : 0;
  const LONG set = RegSetValueExW(key.get(), kCreatedValue, 0, REG_DWORD,
                                  reinterpret_cast<const BYTE*>(&flag), sizeof flag);
  if (set != ERROR_SUCCESS) return why = Failed("RegSetValueExW", set), false;
  // Replaces the recorded list as a whole; it does not merge with an earlier record.
  return WriteNames(key.get(), kAddedNames, added, why);
}

// The record of what install added; false in `found` when there is none.
bool ReadRecord(const std::u16string& service, std::vector<std::u16string>& added, bool& created,
                bool& found, std::string& why) {
  HKEY opened = nullptr;
  const LONG error =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, RecordKey(service).c_str(), 0, KEY_QUERY_VALUE, &opened);
  found = error == ERROR_SUCCESS;
  if (error == ERROR_FILE_NOT_FOUND) return true;
  if (error != ERROR_SUCCESS) return why = Failed("RegOpenKeyExW", error), false;
  Key key(opened);
  DWORD flag = 0;
  DWORD size = sizeof flag;
  // A missing or unreadable flag counts as not created, so the value is then kept even if it ends
  // up empty.
  created = RegQueryValueExW(key.get(), kCreatedValue, nullptr, nullptr,
                             reinterpret_cast<BYTE*>(&flag), &size) == ERROR_SUCCESS &&
            flag != 0;
  return ReadNames(key.get(), kAddedNames, added, why);
}

void ForgetRecord(const std::u16string& service) {
  // The service's key goes first, because RegDeleteKeyW does not delete a key that still has
  // subkeys. Failures are ignored.
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, RecordKey(service).c_str());
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, kRecordParent);  // only when nothing else is kept there
}

}  // namespace

bool AddNullSessionPipes(const std::u16string& service, const std::vector<std::u16string>& names,
                         std::string& why) {
  HKEY opened = nullptr;
  const LONG error = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kServerParameters, 0, nullptr, 0,
                                     KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &opened, nullptr);
  if (error != ERROR_SUCCESS) return why = Failed("RegCreateKeyExW", error), false;
  Key key(opened);
  std::vector<std::u16string> listed;
  bool existed = false;
  if (!ReadNames(key.get(), kNullSessionPipes, listed, why, &existed)) return false;
  std::vector<std::u16string> added;
  for (const std::u16string& name : names) {
    // Names already listed are left out of the record, so removal will not take away entries that
    // others put there. The second test drops repeats within `names`.
    if (Lists(listed, name) || Lists(added, name)) continue;
    added.push_back(name);
  }
  // The record first: a list changed without it could not be taken back exactly.
  if (!WriteRecord(service, added, !existed && !added.empty(), why)) return false;
  if (added.empty()) return true;
  listed.insert(listed.end(), added.begin(), added.end());
  return WriteNames(key.get(), kNullSessionPipes, listed, why);
}

// Takes back what the record names and succeeds with nothing to do when there is no record. On
// failure the record stays, so a later call can try again.
bool RemoveNullSessionPipes(const std::u16string& service, std::string& why) {
  std::vector<std::u16string> added;
  bool created = false;
  bool found = false;
  if (!ReadRecord(service, added, created, found, why)) return false;
  if (!found) return true;
  HKEY opened = nullptr;
  const LONG error = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServerParameters, 0,
                                   KEY_QUERY_VALUE | KEY_SET_VALUE, &opened);
  // Without the server's key there is no list to restore, so just the record goes.
  if (error == ERROR_FILE_NOT_FOUND) return ForgetRecord(service), true;
  if (error != ERROR_SUCCESS) return why = Failed("RegOpenKeyExW", error), false;
  Key key(opened);
  std::vector<std::u16string> listed;
  if (!ReadNames(key.get(), kNullSessionPipes, listed, why)) return false;
  std::vector<std::u16string> kept;
  // With A, B and C listed and B recorded, A and C are kept, including names that were added after
  // the install.
  for (const std::u16string& name : listed) {
    if (!Lists(added, name)) kept.push_back(name);
  }
  // An emptied value is deleted only if install created it; otherwise an empty list is written
  // back. When nothing was taken out, the value is not touched.
  if (kept.empty() && created) {
    const LONG deleted = RegDeleteValueW(key.get(), kNullSessionPipes);
    if (deleted != ERROR_SUCCESS && deleted != ERROR_FILE_NOT_FOUND)
      return why = Failed("RegDeleteValueW", deleted), false;
  } else if (kept.size() != listed.size() && !WriteNames(key.get(), kNullSessionPipes, kept, why)) {
    return false;
  }
  ForgetRecord(service);
  return true;
}

bool HasServiceManager() {
  return true;
}

// Registers this same executable to start with the system; it does not start it now.
bool InstallService(const std::u16string& name, const std::u16string& displayName,
                    const std::u16string& arguments, std::string& why) {
  const std::u16string program = ProgramPath();
  if (program.empty()) return why = Failed("GetModuleFileNameW"), false;
  // The quotes keep a path with spaces in one piece when the command line is split.
  const std::u16string commandLine = u"\"" + program + u"\" " + arguments;
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (!manager) return why = Failed("OpenSCManagerW"), false;
  ServiceHandle service(CreateServiceW(manager.get(), Wide(name), Wide(displayName),
                                       SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                       SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, Wide(commandLine),
                                       nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service) {
    if (GetLastError() == ERROR_SERVICE_EXISTS)
      return why = "the service is already installed", false;
    return why = Failed("CreateServiceW"), false;
  }
  return true;
}

// At least this long a stopping service is waited for, and longer while it reports progress.
constexpr ULONGLONG kLeastStopWaitMs = 60000;

// Waits until the service has stopped: a minute at least, and beyond it as long as the service
// advances its checkpoint within its wait hint. A service deleted while it still stops would
// be removed from under its own stop.
bool AwaitStopped(SC_HANDLE service, std::string& why) {
  const ULONGLONG start = GetTickCount64();
  ULONGLONG progressAt = start;
  DWORD checkpoint = 0;
  for (;;) {
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service, &status)) return why = Failed("QueryServiceStatus"), false;
    if (status.dwCurrentState == SERVICE_STOPPED) return true;
    const ULONGLONG now = GetTickCount64();
    if (status.dwCheckPoint != checkpoint) {
      checkpoint = status.dwCheckPoint;
      progressAt = now;
    }
    // A hint under one second counts as one second, so that a zero hint does not end the wait at
    // once.
    const ULONGLONG patience = std::max<ULONGLONG>(status.dwWaitHint, 1000);
    // Both limits must have passed. If the checkpoint last moved at 58 s with a hint of 5000, the
    // wait goes on past 60 s and ends at about 63 s.
    if (now - start >= kLeastStopWaitMs && now - progressAt >= patience) {
      why = "the service did not stop within " + std::to_string((now - start) / 1000) +
            " s, so it is not removed; uninstall again once it has stopped";
      return false;
    }
    Sleep(100);
  }
}

bool UninstallService(const std::u16string& name, std::string& why) {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return why = Failed("OpenSCManagerW"), false;
  ServiceHandle service(
      OpenServiceW(manager.get(), Wide(name), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (!service) {
    if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST)
      return why = "the service is not installed", false;
    return why = Failed("OpenServiceW"), false;
  }
  SERVICE_STATUS status{};
  // A service that is not running refuses the stop with a different error, so the wait is skipped
  // and it is deleted directly.
  const bool stopping = ControlService(service.get(), SERVICE_CONTROL_STOP, &status) ||
                        GetLastError() == ERROR_SERVICE_CANNOT_ACCEPT_CTRL;  // already stopping
  if (stopping && !AwaitStopped(service.get(), why)) return false;
  if (!DeleteService(service.get())) return why = Failed("DeleteService"), false;
  return true;
}

// Blocks until the service has stopped. `connected` is false when the dispatcher could not reach
// the manager, as when the program is started from a console; the body has not run then, and the
// result is 1.
int RunAsService(const std::u16string& name, StopRequest& stop,
                 const std::function<int(const std::function<void()>&)>& body, bool& connected) {
  // Filled before the dispatcher starts, since ServiceMain reads these on another thread.
  running.name = name;
  running.stop = &stop;
  running.body = &body;
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(Wide(running.name)), ServiceMain},
                                  {nullptr, nullptr}};
  connected = StartServiceCtrlDispatcherW(table) != FALSE;
  return connected ? running.exitCode : 1;
}

}  // namespace tarvimo::platform
