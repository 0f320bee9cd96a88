#include "tools/tarvimo-service/device_thread.h"

#include <exception>
#include <utility>

namespace tarvimo::service {

struct DeviceThread::Task {
  const std::function<void(CHHLI&)>* call;
  bool done = false;
};

DeviceThread::DeviceThread(std::unique_ptr<CHHLI> device)
    : device_(std::move(device)), thread_([this] { Serve(); }) {}

DeviceThread::~DeviceThread() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void DeviceThread::Run(const std::function<void(CHHLI&)>& call) {
  Task task{&call};
  std::unique_lock<std::mutex> lock(mutex_);
  tasks_.push_back(&task);
  changed_.notify_all();
  changed_.wait(lock, [&] { return task.done; });
}

void DeviceThread::Serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
    if (tasks_.empty()) break;
    Task* task = tasks_.front();
    tasks_.pop_front();
    lock.unlock();
    try {
      (*task->call)(*device_);
    } catch (const std::exception&) {
      // Device operations do not throw; a caller's own step that ran out of memory has
      // already recorded its failure.
    }
    lock.lock();
    task->done = true;
    changed_.notify_all();
  }
  lock.unlock();
  // Destroyed on its own thread, where its transactions were begun.
  device_.reset();
}

}  // namespace tarvimo::service
