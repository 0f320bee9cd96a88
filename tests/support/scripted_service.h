// A device service for the tests, on real pipes of this computer: it serves the presence
// pipe and request pipes, records every request and answers each from the test's handler.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/pipe.h"
#include "remote/pipe_client.h"
#include "util/message.h"
#include "util/pipe_message.h"

namespace tarvimo::testing {

class ScriptedService {
 public:
  // The response text, or none to close the connection without answering.
  using Handler = std::function<std::optional<std::u16string>(const WString& request)>;

  explicit ScriptedService(Handler handler,
                           std::vector<std::u16string> pipes = {kPresencePipe, kLocalPipe})
      : handler_(std::move(handler)) {
    for (const std::u16string& name : pipes) {
      auto listener = std::make_unique<platform::PipeListener>();
      listening_ = listening_ && listener->Listen(name) == platform::kPipeOk;
      platform::PipeListener* raw = listener.get();
      listeners_.push_back(std::move(listener));
      threads_.emplace_back([this, raw, name] { AcceptLoop(*raw, name); });
    }
  }

  ~ScriptedService() {
    for (auto& listener : listeners_) listener->Stop();
    {
      std::lock_guard<std::mutex> hold(lock_);
      stopping_ = true;
      for (platform::Pipe* pipe : open_) pipe->Shutdown();
    }
    for (std::thread& thread : threads_) thread.join();
    std::vector<std::thread> connections;
    {
      std::lock_guard<std::mutex> hold(lock_);
      connections.swap(connections_);
    }
    for (std::thread& thread : connections) thread.join();
  }

  bool Listening() const { return listening_; }

  std::vector<WString> Requests() {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }
  int Connections(const std::u16string& pipe) {
    std::lock_guard<std::mutex> hold(lock_);
    return accepted_[pipe];
  }

  // The pairs after "UID", as plain texts.
  static std::vector<std::u16string> PairsAfterUid(const WString& request) {
    std::vector<std::u16string> items;
    for (const WString& item : GetMessageItems(request)) items.emplace_back(item.View());
    if (items.size() >= 2 && items[0] == u"UID") items.erase(items.begin(), items.begin() + 2);
    return items;
  }

 private:
  void AcceptLoop(platform::PipeListener& listener, const std::u16string& name) {
    for (;;) {
      auto client = std::make_unique<platform::Pipe>();
      if (listener.Accept(*client) != platform::kPipeOk) return;
      std::lock_guard<std::mutex> hold(lock_);
      ++accepted_[name];
      if (stopping_) return;
      open_.push_back(client.get());
      const bool presence = name == kPresencePipe;
      connections_.emplace_back([this, presence, pipe = client.release()] {
        Serve(std::unique_ptr<platform::Pipe>(pipe), presence);
      });
    }
  }

  void Serve(std::unique_ptr<platform::Pipe> pipe, bool presence) {
    std::vector<unsigned char> buffer(1 << 20);
    for (;;) {
      size_t received = 0;
      if (presence || pipe->Read(buffer.data(), buffer.size(), received) != platform::kPipeOk) {
        break;
      }
      const WString request = DecodePipeMessage(buffer.data(), received);
      {
        std::lock_guard<std::mutex> hold(lock_);
        requests_.push_back(request);
      }
      std::optional<std::u16string> response = handler_(request);
      if (!response) break;
      std::vector<unsigned char> bytes;
      EncodePipeMessage(*response, bytes);
      size_t written = 0;
      if (pipe->Write(bytes.data(), bytes.size(), written) != platform::kPipeOk) break;
    }
    std::lock_guard<std::mutex> hold(lock_);
    open_.erase(std::find(open_.begin(), open_.end(), pipe.get()));
  }

  Handler handler_;
  bool listening_ = true;
  std::vector<std::unique_ptr<platform::PipeListener>> listeners_;
  std::vector<std::thread> threads_;
  std::mutex lock_;
  bool stopping_ = false;
  std::vector<platform::Pipe*> open_;
  std::vector<std::thread> connections_;
  std::vector<WString> requests_;
  std::map<std::u16string, int> accepted_;
};

}  // namespace tarvimo::testing
