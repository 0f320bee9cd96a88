// The client side of the device service's named pipes: opening a pipe (waiting while it is
// busy, trying an anonymous connection when access is refused), probing a pipe without using
// it, and the exchange of one request and its response.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/mutex.h"
#include "remote/network_system.h"
#include "util/pipe_message.h"
#include "util/wstring.h"

namespace tarvimo {

// A response is one read of at most this many bytes: 4095 units and the null.
inline constexpr std::size_t kResponseBytes = kMaxPipeResponseBytes;

// The pipe connection of one network access object with its exchange lock, which is held
// for the whole of one exchange. Connected tells, without the lock, whether a pipe is open.
class PipeChannel {
 public:
  bool IsConnected() const { return connected_.load(); }
  // Takes the pipe as the connection; used before the channel is shared.
  void Attach(PipeHandle pipe);
  // Closes the pipe, after any exchange running on another thread.
  void Close();

 private:
  friend bool ExchangeMessage(PipeChannel& channel, const WString& request, WString& response);

  platform::Mutex lock_;
  PipeHandle pipe_;
  std::atomic<bool> connected_{false};
};

// \\SERVER\pipe\NAME.
WString PipePath(const WString& server, const WString& pipe);

// Opens the pipe for reading and writing; null when it cannot be opened. A busy pipe is
// waited for without limit, a refusal retried once after an anonymous connection.
PipeHandle ConnectPipe(const WString& server, const WString& pipe);
// True when the pipe exists, even when it refuses access; a busy pipe counts as absent.
bool ProbePipe(const WString& server, const WString& pipe);
// An anonymous network connection to the server, remembered in the user's profile.
bool OpenNullSession(const WString& server);

// One message as its UTF-16LE units and a null unit, in one write. On failure the pipe is
// closed (set to null).
bool WritePipeMessage(PipeHandle& pipe, const WString& message);
// One response from one read of at most kResponseBytes bytes, up to its first null unit. A
// longer response is a failed read. On failure the pipe is closed.
bool ReadPipeMessage(PipeHandle& pipe, WString& response);

// Under the channel's lock: puts the pair "UID" and the next request number of the process in
// front of the request, writes it and reads one response. A failure closes the channel's pipe
// for good; an exchange on a closed channel fails at once.
bool ExchangeMessage(PipeChannel& channel, const WString& request, WString& response);

}  // namespace tarvimo
