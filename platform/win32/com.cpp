/*
 * Starts and ends COM on the calling thread, and recognises COM failures by rethrowing a stored
 * exception to see which handler takes it.
 */
#include "platform/com.h"

#include <windows.h>
// after windows.h
#include <comdef.h>
#include <objbase.h>

namespace tarvimo::platform {

void ComInitialize() {
  (void)CoInitialize(nullptr);
}
void ComUninitialize() {
  CoUninitialize();
}

bool IsComError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ComError&) {
    return true;
  } catch (const _com_error&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace tarvimo::platform
