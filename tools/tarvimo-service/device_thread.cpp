#include "tools/tarvimo-service/device_thread.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

namespace tarvimo::service {

struct DeviceThread::State {
  struct Task {
    const std::function<void(CHHLI&)>* call;
    bool done = false;
  };

  std::unique_ptr<CHHLI> device;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Task*> tasks;
  bool stopping = false;
  bool finished = false;  // the device is destroyed
};

DeviceThread::DeviceThread(std::unique_ptr<CHHLI> device) : state_(std::make_shared<State>()) {
  state_->device = std::move(device);
  thread_ = std::thread([state = state_] { Serve(state); });
}

DeviceThread::~DeviceThread() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->stopping = true;
  state_->changed.notify_all();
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

void DeviceThread::Run(const std::function<void(CHHLI&)>& call) {
  State::Task task{&call};
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->tasks.push_back(&task);
  state_->changed.notify_all();
  state_->changed.wait(lock, [&] { return task.done; });
}

void DeviceThread::Serve(const std::shared_ptr<State>& state) {
  std::unique_lock<std::mutex> lock(state->mutex);
  for (;;) {
    state->changed.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
    if (state->tasks.empty()) break;
    State::Task* task = state->tasks.front();
    state->tasks.pop_front();
    lock.unlock();
    try {
      (*task->call)(*state->device);
    } catch (const std::exception&) {
      // Device operations do not throw; a caller's own step that ran out of memory leaves
      // the caller's result at its failure value.
    }
    lock.lock();
    task->done = true;
    state->changed.notify_all();
  }
  lock.unlock();
  state->device.reset();  // on the thread where its transactions were begun
  lock.lock();
  state->finished = true;
  state->changed.notify_all();
#ifdef _WIN32
  state->changed.wait(lock, [] { return false; });
#endif
}

}  // namespace tarvimo::service
