#include "tools/tarvimo-service/service_status.h"

#include <utility>

namespace tarvimo::service {

void StatusCounters::Connected(ClientStatus& client) {
  std::lock_guard<std::mutex> lock(mutex_);
  client.connectedSince = WallClock::now();
}

void StatusCounters::Count(ClientStatus& client, const std::string& computer,
                           const std::string& request, std::int32_t result) {
  std::string last;
  last.reserve(request.size() + 24);
  last.append(request).append(" -> RESULT ").append(std::to_string(result));
  std::lock_guard<std::mutex> lock(mutex_);
  ++requests_;
  if (result != 0) ++failedRequests_;
  ++client.requests;
  if (!computer.empty() && client.computer != computer) client.computer = computer;
  client.lastRequest.swap(last);
  client.lastRequestAt = WallClock::now();
}

void StatusCounters::BeganHolding(ClientStatus& client) {
  std::lock_guard<std::mutex> lock(mutex_);
  client.holdingSince = WallClock::now();
}

ClientStatus StatusCounters::Read(const ClientStatus& client) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return client;
}

void StatusCounters::Totals(ServiceStatus& status) const {
  std::lock_guard<std::mutex> lock(mutex_);
  status.requests = requests_;
  status.failedRequests = failedRequests_;
}

}  // namespace tarvimo::service
