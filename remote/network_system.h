// The system calls of network access, reached through an interface that a test can replace
// for the whole process, together with the clock that every pause of network access goes
// through. Tests script faults (a busy pipe, a refused logon, a browse list) and count
// pauses instead of waiting for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/network.h"
#include "platform/pipe.h"
#include "util/wstring.h"

namespace tarvimo {

// An open pipe connection; closed when destroyed. Calls return 0 or a Windows error number.
class PipeConnection {
 public:
  virtual ~PipeConnection() = default;
  virtual std::uint32_t Write(const void* data, std::size_t bytes, std::size_t& written) = 0;
  // kErrorMoreData (234) when the message was longer than the buffer.
  virtual std::uint32_t Read(void* buffer, std::size_t capacity, std::size_t& received) = 0;
};

// Null is the invalid handle: not connected.
using PipeHandle = std::unique_ptr<PipeConnection>;

class NetworkSystem {
 public:
  virtual ~NetworkSystem() = default;
  // CreateFileW of a pipe path: 0 with `pipe` set, or the error.
  virtual std::uint32_t OpenPipe(const WString& path, platform::PipeAccess access,
                                 PipeHandle& pipe) = 0;
  // WaitNamedPipeW.
  virtual bool WaitPipe(const WString& path, std::uint32_t timeoutMs) = 0;
  // WNetAddConnection2W with empty credentials: its status.
  virtual std::uint32_t AddNullSession(const WString& remoteName) = 0;
  // NetServerEnum: the status, and the names read (only meaningful on 0 and 234).
  virtual std::uint32_t BrowseServers(std::vector<WString>& names) = 0;
  // WNetOpenEnumW below `parent`, or at the top when it is null.
  virtual std::uint32_t OpenEnumeration(const platform::NetResource* parent,
                                        std::unique_ptr<platform::NetEnumeration>& out) = 0;
  // GetComputerNameW; false when it fails.
  virtual bool ComputerName(WString& name) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual void Sleep(std::uint32_t milliseconds) = 0;
};

// The real ones of this platform.
NetworkSystem& PlatformNetwork();
Clock& PlatformClock();

// What network access uses now: the real ones unless a test has replaced them.
NetworkSystem& CurrentNetwork();
Clock& CurrentClock();

// Replaces the network, the clock or both for the whole process while it lives; a null
// argument leaves that one as it was. Overrides nest; each restores what it replaced. The
// replacements must outlive the override, and no network access may run on another thread
// when an override begins or ends.
class ScopedNetworkOverride {
 public:
  ScopedNetworkOverride(NetworkSystem* network, Clock* clock);
  ~ScopedNetworkOverride();
  ScopedNetworkOverride(const ScopedNetworkOverride&) = delete;
  ScopedNetworkOverride& operator=(const ScopedNetworkOverride&) = delete;

 private:
  NetworkSystem* previous_network_;
  Clock* previous_clock_;
};

}  // namespace tarvimo
