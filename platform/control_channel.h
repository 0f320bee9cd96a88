// A local-only channel on which a program answers questions about itself (a service's
// status). One question in, one answer out, then the channel closes. The channel carries
// bytes: how a question or an answer is framed is the layer above's to say, and the channel
// reads each until the rule that layer gives calls what has come whole.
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

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace tarvimo::platform {

namespace control {
// The most bytes of a question, and of an answer, that are read.
constexpr std::size_t kMaxQuestion = 1024;
constexpr std::size_t kMaxAnswer = (64 << 20) + 16;
// How long one exchange may take on the server, from the connection to the answer read:
// one deadline for the whole exchange, so that a client that trickles bytes holds the
// channel no longer than one that says nothing.
constexpr unsigned kPatienceMs = 5000;
// How long the asker waits for the whole answer.
constexpr unsigned kAskerPatienceMs = 20000;
}  // namespace control

// True once the bytes received so far hold a whole question or answer.
using WholeText = std::function<bool(const std::string& received)>;

class ControlServer {
 public:
  // The bytes of the answer to the bytes of one whole question; called on the server's own
  // thread.
  using Answer = std::function<std::string(const std::string& question)>;

  ControlServer();
  ~ControlServer();  // Stop()
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Creates the channel and answers on a thread of its own; false with `why` when it cannot
  // be created (another program serves it already). A question that is not whole when its
  // asker closes, or when the exchange's time runs out, is not answered.
  bool Start(const std::u16string& name, WholeText wholeQuestion, Answer answer, std::string& why);
  // Where clients find it.
  std::string Location() const;
  // Stops answering and waits for the thread.
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Sends the bytes of `question` to the program that serves the channel and reads its answer
// into `answer` until `wholeAnswer` calls it whole; false with `why` when nobody serves it,
// the caller may not open it, the server is not trusted, or the exchange breaks or ends
// without a whole answer. `answeredBy`, when given, gets which process answered and as which
// account.
bool AskControl(const std::u16string& name, const std::string& question,
                const WholeText& wholeAnswer, std::string& answer, std::string& why,
                std::string* answeredBy = nullptr);

}  // namespace tarvimo::platform
