#include "platform/service_control.h"

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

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
  std::u16string name;
  StopRequest* stop = nullptr;
  const std::function<int(const std::function<void()>&)>* body = nullptr;
  SERVICE_STATUS_HANDLE status = nullptr;
  int exitCode = 1;
};
Running running;

void Report(DWORD state, DWORD exitCode = NO_ERROR) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  status.dwWin32ExitCode = exitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  status.dwServiceSpecificExitCode = exitCode;
  status.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 10000;
  SetServiceStatus(running.status, &status);
}

DWORD WINAPI OnControl(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      Report(SERVICE_STOP_PENDING);
      running.stop->Request();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD, wchar_t**) {
  running.status = RegisterServiceCtrlHandlerExW(Wide(running.name), OnControl, nullptr);
  if (running.status == nullptr) return;
  Report(SERVICE_START_PENDING);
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

// The names of the value, none when it is absent.
bool ReadNames(HKEY key, std::vector<std::u16string>& names, std::string& why) {
  DWORD type = 0;
  DWORD bytes = 0;
  LONG error = RegQueryValueExW(key, kNullSessionPipes, nullptr, &type, nullptr, &bytes);
  if (error == ERROR_FILE_NOT_FOUND) return true;
  if (error != ERROR_SUCCESS) return why = Failed("RegQueryValueExW", error), false;
  if (type != REG_MULTI_SZ && type != REG_SZ)
    return why = "NullSessionPipes is not a list of names", false;
  std::vector<wchar_t> text(bytes / sizeof(wchar_t) + 2, L'\0');
  error = RegQueryValueExW(key, kNullSessionPipes, nullptr, &type,
                           reinterpret_cast<BYTE*>(text.data()), &bytes);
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

bool WriteNames(HKEY key, const std::vector<std::u16string>& names, std::string& why) {
  std::u16string text;
  for (const std::u16string& name : names) text += name + u'\0';
  if (text.empty()) text += u'\0';  // an empty list is two nulls
  text += u'\0';
  const LONG error = RegSetValueExW(key, kNullSessionPipes, 0, REG_MULTI_SZ,
                                    reinterpret_cast<const BYTE*>(text.data()),
                                    static_cast<DWORD>(text.size() * sizeof(char16_t)));
  if (error != ERROR_SUCCESS) return why = Failed("RegSetValueExW", error), false;
  return true;
}

}  // namespace

bool AddNullSessionPipes(const std::vector<std::u16string>& names, std::string& why) {
  HKEY opened = nullptr;
  const LONG error = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kServerParameters, 0, nullptr, 0,
                                     KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &opened, nullptr);
  if (error != ERROR_SUCCESS) return why = Failed("RegCreateKeyExW", error), false;
  Key key(opened);
  std::vector<std::u16string> listed;
  if (!ReadNames(key.get(), listed, why)) return false;
  bool changed = false;
  for (const std::u16string& name : names) {
    if (Lists(listed, name)) continue;
    listed.push_back(name);
    changed = true;
  }
  return !changed || WriteNames(key.get(), listed, why);
}

bool RemoveNullSessionPipes(const std::vector<std::u16string>& names, std::string& why) {
  HKEY opened = nullptr;
  const LONG error = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServerParameters, 0,
                                   KEY_QUERY_VALUE | KEY_SET_VALUE, &opened);
  if (error == ERROR_FILE_NOT_FOUND) return true;
  if (error != ERROR_SUCCESS) return why = Failed("RegOpenKeyExW", error), false;
  Key key(opened);
  std::vector<std::u16string> listed;
  if (!ReadNames(key.get(), listed, why)) return false;
  std::vector<std::u16string> kept;
  for (const std::u16string& name : listed) {
    if (!Lists(names, name)) kept.push_back(name);
  }
  return kept.size() == listed.size() || WriteNames(key.get(), kept, why);
}

bool HasServiceManager() {
  return true;
}

bool InstallService(const std::u16string& name, const std::u16string& displayName,
                    const std::u16string& arguments, std::string& why) {
  const std::u16string program = ProgramPath();
  if (program.empty()) return why = Failed("GetModuleFileNameW"), false;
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
  if (ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
    for (int i = 0; i < 100 && QueryServiceStatus(service.get(), &status) &&
                    status.dwCurrentState != SERVICE_STOPPED;
         ++i) {
      Sleep(100);
    }
  }
  if (!DeleteService(service.get())) return why = Failed("DeleteService"), false;
  return true;
}

int RunAsService(const std::u16string& name, StopRequest& stop,
                 const std::function<int(const std::function<void()>&)>& body, bool& connected) {
  running.name = name;
  running.stop = &stop;
  running.body = &body;
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(Wide(running.name)), ServiceMain},
                                  {nullptr, nullptr}};
  connected = StartServiceCtrlDispatcherW(table) != FALSE;
  return connected ? running.exitCode : 1;
}

}  // namespace tarvimo::platform
