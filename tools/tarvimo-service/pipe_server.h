// PipeServer: the service's three pipes. Opening the presence pipe only shows that the
// service runs; nothing is read or written on it. Each client of a request pipe is served on
// a thread of its own, one response per request, until it closes the pipe or is evicted.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipe.h"
#include "tools/tarvimo-service/request_handler.h"

namespace tarvimo::service {

extern const char16_t kPresencePipe[];
extern const char16_t kNetworkPipe[];
extern const char16_t kLocalPipe[];

// The largest request taken: a Write of some 8000 words. A longer one is answered with
// "RESULT" 1 and its connection closed.
constexpr std::size_t kMaxRequestBytes = 64 * 1024;

class PipeServer {
 public:
  PipeServer(DeviceService& service, LogSink log);
  ~PipeServer();  // Stop()
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // Creates the pipes and starts accepting; false with `why` when a pipe cannot be created.
  bool Start(std::string& why);
  // Where clients find each pipe.
  std::vector<std::string> Locations() const;
  // Stops accepting, breaks every connection (their open transactions are aborted) and
  // waits for every thread of the server.
  void Stop();

 private:
  struct Endpoint;
  struct Client;

  void Accept(Endpoint& endpoint);
  void StartClient(platform::Pipe pipe, const std::u16string& pipeName);
  void Serve(Client& client, const std::u16string& pipeName);

  DeviceService& service_;
  const LogSink log_;
  std::vector<std::unique_ptr<Endpoint>> endpoints_;
  std::mutex clientsMutex_;  // guards the two fields below
  std::list<std::unique_ptr<Client>> clients_;
  bool stopping_ = false;
};

}  // namespace tarvimo::service
