#include "tools/tarvimo-service/device_thread.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace tarvimo::service {

struct DeviceThread::State {
  std::unique_ptr<CHHLI> device;
  std::function<void(CHHLI&)> serve;
  std::mutex mutex;
  std::condition_variable changed;
  bool finished = false;  // the device is destroyed
};

DeviceThread::DeviceThread(std::unique_ptr<CHHLI> device, std::function<void(CHHLI&)> serve)
    : state_(std::make_shared<State>()) {
  state_->device = std::move(device);
  state_->serve = std::move(serve);
  thread_ = std::thread([state = state_] { Serve(state); });
}

DeviceThread::~DeviceThread() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->finished; });
  lock.unlock();
#ifdef _WIN32
  // With mingw-w64 the storage of a thread_local object can be freed before its destructor
  // runs at thread exit, and local access keeps such an object on every thread that began a
  // transaction. The device thread therefore never exits on Windows: it stays parked, owning
  // its state, until the process ends.
  thread_.detach();
#else
  thread_.join();
#endif
}

void DeviceThread::Serve(const std::shared_ptr<State>& state) {
  state->serve(*state->device);
  state->serve = nullptr;  // what it captured is its owner's
  state->device.reset();   // on the thread where its transactions were begun
  std::unique_lock<std::mutex> lock(state->mutex);
  state->finished = true;
  state->changed.notify_all();
#ifdef _WIN32
  state->changed.wait(lock, [] { return false; });
#endif
}

}  // namespace tarvimo::service
