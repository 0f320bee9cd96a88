#include "tools/tarvimo-service/pipe_server.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

#include "platform/codepage.h"
#include "platform/tick.h"
#include "util/message.h"
#include "util/pipe_message.h"

namespace tarvimo::service {

namespace {

// Pause after a failed accept, so that a lasting fault does not spin.
constexpr std::uint32_t kAcceptRetryMs = 100;

// kPipeOk once the whole message went out, or the pipe's error.
std::uint32_t WriteMessage(platform::Pipe& pipe, const WString& message) {
  std::vector<std::uint8_t> bytes;
  EncodePipeMessage(message.View(), bytes);
  std::size_t written = 0;
  const std::uint32_t error = pipe.Write(bytes.data(), bytes.size(), written);
  if (error != platform::kPipeOk) return error;
  return written == bytes.size() ? platform::kPipeOk : platform::kErrorGenFailure;
}

}  // namespace

struct PipeServer::Endpoint {
  std::u16string name;
  bool presence = false;
  platform::PipeListener listener;
  std::thread acceptor;
};

// A client's pipe, which the gate or Stop may break from another thread while its own
// thread reads it, and which its own thread closes when done.
class ClientPipe {
 public:
  explicit ClientPipe(platform::Pipe pipe) : pipe_(std::move(pipe)) {}
  platform::Pipe& Pipe() { return pipe_; }
  void Shutdown() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closed_) pipe_.Shutdown();
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    pipe_.Close();
  }

 private:
  std::mutex mutex_;
  platform::Pipe pipe_;
  bool closed_ = false;
};

struct PipeServer::Client {
  std::shared_ptr<ClientPipe> pipe;
  std::thread thread;
  std::atomic<bool> done{false};
  std::string origin;
  // Guarded by the server's clientsMutex_:
  bool busy = false;  // between reading a request and writing its response
  std::chrono::steady_clock::time_point idleSince = std::chrono::steady_clock::now();
  ServiceConnection* connection = nullptr;  // while its thread serves it
  std::atomic<bool> closing{false};         // closed to make room; read without the mutex
};

std::size_t ChooseRoom(const std::vector<ServedClient>& served, const std::string& origin,
                       const PipeServerLimits& limits) {
  std::map<std::string, std::size_t> counts;
  for (const ServedClient& client : served) ++counts[client.origin];
  const bool atQuota = counts[origin] >= limits.maxClientsPerOrigin;
  if (!atQuota && served.size() < limits.maxClients) return kRoomFree;
  std::size_t chosen = kNoRoom;
  const auto before = [&](const ServedClient& a, const ServedClient& b) {
    const std::size_t countA = counts[a.origin];
    const std::size_t countB = counts[b.origin];
    return countA != countB ? countA > countB : a.idleSince < b.idleSince;
  };
  for (std::size_t i = 0; i < served.size(); ++i) {
    const ServedClient& client = served[i];
    if (!client.closable || (atQuota && client.origin != origin)) continue;
    if (chosen == kNoRoom || before(client, served[chosen])) chosen = i;
  }
  return chosen;
}

PipeServer::PipeServer(DeviceService& service, LogSink log, PipeServerLimits limits,
                       platform::PipeClients clients)
    : service_(service), log_(std::move(log)), limits_(limits), admitted_(std::move(clients)) {}

PipeServer::~PipeServer() {
  Stop();
}

bool PipeServer::Start(std::string& why) {
  const std::pair<const char16_t*, bool> pipes[] = {
      {kPresencePipe, true}, {kNetworkPipe, false}, {kLocalPipe, false}};
  for (const auto& [name, presence] : pipes) {
    auto endpoint = std::make_unique<Endpoint>();
    endpoint->name = name;
    endpoint->presence = presence;
    // The presence pipe admits the same clients: a probe refused there finds the service
    // present all the same, but a host that then cannot open the request pipe gives up.
    const std::uint32_t error = endpoint->listener.Listen(endpoint->name, admitted_);
    if (error != platform::kPipeOk) {
      const char* meaning = error == platform::kErrorAccessDenied  ? ": another service serves it"
                            : error == platform::kErrorNoSuchGroup ? ": no such group"
                                                                   : "";
      why = "cannot create the pipe \"" + platform::Narrow(endpoint->name) + "\" (error " +
            std::to_string(error) + meaning + ")";
      Stop();
      return false;
    }
    endpoints_.push_back(std::move(endpoint));
  }
  for (auto& endpoint : endpoints_) {
    Endpoint& served = *endpoint;
    served.acceptor = std::thread([this, &served] { Accept(served); });
  }
  return true;
}

std::vector<std::string> PipeServer::Locations() const {
  std::vector<std::string> locations;
  for (const auto& endpoint : endpoints_) locations.push_back(endpoint->listener.Location());
  return locations;
}

void PipeServer::Accept(Endpoint& endpoint) {
  for (;;) {
    platform::Pipe pipe;
    const std::uint32_t error = endpoint.listener.Accept(pipe);
    if (error == platform::kErrorOperationAborted) return;
    if (error != platform::kPipeOk) {
      {
        std::lock_guard<std::mutex> lock(clientsMutex_);
        if (stopping_) return;
      }
      if (log_)
        log_("accepting on \"" + platform::Narrow(endpoint.name) + "\" failed (error " +
             std::to_string(error) + ")");
      platform::SleepMs(kAcceptRetryMs);
      continue;
    }
    // A presence probe only opens the pipe; closing it is all the answer it needs.
    if (endpoint.presence) continue;
    try {
      StartClient(std::move(pipe), endpoint.name);
    } catch (const std::exception&) {
      // Out of memory even for the refusal's log line: the client's pipe is closed.
    }
  }
}

void PipeServer::ReapFinishedClients() {
  for (auto it = clients_.begin(); it != clients_.end();) {
    if ((*it)->done) {
      (*it)->thread.join();
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
}

bool PipeServer::MakeRoom(const std::string& origin, std::string& refusal) {
  std::vector<Client*> live;
  std::vector<ServedClient> served;
  for (auto& client : clients_) {
    if (client->done || client->closing) continue;
    live.push_back(client.get());
    const bool closable =
        !client->busy && client->connection != nullptr && !client->connection->HoldsTransaction();
    served.push_back({client->origin, client->idleSince, closable});
  }
  const std::size_t chosen = ChooseRoom(served, origin, limits_);
  if (chosen == kRoomFree) return true;
  std::size_t ofOrigin = 0;
  for (const ServedClient& client : served) ofOrigin += client.origin == origin ? 1 : 0;
  const bool atQuota = ofOrigin >= limits_.maxClientsPerOrigin;
  const std::string full =
      atQuota ? std::to_string(ofOrigin) + " clients of " + origin + " are served already"
              : std::to_string(served.size()) + " clients are served already";
  if (chosen == kNoRoom) {
    refusal = full + ", each busy or holding a transaction";
    return false;
  }
  Client& victim = *live[chosen];
  victim.closing = true;
  victim.pipe->Shutdown();
  if (log_) {
    const auto idle = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - victim.idleSince);
    log_("#" + std::to_string(victim.connection->Id()) + " (" + victim.origin + ", idle " +
         std::to_string(idle.count()) + " s, no transaction) closed to make room for a client of " +
         origin + ": " + full);
  }
  return true;
}

void PipeServer::SetConnection(Client& client, ServiceConnection* connection) {
  std::lock_guard<std::mutex> lock(clientsMutex_);
  client.connection = connection;
}

void PipeServer::StartClient(platform::Pipe pipe, const std::u16string& pipeName) {
  std::unique_lock<std::mutex> lock(clientsMutex_);
  if (stopping_) return;
  ReapFinishedClients();
  std::string refusal;
  std::string origin = pipe.ClientOrigin();
  if (origin.empty()) origin = "an unknown origin";
  if (!MakeRoom(origin, refusal)) {
    refusal =
        "refused a client of " + origin + " on \"" + platform::Narrow(pipeName) + "\": " + refusal;
  } else {
    try {
      pipe.SetWritePatience(static_cast<std::uint32_t>(limits_.replyPatience.count()));
      auto client = std::make_unique<Client>();
      client->origin = origin;
      client->pipe = std::make_shared<ClientPipe>(std::move(pipe));
      Client& served = *client;
      clients_.push_back(std::move(client));
      try {
        served.thread = std::thread([this, &served, pipeName] { Serve(served, pipeName); });
        return;
      } catch (...) {
        clients_.pop_back();  // closes its pipe
        throw;
      }
    } catch (const std::system_error& error) {
      refusal = "refused a client on \"" + platform::Narrow(pipeName) +
                "\": no thread can be started for it (" + error.what() + ")";
    } catch (const std::bad_alloc&) {
      refusal = "refused a client on \"" + platform::Narrow(pipeName) + "\": out of memory";
    }
  }
  lock.unlock();
  pipe.Close();
  if (log_) log_(refusal);
}

bool PipeServer::BeginRequest(Client& client) {
  std::lock_guard<std::mutex> lock(clientsMutex_);
  client.busy = !stopping_ && !client.closing;
  return client.busy;
}

bool PipeServer::EndRequest(Client& client) {
  std::lock_guard<std::mutex> lock(clientsMutex_);
  client.busy = false;
  client.idleSince = std::chrono::steady_clock::now();
  requestEnded_.notify_all();
  return !stopping_;
}

void PipeServer::Serve(Client& client, const std::u16string& pipeName) {
  std::string id;
  try {
    ServeRequests(client, pipeName, id);
  } catch (const std::exception&) {
    // Out of memory for the connection itself: it is closed like a vanished client.
    id += " dropped (out of memory),";
    EndRequest(client);
  }
  client.pipe->Close();
  // Done before the line, so that a client who sees the line finds the place free; the
  // client's entry stays until this thread has been joined.
  client.done = true;
  if (log_)
    log_((id.empty() ? "a client on \"" + platform::Narrow(pipeName) + "\"" : id) +
         " disconnected");
}

void PipeServer::ServeRequests(Client& client, const std::u16string& pipeName, std::string& id) {
  // The gate may break the connection from another thread; the callback keeps the pipe.
  std::shared_ptr<ClientPipe> shared = client.pipe;
  platform::Pipe* pipe = &shared->Pipe();
  std::unique_ptr<ServiceConnection> connection =
      service_.Connect([shared] { shared->Shutdown(); });
  id = "#" + std::to_string(connection->Id());
  SetConnection(client, connection.get());
  // Unlisted before the connection goes, however this function ends.
  const std::unique_ptr<Client, std::function<void(Client*)>> listed(
      &client, [this](Client* served) { SetConnection(*served, nullptr); });
  if (log_)
    log_(id + " connected on \"" + platform::Narrow(pipeName) + "\" (" + client.origin + ")");
  std::vector<std::uint8_t> buffer(kMaxRequestBytes);
  for (;;) {
    std::size_t received = 0;
    const std::uint32_t error = pipe->Read(buffer.data(), buffer.size(), received);
    if (error == platform::kErrorMoreData) {
      if (log_)
        log_(id + " request longer than " + std::to_string(kMaxRequestBytes) +
             " bytes -> RESULT 1, closing");
      WriteMessage(*pipe, EncodeMessage({u"RESULT", u"1"}));
      break;
    }
    if (error != platform::kPipeOk) break;
    if (requestRead_) requestRead_();
    if (!BeginRequest(client)) {
      if (log_ && !client.closing)
        log_(id + " request read after the stop began: not carried out, closing");
      break;
    }
    const WString response = connection->Handle(DecodePipeMessage(buffer.data(), received));
    const std::uint32_t written = WriteMessage(*pipe, response);
    if (written == platform::kErrorSemTimeout && log_) {
      log_(id + " left its response untaken for " + std::to_string(limits_.replyPatience.count()) +
           " ms: closing");
    }
    if (!EndRequest(client) || written != platform::kPipeOk || connection->Evicted()) break;
  }
  connection->Close();
}

void PipeServer::OnRequestRead(std::function<void()> observer) {
  requestRead_ = std::move(observer);
}

void PipeServer::BeginStop() {
  {
    // The pipes go first: a client that comes now finds no service rather than one that
    // never answers.
    std::lock_guard<std::mutex> stopLock(stopMutex_);
    for (auto& endpoint : endpoints_) endpoint->listener.Stop();
    for (auto& endpoint : endpoints_) {
      if (endpoint->acceptor.joinable()) endpoint->acceptor.join();
    }
    endpoints_.clear();
  }
  // Idle connections are broken now; a busy one ends once its response is written.
  std::lock_guard<std::mutex> lock(clientsMutex_);
  stopping_ = true;
  for (auto& client : clients_) {
    if (!client->busy) client->pipe->Shutdown();
  }
}

void PipeServer::Stop() {
  BeginStop();
  std::list<std::unique_ptr<Client>> clients;
  {
    // The requests under way have the grace to be answered; then every connection breaks.
    std::unique_lock<std::mutex> lock(clientsMutex_);
    const auto anyBusy = [this] {
      return std::any_of(clients_.begin(), clients_.end(),
                         [](const std::unique_ptr<Client>& client) { return client->busy; });
    };
    requestEnded_.wait_for(lock, limits_.stopGrace, [&] { return !anyBusy(); });
    for (auto& client : clients_) client->pipe->Shutdown();
    clients.swap(clients_);
  }
  // Requests still waiting for the device are answered with RESULT 1, on pipes now broken.
  service_.RefuseRequests();
  for (auto& client : clients) client->thread.join();
}

}  // namespace tarvimo::service
