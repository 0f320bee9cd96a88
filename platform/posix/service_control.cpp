/*
 * Answers service requests on a system without a service manager: the calls that take a reason
 * fill in why and return false, and nothing is installed or changed.
 */
#include "platform/service_control.h"

namespace tarvimo::platform {
namespace {

constexpr char kNone[] = "this system has no service control manager";

}  // namespace

bool HasServiceManager() {
  return false;
}

bool InstallService(const std::u16string&, const std::u16string&, const std::u16string&,
                    std::string& why) {
  why = kNone;
  return false;
}

bool UninstallService(const std::u16string&, std::string& why) {
  why = kNone;
  return false;
}

bool AddNullSessionPipes(const std::u16string&, const std::vector<std::u16string>&,
                         std::string& why) {
  why = "this system has no server service";
  return false;
}

bool RemoveNullSessionPipes(const std::u16string&, std::string& why) {
  why = "this system has no server service";
  return false;
}

int RunAsService(const std::u16string&, StopRequest&,
                 const std::function<int(const std::function<void()>&)>&, bool& connected) {
  // False here tells the caller that no manager started the program. The body is not called, so
  // the 1 is not its exit code.
  connected = false;
  return 1;
}

}  // namespace tarvimo::platform
