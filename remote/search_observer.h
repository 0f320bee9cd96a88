// What the search for a device service found, step by step. The module's own search reports
// to an observer that does nothing; a diagnosis passes one that records every step, so that
// it shows what the module itself would do.
#pragma once

#include <cstdint>
#include <vector>

#include "util/wstring.h"

namespace tarvimo {

class ServiceSearchObserver {
 public:
  virtual ~ServiceSearchObserver() = default;
  // The browse list's status and the servers to try, in the list's order (tried from its end).
  virtual void ServersListed(std::uint32_t /*status*/, const std::vector<WString>& /*servers*/) {}
  // One presence test: its probes, whether the pipe was found, and how long it took.
  virtual void ServerProbed(const WString& /*server*/, bool /*present*/, int /*probes*/,
                            std::uint32_t /*milliseconds*/) {}
  // The request pipe after its connection attempts: on the chosen server, or the local pipe.
  virtual void RequestPipe(const WString& /*server*/, bool /*opened*/, int /*attempts*/) {}
  // The service's answer to the request to open its device; 0 opens the connection.
  virtual void ServiceAnswered(std::int32_t /*result*/) {}
  // The test whether a device service runs on this computer begins.
  virtual void LocalServiceTest(const WString& /*computer*/) {}
};

// The observer of the module's own search: it does nothing.
ServiceSearchObserver& NoServiceSearchObserver();

}  // namespace tarvimo
