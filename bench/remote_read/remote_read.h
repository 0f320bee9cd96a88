// A device service of this machine that answers Read from memory, on the real pipes, and
// the two sides measured against it: CRemoteHHLI::Read of one word, and as the floor the same
// request bytes and response written and read raw on the same kind of pipe. Shared by the
// Google Benchmark and the timing program run under Wine.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipe.h"
#include "remote/pipe_client.h"
#include "remote/remote_hhli.h"
#include "tests/support/machine_folder.h"
#include "util/message.h"
#include "util/pipe_message.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace tarvimo::bench {

inline std::vector<unsigned char> Bytes(const WString& text) {
  std::vector<unsigned char> bytes;
  EncodePipeMessage(text.View(), bytes);
  return bytes;
}

// Serves the presence pipe and the local request pipe; answers Read from a memory of words.
class MemoryService {
 public:
  MemoryService() : words_(1024) {
    for (size_t i = 0; i < words_.size(); ++i) words_[i] = static_cast<uint16_t>(i * 7);
    for (const char16_t* name : {kPresencePipe, kLocalPipe}) {
      auto listener = std::make_unique<platform::PipeListener>();
      ok_ = ok_ && listener->Listen(name) == platform::kPipeOk;
      threads_.emplace_back([this, raw = listener.get()] { Accept(*raw); });
      listeners_.push_back(std::move(listener));
    }
  }
  ~MemoryService() {
    for (auto& listener : listeners_) listener->Stop();
    for (auto& thread : threads_) thread.join();
  }
  bool ok() const { return ok_; }

 private:
  void Accept(platform::PipeListener& listener) {
    std::vector<std::thread> clients;
    for (;;) {
      platform::Pipe pipe;
      if (listener.Accept(pipe) != platform::kPipeOk) break;
      clients.emplace_back([this, pipe = std::move(pipe)]() mutable { Serve(pipe); });
    }
    for (auto& client : clients) client.join();
  }
  void Serve(platform::Pipe& pipe) {
    std::vector<unsigned char> buffer(65536);
    for (;;) {
      size_t n = 0;
      if (pipe.Read(buffer.data(), buffer.size(), n) != platform::kPipeOk) return;
      const WString request = DecodePipeMessage(buffer.data(), n);
      const int32_t start = GetMessageInt(request, u"nStart", u"");
      const int32_t count = GetMessageInt(request, u"nCount", u"");
      WString words;
      if (start >= 0 && count > 0 && static_cast<size_t>(start) + count <= words_.size()) {
        words = EncodeWords(&words_[static_cast<size_t>(start)], static_cast<size_t>(count));
      }
      const std::vector<unsigned char> reply =
          Bytes(EncodeMessage({u"RESULT", u"0", u"arWORDS", words}));
      size_t written = 0;
      if (pipe.Write(reply.data(), reply.size(), written) != platform::kPipeOk) return;
    }
  }

  std::vector<uint16_t> words_;
  bool ok_ = true;
  std::vector<std::unique_ptr<platform::PipeListener>> listeners_;
  std::vector<std::thread> threads_;
};

class Machine {
 private:
  testing::MachineFolder folder_{"tvm-bench-"};
};

// The object under test, initialized against the service.
class RemoteSide {
 public:
  bool ready() { return remote_.Initialize() == 0; }
  bool Step() {
    std::uint16_t word = 0;
    return remote_.Read(100, 1, &word) == 0 && word == 700;
  }

 private:
  CRemoteHHLI remote_;
};

// The same bytes CRemoteHHLI sends (a UID pair, the computer name) and the same response,
// without the object around them; the request is made once.
class RawSide {
 public:
  RawSide()
      : request_(
            Bytes(EncodeMessage({u"UID", u"1", u"ACTION", u"Read", u"COMPUTER",
                                 GetLocalComputerName(), u"nStart", u"100", u"nCount", u"1"}))),
        response_(kResponseBytes) {}
  bool ready() {
    return pipe_.Open(u"\\\\.\\pipe\\" + std::u16string(kLocalPipe),
                      platform::PipeAccess::kReadWrite) == platform::kPipeOk;
  }
  bool Step() {
    size_t n = 0;
    return pipe_.Write(request_.data(), request_.size(), n) == platform::kPipeOk &&
           pipe_.Read(response_.data(), response_.size(), n) == platform::kPipeOk;
  }

 private:
  platform::Pipe pipe_;
  std::vector<unsigned char> request_;
  std::vector<unsigned char> response_;
};

}  // namespace tarvimo::bench
