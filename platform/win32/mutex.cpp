#include "platform/mutex.h"

#include <windows.h>

namespace tarvimo::platform {

struct Mutex::Impl {
  HANDLE handle = CreateMutexW(nullptr, FALSE, nullptr);
  ~Impl() {
    if (handle != nullptr) CloseHandle(handle);
  }
};

Mutex::Mutex() : impl_(std::make_unique<Impl>()) {}
Mutex::~Mutex() = default;
void Mutex::lock() {
  WaitForSingleObject(impl_->handle, INFINITE);
}
void Mutex::unlock() {
  ReleaseMutex(impl_->handle);
}

}  // namespace tarvimo::platform
