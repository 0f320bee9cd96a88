/*
 * Wraps a Win32 semaphore handle, which Impl owns and closes. A failed creation throws nothing: it
 * leaves a null handle, which IsValid reports and which Release and the waits do not check.
 */
#include "platform/semaphore.h"

#include <windows.h>

namespace tarvimo::platform {

struct Semaphore::Impl {
  HANDLE handle;
  ~Impl() {
    if (handle != nullptr) CloseHandle(handle);
  }
};

Semaphore::Semaphore(int32_t initial, int32_t maximum)
    : impl_(new Impl{CreateSemaphoreA(nullptr, initial, maximum, nullptr)}) {}
Semaphore::Semaphore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Semaphore::~Semaphore() = default;

bool Semaphore::IsValid() const {
  return impl_ && impl_->handle != nullptr;
}
// False when the count already stands at its maximum; the count then stays unchanged.
bool Semaphore::Release() {
  return ReleaseSemaphore(impl_->handle, 1, nullptr) != 0;
}
void Semaphore::Wait() {
  WaitForSingleObject(impl_->handle, INFINITE);
}

int Semaphore::WaitEither(Semaphore& first, Semaphore& second) {
  // WaitForMultipleObjects reports the lowest index signalled: `first` takes precedence.
  HANDLE both[2] = {first.impl_->handle, second.impl_->handle};
  return WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0 ? 0 : 1;
}

// Each semaphore is created on its own, so either may be invalid while the other works.
std::pair<std::unique_ptr<Semaphore>, std::unique_ptr<Semaphore>> Semaphore::MakePair(
    int32_t initial1, int32_t maximum1, int32_t initial2, int32_t maximum2) {
  return {std::make_unique<Semaphore>(initial1, maximum1),
          std::make_unique<Semaphore>(initial2, maximum2)};
}

}  // namespace tarvimo::platform
