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

// An abandoned mutex (its owner ended while holding it) is taken like a free one.
void Mutex::LockHandlingSentMessages() {
  for (;;) {
    MSG message;
    // Handles the messages sent to this thread's windows; posted ones stay queued.
    PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    DWORD woken = MsgWaitForMultipleObjectsEx(1, &impl_->handle, INFINITE, QS_SENDMESSAGE,
                                              MWMO_INPUTAVAILABLE);
    if (woken == WAIT_OBJECT_0 || woken == WAIT_ABANDONED_0) return;
    if (woken != WAIT_OBJECT_0 + 1) return lock();
  }
}

}  // namespace tarvimo::platform
