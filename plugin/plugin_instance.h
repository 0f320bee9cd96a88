// One loaded alias and its device connection.
//
// Commands run on worker threads of their own and share the connection. A command holds it
// (shared) for its whole run through a ConnectionUse; replacing the connection takes it
// exclusively, so a command racing a replacement either finishes on the old connection or
// starts on the new one, and no connection is destroyed under a running command. The
// instance itself lives until the last running command lets it go, so unloading the alias
// closes the connection after that command has finished.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "device/hhli.h"

namespace tarvimo {

class PluginInstance {
 public:
  // The connection as one command sees it; null when the alias has none.
  class ConnectionUse {
   public:
    explicit ConnectionUse(const PluginInstance& owner)
        : lock_(owner.mutex_), connection_(owner.connection_.get()) {}
    CHHLI* get() const { return connection_; }
    CHHLI* operator->() const { return connection_; }
    explicit operator bool() const { return connection_ != nullptr; }

   private:
    std::shared_lock<std::shared_mutex> lock_;
    CHHLI* connection_;
  };

  using Opener = std::function<std::unique_ptr<CHHLI>()>;

  PluginInstance() = default;
  PluginInstance(const PluginInstance&) = delete;
  PluginInstance& operator=(const PluginInstance&) = delete;

  ConnectionUse UseConnection() const { return ConnectionUse(*this); }

  // Waits until no command uses the connection, destroys it, then keeps whatever `open`
  // makes (null for none). New uses wait until the replacement is done.
  void ReplaceConnection(const Opener& open) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    connection_.reset();
    connection_ = open();
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unique_ptr<CHHLI> connection_;
};

}  // namespace tarvimo
