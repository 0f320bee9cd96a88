// Starting a thread suspended, with the retries that command threads and the pump share.
#pragma once

#include <functional>
#include <memory>

#include "platform/thread.h"

namespace tarvimo {

// Up to 10 attempts, 10 ms apart, and 10 ms more after the last when any attempt failed.
// Null when every attempt failed.
std::unique_ptr<platform::Thread> StartSuspendedWithRetries(const std::function<void()>& body);

// Lets a test make thread creation fail: the next `count` attempts are refused.
void RefuseThreadStartsForTesting(int count);

}  // namespace tarvimo
