#include "platform/control_channel.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#endif

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/hang_guard.h"
#include "tests/support/machine_folder.h"
#include "util/control_text.h"

namespace tarvimo::testing {
namespace {

namespace fs = std::filesystem;

constexpr char16_t kName[] = u"TarvimoControlChannelTest";
// Longer than any pipe or socket buffer, so that its sender waits for the reader.
const std::string kLongAnswer(4 << 20, 'x');

std::string Answer(const std::string& question) {
  return question == "long" ? kLongAnswer : "re: " + question;
}

// A client that connects and then does only what it is told: asks `question` (says nothing
// when empty) and never reads.
class SilentClient {
 public:
  explicit SilentClient(const std::string& location, const std::string& text) {
    const std::string question = text.empty() ? text : FrameControlText(text);
#ifdef _WIN32
    const std::wstring path(location.begin(), location.end());
    handle_ = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                          nullptr);
    DWORD written = 0;
    connected_ =
        handle_ != INVALID_HANDLE_VALUE &&
        (question.empty() || WriteFile(handle_, question.data(),
                                       static_cast<DWORD>(question.size()), &written, nullptr));
#else
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, location.c_str(), sizeof address.sun_path - 1);
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    connected_ =
        fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        (question.empty() ||
         (send(fd_, question.data(), question.size(), 0) == static_cast<ssize_t>(question.size()) &&
          shutdown(fd_, SHUT_WR) == 0));
#endif
  }
  ~SilentClient() {
#ifdef _WIN32
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
#else
    if (fd_ >= 0) close(fd_);
#endif
  }
  bool connected() const {
    return connected_;
  }
  // Writes more of the question; false once the server has closed the connection.
  bool Say(const std::string& text) {
#ifdef _WIN32
    DWORD written = 0;
    return WriteFile(handle_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
           written == text.size();
#else
    return send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
#endif
  }

 private:
#ifdef _WIN32
  HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
  int fd_ = -1;
#endif
  bool connected_ = false;
};

// A client that writes its question one byte at a time, a byte every 100 ms, for at most
// `most`; it notes whether the server cut it off first.
class Trickler {
 public:
  Trickler(const std::string& location, std::chrono::milliseconds most)
      : thread_([this, location, most] { Trickle(location, most); }) {}
  ~Trickler() {
    done_ = true;
    thread_.join();
  }
  // True once the server has closed the connection while the question was still coming.
  bool CutOff() const { return cutOff_; }
  bool Trickling() const { return started_ && !cutOff_ && !done_; }

 private:
  void Trickle(const std::string& location, std::chrono::milliseconds most) {
    SilentClient client(location, "");
    if (!client.connected()) return;
    started_ = true;
    const auto end = std::chrono::steady_clock::now() + most;
    while (!done_ && std::chrono::steady_clock::now() < end) {
      if (!client.Say("x")) {
        cutOff_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  std::atomic<bool> started_{false};
  std::atomic<bool> cutOff_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class ControlChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef _WIN32
    machine_.emplace("tvm-control-");
#endif
  }
  void TearDown() override {
    machine_.reset();
  }

  void Start(platform::ControlServer& server) {
    std::string why;
    ASSERT_TRUE(StartControlServer(server, kName, Answer, why)) << why;
  }

  std::optional<MachineFolder> machine_;
};

// Clients ask without a pause while the server stops: every answer that arrives is whole and
// right, and the stop ends the server's thread wherever it is, between two clients too.
TEST_F(ControlChannelTest, StopsWhileClientsKeepAsking) {
  BackgroundThread guard = HangGuard("a stop with clients asking did not return", 60);
  for (int round = 0; round < 30; ++round) {
    platform::ControlServer server;
    ASSERT_NO_FATAL_FAILURE(Start(server));
    std::atomic<int> answered{0};
    std::atomic<int> wrong{0};
    std::atomic<bool> stopped{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < 3; ++c) {
      clients.emplace_back([&, c] {
        const std::string question = c == 0 ? "long" : "client " + std::to_string(c);
        while (!stopped) {
          std::string answer, why;
          if (!AskControl(kName, question, answer, why)) continue;
          if (answer != Answer(question)) {
            std::printf("wrong answer to '%s': %zu bytes\n", question.c_str(), answer.size());
            ++wrong;
          }
          ++answered;
        }
      });
    }
    while (answered < 5) std::this_thread::yield();
    server.Stop();
    stopped = true;
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(wrong, 0) << "round " << round;
    std::string answer, why;
    EXPECT_FALSE(AskControl(kName, "after", answer, why)) << "round " << round;
  }
}

// A client that holds the channel and says nothing, or asks and never reads the answer, short
// (it fits the channel's buffer, so the server waits for it to be read) or long, does not keep
// the server from stopping, and the server answers nobody after the stop.
TEST_F(ControlChannelTest, StopsWithAClientThatSaysNothingOrNeverReads) {
  BackgroundThread guard = HangGuard("a stop with a client that never reads did not return", 60);
  for (const std::string question : {"", "short", "long"}) {
    SCOPED_TRACE("question '" + question + "'");
    platform::ControlServer server;
    ASSERT_NO_FATAL_FAILURE(Start(server));
    SilentClient client(server.Location(), question);
    ASSERT_TRUE(client.connected());
    // The server's thread has reached its wait for the question, or for the reader.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    server.Stop();
    std::string answer, why;
    EXPECT_FALSE(AskControl(kName, "after", answer, why));
  }
}

// A client that trickles its question holds the channel until the exchange's one deadline,
// not for as long as it goes on trickling; the next asker is answered then.
TEST_F(ControlChannelTest, ATricklingClientIsCutOffAtTheExchangesDeadline) {
  BackgroundThread guard = HangGuard("a trickling client held the channel", 40);
  platform::ControlServer server;
  ASSERT_NO_FATAL_FAILURE(Start(server));
  {
    Trickler trickler(server.Location(), std::chrono::seconds(20));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!trickler.CutOff() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(trickler.CutOff());
  }
  std::string answer, why;
  EXPECT_TRUE(AskControl(kName, "next", answer, why)) << why;
  EXPECT_EQ(answer, "re: next");
}

// A stop does not wait for a client that is still trickling its question.
TEST_F(ControlChannelTest, AStopDoesNotWaitForATricklingClient) {
  BackgroundThread guard = HangGuard("a stop waited for a trickling client", 40);
  platform::ControlServer server;
  ASSERT_NO_FATAL_FAILURE(Start(server));
  Trickler trickler(server.Location(), std::chrono::seconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(trickler.Trickling());
  const auto before = std::chrono::steady_clock::now();
  server.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  EXPECT_TRUE(trickler.Trickling() || trickler.CutOff());
}

}  // namespace
}  // namespace tarvimo::testing
