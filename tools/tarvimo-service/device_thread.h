// DeviceThread: the one thread on which every operation of the served device runs.
//
// Local device access gives each transaction to the thread that began it, while the service
// serves every client on a thread of its own. Running all device calls on one thread keeps
// the device's own bookkeeping out of the way: which client's transactions are open is the
// service's business, and the service's loop on this thread takes the requests in turn.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "device/hhli.h"

namespace tarvimo::service {

class DeviceThread {
 public:
  // Runs `serve` on a new thread with the device; `serve` returns when its owner stops it.
  DeviceThread(std::unique_ptr<CHHLI> device, std::function<void(CHHLI&)> serve);
  // Waits until `serve` has returned and the device is destroyed on its thread.
  ~DeviceThread();
  DeviceThread(const DeviceThread&) = delete;
  DeviceThread& operator=(const DeviceThread&) = delete;

 private:
  struct State;
  static void Serve(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace tarvimo::service
