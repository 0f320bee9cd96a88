// The clock of the transaction gate: the real steady clock in the service, a clock that a
// test moves by hand in the tests, so that a time-out can be shown without waiting for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tarvimo::service {

class ServiceClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~ServiceClock() = default;
  virtual TimePoint Now() const = 0;
  // Waits on `changed` until it is notified or `deadline` may have come; the caller checks
  // its condition and the time again afterwards.
  virtual void WaitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                         TimePoint deadline) = 0;
};

class SteadyClock : public ServiceClock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                 TimePoint deadline) override {
    changed.wait_until(lock, deadline);
  }
};

}  // namespace tarvimo::service
