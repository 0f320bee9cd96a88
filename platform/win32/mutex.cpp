#include "platform/mutex.h"

#include <windows.h>

#include "platform/win32/system.h"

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

// An abandoned mutex (its owner ended while holding it) is taken like a free one.
void Mutex::LockHandlingSentMessages() {
  const DWORD woken = win32::WaitHandlingSentMessages(1, &impl_->handle);
  if (woken != WAIT_OBJECT_0 && woken != WAIT_ABANDONED_0) lock();
}

}  // namespace tarvimo::platform
