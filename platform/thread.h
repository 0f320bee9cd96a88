// Threads that start suspended, as command threads and the message pump need: the creator
// records the thread before it runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace tarvimo::platform {

class Thread {
 public:
  virtual ~Thread() = default;  // closes the handle; never ends the thread
  virtual void Resume() = 0;
  virtual void SetTimeCritical() = 0;
  virtual uint32_t Id() const = 0;
  // Ends a thread that is still running, at module unload. On Windows the thread is
  // terminated where it stands. On Linux no thread can be stopped from outside without
  // leaving its locks and memory in an undefined state, so this waits for the thread to
  // finish by itself instead.
  virtual void Terminate() = 0;
  // Ends a thread known to be blocked in a wait while holding no lock. On Windows it is
  // terminated: a thread that is still in the module's code when the module is unmapped
  // faults. On Linux nothing happens here; FinishBeforeUnload waits for it instead.
  virtual void StopWhileIdle() = 0;
  // Called at module unload once the thread has been told to stop. On Windows it returns at
  // once: the unloading side must not wait for a thread under the loader lock. On Linux it
  // waits for the thread to end, because the module's code is unmapped after unload.
  virtual void FinishBeforeUnload() = 0;
};

// Creates a suspended thread that will run `body`; null when the system refuses.
std::unique_ptr<Thread> CreateSuspendedThread(std::function<void()> body);

}  // namespace tarvimo::platform
