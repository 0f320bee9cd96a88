// The form of an answer on the control channel, shared by both platforms: its length in
// decimal, a line feed, then its bytes. The client thus tells a whole answer from one cut
// short by a stop or a broken channel, which would otherwise look whole.
#pragma once

#include <cstddef>
#include <string>

namespace tarvimo::platform::control {

constexpr std::size_t kMaxQuestion = 1024;
constexpr std::size_t kMaxAnswer = 64 << 20;
// How long one exchange may take on the server, from the connection to the answer read:
// one deadline for the whole exchange, so that a client that trickles bytes holds the
// channel no longer than one that says nothing.
constexpr unsigned kPatienceMs = 5000;
// How long the asker waits for the whole answer.
constexpr unsigned kAskerPatienceMs = 20000;

inline std::string Framed(const std::string& answer) {
  return std::to_string(answer.size()) + "\n" + answer;
}

// True once `received` holds a whole framed answer, which goes to `answer`.
inline bool TakeAnswer(const std::string& received, std::string& answer) {
  const std::size_t end = received.find('\n');
  if (end == std::string::npos || end == 0 || end > 8) return false;
  std::size_t length = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (received[i] < '0' || received[i] > '9') return false;
    length = length * 10 + static_cast<std::size_t>(received[i] - '0');
  }
  if (length > kMaxAnswer || received.size() - end - 1 < length) return false;
  answer = received.substr(end + 1, length);
  return true;
}

}  // namespace tarvimo::platform::control
