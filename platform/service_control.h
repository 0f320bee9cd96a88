// The system's service control manager (Windows): registering a program as a service,
// removing it, and running as one. Elsewhere there is none, and every call says so.
#pragma once

#include <functional>
#include <string>

#include "platform/stop_request.h"

namespace tarvimo::platform {

bool HasServiceManager();

// Registers this program, started with `arguments` (one command-line text, already quoted),
// as the service `name`, started with the system. False with `why` on failure.
bool InstallService(const std::u16string& name, const std::u16string& displayName,
                    const std::u16string& arguments, std::string& why);
// Stops the service when it runs and removes it. False with `why` on failure.
bool UninstallService(const std::u16string& name, std::string& why);

// For a program that the manager started: reports to it and runs `body` as the service,
// whose stop control asks `stop` for a stop. Returns body's exit code, or false in
// `connected` when the program was not started by the manager.
int RunAsService(const std::u16string& name, StopRequest& stop, const std::function<int()>& body,
                 bool& connected);

}  // namespace tarvimo::platform
