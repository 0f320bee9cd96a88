// The system's error texts on Linux.
#include "platform/status.h"

#include <system_error>

namespace tarvimo::platform {

std::string SystemErrorText(std::uint32_t systemCode) {
  // The generic category's message is strerror's text, without its shared buffer.
  return std::generic_category().message(static_cast<int>(systemCode));
}

}  // namespace tarvimo::platform
