// The answer to `tarvimo-service status`: what the service serves, each connected client,
// who holds a transaction and since when, and the totals since the start; as lines for
// people or as one JSON object for scripts. Times are UTC.
#pragma once

#include <string>

#include "tools/tarvimo-service/request_handler.h"

namespace tarvimo::service {

// What the service was started to serve, and where it logs.
struct ServedSummary {
  std::string device;  // the device open now, or why none is
  std::string store;   // the store file, or how the service finds one
  std::string log;
};

std::string StatusText(const ServedSummary& served, const ServiceStatus& status,
                       WallClock::time_point now);
std::string StatusJson(const ServedSummary& served, const ServiceStatus& status,
                       WallClock::time_point now);

}  // namespace tarvimo::service
