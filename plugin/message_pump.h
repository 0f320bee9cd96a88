// The message pump: one thread, at time-critical priority, that alone sends the variable
// messages to the host window, one at a time and in queue order.
#pragma once

#include <cstdint>

#include "plugin/exports.h"
#include "util/wstring.h"

namespace tarvimo {

// The tag in front of every variable message.
inline constexpr char16_t kVariableMessageTag[] = u"" TARVIMO_VARIABLE_TAG;
static_assert(sizeof kVariableMessageTag / sizeof(char16_t) == TARVIMO_VARIABLE_TAG_LENGTH + 1);

// The text of a variable message: the tag, then the message of variable and value.
WString VariableMessageText(const WString& variable, const WString& value);

// Queues an assignment for `window` while the pump runs and returns true: the pump, or its
// stop, then delivers it. Drops it and returns false otherwise (the pump never started, or
// its stop has begun).
bool QueueVariableMessage(int32_t window, const WString& variable, const WString& value);

// Messages queued and not yet handed to the host window.
int32_t QueuedMessageCount();

// At module load: starts the pump thread. At unload: stops it and delivers every message still
// queued, in queue order, from the calling thread; queueing refuses from the stop on.
void StartMessagePump();
void StopMessagePump();

}  // namespace tarvimo
