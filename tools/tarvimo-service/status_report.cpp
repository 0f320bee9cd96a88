#include "tools/tarvimo-service/status_report.h"

#include "tools/tarvimo-service/service_log.h"
#include "util/json_text.h"

namespace tarvimo::service {
namespace {

std::string Seconds(WallClock::time_point since, WallClock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
  return std::to_string(seconds < 0 ? 0 : seconds) + " s";
}

const ClientStatus* Find(const ServiceStatus& status, std::uint64_t id) {
  for (const ClientStatus& client : status.clients) {
    if (client.id == id) return &client;
  }
  return nullptr;
}

std::string Name(const ClientStatus& client) {
  return client.computer.empty() ? "(no request yet)" : client.computer;
}

// ISO 8601: "2026-01-31T12:34:56Z".
std::string JsonTime(WallClock::time_point at) {
  if (at == WallClock::time_point{}) return "null";
  std::string text = UtcText(at);
  text[10] = 'T';
  return JsonString(text);
}

}  // namespace

std::string StatusText(const ServedSummary& served, const ServiceStatus& status,
                       WallClock::time_point now) {
  std::string out;
  out += "device: " + served.device + "\n";
  out += "store: " + served.store + "\n";
  out += "log: " + served.log + "\n";
  out +=
      "running since " + UtcText(status.startedAt) + " (" + Seconds(status.startedAt, now) + ")\n";
  out += "connected hosts: " + std::to_string(status.clients.size()) + "\n";
  for (const ClientStatus& client : status.clients) {
    out += "  #" + std::to_string(client.id) + " " + Name(client) + ": connected since " +
           UtcText(client.connectedSince) + ", " + std::to_string(client.requests) + " request(s)";
    if (client.requests > 0) {
      out += ", last " + client.lastRequest + " at " + UtcText(client.lastRequestAt);
    }
    if (client.transactions > 0) {
      out += ", " + std::to_string(client.transactions) + " transaction(s) open";
    }
    out += "\n";
  }
  const ClientStatus* holder = Find(status, status.holder);
  if (holder == nullptr) {
    out += "transaction: none open\n";
  } else {
    out += "transaction: #" + std::to_string(holder->id) + " " + Name(*holder) +
           " holds the device since " + UtcText(holder->holdingSince) + " (" +
           Seconds(holder->holdingSince, now) + ")\n";
  }
  out += "since the start: " + std::to_string(status.connections) + " host connection(s), " +
         std::to_string(status.requests) + " request(s), " + std::to_string(status.failedRequests) +
         " answered with a RESULT other than 0, " + std::to_string(status.evictions) +
         " idle holder(s) disconnected\n";
  return out;
}

std::string StatusJson(const ServedSummary& served, const ServiceStatus& status,
                       WallClock::time_point now) {
  std::string out = "{";
  out += "\"device\":" + JsonString(served.device) + ",\"store\":" + JsonString(served.store) +
         ",\"log\":" + JsonString(served.log) + ",\"startedAt\":" + JsonTime(status.startedAt) +
         ",\"now\":" + JsonTime(now) + ",\"hosts\":[";
  for (std::size_t i = 0; i < status.clients.size(); ++i) {
    const ClientStatus& client = status.clients[i];
    out += std::string(i == 0 ? "" : ",") + "{\"id\":" + std::to_string(client.id) +
           ",\"computer\":" + JsonString(client.computer) +
           ",\"connectedSince\":" + JsonTime(client.connectedSince) +
           ",\"requests\":" + std::to_string(client.requests) +
           ",\"lastRequest\":" + (client.requests > 0 ? JsonString(client.lastRequest) : "null") +
           ",\"lastRequestAt\":" + JsonTime(client.lastRequestAt) +
           ",\"openTransactions\":" + std::to_string(client.transactions) + "}";
  }
  out += "],\"transaction\":";
  const ClientStatus* holder = Find(status, status.holder);
  if (holder == nullptr) {
    out += "null";
  } else {
    out += "{\"id\":" + std::to_string(holder->id) +
           ",\"computer\":" + JsonString(holder->computer) +
           ",\"since\":" + JsonTime(holder->holdingSince) + "}";
  }
  out += ",\"totals\":{\"connections\":" + std::to_string(status.connections) +
         ",\"requests\":" + std::to_string(status.requests) +
         ",\"failedRequests\":" + std::to_string(status.failedRequests) +
         ",\"evictions\":" + std::to_string(status.evictions) + "}}\n";
  return out;
}

}  // namespace tarvimo::service
