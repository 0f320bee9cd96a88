/*
 * Reads the system's millisecond counter, which wraps after about 49.7 days, and sleeps.
 */
#include "platform/tick.h"

#include <windows.h>

namespace tarvimo::platform {

uint32_t TickCount() {
  return GetTickCount();
}
void SleepMs(uint32_t milliseconds) {
  Sleep(milliseconds);
}

}  // namespace tarvimo::platform
