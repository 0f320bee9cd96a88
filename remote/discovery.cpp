/*
 * Searches for a server by listing candidates and probing each one's presence pipe, and walks the
 * network neighbourhood by recursion into containers. Network calls and probe pauses go through
 * CurrentNetwork and CurrentClock, so an override reaches them, while elapsed time is read from
 * the platform's tick count.
 */
#include "remote/discovery.h"

#include <memory>

#include "platform/tick.h"
#include "remote/network_system.h"
#include "remote/pipe_client.h"

namespace tarvimo {
namespace {

constexpr int kPresenceProbes = 5;
constexpr std::uint32_t kProbePauseMs = 100;
constexpr std::uint32_t kErrorMoreData = 234;

bool IsContainer(const platform::NetResource& resource) {
  return (resource.usage & platform::kResourceUsageContainer) != 0;
}

// A container whose remote name begins with two backslashes is a computer.
bool IsComputer(const platform::NetResource& resource) {
  return resource.remoteName.has_value() && resource.remoteName->size() >= 2 &&
         resource.remoteName->compare(0, 2, u"\\\\") == 0;
}

// Call this only after IsComputer accepted the entry, because the remote name is dereferenced
// without a check.
bool NamesServer(const platform::NetResource& computer, const WString& server) {
  const WString wanted = u"\\\\" + server;
  return WString(*computer.remoteName).Left(wanted.Length()).CompareNoCase(wanted) == 0;
}

}  // namespace

ServiceSearchObserver& NoServiceSearchObserver() {
  static ServiceSearchObserver none;
  return none;
}

WString FindServiceServer(ServiceSearchObserver& observer) {
  std::vector<WString> servers;
  EnumerateServers(servers, observer);
  // Taking names off the back means that a list of A, B, C is probed as C, B, A; the first hit
  // ends the search.
  while (!servers.empty()) {
    WString server = std::move(servers.back());
    servers.pop_back();
    if (IsServicePresent(server, observer)) return server;
  }
  return WString();
}

void EnumerateServers(std::vector<WString>& servers, ServiceSearchObserver& observer) {
  std::vector<WString> listed;
  const std::uint32_t status = CurrentNetwork().BrowseServers(listed);
  // Status 234 means that more names exist than were returned; those that did arrive are still
  // used.
  if (status == 0 || status == kErrorMoreData) {
    servers.insert(servers.end(), listed.begin(), listed.end());
  }
  // The test is on the caller's vector, so names already in it also keep "." out.
  if (servers.empty()) servers.emplace_back(u".");
  observer.ServersListed(status, servers);
}

bool IsServicePresent(const WString& server, ServiceSearchObserver& observer) {
  const std::uint32_t start = platform::TickCount();
  int probes = 0;
  bool present = false;
  while (!present && probes < kPresenceProbes) {
    ++probes;
    present = ProbePipe(server, kPresencePipe);
    // The pause follows the fifth failure too, so an absent server costs 500 ms besides the opens
    // themselves.
    if (!present) CurrentClock().Sleep(kProbePauseMs);
  }
  observer.ServerProbed(server, present, probes, platform::TickCount() - start);
  return present;
}

// Goes depth first and stops at the first computer. The enumeration of a level stays open while
// the levels below it are searched, and is closed whether or not one was found.
bool IsNetworkVisible(const platform::NetResource* start) {
  std::unique_ptr<platform::NetEnumeration> enumeration;
  if (CurrentNetwork().OpenEnumeration(start, enumeration) != 0 || enumeration == nullptr) {
    return false;
  }
  bool found = false;
  std::vector<platform::NetResource> entries;
  // Only the first batch of each level is looked at.
  if (enumeration->Next(platform::NetEnumeration::kAsManyAsFit, entries) == 0) {
    for (const platform::NetResource& entry : entries) {
      if (!IsContainer(entry)) continue;
      if (IsComputer(entry) || IsNetworkVisible(&entry)) {
        found = true;
        break;
      }
    }
  }
  enumeration->Close();
  return found;
}

bool BrowseToServer(const platform::NetResource* start, const WString& server) {
  std::unique_ptr<platform::NetEnumeration> enumeration;
  if (CurrentNetwork().OpenEnumeration(start, enumeration) != 0 || enumeration == nullptr) {
    return false;
  }
  std::uint32_t count = platform::NetEnumeration::kAsManyAsFit;
  std::vector<platform::NetResource> entries;
  // A batch that comes back empty ends the walk too: asking for none would never end.
  while (enumeration->Next(count, entries) == 0 && !entries.empty()) {
    for (const platform::NetResource& entry : entries) {
      if (IsContainer(entry) && (!IsComputer(entry) || NamesServer(entry, server))) {
        // The result is dropped, so a branch that cannot be opened does not stop the walk of its
        // siblings.
        BrowseToServer(&entry, server);
      }
    }
    // The size of this batch becomes the count requested next: after 12 entries, the next call
    // asks for 12.
    count = static_cast<std::uint32_t>(entries.size());
  }
  return enumeration->Close() == 0;
}

}  // namespace tarvimo
