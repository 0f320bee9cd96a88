// One CRemoteHHLI::Read of one word against a service of this machine that answers from
// memory, and as the floor the same request and response written and read raw on the same
// kind of pipe, to the same service, in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "platform/pipe.h"
#include "remote/network_system.h"
#include "remote/pipe_client.h"
#include "remote/remote_hhli.h"
#include "util/message.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace tarvimo {
namespace {

std::vector<unsigned char> Bytes(const WString& text) {
  std::vector<unsigned char> bytes;
  for (int32_t i = 0; i < text.Length(); ++i) {
    bytes.push_back(static_cast<unsigned char>(text.GetAt(i) & 0xFF));
    bytes.push_back(static_cast<unsigned char>(text.GetAt(i) >> 8));
  }
  bytes.insert(bytes.end(), {0, 0});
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
      std::u16string text(n / 2, u'\0');
      for (size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char16_t>(buffer[2 * i] | (buffer[2 * i + 1] << 8));
      }
      const WString request(text.c_str());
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

// With repetitions, the fastest one: the machine is shared, and other load only adds time.
double Fastest(const std::vector<double>& times) {
  return *std::min_element(times.begin(), times.end());
}

class Machine {
 public:
  Machine() {
#ifndef _WIN32
    folder_ = std::filesystem::temp_directory_path() / ("tvm-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    setenv("TARVIMO_MACHINE", folder_.c_str(), 1);
#endif
  }
  ~Machine() {
#ifndef _WIN32
    std::filesystem::remove_all(folder_);
#endif
  }

 private:
  std::filesystem::path folder_;
};

void BM_RemoteRead(benchmark::State& state) {
  Machine machine;
  MemoryService service;
  CRemoteHHLI remote;
  if (!service.ok() || remote.Initialize() != 0) {
    state.SkipWithError("no service");
    return;
  }
  uint16_t word = 0;
  for (auto _ : state) {
    if (remote.Read(100, 1, &word) != 0) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(word);
  }
}
BENCHMARK(BM_RemoteRead)->ComputeStatistics("min", Fastest);

// The same bytes CRemoteHHLI sends (with a UID pair and the computer name) and the same
// response, without the object around them.
void BM_RawPipeRead(benchmark::State& state) {
  Machine machine;
  MemoryService service;
  platform::Pipe pipe;
  if (!service.ok() || pipe.Open(u"\\\\.\\pipe\\" + std::u16string(kLocalPipe),
                                 platform::PipeAccess::kReadWrite) != platform::kPipeOk) {
    state.SkipWithError("no service");
    return;
  }
  // A fixed request number of the same width as the object's: the bytes are made once.
  const std::vector<unsigned char> bytes =
      Bytes(EncodeMessage({u"UID", u"1", u"ACTION", u"Read", u"COMPUTER", GetLocalComputerName(),
                           u"nStart", u"100", u"nCount", u"1"}));
  std::vector<unsigned char> response(kResponseBytes);
  for (auto _ : state) {
    size_t n = 0;
    if (pipe.Write(bytes.data(), bytes.size(), n) != platform::kPipeOk ||
        pipe.Read(response.data(), response.size(), n) != platform::kPipeOk) {
      state.SkipWithError("exchange failed");
    }
    benchmark::DoNotOptimize(response.data());
  }
}
BENCHMARK(BM_RawPipeRead)->ComputeStatistics("min", Fastest);

}  // namespace
}  // namespace tarvimo
