#include "platform/thread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/pipe.h"

namespace tarvimo::platform {
namespace {

std::atomic<uint32_t> next_id{1};

// How long an unload lets a running command end by itself.
constexpr int kUnloadPatienceMs = 2000;

// One thread and its start gate. Shared by the handle and the list of the module's threads,
// because the thread must be joined before the module is unmapped even when its handle was
// closed long before.
struct Runner {
  std::mutex mutex;
  std::condition_variable cv;
  bool resumed = false;
  bool abandoned = false;
  std::atomic<bool> ended{false};  // the body has returned; only the thread's exit remains
  std::mutex join_mutex;
  std::thread thread;

  void Release(bool resume) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      (resume ? resumed : abandoned) = true;
    }
    cv.notify_all();
  }

  // True once the body has returned; false when `ms` milliseconds passed before.
  bool AwaitEnded(int ms) {
    for (int waited = 0; !ended; ++waited) {
      if (waited >= ms) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  void Join() {
    std::lock_guard<std::mutex> lock(join_mutex);
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }
};

// Every thread not yet joined. A plain linked list, constant-initialised, because the
// module's start-up creates the message pump before the dynamic initialisers of this file
// have run.
struct Node {
  std::shared_ptr<Runner> runner;
  Node* next;
};
std::mutex runners_mutex;
Node* runners = nullptr;

void Remember(std::shared_ptr<Runner> runner) {
  auto* node = new Node{std::move(runner), nullptr};
  std::lock_guard<std::mutex> lock(runners_mutex);
  node->next = runners;
  runners = node;
}

// Unlinks the runners `pick` selects and hands them over.
template <typename Pick>
std::vector<std::shared_ptr<Runner>> Unlink(Pick pick) {
  std::vector<std::shared_ptr<Runner>> picked;
  std::lock_guard<std::mutex> lock(runners_mutex);
  for (Node** link = &runners; *link != nullptr;) {
    Node* node = *link;
    if (!pick(*node->runner)) {
      link = &node->next;
      continue;
    }
    *link = node->next;
    picked.push_back(std::move(node->runner));
    delete node;
  }
  return picked;
}

// Joins the threads whose bodies have returned, so that the list does not grow with every
// command. Their exit is a matter of moments.
void JoinEndedRunners() {
  for (auto& runner : Unlink([](const Runner& r) { return r.ended.load(); })) runner->Join();
}

void Forget(const std::shared_ptr<Runner>& runner) {
  Unlink([&](const Runner& r) { return &r == runner.get(); });
}

class PosixThread : public Thread {
 public:
  explicit PosixThread(std::function<void()> body) : id_(next_id.fetch_add(1)) {
    // The thread may outlive this handle: it holds its runner and body itself.
    runner_->thread = std::thread([runner = runner_, body = std::move(body)]() mutable {
      {
        std::unique_lock<std::mutex> lock(runner->mutex);
        runner->cv.wait(lock, [&] { return runner->resumed || runner->abandoned; });
        if (!runner->resumed) return;
      }
      body();
      body = nullptr;
      runner->ended = true;
    });
    Remember(runner_);
  }

  // Closing the handle leaves the thread running, as closing a Windows thread handle does.
  // A thread never resumed is released to end at once.
  ~PosixThread() override { runner_->Release(false); }

  void Resume() override { runner_->Release(true); }

  // std::thread has no priority; the pump keeps the default scheduling on Linux.
  void SetTimeCritical() override {}
  uint32_t Id() const override { return id_; }

  void EndWhenParked() override {}
  void FinishBeforeUnload() override {
    runner_->Join();
    Forget(runner_);
  }
  // A command that does not end within the patience is most likely blocked in a read from a
  // service that took its request and never answers: the module's client pipes are broken,
  // which ends that read with a failure, and the command with it.
  void Terminate() override {
    if (!runner_->AwaitEnded(kUnloadPatienceMs)) BreakClientPipes();
    FinishBeforeUnload();
  }
  // Every thread of the module is joined at unload (JoinModuleThreads), so the module's code
  // stays mapped for a finishing thread without further steps.
  void HoldModuleUntilExit() override {}

 private:
  const uint32_t id_;
  std::shared_ptr<Runner> runner_ = std::make_shared<Runner>();
};

}  // namespace

std::unique_ptr<Thread> CreateSuspendedThread(std::function<void()> body) {
  JoinEndedRunners();
  try {
    return std::make_unique<PosixThread>(std::move(body));
  } catch (const std::system_error&) {
    return nullptr;
  }
}

void RefuseQueuedCallsForTesting(int) {}

void NoteThreadAttach() {}

void ParkUntilEnded() {}

void JoinModuleThreads() {
  for (;;) {
    auto all = Unlink([](const Runner&) { return true; });
    if (all.empty()) break;
    for (auto& runner : all) {
      runner->Release(false);  // a thread never resumed ends without running its body
      runner->Join();
    }
  }
  AllowClientPipes();  // none of the module's threads is left to open one
}

}  // namespace tarvimo::platform
