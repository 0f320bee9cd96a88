// The service's status counters: what it has done since it started and what each client
// did last, for the status report. They have a mutex of their own, apart from the gate's,
// so that counting a request never holds up the device thread; it is taken after the
// gate's when both are held.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tarvimo::service {

using WallClock = std::chrono::system_clock;

// What a status report shows of one client connection.
struct ClientStatus {
  std::uint64_t id = 0;
  std::string computer;  // as its last request named it; empty before its first request
  WallClock::time_point connectedSince;
  std::uint64_t requests = 0;
  std::string lastRequest;  // e.g. "Read nStart 0 nCount 1 -> RESULT 0"; empty before one
  WallClock::time_point lastRequestAt;
  std::int32_t transactions = 0;       // open
  WallClock::time_point holdingSince;  // when its outermost open transaction began
};

// What the service has done since it started, and who holds the device now.
struct ServiceStatus {
  WallClock::time_point startedAt;
  std::vector<ClientStatus> clients;  // connected now, in the order they came
  std::uint64_t holder = 0;           // the client whose transactions hold the device; 0: none
  std::uint64_t connections = 0;      // clients served since the start
  std::uint64_t requests = 0;
  std::uint64_t failedRequests = 0;  // answered with a RESULT other than 0, malformed ones too
  std::uint64_t evictions = 0;       // idle holders disconnected for others
};

// The totals, and each client's entry; a client's entry lives with its connection and is
// read and written only through these counters.
class StatusCounters {
 public:
  void Connected(ClientStatus& client);
  // One request of `client`, as the log describes it, answered with `result`.
  void Count(ClientStatus& client, const std::string& computer, const std::string& request,
             std::int32_t result);
  // The client's outermost transaction began now.
  void BeganHolding(ClientStatus& client);
  ClientStatus Read(const ClientStatus& client) const;
  // Fills the status's request totals.
  void Totals(ServiceStatus& status) const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t requests_ = 0;
  std::uint64_t failedRequests_ = 0;
};

}  // namespace tarvimo::service
