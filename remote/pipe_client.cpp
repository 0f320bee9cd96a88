#include "remote/pipe_client.h"

#include <array>
#include <mutex>
#include <vector>

#include "remote/discovery.h"
#include "remote/trace.h"
#include "util/message.h"

namespace tarvimo {
namespace {

constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorInvalidPassword = 86;
constexpr std::uint32_t kErrorPipeBusy = 231;
constexpr std::uint32_t kErrorPipeNotConnected = 233;
constexpr std::uint32_t kErrorLogonFailure = 1326;
constexpr std::uint32_t kBusyWaitMs = 1000;
constexpr std::int32_t kRemoteNameUnits = 259;  // a buffer of 260 with its null

std::atomic<std::int32_t> request_counter{0};

bool IsRefusedLogon(std::uint32_t error) {
  return error == kErrorLogonFailure || error == kErrorAccessDenied ||
         error == kErrorInvalidPassword;
}

std::int32_t AsLong(std::uint32_t error) {
  return static_cast<std::int32_t>(error);
}

}  // namespace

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
    if (error == 0 && handle != nullptr) {
      Trace(u"connected!");
      return handle;
    }
    if (error == 0) error = platform::kErrorGenFailure;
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
  if (error == 0) return true;  // the handle closes here
  return error == kErrorAccessDenied || error == kErrorPipeNotConnected;
}

bool OpenNullSession(const WString& server) {
  const WString remote = server.Compare(u".") == 0 ? server : u"\\\\" + server;
  if (remote.Length() > kRemoteNameUnits) return false;
  return CurrentNetwork().AddNullSession(remote) == 0;
}

bool WritePipeMessage(PipeHandle& pipe, const WString& message) {
  if (pipe == nullptr) return false;
  try {
    const std::size_t units = static_cast<std::size_t>(message.Length()) + 1;
    std::vector<unsigned char> bytes(units * 2);
    for (std::size_t i = 0; i + 1 < units; ++i) {
      const char16_t unit = message.Data()[i];
      bytes[2 * i] = static_cast<unsigned char>(unit & 0xFF);
      bytes[2 * i + 1] = static_cast<unsigned char>(unit >> 8);
    }
    std::size_t written = 0;
    if (pipe->Write(bytes.data(), bytes.size(), written) == 0 && written == bytes.size()) {
      return true;
    }
  } catch (...) {
  }
  pipe.reset();
  return false;
}

bool ReadPipeMessage(PipeHandle& pipe, WString& response) {
  if (pipe == nullptr) return false;
  try {
    std::array<unsigned char, kResponseBytes> bytes;
    std::size_t received = 0;
    if (pipe->Read(bytes.data(), bytes.size(), received) == 0 && received <= bytes.size()) {
      std::u16string text;
      text.reserve(received / 2);
      for (std::size_t i = 0; i + 1 < received; i += 2) {
        const auto unit = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
        if (unit == u'\0') break;
        text += unit;
      }
      response = WString(text);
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
  const std::int32_t id = request_counter.fetch_add(1) + 1;
  const WString id_text = WString::Formatted(u"%d", id);
  WString message = WString::Formatted(u"%010d%010d%s%010d%s", GetMessageItemCount(request) + 2, 3,
                                       u"UID", id_text.Length(), id_text.Data());
  message += request.Mid(10);
  const bool exchanged =
      WritePipeMessage(channel.pipe_, message) && ReadPipeMessage(channel.pipe_, response);
  if (!exchanged) {
    channel.pipe_.reset();
    channel.connected_ = false;
  }
  return exchanged;
}

}  // namespace tarvimo
