// PipeServer: the service's three pipes. Opening the presence pipe only shows that the
// service runs; nothing is read or written on it. Each client of a request pipe is served on
// a thread of its own, one response per request, until it closes the pipe or is evicted.
// A client beyond the most clients served at once, or one that no thread can be started
// for, has its pipe closed at once and is logged; the others are served on. So that a host
// that comes finds room, clients are counted by where they come from (Pipe::ClientOrigin):
// a newcomer at its origin's quota, or at the cap of all clients, has an idle connection
// that holds no transaction closed to make room (ChooseRoom), and that is logged; the
// module of that connection's host opens its pipe again on its next command. A client that
// leaves a response untaken for the reply patience is closed and logged, so that no client
// holds a thread of the service, or its stop, by not reading.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipe.h"
#include "tools/tarvimo-service/request_handler.h"
#include "util/pipe_message.h"

namespace tarvimo::service {

using tarvimo::kLocalPipe;
using tarvimo::kNetworkPipe;
using tarvimo::kPresencePipe;

// The largest request taken: a Write of some 8000 words. A longer one is answered with
// "RESULT" 1 and its connection closed.
constexpr std::size_t kMaxRequestBytes = 64 * 1024;
// How many clients are served at once unless told otherwise, in all and of one origin.
constexpr std::size_t kDefaultMaxClients = 256;
constexpr std::size_t kDefaultMaxClientsPerOrigin = 64;

struct PipeServerLimits {
  std::size_t maxClients = kDefaultMaxClients;
  std::size_t maxClientsPerOrigin = kDefaultMaxClientsPerOrigin;
  // How long a response may wait for its client to take it. A module reads each response
  // before it sends its next request, so only a client that has stopped reading comes near.
  std::chrono::milliseconds replyPatience = std::chrono::seconds(5);
  // How long a stop lets the requests being carried out finish and be answered before it
  // breaks their connections.
  std::chrono::milliseconds stopGrace = std::chrono::seconds(2);
};

// A client being served, as the choice of room sees it.
struct ServedClient {
  std::string origin;
  std::chrono::steady_clock::time_point idleSince;  // its last response, or its connect
  bool closable = false;                            // between requests, holding no transaction
};

constexpr std::size_t kRoomFree = static_cast<std::size_t>(-1);  // nobody need go
constexpr std::size_t kNoRoom = static_cast<std::size_t>(-2);    // nobody may go

// Which of `served` is closed to make room for a newcomer from `origin`: its index, or
// kRoomFree, or kNoRoom. At the origin's quota it is the longest idle closable client of
// that origin; at the cap of all clients, the longest idle closable client of the origin
// with the most clients, so that the many connections of one origin never push out the few
// of another.
std::size_t ChooseRoom(const std::vector<ServedClient>& served, const std::string& origin,
                       const PipeServerLimits& limits);

class PipeServer {
 public:
  PipeServer(DeviceService& service, LogSink log, PipeServerLimits limits = {},
             platform::PipeClients clients = {});
  ~PipeServer();  // Stop()
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // Creates the pipes and starts accepting; false with `why` when a pipe cannot be created.
  bool Start(std::string& why);
  // Where clients find each pipe.
  std::vector<std::string> Locations() const;
  // Closes the pipes, so that no client connects any more, and waits for every thread of
  // the server. A request already read is carried out and answered first, within the stop
  // grace; no request read after the stop began is carried out. Then every connection is
  // closed (its open transactions are aborted). Ends within the stop grace and the time the
  // device takes for the requests under way, whatever the clients do.
  void Stop();
  // The first half of Stop: closes the pipes, breaks the idle connections and refuses every
  // request read from now on. Safe from a client's thread, and more than once.
  void BeginStop();
  // For tests: `observer` runs on a client's thread after each request is read, before it is
  // taken on. Set before Start.
  void OnRequestRead(std::function<void()> observer);

 private:
  struct Endpoint;
  struct Client;

  void Accept(Endpoint& endpoint);
  void StartClient(platform::Pipe pipe, const std::u16string& pipeName);
  void ReapFinishedClients();
  void Serve(Client& client, const std::u16string& pipeName);
  // Serves until the client is done; `id` names the connection in the log.
  void ServeRequests(Client& client, const std::u16string& pipeName, std::string& id);
  // Marks the client busy with a request it has read; false once the stop has begun or the
  // client is closed to make room.
  bool BeginRequest(Client& client);
  // The client is done with its request; false once the stop has begun.
  bool EndRequest(Client& client);
  // Under clientsMutex_: closes a client to make room for one from `origin`; false, with
  // `refusal`, when there is none to close.
  bool MakeRoom(const std::string& origin, std::string& refusal);
  void SetConnection(Client& client, ServiceConnection* connection);

  DeviceService& service_;
  const LogSink log_;
  const PipeServerLimits limits_;
  const platform::PipeClients admitted_;  // who may open the request pipes
  std::function<void()> requestRead_;
  std::mutex stopMutex_;  // guards endpoints_ once Start has returned
  std::vector<std::unique_ptr<Endpoint>> endpoints_;
  std::mutex clientsMutex_;               // guards the fields below and each client's busy flag
  std::condition_variable requestEnded_;  // a client is no longer busy
  std::list<std::unique_ptr<Client>> clients_;
  bool stopping_ = false;
};

}  // namespace tarvimo::service
