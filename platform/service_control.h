// The system's service control manager (Windows): registering a program as a service,
// removing it, and running as one. Elsewhere there is none, and every call says so.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/stop_request.h"

namespace tarvimo::platform {

bool HasServiceManager();

// Registers this program, started with `arguments` (one command-line text, already quoted),
// as the service `name`, started with the system. False with `why` on failure.
bool InstallService(const std::u16string& name, const std::u16string& displayName,
                    const std::u16string& arguments, std::string& why);
// Stops the service when it runs, waits until it has stopped, and removes it. A service that
// does not stop while it keeps reporting progress, or within a minute, is not removed: false
// with `why` then, as on any failure.
bool UninstallService(const std::u16string& name, std::string& why);

// The server service's list of pipes that clients of a null session (anonymous network
// clients) may open: the NullSessionPipes value of its parameters. Adding lists the names
// missing (names compare ignoring case) and records, with the service `service`, which names
// it added and whether it created the value. Removing takes out exactly the names that record
// holds, never a name an administrator had listed before, deletes the value when adding had
// created it and nothing else is listed, and forgets the record; with no record it changes
// nothing. False with `why` on failure.
bool AddNullSessionPipes(const std::u16string& service, const std::vector<std::u16string>& names,
                         std::string& why);
bool RemoveNullSessionPipes(const std::u16string& service, std::string& why);

// For a program that the manager started: reports to it and runs `body` as the service,
// whose stop control asks `stop` for a stop. The service counts as starting until body calls
// the `ready` it is given. Returns body's exit code, or false in `connected` when the program
// was not started by the manager.
int RunAsService(const std::u16string& name, StopRequest& stop,
                 const std::function<int(const std::function<void()>& ready)>& body,
                 bool& connected);

}  // namespace tarvimo::platform
