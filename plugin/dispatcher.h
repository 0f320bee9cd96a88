// Command dispatch: each call runs its handler on a worker thread of its own.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/wstring.h"

namespace tarvimo {

// Runs the command asynchronously: returns 0 once its worker thread started, -6 when none
// could be started. Every other outcome reaches the script through the result variable.
int32_t DispatchCommand(std::u16string_view text);

// Runs the command and waits for it. Returns its result code; `resultText` receives the
// synchronous result text whenever a worker thread was attempted, and is left alone when the
// call was refused before that (-2, -3, -5).
int32_t DispatchCommandSync(std::u16string_view text, WString& resultText, bool& resultTextSet);

// Commands not yet done: running, waiting for a thread, or queueing their result.
int32_t RunningCommandCount();

// At module load, after the pump: creates the table of running command threads. At unload:
// ends every command thread still running, then drops the table.
void StartThreadTable();
void EndRunningCommands();

}  // namespace tarvimo
