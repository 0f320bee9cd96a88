// COM initialisation of a thread and the COM error exception type.
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>

namespace tarvimo::platform {

void ComInitialize();
void ComUninitialize();

// Thrown for a failed COM call; carries the HRESULT. On Windows the platform's own COM error
// type is treated the same way (see IsComError).
class ComError : public std::runtime_error {
 public:
  explicit ComError(int32_t hresult) : std::runtime_error("COM error"), hresult_(hresult) {}
  int32_t hresult() const { return hresult_; }

 private:
  int32_t hresult_;
};

// True when the exception is a COM error: ComError, or on Windows also _com_error.
bool IsComError(const std::exception_ptr& error);

}  // namespace tarvimo::platform
