#include "platform/thread.h"

#include <windows.h>

namespace tarvimo::platform {
namespace {

class Win32Thread : public Thread {
 public:
  Win32Thread(HANDLE handle, DWORD id) : handle_(handle), id_(id) {}
  ~Win32Thread() override { CloseHandle(handle_); }

  void Resume() override { ResumeThread(handle_); }
  void SetTimeCritical() override { SetThreadPriority(handle_, THREAD_PRIORITY_TIME_CRITICAL); }
  uint32_t Id() const override { return id_; }
  void StopWhileIdle() override { Terminate(); }
  void FinishBeforeUnload() override {}
  void Terminate() override { TerminateThread(handle_, 0xFFFFFFFF); }

 private:
  HANDLE handle_;
  DWORD id_;
};

DWORD WINAPI Run(LPVOID parameter) {
  auto* body = static_cast<std::function<void()>*>(parameter);
  (*body)();
  delete body;
  return 0;
}

}  // namespace

std::unique_ptr<Thread> CreateSuspendedThread(std::function<void()> body) {
  auto* owned = new std::function<void()>(std::move(body));
  DWORD id = 0;
  HANDLE handle = CreateThread(nullptr, 0, Run, owned, CREATE_SUSPENDED, &id);
  if (handle == nullptr) {
    delete owned;
    return nullptr;
  }
  return std::make_unique<Win32Thread>(handle, id);
}

}  // namespace tarvimo::platform
