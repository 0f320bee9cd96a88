// A local-only channel on which a program answers questions about itself (a service's
// status). One question in, one answer out, then the channel closes; texts of any length.
//
// On Windows it is the pipe \\.\pipe\NAME: remote clients are rejected, and only LocalSystem
// and the Administrators may open it. On Linux it is the socket $TARVIMO_MACHINE/control/NAME
// in a folder only its owner may enter, and only the server's own user and root are answered.
//
// The asker checks the server in turn, since any program may have created the channel first:
// on Windows the server's process must run as LocalSystem, an administrator or the asker; on
// Linux the folder must belong to root or the asker and be writable by its owner only, and
// the server must run as root or the asker. One exchange has one deadline on the server, so
// a client that trickles its question holds the channel no longer than a silent one, and a
// stop never waits for a client.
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
// caller may not open it, the server is not trusted, or the exchange breaks or ends without a
// whole answer. `answeredBy`, when given, gets which process answered and as which account.
bool AskControl(const std::u16string& name, const std::string& question, std::string& answer,
                std::string& why, std::string* answeredBy = nullptr);

}  // namespace tarvimo::platform
