// Counters of the command runtime: command threads still running and variable messages
// still queued for the host window.
#pragma once

#include <cstdint>

namespace tarvimo {

int32_t PendingCommandCount();
int32_t PendingMessageCount();

}  // namespace tarvimo
