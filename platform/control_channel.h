// A local-only channel on which a program answers questions about itself (a service's
// status). One question in, one answer out, then the channel closes; texts of any length.
//
// On Windows it is the pipe \\.\pipe\NAME: remote clients are rejected, and only LocalSystem
// and the Administrators may open it. On Linux it is the socket $TARVIMO_MACHINE/control/NAME
// in a folder only its owner may enter, and only the server's own user and root are answered.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace tarvimo::platform {

class ControlServer {
 public:
  // The answer to one question; called on the server's own thread.
  using Answer = std::function<std::string(const std::string& question)>;

  ControlServer();
  ~ControlServer();  // Stop()
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Creates the channel and answers on a thread of its own; false with `why` when it cannot
  // be created (another program serves it already).
  bool Start(const std::u16string& name, Answer answer, std::string& why);
  // Where clients find it.
  std::string Location() const;
  // Stops answering and waits for the thread.
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Asks the program that serves the channel; false with `why` when nobody serves it, the
// caller may not open it, or the exchange breaks or ends without an answer (an empty one).
bool AskControl(const std::u16string& name, const std::string& question, std::string& answer,
                std::string& why);

}  // namespace tarvimo::platform
