// A client end of a service pipe that speaks raw request messages, for the tests that talk
// to the service's pipes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device/hhli.h"
#include "platform/pipe.h"
#include "tools/tarvimo-service/request_handler.h"
#include "util/message.h"
#include "util/pipe_message.h"
#include "util/wstring.h"

namespace tarvimo::testing {

// A client end of a service pipe that sends raw messages.
class RawClient {
 public:
  // Opens the pipe as the module does, waiting while every instance is taken.
  explicit RawClient(const char16_t* pipeName, const std::u16string& server = u".") {
    const std::u16string path = u"\\\\" + server + u"\\pipe\\" + pipeName;
    for (int attempt = 0; attempt < 50; ++attempt) {
      error_ = pipe_.Open(path, platform::PipeAccess::kReadWrite);
      if (error_ != platform::kErrorPipeBusy) break;
      platform::WaitForPipe(path, 1000);
    }
  }
  std::uint32_t OpenError() const { return error_; }

  // The request with a "UID" first, sent without waiting for its response.
  bool SendRequest(const char16_t* action, std::vector<WString> pairs = {}) {
    std::vector<WString> items = {
        u"UID", WString(std::to_string(++uid_).c_str()), u"ACTION", action, u"COMPUTER", computer_};
    items.insert(items.end(), pairs.begin(), pairs.end());
    return Send(EncodeMessage(items));
  }

  bool Send(const WString& message) {
    std::vector<std::uint8_t> bytes;
    EncodePipeMessage(message.View(), bytes);
    std::size_t written = 0;
    return pipe_.Write(bytes.data(), bytes.size(), written) == platform::kPipeOk &&
           written == bytes.size();
  }

  // One response, read as the module reads it: one read of at most 8192 bytes.
  std::optional<WString> Receive() {
    std::vector<std::uint8_t> buffer(service::kMaxResponseBytes);
    std::size_t received = 0;
    if (pipe_.Read(buffer.data(), buffer.size(), received) != platform::kPipeOk) return {};
    return DecodePipeMessage(buffer.data(), received);
  }

  // The request with a "UID" first, and its response; empty when the exchange failed.
  std::optional<WString> Exchange(const char16_t* action, std::vector<WString> pairs = {}) {
    if (!SendRequest(action, std::move(pairs))) return {};
    const WString uid(std::to_string(uid_).c_str());
    std::optional<WString> response = Receive();
    if (response && GetMessageValue(*response, u"UID", u"") != uid) return {};
    return response;
  }

  std::int32_t Result(const char16_t* action, std::vector<WString> pairs = {}) {
    const std::optional<WString> response = Exchange(action, std::move(pairs));
    return response ? GetMessageInt(*response, u"RESULT", u"-99") : -1;
  }

  void Close() { pipe_.Close(); }
  // The "COMPUTER" of the following requests.
  void NameComputer(const char16_t* name) { computer_ = name; }

 private:
  platform::Pipe pipe_;
  WString computer_ = u"TESTPC";
  std::uint32_t error_ = 0;
  int uid_ = 0;
};

inline WString Words(const std::optional<WString>& response) {
  return response ? GetMessageValue(*response, u"arWORDS", u"") : WString(u"failed");
}

}  // namespace tarvimo::testing
