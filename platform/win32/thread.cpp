#include "platform/thread.h"

#include <windows.h>

#include <atomic>

#include "platform/win32/system.h"

namespace tarvimo::platform {
namespace {

// What the thread runs. Owned by the handle and by the thread; the last of the two frees it.
// A thread that ends inside its body (at ParkUntilEnded) never gives its share back itself, so
// the handle gives it back for it once the thread has left.
struct Start {
  std::function<void()> body;
  std::atomic<HMODULE> held{nullptr};  // the module reference the thread drops as it exits
  std::atomic<int> owners{2};
  DWORD id = 0;
  // Set at the thread's DLL_THREAD_ATTACH, which the loader calls under its lock as the
  // thread starts: until then the thread waits in the system for that lock.
  bool attached = false;
  Start* next_unattached = nullptr;  // guarded by unattached_lock
  Start* next_started = nullptr;     // guarded by unattached_lock
  // Made with the thread, so that ending it at unload needs no new object: signalled by the
  // first call queued to it at unload, from inside its last wait.
  HANDLE parked = nullptr;
  // Set by the thread itself as it enters ParkUntilEnded, holding nothing.
  std::atomic<bool> parking{false};
  ~Start() {
    if (parked != nullptr) CloseHandle(parked);
  }
};

// Threads created and not yet announced by the loader, and every thread whose start is not
// yet freed.
SRWLOCK unattached_lock = SRWLOCK_INIT;
Start* unattached = nullptr;
Start* started = nullptr;

void ListUnattached(Start* start) {
  AcquireSRWLockExclusive(&unattached_lock);
  start->next_unattached = unattached;
  unattached = start;
  start->next_started = started;
  started = start;
  ReleaseSRWLockExclusive(&unattached_lock);
}

void UnlistStarted(Start* start) {
  AcquireSRWLockExclusive(&unattached_lock);
  for (Start** link = &started; *link != nullptr; link = &(*link)->next_started) {
    if (*link == start) {
      *link = start->next_started;
      break;
    }
  }
  ReleaseSRWLockExclusive(&unattached_lock);
}

// Marks the calling thread as parking; false for a thread this file did not start.
bool NoteParking() {
  const DWORD id = GetCurrentThreadId();
  AcquireSRWLockShared(&unattached_lock);
  Start* start = started;
  while (start != nullptr && start->id != id) start = start->next_started;
  if (start != nullptr) start->parking = true;
  ReleaseSRWLockShared(&unattached_lock);
  return start != nullptr;
}

// Unlists the thread of `id` (or `start`); marks it attached when found by id.
void UnlistUnattached(DWORD id, Start* start) {
  AcquireSRWLockExclusive(&unattached_lock);
  for (Start** link = &unattached; *link != nullptr; link = &(*link)->next_unattached) {
    if ((*link)->id == id || *link == start) {
      if (*link != start) (*link)->attached = true;
      *link = (*link)->next_unattached;
      break;
    }
  }
  ReleaseSRWLockExclusive(&unattached_lock);
}

void Disown(Start* start) {
  if (start->owners.fetch_sub(1) == 1) {
    UnlistUnattached(0, start);
    UnlistStarted(start);
    delete start;
  }
}

std::atomic<int> refused_calls{0};

bool TryQueueCall(PAPCFUNC function, HANDLE thread, ULONG_PTR argument) {
  int refused = refused_calls.load();
  while (refused > 0 && !refused_calls.compare_exchange_weak(refused, refused - 1)) {
  }
  return refused <= 0 && QueueUserAPC(function, thread, argument) != 0;
}

// Queuing a call allocates in the system, which may refuse for a moment when memory is short.
bool QueueCall(PAPCFUNC function, HANDLE thread, ULONG_PTR argument) {
  constexpr int kAttempts = 10;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (TryQueueCall(function, thread, argument)) return true;
    Sleep(10);
  }
  return false;
}

// Runs a system function with the one argument of an asynchronous procedure call.
template <typename Function>
PAPCFUNC AsApc(Function* function) {
  return reinterpret_cast<PAPCFUNC>(reinterpret_cast<void (*)()>(function));
}

class Win32Thread : public Thread {
 public:
  Win32Thread(HANDLE handle, DWORD id, Start* start) : handle_(handle), id_(id), start_(start) {}
  ~Win32Thread() override {
    CloseHandle(handle_);
    if (owns_start_) Disown(start_);
  }

  void Resume() override { ResumeThread(handle_); }
  void SetTimeCritical() override { SetThreadPriority(handle_, THREAD_PRIORITY_TIME_CRITICAL); }
  uint32_t Id() const override { return id_; }
  void EndWhenParked() override;
  void FinishBeforeUnload() override;
  void Terminate() override { TerminateThread(handle_, 0xFFFFFFFF); }
  void HoldModuleUntilExit() override;

 private:
  void EndFromOutsideOnceParked();

  HANDLE handle_;
  DWORD id_;
  Start* start_;
  bool owns_start_ = true;
  bool exit_queued_ = false;  // the thread ends itself through the calls queued to it
  bool unstarted_ = false;    // ends as it starts, before running any code of the module
};

DWORD WINAPI Run(LPVOID parameter) {
  auto* start = static_cast<Start*>(parameter);
  start->body();
  HMODULE held = start->held.exchange(nullptr);
  Disown(start);
  // Leaves through the system so that no code of this module runs after the reference is
  // dropped: the drop may unload the module.
  if (held != nullptr) FreeLibraryAndExitThread(held, 0);
  return 0;
}

// Two calls queued to the thread, which it runs one after the other, in order, inside the
// first alertable wait it enters: ParkUntilEnded's. The first tells the unloading side that
// the thread is there, the second ends it. Both are the system's own functions, so from the
// first on the thread runs no code of this module, and it is never ended from outside: its
// exit (its stacks freed, its system locks let go) is the system's ordinary one, which goes
// on once the loader lets it. They are queued before the thread is told to stop, while it
// is in no alertable wait, so that it finds both at once.
//
// A thread the loader has not yet announced is still waiting for the loader's lock, which the
// unloading side holds: it runs calls queued to it as it starts, before any of its own code,
// so it is only given the second, and nobody waits for it.
void Win32Thread::EndWhenParked() {
  AcquireSRWLockExclusive(&unattached_lock);
  const bool attached = start_->attached;
  ReleaseSRWLockExclusive(&unattached_lock);
  if (!attached) {
    unstarted_ = QueueCall(AsApc(&ExitThread), handle_, 0);
    return;
  }
  exit_queued_ =
      QueueCall(AsApc(&SetEvent), handle_, reinterpret_cast<ULONG_PTR>(start_->parked)) &&
      QueueCall(AsApc(&ExitThread), handle_, 0);
}

// Only when the system refused to queue the calls, even after retries. The unloading side
// holds the loader's lock, so it can neither wait for the thread's exit (which needs that
// lock) nor, without a call queued to the thread, learn that the thread has left the module's
// code; and a thread that ended itself from the module's own code would still be in it when
// the code is unmapped. So the thread is ended from outside, but only once it has parked,
// holding nothing: no lock of the system or of the module stays held. Its start stays (it may
// be inside the first queued call, which uses the event).
void Win32Thread::EndFromOutsideOnceParked() {
  constexpr int kPatienceMs = 2000;
  for (int waited = 0; !start_->parking && waited < kPatienceMs; ++waited) Sleep(1);
  Terminate();
  WaitForSingleObject(handle_, 1000);
  owns_start_ = false;
}

// Waits until the thread has left for good (or has already ended, as at process exit); the
// thread's share of what it ran is then given back for it.
void Win32Thread::FinishBeforeUnload() {
  if (unstarted_) {
    Disown(start_);  // the thread never runs its body
    return;
  }
  if (!exit_queued_) {
    EndFromOutsideOnceParked();
    return;
  }
  const HANDLE either[2] = {start_->parked, handle_};
  win32::WaitHandlingSentMessages(2, either);
  Disown(start_);  // the thread's share; the handle's goes with this object
}

void Win32Thread::HoldModuleUntilExit() {
  HMODULE module = nullptr;
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&Run),
                         &module)) {
    if (HMODULE previous = start_->held.exchange(module)) FreeLibrary(previous);
  }
}

}  // namespace

std::unique_ptr<Thread> CreateSuspendedThread(std::function<void()> body) {
  auto* start = new Start;
  start->body = std::move(body);
  start->parked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD id = 0;
  HANDLE handle = start->parked == nullptr
                      ? nullptr
                      : CreateThread(nullptr, 0, Run, start, CREATE_SUSPENDED, &id);
  if (handle == nullptr) {
    delete start;
    return nullptr;
  }
  start->id = id;
  ListUnattached(start);  // suspended: it cannot start before this
  return std::make_unique<Win32Thread>(handle, id, start);
}

void RefuseQueuedCallsForTesting(int count) {
  refused_calls = count;
}

void NoteThreadAttach() {
  UnlistUnattached(GetCurrentThreadId(), nullptr);
}

void ParkUntilEnded() {
  NoteParking();
  for (;;) SleepEx(INFINITE, TRUE);
}

void JoinModuleThreads() {}

}  // namespace tarvimo::platform
