// The framework's result codes, the same for every command.
#pragma once

#include <cstdint>

#include "plugin/exports.h"

namespace tarvimo {

// The results of Get, Set, OnLoad and OnUnload, as the public header names them.
enum PropertyCode : int32_t {
  kPropertyOk = TARVIMO_OK,
  kPropertyRefused = TARVIMO_REFUSED,
};

// The values of the public header.
enum FrameworkCode : int32_t {
  kUnknownException = TARVIMO_UNKNOWN_EXCEPTION,
  // Prepare checks the alias first, so a call with both alias and command unknown gets this code.
  kAliasNotLoaded = TARVIMO_ALIAS_NOT_LOADED,
  kNoSuchCommand = TARVIMO_NO_SUCH_COMMAND,
  // RunHandler picks this when the exception is a COM error, and kUnknownException for everything
  // else thrown.
  kComException = TARVIMO_COM_EXCEPTION,
  kAsyncOnly = TARVIMO_ASYNC_ONLY,
  // Also reported to a synchronous call still waiting for a thread when EndRunningCommands runs.
  kNoWorkerThread = TARVIMO_NO_WORKER_THREAD,
};

struct FrameworkError {
  int32_t code;
  const char16_t* message;
};

inline constexpr FrameworkError kFrameworkErrors[] = {
    {kUnknownException, u"The plugin raised an unknown exception."},
    {kAliasNotLoaded, u"The plugin alias name specified does not exist."},
    {kNoSuchCommand, u"The command specified does not exist."},
    {kComException, u"The plugin raised a 'COM' exception."},
    {kAsyncOnly, u"The command can only be called asynchronously."},
    {kNoWorkerThread, u"The command failed to execute due to a temporary system resource error."},
};

}  // namespace tarvimo
