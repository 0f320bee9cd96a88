/*
 * Creates suspended threads through a single attempt function that a process-wide counter can make
 * fail. Each refused attempt uses up one count, so with a count of 3 the fourth attempt is the
 * first to reach the platform.
 */
#include "plugin/thread_start.h"

#include <atomic>

#include "platform/tick.h"

namespace tarvimo {
namespace {

constexpr int kAttempts = 10;
constexpr uint32_t kPauseMs = 10;
std::atomic<int> refused_starts{0};

std::unique_ptr<platform::Thread> TryStart(const std::function<void()>& body) {
  int refused = refused_starts.load();
  // A failed exchange reloads `refused`, so concurrent starts each consume a separate refusal and
  // the counter stops at zero.
  while (refused > 0 && !refused_starts.compare_exchange_weak(refused, refused - 1)) {
  }
  if (refused > 0) return nullptr;
  return platform::CreateSuspendedThread(body);
}

}  // namespace

std::unique_ptr<platform::Thread> StartSuspendedWithRetries(const std::function<void()>& body) {
  bool any_failed = false;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (auto thread = TryStart(body)) {
      if (any_failed) platform::SleepMs(kPauseMs);
      return thread;
    }
    any_failed = true;
    platform::SleepMs(kPauseMs);
  }
  platform::SleepMs(kPauseMs);
  return nullptr;
}

void RefuseThreadStartsForTesting(int count) {
  refused_starts = count;
}

}  // namespace tarvimo
