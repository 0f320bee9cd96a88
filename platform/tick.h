// Milliseconds since the system started, wrapping at 2^32 (GetTickCount).
#pragma once

#include <cstdint>

namespace tarvimo::platform {

uint32_t TickCount();
void SleepMs(uint32_t milliseconds);

}  // namespace tarvimo::platform
