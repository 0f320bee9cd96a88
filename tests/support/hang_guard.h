// For tests that can only fail by hanging: a guard that ends the test process, with a
// message, when the guarded part has not finished within a few seconds.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "platform/tick.h"

namespace tarvimo::testing {

// Runs `body` on a thread of its own until destroyed; `done` is set as it is destroyed.
class BackgroundThread {
 public:
  explicit BackgroundThread(std::function<void(const std::atomic<bool>& done)> body)
      : thread_([this, body = std::move(body)] { body(done_); }) {}
  ~BackgroundThread() {
    done_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Ends the process, with a message, when it is not destroyed within `seconds`: a hang then
// fails the test at once instead of at the test runner's time-out.
inline BackgroundThread HangGuard(const char* what, int seconds) {
  return BackgroundThread([what, seconds](const std::atomic<bool>& done) {
    for (int i = 0; i < seconds * 100 && !done; ++i) platform::SleepMs(10);
    if (done) return;
    std::fprintf(stderr, "%s\n", what);
    std::fflush(stderr);
#ifdef _WIN32
    TerminateProcess(GetCurrentProcess(), 3);
#else
    std::_Exit(3);
#endif
  });
}

}  // namespace tarvimo::testing
