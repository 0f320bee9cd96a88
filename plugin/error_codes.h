// The framework's result codes, the same for every command.
#pragma once

#include <cstdint>

namespace tarvimo {

enum FrameworkCode : int32_t {
  kUnknownException = -1,
  kAliasNotLoaded = -2,
  kNoSuchCommand = -3,
  kComException = -4,
  kAsyncOnly = -5,
  kNoWorkerThread = -6,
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
