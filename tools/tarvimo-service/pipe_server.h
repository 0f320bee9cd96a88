// PipeServer: the service's three pipes. Opening the presence pipe only shows that the
// service runs; nothing is read or written on it. Each client of a request pipe is served on
// a thread of its own, one response per request, until it closes the pipe or is evicted.
// A client beyond the most clients served at once, or one that no thread can be started
// for, has its pipe closed at once and is logged; the others are served on.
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
// How many clients are served at once unless told otherwise.
constexpr std::size_t kDefaultMaxClients = 256;

class PipeServer {
 public:
  PipeServer(DeviceService& service, LogSink log, std::size_t maxClients = kDefaultMaxClients,
             platform::PipeClients clients = {});
  ~PipeServer();  // Stop()
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // Creates the pipes and starts accepting; false with `why` when a pipe cannot be created.
  bool Start(std::string& why);
  // Where clients find each pipe.
  std::vector<std::string> Locations() const;
  // Stops accepting and waits for every thread of the server. A request already read is
  // carried out and answered first; no request read after the stop began is carried out.
  // Then every connection is closed (its open transactions are aborted).
  void Stop();

 private:
  struct Endpoint;
  struct Client;

  void Accept(Endpoint& endpoint);
  void StartClient(platform::Pipe pipe, const std::u16string& pipeName);
  void ReapFinishedClients();
  void Serve(Client& client, const std::u16string& pipeName);
  // Serves until the client is done; `id` names the connection in the log.
  void ServeRequests(Client& client, const std::u16string& pipeName, std::string& id);
  // Marks the client busy with a request it has read; false once the stop has begun.
  bool BeginRequest(Client& client);
  // The client is done with its request; false once the stop has begun.
  bool EndRequest(Client& client);

  DeviceService& service_;
  const LogSink log_;
  const std::size_t maxClients_;
  const platform::PipeClients admitted_;  // who may open the request pipes
  std::vector<std::unique_ptr<Endpoint>> endpoints_;
  std::mutex clientsMutex_;  // guards the two fields below and each client's busy flag
  std::list<std::unique_ptr<Client>> clients_;
  bool stopping_ = false;
};

}  // namespace tarvimo::service
