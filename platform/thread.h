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
  // On Windows the time-critical priority. On Linux nothing: a raised priority (a real-time
  // policy or a negative nice value) needs a privilege that an ordinary host process does not
  // have, so the thread keeps the default scheduling.
  virtual void SetTimeCritical() = 0;
  virtual uint32_t Id() const = 0;
  // Ends a thread that is still running, at module unload. On Windows the thread is
  // terminated where it stands. On Linux no thread can be stopped from outside without
  // leaving its locks and memory in an undefined state, so this waits for the thread to
  // finish by itself instead; after a while (2 s) the module's client pipes are broken
  // (BreakClientPipes), so that a thread blocked in a read from a service that never answers
  // finishes too.
  virtual void Terminate() = 0;
  // Called at module unload before a thread that, once told to stop, goes to ParkUntilEnded
  // holding nothing, is told. On Windows it arranges for the thread to end from inside that
  // wait, through the system's own functions, so that it runs no more code of the module
  // and nothing ends it from outside in the middle of the system's thread exit. On Linux
  // nothing happens here.
  virtual void EndWhenParked() = 0;
  // Called at module unload once the thread has been told to stop. On Windows it waits until
  // the thread, parked, has left the module's code for good (its exit then goes on once the
  // loader lets it: the unloading side must not wait for that under the loader lock), and
  // gives back what the thread held of the module. Only when the system refused to queue the
  // calls that end it is the thread ended from outside instead, once it has parked holding
  // nothing. On Linux it waits for the thread to end, because the module's code is unmapped
  // after unload.
  virtual void FinishBeforeUnload() = 0;
  // Called by the thread itself before it stops counting as running (and so before anyone
  // can see it finish and unload the module): keeps the module's code mapped until the
  // thread has left it. On Windows the thread takes a reference on the module and drops it
  // as it exits, through FreeLibraryAndExitThread; an unload the host asks for in that
  // moment then happens as the thread exits. On Linux JoinModuleThreads covers it.
  virtual void HoldModuleUntilExit() = 0;
};

// Called by a thread that has been told to stop and that the unloading side ends with
// EndWhenParked: it waits here, holding nothing, for its end. On Windows it never returns. On
// Linux it returns, and the thread ends by itself.
void ParkUntilEnded();

// Called by the module's entry point as the loader announces a new thread (DLL_THREAD_ATTACH
// on Windows, under the loader's lock); nothing on Linux.
void NoteThreadAttach();

// Lets a test make the system refuse the calls that EndWhenParked queues to a thread: the
// next `count` attempts fail (Windows; nothing on Linux).
void RefuseQueuedCallsForTesting(int count);

// Creates a suspended thread that will run `body`; null when the system refuses.
std::unique_ptr<Thread> CreateSuspendedThread(std::function<void()> body);

// Called last at module unload: on Linux, waits for every thread the module created, which
// have all been told to end, so that none is still in the module's code when it is unmapped.
// On Windows nothing: a thread cannot be waited for under the loader lock, and finishing
// threads hold the module themselves.
void JoinModuleThreads();

}  // namespace tarvimo::platform
