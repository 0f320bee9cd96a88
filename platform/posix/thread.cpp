#include "platform/thread.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace tarvimo::platform {
namespace {

std::atomic<uint32_t> next_id{1};

class PosixThread : public Thread {
 public:
  explicit PosixThread(std::function<void()> body) : id_(next_id.fetch_add(1)) {
    // The thread may outlive this handle: it captures what it needs by value.
    thread_ = std::thread([body = std::move(body), gate = gate_]() mutable {
      {
        std::unique_lock<std::mutex> lock(gate->mutex);
        gate->cv.wait(lock, [&] { return gate->resumed || gate->abandoned; });
        if (!gate->resumed) return;
      }
      body();
    });
  }

  // Closing the handle leaves the thread running, as closing a Windows thread handle does.
  // A thread never resumed is released to end at once.
  ~PosixThread() override {
    {
      std::lock_guard<std::mutex> lock(gate_->mutex);
      gate_->abandoned = true;
    }
    gate_->cv.notify_all();
    if (thread_.joinable()) thread_.detach();
  }

  void Resume() override {
    {
      std::lock_guard<std::mutex> lock(gate_->mutex);
      gate_->resumed = true;
    }
    gate_->cv.notify_all();
  }

  // std::thread has no priority; the pump keeps the default scheduling on Linux.
  void SetTimeCritical() override {}
  uint32_t Id() const override { return id_; }

  void StopWhileIdle() override {}
  void FinishBeforeUnload() override { Terminate(); }
  void Terminate() override {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool resumed = false;
    bool abandoned = false;
  };
  const uint32_t id_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Thread> CreateSuspendedThread(std::function<void()> body) {
  try {
    return std::make_unique<PosixThread>(std::move(body));
  } catch (const std::system_error&) {
    return nullptr;
  }
}

}  // namespace tarvimo::platform
