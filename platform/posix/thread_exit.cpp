/*
 * Keeps one value per thread in a pthread key, with a cleanup at thread exit; without a key, Get
 * gives null and Set fails.
 */
#include "platform/thread_exit.h"

#include <pthread.h>

namespace tarvimo::platform {

ThreadExitSlot::ThreadExitSlot(Cleanup cleanup) : key_(0), valid_(false), cleanup_(cleanup) {
  pthread_key_t key;
  valid_ = pthread_key_create(&key, cleanup_) == 0;
  key_ = static_cast<unsigned long>(key);
}

// Deleting a key runs no cleanup for values that threads still hold.
ThreadExitSlot::~ThreadExitSlot() {
  if (valid_) pthread_key_delete(static_cast<pthread_key_t>(key_));
}

void* ThreadExitSlot::Get() const {
  return valid_ ? pthread_getspecific(static_cast<pthread_key_t>(key_)) : nullptr;
}

bool ThreadExitSlot::Set(void* value) {
  return valid_ && pthread_setspecific(static_cast<pthread_key_t>(key_), value) == 0;
}

}  // namespace tarvimo::platform
