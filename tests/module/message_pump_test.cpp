// The message pump of this test program itself, started and stopped as the module's start-up
// and unload do, with a real host window receiving what it sends.
#include "plugin/message_pump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/tick.h"
#include "tests/module/module_fixture.h"
#include "tests/support/hang_guard.h"

namespace tarvimo::testing {
namespace {

// Several threads queue results, each its own numbered sequence, while the pump is stopped
// under them. Every message that queueing accepted must arrive, exactly once and in the
// order of its thread; from the stop on, queueing refuses.
TEST(MessagePumpStop, DeliversEveryAcceptedMessageInOrderWhileThreadsQueue) {
  // More threads than cores, each pausing between its messages, so that the queue stays short
  // and the stop's delivery of what is left ends quickly, while a queueing thread is often
  // preempted in the middle of its call.
#ifdef _WIN32
  // A send to another thread's window costs much more under Wine.
  constexpr int kThreads = 8;
  constexpr int kRounds = 6;
#else
  constexpr int kThreads = 16;
  constexpr int kRounds = 10;
#endif
  constexpr int kMostPerThread = 400;
  BackgroundThread guard = HangGuard("a stop of the message pump did not return", 120);
  for (int round = 0; round < kRounds; ++round) {
    RecordingWindow window;
    StartMessagePump();
    std::vector<std::atomic<int>> accepted(kThreads);
    std::vector<std::thread> queuers;
    for (int t = 0; t < kThreads; ++t) {
      queuers.emplace_back([&, t] {
        const WString variable = WString::Formatted(u"t%d", t);
        for (int i = 0; i < kMostPerThread; ++i) {
          if (!QueueVariableMessage(window.Handle(), variable, WString::Formatted(u"%d", i))) {
            return;
          }
          ++accepted[t];
          std::this_thread::yield();
        }
      });
    }
    // Stopped while every thread is still queueing.
    for (int t = 0; t < kThreads; ++t) {
      while (accepted[t] < 3) platform::SleepMs(0);
    }
    StopMessagePump();
    for (auto& queuer : queuers) queuer.join();
    EXPECT_FALSE(QueueVariableMessage(window.Handle(), u"late", u"0")) << "round " << round;

    std::vector<std::vector<int>> got(kThreads);
    for (const auto& [variable, value] : window.Received()) {
      const int t = std::stoi(std::string(variable.begin() + 1, variable.end()));
      ASSERT_TRUE(t >= 0 && t < kThreads) << "variable t" << t;
      got[t].push_back(std::stoi(std::string(value.begin(), value.end())));
    }
    for (int t = 0; t < kThreads; ++t) {
      std::vector<int> expected(accepted[t]);
      for (int i = 0; i < accepted[t]; ++i) expected[i] = i;
      ASSERT_EQ(got[t], expected) << "thread " << t << ", round " << round;
    }
  }
}

}  // namespace
}  // namespace tarvimo::testing
