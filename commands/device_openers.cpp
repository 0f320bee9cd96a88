// The real ways Initialize reaches a device.
#include "commands/commands.h"
#include "local/local_hhli.h"
#include "remote/discovery.h"
#include "remote/remote_hhli.h"

namespace tarvimo {

ConnectionOpeners DeviceOpeners(ServiceSearchObserver& service, LocalSearchObserver& local) {
  // The order follows the fields of ConnectionOpeners. The first and third have the same type, so
  // swapping them would compile and try local access first.
  return {
      [&service] { return std::unique_ptr<CHHLI>(std::make_unique<CRemoteHHLI>(service)); },
      [&service] {
        const WString computer = GetLocalComputerName();
        service.LocalServiceTest(computer);
        return IsServicePresent(computer, service);
      },
      [&local] { return std::unique_ptr<CHHLI>(std::make_unique<CLocalHHLI>(local)); },
  };
}

const ConnectionOpeners& DeviceOpeners() {
  // Built on the first call and kept; its lambdas hold references to both observers.
  static const ConnectionOpeners openers =
      DeviceOpeners(NoServiceSearchObserver(), NoLocalSearchObserver());
  return openers;
}

}  // namespace tarvimo
