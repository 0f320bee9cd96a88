// The host window: the module sends each variable message to it as WM_COPYDATA, and the
// host stand-in and tests receive them. On Linux the window handle is the file descriptor
// of an AF_UNIX SOCK_SEQPACKET socket owned by the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tarvimo::platform {

// Sends `units` UTF-16 units as WM_COPYDATA (wParam 0, dwData 0) and waits, without
// time-out, until the window has handled it. False when the send failed.
bool SendCopyData(int32_t window, const char16_t* text, size_t units);

// A window that receives WM_COPYDATA messages on a thread of its own and hands each text
// to the receiver, which returns the result for the sender.
class HostWindow {
 public:
  using Receiver = std::function<int32_t(const std::u16string& text)>;

  virtual ~HostWindow() = default;
  // The handle as the module's Plugin_Window property holds it.
  virtual int32_t Handle() const = 0;

  // Creates the window; null when that fails.
  static std::unique_ptr<HostWindow> Create(Receiver receiver);
};

}  // namespace tarvimo::platform
