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

int RunAsService(const std::u16string&, StopRequest&, const std::function<int()>&,
                 bool& connected) {
  connected = false;
  return 1;
}

}  // namespace tarvimo::platform
