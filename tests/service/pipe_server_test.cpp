// The service's pipe server in this process, over a real store and real pipes, with short
// patiences, for the connection rules that a whole service process would make slow to show.
#include "tools/tarvimo-service/pipe_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "local/local_hhli.h"
#include "tests/support/hang_guard.h"
#include "tests/support/log_lines.h"
#include "tests/support/raw_client.h"
#include "tests/support/store_fixture.h"
#include "util/message.h"

namespace tarvimo::service {
namespace {

using namespace std::chrono_literals;
using tarvimo::testing::RawClient;
using tarvimo::testing::RecordOf;
using tarvimo::testing::TestDevice;

// Runs a pipe server and its device service inside the test, with clients on real pipes, and
// judges it by the clients' results, the log and the words left in the store. The server and the
// service write to one log under a mutex, since lines may come from other threads. A test sets its
// limits, and the observer if it needs one, before StartServer, because the server takes both
// before it starts. Choosing which client gives way is also tested alone, on made-up lists.
constexpr char16_t kPipe[] = u"Quillonet USB Local Dongle Service";

class PipeServerTest : public tarvimo::testing::StoreMachine {
 protected:
  // Declared before the fixture's other members, so it is destroyed after them.
  tarvimo::testing::BackgroundThread hangGuard_ =
      tarvimo::testing::HangGuard("an exchange with the pipe server did not end", 30);

  void SetUp() override {
    StoreMachine::SetUp();
#ifndef _WIN32
    machine_->NameComputer("TESTPC");
#endif
    MakeStore(device_, RecordOf({1, 2, 3}));
    service_ = std::make_unique<DeviceService>(LocalAccess(device_), 30s, log_.Sink());
    ASSERT_EQ(service_->InitializeDevice(), kHhliOk);
  }

  void TearDown() override {
    // The server refers to the service, so it goes first; both are gone before the store's own
    // teardown.
    server_.reset();
    service_.reset();
    StoreMachine::TearDown();
  }

  void StartServer(PipeServerLimits limits) {
    server_ = std::make_unique<PipeServer>(*service_, log_.Sink(), limits);
    if (observer_) server_->OnRequestRead(observer_);
    std::string why;
    ASSERT_TRUE(server_->Start(why)) << why;
  }

  std::size_t LogLinesWith(const std::string& part) {
    return log_.CountWith(part);
  }

  // Waits until the log has a line with `part`; false after some seconds.
  bool AwaitLogLine(const std::string& part) {
    // 500 looks with pauses of 10 ms make about 5 seconds.
    for (int i = 0; i < 500; ++i) {
      if (LogLinesWith(part) > 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  const DeviceInfo device_ = TestDevice('E');
  std::unique_ptr<DeviceService> service_;
  std::unique_ptr<PipeServer> server_;
  std::function<void()> observer_;
  tarvimo::testing::LogLines log_;
};

TEST_F(PipeServerTest, AClientThatLeavesItsResponsesUntakenIsClosedAfterThePatience) {
  PipeServerLimits limits;
  limits.replyPatience = 300ms;
  ASSERT_NO_FATAL_FAILURE(StartServer(limits));
  RawClient stuck(kPipe);
  for (int i = 0; i < 60; ++i)
    ASSERT_TRUE(stuck.SendRequest(u"Read", {u"nStart", u"0", u"nCount", u"996"}));
  ASSERT_TRUE(AwaitLogLine("left its response untaken for 300 ms: closing"));
  ASSERT_TRUE(AwaitLogLine("#1 disconnected"));
  // Its place and the device are free for the others.
  RawClient other(kPipe);
  EXPECT_EQ(other.Result(u"Increment", {u"nPosition", u"0"}), kHhliOk);
  EXPECT_EQ(StoredWords(device_), (std::vector<std::uint16_t>{2, 2, 3}));
}

TEST_F(PipeServerTest, ARequestReadOnceTheStopBeganIsNotCarriedOut) {
  std::atomic<bool> stopBegun{false};
  observer_ = [&] {
    if (!stopBegun.exchange(true)) server_->BeginStop();
  };
  ASSERT_NO_FATAL_FAILURE(StartServer({}));
  RawClient client(kPipe);
  EXPECT_EQ(client.Result(u"Write", {u"nStart", u"0", u"nCount", u"1", u"arWORDS", u"0009"}), -1);
  server_->Stop();
  EXPECT_EQ(LogLinesWith("request read after the stop began: not carried out"), 1u);
  EXPECT_EQ(LogLinesWith(" Write "), 0u);
  EXPECT_EQ(StoredWords(device_), (std::vector<std::uint16_t>{1, 2, 3}));
}

TEST(ChooseRoom, TheQuotaOfAnOriginAndTheCapOfAllTakeTheLongestIdleOfTheFullest) {
  using Clock = std::chrono::steady_clock;
  // ChooseRoom is given no current time, so only the order of these times matters: an earlier one
  // means idle for longer.
  const Clock::time_point t0{};
  PipeServerLimits limits;
  limits.maxClients = 4;
  limits.maxClientsPerOrigin = 2;
  const ServedClient a1{"A", t0 + 1s, true}, a2{"A", t0 + 2s, true}, b1{"B", t0 + 0s, true},
      b2{"B", t0 + 3s, true}, c1{"C", t0 + 0s, true};
  ServedClient a1Busy = a1;
  a1Busy.closable = false;
  ServedClient a2Busy = a2;
  a2Busy.closable = false;
  const struct {
    const char* what;
    std::vector<ServedClient> served;
    const char* origin;
    // The index in served of the client to close, or kRoomFree or kNoRoom. With {a1, b1, a2, b2},
    // A and B both have two clients; b1 at 0 s is older than a1 at 1 s, so the answer is 1. In the
    // case with both of A's busy, b1 and c1 are equal in count and time, and the first in the list
    // is taken.
    std::size_t expected;
  } cases[] = {
      {"room below both limits", {a1, b1}, "A", kRoomFree},
      {"at A's quota: A's longest idle goes, not B's older one", {b1, a1, a2}, "A", 1},
      {"at A's quota with A's all busy: no room, B's are not taken",
       {b1, a1Busy, a2Busy},
       "A",
       kNoRoom},
      {"at the cap: the fullest origin gives its longest idle", {c1, b1, a1, a2}, "D", 2},
      {"at the cap: ties go to the longest idle", {a1, b1, a2, b2}, "D", 1},
      {"at the cap: a fullest origin with none closable leaves it to the next",
       {a1Busy, a2Busy, b1, c1},
       "D",
       2},
      {"at the cap with none closable: no room",
       {a1Busy, a2Busy, {"B", t0, false}, {"C", t0, false}},
       "D",
       kNoRoom},
  };
  for (const auto& c : cases) {
    // The text of the case is printed on failure, as all cases share this one check.
    EXPECT_EQ(ChooseRoom(c.served, c.origin, limits), c.expected) << c.what;
  }
}

// At the cap, an idle client makes room for the newcomer; one that holds a transaction,
// although idle for longer, keeps its place.
TEST_F(PipeServerTest, AtTheCapTheLongestIdleClientWithoutATransactionMakesRoom) {
  PipeServerLimits limits;
  limits.maxClients = 2;
  ASSERT_NO_FATAL_FAILURE(StartServer(limits));
  RawClient holder(kPipe);
  ASSERT_EQ(holder.Result(u"BeginTransaction"), kHhliOk);
  // Kept open in the transaction until the commit below, so the holder has been idle longer than
  // the second client when the third arrives.
  ASSERT_EQ(holder.Result(u"Write", {u"nStart", u"2", u"nCount", u"1", u"arWORDS", u"0007"}),
            kHhliOk);
  RawClient idle(kPipe);  // connected, and asks nothing: the device is the holder's
  ASSERT_TRUE(AwaitLogLine("#2 connected"));
  RawClient newcomer(kPipe);
  // Waiting for this line makes sure that the second client has been closed before its next
  // command is tried.
  ASSERT_TRUE(AwaitLogLine("#2 ("));
  EXPECT_EQ(LogLinesWith(", no transaction) closed to make room for a client of "), 1u);
  // The idle client's next command meets a closed pipe; the holder's go on.
  EXPECT_EQ(idle.Result(u"GetUserSpaceSize"), -1);
  EXPECT_EQ(holder.Result(u"CommitTransaction"), kHhliOk);
  // Read after the commit: 1 and 2 are unchanged and position 2 holds the 7, each word shown as
  // four digits.
  EXPECT_EQ(tarvimo::testing::Words(newcomer.Exchange(u"Read", {u"nStart", u"0", u"nCount", u"3"})),
            u"000100020007");
}

}  // namespace
}  // namespace tarvimo::service
