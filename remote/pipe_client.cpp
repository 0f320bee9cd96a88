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

namespace {

// The pipe carries UTF-16LE: on a little-endian machine the units go out as they are held.
constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// Writes `length` units and the null unit that follows them in memory.
bool WriteUnits(PipeHandle& pipe, const char16_t* units, std::size_t length) {
  if (pipe == nullptr) return false;
  try {
    const std::size_t size = (length + 1) * 2;
    std::vector<unsigned char> converted;
    const void* bytes = units;
    if (!kLittleEndian) {
      converted.resize(size);
      for (std::size_t i = 0; i <= length; ++i) {
        converted[2 * i] = static_cast<unsigned char>(units[i] & 0xFF);
        converted[2 * i + 1] = static_cast<unsigned char>(units[i] >> 8);
      }
      bytes = converted.data();
    }
    std::size_t written = 0;
    if (pipe->Write(bytes, size, written) == 0 && written == size) return true;
  } catch (...) {
  }
  pipe.reset();
  return false;
}

// Appends a number as 10 zero-padded decimal digits.
void AppendField(std::u16string& out, std::int32_t value) {
  char16_t digits[10];
  auto rest = static_cast<std::uint32_t>(value < 0 ? 0 : value);
  for (int i = 9; i >= 0; --i, rest /= 10) digits[i] = static_cast<char16_t>(u'0' + rest % 10);
  out.append(digits, 10);
}

}  // namespace

bool WritePipeMessage(PipeHandle& pipe, const WString& message) {
  return WriteUnits(pipe, message.Data(), static_cast<std::size_t>(message.Length()));
}

bool ReadPipeMessage(PipeHandle& pipe, WString& response) {
  if (pipe == nullptr) return false;
  try {
    char16_t units[kResponseBytes / 2];
    std::size_t received = 0;
    if (pipe->Read(units, sizeof units, received) == 0 && received <= sizeof units) {
      const std::size_t count = received / 2;
      if (!kLittleEndian) {
        for (std::size_t i = 0; i < count; ++i) {
          units[i] = static_cast<char16_t>((units[i] >> 8) | (units[i] << 8));
        }
      }
      std::size_t length = 0;
      while (length < count && units[length] != u'\0') ++length;
      response = WString(units, static_cast<std::int32_t>(length));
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
  // "%010d%010d%s%010d%s" of the item count + 2, 3, "UID", the id's length and the id, then
  // the request after its item count.
  const WString id_text = DecimalText(id);
  std::u16string message;
  message.reserve(static_cast<std::size_t>(request.Length()) + 64);
  AppendField(message, GetMessageItemCount(request) + 2);
  AppendField(message, 3);
  message += u"UID";
  AppendField(message, id_text.Length());
  message += id_text.View();
  if (request.Length() > 10) message += request.View().substr(10);
  const bool exchanged = WriteUnits(channel.pipe_, message.c_str(), message.size()) &&
                         ReadPipeMessage(channel.pipe_, response);
  if (!exchanged) {
    channel.pipe_.reset();
    channel.connected_ = false;
  }
  return exchanged;
}

}  // namespace tarvimo
