// The real ways Initialize reaches a device.
#include "commands/commands.h"
#include "local/local_hhli.h"
#include "remote/discovery.h"
#include "remote/remote_hhli.h"

namespace tarvimo {

const ConnectionOpeners& DeviceOpeners() {
  static const ConnectionOpeners openers{
      [] { return std::unique_ptr<CHHLI>(std::make_unique<CRemoteHHLI>()); },
      [] { return IsServicePresent(GetLocalComputerName()); },
      [] { return std::unique_ptr<CHHLI>(std::make_unique<CLocalHHLI>()); },
  };
  return openers;
}

}  // namespace tarvimo
