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
  // Takes the mutex. On Windows the calling thread meanwhile handles the messages that other
  // threads send to its windows: the owner may be inside such a send and let go only once it
  // is handled. On Linux, where no window belongs to a thread, it is lock().
  void LockHandlingSentMessages();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvimo::platform
