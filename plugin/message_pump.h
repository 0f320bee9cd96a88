// The message pump: one thread, at time-critical priority, that alone sends the variable
// messages to the host window, one at a time and in queue order.
#pragma once

#include <cstdint>

#include "util/wstring.h"

namespace tarvimo {

// The tag in front of every variable message.
inline constexpr char16_t kVariableMessageTag[] = u"B9A8638E9F624A5796B7BAFF89AD132C";

// The text of a variable message: the tag, then the message of variable and value.
WString VariableMessageText(const WString& variable, const WString& value);

// Queues an assignment for `window` while the pump runs; drops it otherwise.
void QueueVariableMessage(int32_t window, const WString& variable, const WString& value);

// Messages queued and not yet handed to the host window.
int32_t QueuedMessageCount();

// At module load: starts the pump thread. At unload: stops it and delivers what is still
// queued from the calling thread.
void StartMessagePump();
void StopMessagePump();

}  // namespace tarvimo
