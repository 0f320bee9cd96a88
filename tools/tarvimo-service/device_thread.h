// DeviceThread: the one thread on which every operation of the served device runs.
//
// Local device access gives each transaction to the thread that began it, while the service
// serves every client on a thread of its own. Running all device calls on one thread keeps
// the device's own bookkeeping out of the way: which client's transactions are open is the
// service's gate's business, and the gate can abort a vanished or idle client's transactions
// from any connection's thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "device/hhli.h"

namespace tarvimo::service {

class DeviceThread {
 public:
  explicit DeviceThread(std::unique_ptr<CHHLI> device);
  // Finishes the calls already asked for, destroys the device, then ends the thread.
  ~DeviceThread();
  DeviceThread(const DeviceThread&) = delete;
  DeviceThread& operator=(const DeviceThread&) = delete;

  // Runs `call` on the device thread and returns when it has run.
  void Run(const std::function<void(CHHLI&)>& call);

 private:
  struct Task;
  void Serve();

  std::unique_ptr<CHHLI> device_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Task*> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tarvimo::service
