// The search for the computer that runs the device service, and the walks of the network
// neighbourhood. Nothing is cached: every call asks the network again.
#pragma once

#include <vector>

#include "platform/network.h"
#include "remote/search_observer.h"
#include "util/wstring.h"

namespace tarvimo {

// The computer whose service is used: the browse list's servers are tried from the last one
// listed; empty when none runs the service. Each step is reported to the observer.
WString FindServiceServer(ServiceSearchObserver& observer = NoServiceSearchObserver());
// The browse list's server names in its order; "." alone when it gives none.
void EnumerateServers(std::vector<WString>& servers,
                      ServiceSearchObserver& observer = NoServiceSearchObserver());
// Whether the service's presence pipe is on the computer: up to 5 probes, 100 ms apart.
bool IsServicePresent(const WString& server,
                      ServiceSearchObserver& observer = NoServiceSearchObserver());
// Whether the neighbourhood below `start` (null: its top) shows a computer.
bool IsNetworkVisible(const platform::NetResource* start);
// Walks the neighbourhood below `start` (null: its top) down to the server's container, so
// that the network provider has browsed it. Whether the last enumeration closed cleanly.
bool BrowseToServer(const platform::NetResource* start, const WString& server);

}  // namespace tarvimo
