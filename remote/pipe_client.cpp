#include "remote/pipe_client.h"

#include <mutex>
#include <vector>

#include "remote/discovery.h"
#include "remote/trace.h"

namespace tarvimo {
namespace {

using platform::kErrorAccessDenied;
using platform::kErrorPipeBusy;
using platform::kErrorPipeNotConnected;
using platform::kPipeOk;
// How a network logon is refused, beside kErrorAccessDenied.
constexpr std::uint32_t kErrorInvalidPassword = 86;
constexpr std::uint32_t kErrorLogonFailure = 1326;
constexpr std::uint32_t kBusyWaitMs = 1000;
constexpr std::int32_t kRemoteNameUnits = 259;  // a buffer of 260 with its null

// Shared by all channels. The first exchange sends 1, and an exchange that later fails has still
// used up its number.
std::atomic<std::int32_t> request_counter{0};

bool IsRefusedLogon(std::uint32_t error) {
  return error == kErrorLogonFailure || error == kErrorAccessDenied ||
         error == kErrorInvalidPassword;
}

std::int32_t AsLong(std::uint32_t error) {
  return static_cast<std::int32_t>(error);
}

}  // namespace

// The flag must change together with the pipe under the lock, since IsConnected reads the flag
// alone. Attaching null leaves the channel unconnected.
void PipeChannel::Attach(PipeHandle pipe) {
  std::lock_guard<platform::Mutex> hold(lock_);
  pipe_ = std::move(pipe);
  connected_ = pipe_ != nullptr;
}

void PipeChannel::Close() {
  std::lock_guard<platform::Mutex> hold(lock_);
  pipe_.reset();
  connected_ = false;
}

WString PipePath(const WString& server, const WString& pipe) {
  return u"\\\\" + server + u"\\pipe\\" + pipe;
}

PipeHandle ConnectPipe(const WString& server, const WString& pipe) {
  NetworkSystem& network = CurrentNetwork();
  const WString path = PipePath(server, pipe);
  Trace(u"connecting to %s\n", path.Data());
  bool tried_logon = false;
  for (;;) {
    PipeHandle handle;
    std::uint32_t error = network.OpenPipe(path, platform::PipeAccess::kReadWrite, handle);
    if (error == kPipeOk && handle != nullptr) {
      Trace(u"connected!");
      return handle;
    }
    if (error == kPipeOk) error = platform::kErrorGenFailure;
    if (IsRefusedLogon(error)) {
      if (tried_logon) {
        Trace(u"triedLogon == TRUE, connection to %s failed : %ld", server.Data(), AsLong(error));
        return nullptr;
      }
      if (OpenNullSession(server)) {
        BrowseToServer(nullptr, server);
        Trace(u"null session established");
      } else {
        Trace(u"null session could not be establihed, connection failed");
      }
      Trace(u"retrying connection to %s", server.Data());
      tried_logon = true;
    } else if (error == kErrorPipeBusy) {
      Trace(u"pipe is busy");
      if (!network.WaitPipe(path, kBusyWaitMs)) Trace(u"we waited, pipe still busy");
      Trace(u"retrying connection after busy");
    } else {
      Trace(u"connection failed %s %ld", server.Data(), AsLong(error));
      return nullptr;
    }
  }
}

bool ProbePipe(const WString& server, const WString& pipe) {
  const WString path = PipePath(server, pipe);
  Trace(u"connecting to %s\n", path.Data());
  PipeHandle handle;
  const std::uint32_t error =
      CurrentNetwork().OpenPipe(path, platform::PipeAccess::kWriteOnly, handle);
  if (error == kPipeOk) return true;  // the handle closes here
  return error == kErrorAccessDenied || error == kErrorPipeNotConnected;
}

bool OpenNullSession(const WString& server) {
  // The limit counts the two leading backslashes, so a server name may have at most 257 units.
  const WString remote = server.Compare(u".") == 0 ? server : u"\\\\" + server;
  if (remote.Length() > kRemoteNameUnits) return false;
  return CurrentNetwork().AddNullSession(remote) == 0;
}

namespace {

// Writes the bytes as one message. On failure the pipe is closed.
bool WriteBytes(PipeHandle& pipe, const std::vector<std::uint8_t>& bytes) {
  if (pipe == nullptr) return false;
  try {
    std::size_t written = 0;
    if (pipe->Write(bytes.data(), bytes.size(), written) == kPipeOk && written == bytes.size())
      return true;
  } catch (...) {
  }
  pipe.reset();
  return false;
}

}  // namespace

bool WritePipeMessage(PipeHandle& pipe, const WString& message) {
  std::vector<std::uint8_t> bytes;
  try {
    EncodePipeMessage(message.View(), bytes);
  } catch (...) {
    pipe.reset();
    return false;
  }
  return WriteBytes(pipe, bytes);
}

bool ReadPipeMessage(PipeHandle& pipe, WString& response) {
  if (pipe == nullptr) return false;
  try {
    char16_t units[kResponseBytes / 2];
    std::size_t received = 0;
    if (pipe->Read(units, sizeof units, received) == kPipeOk && received <= sizeof units) {
      response = WString(DecodePipeMessageInPlace(units, received));
      return true;
    }
  } catch (...) {
  }
  pipe.reset();
  return false;
}

bool ExchangeMessage(PipeChannel& channel, const WString& request, WString& response) {
  std::lock_guard<platform::Mutex> hold(channel.lock_);
  if (channel.pipe_ == nullptr) return false;
  // The value the increment yields; unsigned arithmetic wraps where a signed one may not.
  const auto id =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(request_counter.fetch_add(1)) + 1u);
  std::vector<std::uint8_t> bytes;
  EncodePipeRequest(request, DecimalText(id).View(), bytes);
  const bool exchanged =
      WriteBytes(channel.pipe_, bytes) && ReadPipeMessage(channel.pipe_, response);
  if (!exchanged) {
    channel.pipe_.reset();
    channel.connected_ = false;
  }
  return exchanged;
}

}  // namespace tarvimo
