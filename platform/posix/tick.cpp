/*
 * Gives a millisecond tick from the steady clock, and a sleep.
 */
#include "platform/tick.h"

#include <chrono>
#include <thread>

namespace tarvimo::platform {

uint32_t TickCount() {
  auto since_boot = std::chrono::steady_clock::now().time_since_epoch();
  // The cast keeps the low 32 bits, so the tick wraps to 0 after about 49.7 days.
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_boot).count());
}

void SleepMs(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace tarvimo::platform
