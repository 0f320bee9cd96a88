// A per-thread pointer whose value is handed to a cleanup function as its thread ends.
//
// It stands in for a thread_local object with a destructor where the runtime cannot be
// trusted with one: mingw's emulated thread-local storage may free the object's memory
// before its destructor runs. The cleanup gets only the value it was given, on the ending
// thread, and must not rely on anything else about that thread.
#pragma once

namespace tarvimo::platform {

class ThreadExitSlot {
 public:
  using Cleanup = void (*)(void* value);
  explicit ThreadExitSlot(Cleanup cleanup);
  // Threads that end afterwards no longer run the cleanup.
  ~ThreadExitSlot();
  ThreadExitSlot(const ThreadExitSlot&) = delete;
  ThreadExitSlot& operator=(const ThreadExitSlot&) = delete;

  // The calling thread's value; null until it sets one.
  void* Get() const;
  // False when the system could not store it (the cleanup will then not run for it).
  bool Set(void* value);

 private:
  unsigned long key_;
  bool valid_;
  Cleanup cleanup_;
};

}  // namespace tarvimo::platform
