// Counting semaphores, with a wait for either of two.
#pragma once

#include <cstdint>
#include <memory>

namespace tarvimo::platform {

class Semaphore {
 public:
  Semaphore(int32_t initial, int32_t maximum);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  bool IsValid() const;
  // Raises the count by one; false when that would pass the maximum.
  bool Release();
  void Wait();

  // Waits for either semaphore and takes one count from it: 0 for `first`, 1 for `second`.
  // `first` wins when both are signalled. Both must come from the same MakePair call.
  static int WaitEither(Semaphore& first, Semaphore& second);
  // Two semaphores that WaitEither can wait on together.
  static std::pair<std::unique_ptr<Semaphore>, std::unique_ptr<Semaphore>> MakePair(
      int32_t initial1, int32_t maximum1, int32_t initial2, int32_t maximum2);

  struct Impl;

 private:
  explicit Semaphore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvimo::platform
