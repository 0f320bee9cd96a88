#include "platform/service_control.h"

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

namespace tarvimo::platform {
namespace {

const wchar_t* Wide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}

std::string Failed(const char* what) {
  return std::string(what) + " failed with error " + std::to_string(GetLastError());
}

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
  const std::function<int()>* body = nullptr;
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
  Report(SERVICE_RUNNING);
  running.exitCode = (*running.body)();
  Report(SERVICE_STOPPED, static_cast<DWORD>(running.exitCode));
}

std::u16string ProgramPath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) return std::u16string(buffer.begin(), buffer.begin() + length);
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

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

int RunAsService(const std::u16string& name, StopRequest& stop, const std::function<int()>& body,
                 bool& connected) {
  running.name = name;
  running.stop = &stop;
  running.body = &body;
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(Wide(running.name)), ServiceMain},
                                  {nullptr, nullptr}};
  connected = StartServiceCtrlDispatcherW(table) != FALSE;
  return connected ? running.exitCode : 1;
}

}  // namespace tarvimo::platform
