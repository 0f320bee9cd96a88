// Semaphores over one mutex and condition variable per group, so that a thread can wait
// for either of two semaphores of the same group.
#include "platform/semaphore.h"

#include <condition_variable>
#include <mutex>

namespace tarvimo::platform {

struct Group {
  std::mutex mutex;
  std::condition_variable cv;
};

struct Semaphore::Impl {
  std::shared_ptr<Group> group;
  int32_t count;
  int32_t maximum;
};

Semaphore::Semaphore(int32_t initial, int32_t maximum)
    : impl_(std::make_unique<Impl>(Impl{std::make_shared<Group>(), initial, maximum})) {}
Semaphore::Semaphore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Semaphore::~Semaphore() = default;

bool Semaphore::IsValid() const {
  return impl_ != nullptr;
}

// Notifies under the lock: a waiter that wakes may destroy the semaphore at once, so the
// releasing side must not touch it after unlocking.
bool Semaphore::Release() {
  std::lock_guard<std::mutex> lock(impl_->group->mutex);
  if (impl_->count >= impl_->maximum) return false;
  ++impl_->count;
  impl_->group->cv.notify_all();
  return true;
}

void Semaphore::Wait() {
  std::unique_lock<std::mutex> lock(impl_->group->mutex);
  impl_->group->cv.wait(lock, [&] { return impl_->count > 0; });
  --impl_->count;
}

int Semaphore::WaitEither(Semaphore& first, Semaphore& second) {
  std::unique_lock<std::mutex> lock(first.impl_->group->mutex);
  first.impl_->group->cv.wait(lock,
                              [&] { return first.impl_->count > 0 || second.impl_->count > 0; });
  Semaphore& taken = first.impl_->count > 0 ? first : second;
  --taken.impl_->count;
  return &taken == &first ? 0 : 1;
}

std::pair<std::unique_ptr<Semaphore>, std::unique_ptr<Semaphore>> Semaphore::MakePair(
    int32_t initial1, int32_t maximum1, int32_t initial2, int32_t maximum2) {
  auto group = std::make_shared<Group>();
  std::unique_ptr<Semaphore> a(
      new Semaphore(std::make_unique<Impl>(Impl{group, initial1, maximum1})));
  std::unique_ptr<Semaphore> b(
      new Semaphore(std::make_unique<Impl>(Impl{group, initial2, maximum2})));
  return {std::move(a), std::move(b)};
}

}  // namespace tarvimo::platform
