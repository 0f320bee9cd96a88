// Linux has no COM: initialisation is a no-op and ComError is the only COM error type.
#include "platform/com.h"

namespace tarvimo::platform {

void ComInitialize() {}
void ComUninitialize() {}

bool IsComError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ComError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace tarvimo::platform
