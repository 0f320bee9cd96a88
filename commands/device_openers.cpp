// The real ways Initialize reaches a device.
#include "commands/commands.h"
#include "local/local_hhli.h"

namespace tarvimo {

const ConnectionOpeners& DeviceOpeners() {
  // Network access arrives with the pipe client; until then the network stage finds nothing.
  static const ConnectionOpeners openers{
      [] { return std::unique_ptr<CHHLI>(); },
      [] { return false; },
      [] { return std::unique_ptr<CHHLI>(std::make_unique<CLocalHHLI>()); },
  };
  return openers;
}

}  // namespace tarvimo
