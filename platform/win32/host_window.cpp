/*
 * Runs a message-only window on its own thread and hands text arriving in WM_COPYDATA to a
 * callback; it also sends such text to other windows. The constructor starts the thread and blocks
 * until the window exists or creation has failed, so the handle is settled before anyone asks for
 * it. The callback runs on the window's thread, and its result becomes the reply to the sender.
 * Destruction posts WM_CLOSE and joins that thread.
 */
#include "platform/host_window.h"

#include <windows.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace tarvimo::platform {
namespace {

// The 32-bit handle value sign-extended to a HWND, as 64-bit Windows defines.
HWND ToHwnd(int32_t window) {
  return reinterpret_cast<HWND>(static_cast<intptr_t>(window));
}

// The record a variable message travels in, as the host of the same architecture reads it.
static_assert(sizeof(COPYDATASTRUCT) == 3 * sizeof(void*));
static_assert(offsetof(COPYDATASTRUCT, cbData) == sizeof(void*));
static_assert(offsetof(COPYDATASTRUCT, lpData) == 2 * sizeof(void*));

const wchar_t kClassName[] = L"TarvimoHostWindow";

class MessageWindow : public HostWindow {
 public:
  explicit MessageWindow(Receiver receiver) : receiver_(std::move(receiver)) {
    // Started in the body, not the initializer list: Loop uses members declared after loop_, which
    // must exist first.
    loop_ = std::thread([this] { Loop(); });
    std::unique_lock<std::mutex> lock(mutex_);
    ready_cv_.wait(lock, [&] { return ready_; });
  }

  ~MessageWindow() override {
    // Posted, since only the thread that created a window can destroy it. With no window, Loop has
    // already returned and the join ends at once.
    if (hwnd_ != nullptr) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
    loop_.join();
  }

  int32_t Handle() const override {
    return static_cast<int32_t>(reinterpret_cast<intptr_t>(hwnd_));
  }
  bool ok() const { return hwnd_ != nullptr; }

 private:
  static LRESULT CALLBACK Procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<MessageWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (message == WM_COPYDATA && self != nullptr) {
      const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
      // cbData counts bytes, so 10 bytes give 5 units. The text is copied because lpData is valid
      // only while the message is handled.
      std::u16string text(static_cast<const char16_t*>(data->lpData), data->cbData / 2);
      return self->receiver_(text);
    }
    if (message == WM_CLOSE) {
      DestroyWindow(hwnd);
      return 0;
    }
    if (message == WM_DESTROY) {
      PostQuitMessage(0);
      return 0;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }

  void Loop() {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = Procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = kClassName;
    RegisterClassW(&window_class);  // fails harmlessly when already registered
    HWND hwnd = CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                window_class.hInstance, nullptr);
    if (hwnd != nullptr) SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hwnd_ = hwnd;
      ready_ = true;
    }
    ready_cv_.notify_all();
    if (hwnd == nullptr) return;
    MSG message;
    // Zero means WM_QUIT and -1 an error; both end the loop.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }

  Receiver receiver_;
  std::thread loop_;
  std::mutex mutex_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  HWND hwnd_ = nullptr;
};

}  // namespace

bool SendCopyData(int32_t window, const char16_t* text, size_t units) {
  COPYDATASTRUCT data{};
  data.dwData = 0;
  data.cbData = static_cast<DWORD>(units * 2);
  data.lpData = const_cast<char16_t*>(text);
  SetLastError(0);
  LRESULT result = SendMessageA(ToHwnd(window), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
  // The receiver may itself answer 0, so a zero result counts as failure only if the error code,
  // cleared beforehand, was set.
  return result != 0 || GetLastError() == 0;
}

std::unique_ptr<HostWindow> HostWindow::Create(Receiver receiver) {
  auto window = std::make_unique<MessageWindow>(std::move(receiver));
  if (!window->ok()) return nullptr;
  return window;
}

}  // namespace tarvimo::platform
