// Named pipes, both ends. A pipe path is \\SERVER\pipe\NAME, the server "." standing for this
// computer. Every pipe carries messages: one write is one message, one read takes one.
// Failures are reported as the Windows error numbers below, on every platform.
//
// On Linux the pipe \\SERVER\pipe\NAME is the AF_UNIX SOCK_SEQPACKET socket
// $TARVIMO_MACHINE/pipes/SERVER/NAME, the server name upper-cased and "." replaced by this
// computer's name (platform/network.h). A listener serves its pipe from that socket file.
//
// Server side, in short:
//   PipeListener listener;
//   if (listener.Listen(u"Some Pipe") != kPipeOk) ...;
//   for (;;) {
//     Pipe client;
//     if (listener.Accept(client) != kPipeOk) break;  // kErrorOperationAborted after Stop()
//     ... hand `client` to a thread: Read one request, Write one response, ...
//   }
// Another thread (or a signal / console handler) calls listener.Stop() to end the loop, and
// client.Shutdown() to break a connection whose thread is blocked in Read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tarvimo::platform {

// Error numbers as Windows reports them.
constexpr std::uint32_t kPipeOk = 0;
constexpr std::uint32_t kErrorFileNotFound = 2;  // no such pipe, no listener, no server
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorNotEnoughMemory = 8;
constexpr std::uint32_t kErrorGenFailure = 31;
constexpr std::uint32_t kErrorInvalidParameter = 87;
constexpr std::uint32_t kErrorBrokenPipe = 109;  // the other end closed
constexpr std::uint32_t kErrorSemTimeout = 121;  // a write's patience ran out
constexpr std::uint32_t kErrorBadPathname = 161;
constexpr std::uint32_t kErrorFilenameTooLong = 206;
constexpr std::uint32_t kErrorPipeBusy = 231;          // every instance is taken
constexpr std::uint32_t kErrorNoData = 232;            // the pipe is being closed
constexpr std::uint32_t kErrorPipeNotConnected = 233;  // no process on the other end
constexpr std::uint32_t kErrorMoreData = 234;          // the message did not fit the buffer
constexpr std::uint32_t kErrorOperationAborted = 995;  // Stop() or Shutdown() was called
constexpr std::uint32_t kErrorNoSuchGroup = 1319;      // a listener's group does not exist

enum class PipeAccess {
  kReadWrite,  // GENERIC_READ | GENERIC_WRITE, shared for reading and writing
  kWriteOnly,  // GENERIC_WRITE, not shared: how a presence probe opens a pipe
};

// Who may open a listener's pipe as a client (the listener's own account and the system's
// administrators always may).
//   kEveryone: every account. On Windows Everyone and Anonymous Logon (clients that come
//     through a null session) get read and write access; on Linux the socket file is
//     readable and writable by every local user, whatever the umask.
//   kAuthenticated (Windows): Authenticated Users get read and write access, anonymous
//     clients none.
//   kGroup (Linux): the socket file belongs to `group` and only its members (and the
//     owner) may connect.
// Clients never get the right to create instances of the pipe themselves.
struct PipeClients {
  enum class Who { kEveryone, kAuthenticated, kGroup };
  Who who = Who::kEveryone;
  std::string group;  // kGroup: the name of a local group
};

// One connected end of a pipe: a client end opened by Open, or a server end given by
// PipeListener::Accept. Closed on destruction. Reads and writes block.
class Pipe {
 public:
  Pipe();
  ~Pipe();
  Pipe(Pipe&& other) noexcept;
  Pipe& operator=(Pipe&& other) noexcept;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Opens the client end of an existing pipe (CreateFileW, OPEN_EXISTING, no flags), closing
  // whatever this object had open. kPipeOk or the error: kErrorFileNotFound when nobody serves
  // the pipe, kErrorAccessDenied when refused, kErrorPipeBusy when every instance is taken.
  std::uint32_t Open(const std::u16string& path, PipeAccess access);
  bool IsOpen() const;
  void Close();

  // Writes `bytes` bytes as one message; `written` tells how many went out. On Linux a
  // message must fit the socket's send buffer (about 200 KB by default); a larger one fails.
  std::uint32_t Write(const void* data, std::size_t bytes, std::size_t& written);
  // On an end that Accept gave: a Write that the other end leaves untaken for `ms`
  // milliseconds (its buffer stays full) fails with kErrorSemTimeout, and the message is
  // not sent, or only partly; close the pipe then. 0, the default: a Write waits for ever.
  void SetWritePatience(std::uint32_t ms);
  // On an end that Accept gave: where the client comes from, for sharing the server between
  // hosts. On Windows the client's computer as the system names it, "this computer" for a
  // local client (and under Wine, which cannot tell); on Linux the client process's account,
  // "account NAME" or "uid N". Empty when it cannot be told.
  std::string ClientOrigin() const;
  // Reads one message into `buffer`. kErrorBrokenPipe when the other end has closed.
  // kErrorMoreData when the message was longer than `capacity`: its first `capacity` bytes
  // are in the buffer and the rest is dropped, so the next Read takes the next message;
  // except on a Windows client end (byte read mode), where the rest stays: close it.
  std::uint32_t Read(void* buffer, std::size_t capacity, std::size_t& received);

  // May be called from another thread while this end is in Read or Write on a pipe that
  // Accept gave (on Linux, on any pipe): that call and every later one fail. The other end
  // sees the pipe closed. Close stays with the owner.
  void Shutdown();

  struct Impl;

 private:
  explicit Pipe(std::unique_ptr<Impl> impl);
  friend class PipeListener;
  std::unique_ptr<Impl> impl_;
};

// At module unload on Linux, for the commands still running once they have had their time:
// every client end of this module open now fails its reads and writes with
// kErrorOperationAborted (the other end sees it closed), and every Open fails so until
// AllowClientPipes. A command blocked in a read from a service that took its request and
// never answers then ends with that failure. On Windows both do nothing: a command thread
// still running at unload is terminated.
void BreakClientPipes();
void AllowClientPipes();

// WaitNamedPipeW: waits up to `timeoutMs` for an instance of the pipe to be free. False at
// once when the pipe does not exist, and when the time ran out. On Linux, where a socket
// cannot be watched for a free place in its backlog, it pauses briefly (at most the time-out)
// and tells whether the pipe exists.
bool WaitForPipe(const std::u16string& path, std::uint32_t timeoutMs);

// The server end of one pipe of this computer: \\.\pipe\NAME.
class PipeListener {
 public:
  PipeListener();
  ~PipeListener();  // stops listening; the pipe's name is free again afterwards
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  // Creates the pipe for `clients` and starts listening. kPipeOk, kErrorAccessDenied when
  // another process already serves a pipe of that name, kErrorNoSuchGroup, or another error;
  // kErrorInvalidParameter for a choice of clients that this platform does not offer. On
  // Linux the folders of the socket file that this listener creates get mode 0755, and the
  // ones of its own account gain the search bits, so that the clients can reach the file.
  std::uint32_t Listen(const std::u16string& name, const PipeClients& clients = {});
  // Where clients find it: the pipe path (\\.\pipe\NAME), on Linux the socket file.
  std::string Location() const;

  // Waits for the next client and gives its connected end. kPipeOk, or
  // kErrorOperationAborted once Stop has been called, or another error.
  std::uint32_t Accept(Pipe& client);
  // Makes a blocked Accept, and every later one, return kErrorOperationAborted. Safe from any
  // thread, from a console control handler, and on Linux from a signal handler.
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvimo::platform
