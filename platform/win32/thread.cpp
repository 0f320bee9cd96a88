#include "platform/thread.h"

#include <windows.h>

#include <atomic>

namespace tarvimo::platform {
namespace {

// What the thread runs, shared by its handle and the thread itself.
struct Start {
  std::function<void()> body;
  std::atomic<HMODULE> held{nullptr};  // the module reference the thread drops as it exits
};

class Win32Thread : public Thread {
 public:
  Win32Thread(HANDLE handle, DWORD id, std::shared_ptr<Start> start)
      : handle_(handle), id_(id), start_(std::move(start)) {}
  ~Win32Thread() override { CloseHandle(handle_); }

  void Resume() override { ResumeThread(handle_); }
  void SetTimeCritical() override { SetThreadPriority(handle_, THREAD_PRIORITY_TIME_CRITICAL); }
  uint32_t Id() const override { return id_; }
  void StopWhileIdle() override { Terminate(); }
  void FinishBeforeUnload() override {}
  void Terminate() override { TerminateThread(handle_, 0xFFFFFFFF); }
  void HoldModuleUntilExit() override;

 private:
  HANDLE handle_;
  DWORD id_;
  std::shared_ptr<Start> start_;
};

DWORD WINAPI Run(LPVOID parameter) {
  std::shared_ptr<Start> start;
  {
    auto* owned = static_cast<std::shared_ptr<Start>*>(parameter);
    start = std::move(*owned);
    delete owned;
  }
  start->body();
  HMODULE held = start->held.exchange(nullptr);
  start.reset();
  // Leaves through the system so that no code of this module runs after the reference is
  // dropped: the drop may unload the module.
  if (held != nullptr) FreeLibraryAndExitThread(held, 0);
  return 0;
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
  auto start = std::make_shared<Start>();
  start->body = std::move(body);
  auto* owned = new std::shared_ptr<Start>(start);
  DWORD id = 0;
  HANDLE handle = CreateThread(nullptr, 0, Run, owned, CREATE_SUSPENDED, &id);
  if (handle == nullptr) {
    delete owned;
    return nullptr;
  }
  return std::make_unique<Win32Thread>(handle, id, std::move(start));
}

void AwaitTermination() {
  for (;;) Sleep(INFINITE);
}

void JoinModuleThreads() {}

}  // namespace tarvimo::platform
