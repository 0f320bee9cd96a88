// An unnamed, recursive mutex, as a Windows mutex object is.
#pragma once

#include <memory>

namespace tarvimo::platform {

class Mutex {
 public:
  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock();
  void unlock();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvimo::platform
