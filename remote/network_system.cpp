/*
 * Forwards the network interface to the platform layer, converting between WString and UTF-16
 * standard strings, and holds the process-wide choice of network and clock. Two atomic pointers
 * carry the overrides, and null in either selects the real object. A reference already obtained
 * from CurrentNetwork or CurrentClock does not follow a later override.
 */
#include "remote/network_system.h"

#include <atomic>
#include <string>

#include "platform/tick.h"

namespace tarvimo {
namespace {

std::u16string Text(const WString& text) {
  return std::u16string(text.View());
}

class PlatformPipe : public PipeConnection {
 public:
  explicit PlatformPipe(platform::Pipe pipe) : pipe_(std::move(pipe)) {}
  std::uint32_t Write(const void* data, std::size_t bytes, std::size_t& written) override {
    return pipe_.Write(data, bytes, written);
  }
  std::uint32_t Read(void* buffer, std::size_t capacity, std::size_t& received) override {
    return pipe_.Read(buffer, capacity, received);
  }

 private:
  platform::Pipe pipe_;
};

class RealNetwork : public NetworkSystem {
 public:
  std::uint32_t OpenPipe(const WString& path, platform::PipeAccess access,
                         PipeHandle& pipe) override {
    platform::Pipe opened;
    const std::uint32_t error = opened.Open(Text(path), access);
    // The caller's handle is set on success alone; after an error it keeps whatever it held
    // before.
    if (error == platform::kPipeOk) pipe = std::make_unique<PlatformPipe>(std::move(opened));
    return error;
  }
  bool WaitPipe(const WString& path, std::uint32_t timeoutMs) override {
    return platform::WaitForPipe(Text(path), timeoutMs);
  }
  std::uint32_t AddNullSession(const WString& remoteName) override {
    return platform::AddAnonymousConnection(Text(remoteName));
  }
  std::uint32_t BrowseServers(std::vector<WString>& names) override {
    std::vector<std::u16string> found;
    const std::uint32_t status = platform::ListBrowseServers(found);
    // Names are appended whatever the status is, because a partial list comes with a nonzero one.
    // The caller decides from the status whether to use them.
    for (const std::u16string& name : found) names.emplace_back(name);
    return status;
  }
  std::uint32_t OpenEnumeration(const platform::NetResource* parent,
                                std::unique_ptr<platform::NetEnumeration>& out) override {
    return platform::OpenNetEnumeration(parent, out);
  }
  bool ComputerName(WString& name) override {
    std::u16string found;
    if (!platform::GetThisComputerName(found)) return false;
    name = WString(found);
    return true;
  }
};

class RealClock : public Clock {
 public:
  void Sleep(std::uint32_t milliseconds) override { platform::SleepMs(milliseconds); }
};

std::atomic<NetworkSystem*> current_network{nullptr};
std::atomic<Clock*> current_clock{nullptr};

}  // namespace

// The object is built on first use, so it is ready even when a static initializer elsewhere needs
// the network.
NetworkSystem& PlatformNetwork() {
  static RealNetwork network;
  return network;
}

Clock& PlatformClock() {
  static RealClock clock;
  return clock;
}

NetworkSystem& CurrentNetwork() {
  NetworkSystem* network = current_network.load();
  return network != nullptr ? *network : PlatformNetwork();
}

Clock& CurrentClock() {
  Clock* clock = current_clock.load();
  return clock != nullptr ? *clock : PlatformClock();
}

// Saves the raw pointers, not the objects they resolve to, so a saved null restores the platform
// default. Both are saved even for a null argument, which lets the destructor restore both without
// conditions. Nested overrides must end in reverse order, or an older pointer is put back too
// early.
ScopedNetworkOverride::ScopedNetworkOverride(NetworkSystem* network, Clock* clock)
    : previous_network_(current_network.load()), previous_clock_(current_clock.load()) {
  if (network != nullptr) current_network = network;
  if (clock != nullptr) current_clock = clock;
}

ScopedNetworkOverride::~ScopedNetworkOverride() {
  current_network = previous_network_;
  current_clock = previous_clock_;
}

}  // namespace tarvimo
