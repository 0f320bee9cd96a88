// The asynchronous round trip and its floor, shared by the Google Benchmark driver (Linux)
// and the plain timing driver that runs under Wine.
//
// Round trip: Dispatch of a test command, until its result assignment has been received by
// the host window. Floor: creating and joining one thread, plus one send and acknowledgement
// on the same host-window channel.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/bstr.h"
#include "platform/host_window.h"
#include "platform/library.h"
#include "plugin/message_pump.h"
#include "plugin/plugin_exports.h"
#include "tests/module/test_module_name.h"
#include "util/message.h"
#include "util/wstring.h"

namespace tarvimo::bench {

class RoundTrip {
 public:
  // The test module's echo command, which sends its result code only.
  RoundTrip() : RoundTrip(testing::TestModuleFileName(), u"echo", {}, 1) {}

  // `command` of the module beside the program on the alias "bench", after the alias has
  // run "initialize" when the module has it; `messages` is how many assignments one command
  // sends. The module has one host window: the latest RoundTrip made receives.
  RoundTrip(const std::string& module, const WString& command, std::initializer_list<WString> args,
            size_t messages)
      : library_(platform::ExecutableDir() + module), messages_(messages) {
    window_ = platform::HostWindow::Create([this](const std::u16string&) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++received_;
      }
      arrived_.notify_all();
      return 1;
    });
    PluginExports exports = PluginExports::From(library_);
    dispatch_ = exports.dispatch;
    if (!window_ || !exports.Complete()) return;
    WString handle = WString::Formatted(u"%d", window_->Handle());
    platform::Bstr value = handle.Copy();
    exports.set(reinterpret_cast<const TarvimoChar*>(u"Plugin_Window"),
                reinterpret_cast<TarvimoBstr>(value));
    platform::SysFree(value);
    exports.on_load(reinterpret_cast<const TarvimoChar*>(u"bench"));
    if (!Initialize(exports)) return;
    std::vector<WString> items{u"r"};
    items.insert(items.end(), args);
    command_ = (u"bench." + command + u"," + EncodeMessage(items)).Copy();
    message_ = VariableMessageText(u"r", u"0");
    ready_ = true;
  }
  ~RoundTrip() {
    platform::SysFree(command_);
    library_.Unload();  // delivers what is queued while the window still exists
  }

  bool ready() const { return ready_; }

  // One asynchronous command, from Dispatch to the result assignment at the window.
  void Command() {
    size_t wanted = Received() + messages_;
    dispatch_(reinterpret_cast<TarvimoBstr>(command_));
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait(lock, [&] { return received_ >= wanted; });
  }

  // One thread created and joined, and one send with its acknowledgement.
  void Floor() {
    std::thread([] {}).join();
    SendToWindow();
  }

  // One variable message sent to the host window, acknowledged: what a command costs for
  // each output and for its result code.
  void SendToWindow() {
    platform::SendCopyData(window_->Handle(), message_.Data(),
                           static_cast<size_t>(message_.Length()));
  }

 private:
  // Runs the module's "initialize" synchronously where it has one; false when that fails.
  static bool Initialize(const PluginExports& exports) {
    platform::Bstr command = (WString(u"bench.initialize,") + EncodeMessage({u"r"})).Copy();
    TarvimoBstr result = nullptr;
    const int32_t code = exports.dispatch_sync(reinterpret_cast<TarvimoBstr>(command), &result);
    platform::SysFree(command);
    platform::SysFree(reinterpret_cast<platform::Bstr>(result));
    return code == 0 || code == -3;  // -3: the module has no such command
  }

  size_t Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

  platform::Library library_;
  std::unique_ptr<platform::HostWindow> window_;
  TarvimoDispatchFn dispatch_ = nullptr;
  platform::Bstr command_ = nullptr;
  WString message_;
  size_t messages_;
  bool ready_ = false;
  std::mutex mutex_;
  std::condition_variable arrived_;
  size_t received_ = 0;
};

}  // namespace tarvimo::bench
