// The real tarvimo-service process at its bounds: the most clients served, clients that take
// no response or hold a transaction too long, the store's bound, a stop in the middle of a
// burst and clients that no thread can be started for.
#include <gtest/gtest.h>

#include "tests/tools/tarvimo-service/service_process_fixture.h"

namespace tarvimo::service {
namespace {

// At the cap with every client busy or holding a transaction, a newcomer is refused.
TEST_F(ServiceProcessTest, RefusesClientsBeyondTheMostServedWhenNoneIsIdleAndServesTheOthersOn) {
  auto service = LaunchService({"--max-clients", "2"});
  auto holder = std::make_unique<RawClient>(u"Quillonet USB Local Dongle Service");
  RawClient waiting(u"Quillonet USB Local Dongle Service");
  ASSERT_EQ(holder->Result(u"BeginTransaction"), kHhliOk);
  // Its request waits for the holder: it is busy.
  ASSERT_TRUE(waiting.SendRequest(u"Increment", {u"nPosition", u"1"}));
  ASSERT_TRUE(service->AwaitOutput("which holds a transaction")) << service->Output();
  {
    RawClient third(u"Quillonet USB Local Dongle Service");
    EXPECT_FALSE(third.Exchange(u"Increment", {u"nPosition", u"0"}));  // closed unanswered
  }
  EXPECT_TRUE(service->AwaitOutput("each busy or holding a transaction")) << service->Output();
  // A client that leaves frees its place.
  holder.reset();
  const std::optional<WString> waited = waiting.Receive();
  ASSERT_TRUE(waited);
  EXPECT_EQ(GetMessageInt(*waited, u"RESULT", u""), kHhliOk);
  ASSERT_TRUE(service->AwaitOutput("disconnected")) << service->Output();
  RawClient fourth(u"Quillonet USB Local Dongle Service");
  EXPECT_EQ(fourth.Result(u"Increment", {u"nPosition", u"2"}), kHhliOk);
  ExpectStopsCleanly(*service);
  EXPECT_EQ(StoredWords(device_), (std::vector<std::uint16_t>{1, 3, 4}));
}

#ifndef _WIN32
TEST_F(ServiceProcessTest, AClientThatTakesNoResponseHoldsUpNeitherTheOthersNorAStop) {
  auto service = LaunchService();
  RawClient stuck(u"Quillonet USB Local Dongle Service");
  ASSERT_NO_FATAL_FAILURE(SendReadsAndTakeNoResponse(stuck));
  RawClient other(u"Quillonet USB Local Dongle Service");
  EXPECT_EQ(other.Result(u"Increment", {u"nPosition", u"0"}), kHhliOk);
  const auto began = std::chrono::steady_clock::now();
  ExpectStopsCleanly(*service);
  EXPECT_LT(std::chrono::steady_clock::now() - began, kPromptStop);
  EXPECT_EQ(StoredWords(device_), (std::vector<std::uint16_t>{2, 2, 3}));
}
#endif

// Idle connections as many as the service serves do not lock out a host that comes.
TEST_F(ServiceProcessTest, AHostFindsRoomBesideTheMostIdleConnectionsServed) {
  auto service = LaunchService();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (std::size_t i = 0; i < kDefaultMaxClients; ++i) {
    idle.push_back(std::make_unique<RawClient>(u"Quillonet USB Local Dongle Service"));
    ASSERT_EQ(idle.back()->Result(u"Initialize"), kHhliOk) << i;
  }
  RawClient host(u"Quillonet USB Local Dongle Service");
  EXPECT_EQ(Words(host.Exchange(u"Read", {u"nStart", u"2", u"nCount", u"1"})), u"0003");
  EXPECT_TRUE(service->AwaitOutput("closed to make room")) << service->Output();
  idle.clear();
  ExpectStopsCleanly(*service);
}

// One write far out would make the store 32 MiB and every later request slow.
TEST_F(ServiceProcessTest, AWriteBeyondTheWordsTheStoreMayGrowToGetsResultOne) {
  auto service = LaunchService();
  RawClient client(u"Quillonet USB Local Dongle Service");
  EXPECT_EQ(client.Result(u"Write", {u"nStart", u"16777215", u"nCount", u"1", u"arWORDS", u"0001"}),
            kHhliBadArgument);
  const std::optional<WString> size = client.Exchange(u"GetUserSpaceSize");
  ASSERT_TRUE(size);
  EXPECT_EQ(GetMessageValue(*size, u"pSize", u""), u"3");
  EXPECT_TRUE(service->AwaitOutput("words the store may grow to")) << service->Output();
  ExpectStopsCleanly(*service);
}

#ifndef _WIN32
// A holder that never goes idle keeps another waiting no longer than the longest hold.
TEST_F(ServiceProcessTest, AHolderThatKeepsSendingIsDisconnectedAfterTheLongestHold) {
  auto service = LaunchService({"--transaction-timeout", "3", "--max-hold", "2"});
  RawClient holder(u"Quillonet USB Local Dongle Service");
  ASSERT_EQ(holder.Result(u"BeginTransaction"), kHhliOk);
  RawClient other(u"Quillonet USB Local Dongle Service");
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(other.SendRequest(u"Read", {u"nStart", u"0", u"nCount", u"1"}));
  std::thread busy([&] {
    // A request every 300 ms, until the holder is disconnected or 8 s have gone by.
    while (std::chrono::steady_clock::now() - asked < 8s &&
           holder.Result(u"Read", {u"nStart", u"0", u"nCount", u"1"}) == kHhliOk)
      std::this_thread::sleep_for(300ms);
  });
  const std::optional<WString> answer = other.Receive();
  const auto waited = std::chrono::steady_clock::now() - asked;
  busy.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(GetMessageInt(*answer, u"RESULT", u""), kHhliOk);
  EXPECT_GE(waited, 2s);
  EXPECT_LT(waited, 6s);
  EXPECT_TRUE(service->AwaitOutput("kept others waiting for the longest hold while #2 waited"))
      << service->Output();
  ExpectStopsCleanly(*service);
}
#endif

#ifndef _WIN32
TEST_F(ServiceProcessTest, AStopMidBurstAnswersEveryDecrementItCarriedOut) {
  auto service = LaunchService();
  const int succeeded = DecrementUntilStopped(4, [&] { ExpectStopsCleanly(*service); });
  EXPECT_GE(succeeded, 200);
  EXPECT_EQ(StoredWords(device_), (std::vector<std::uint16_t>{
                                      static_cast<std::uint16_t>(kBurstStart - succeeded), 2, 3}));
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Sanitizers reserve far more address space than the limit below leaves.
TEST_F(ServiceProcessTest, AClientNoThreadCanBeStartedForIsRefusedAndTheOthersAreServedOn) {
  auto service = LaunchService();
  RawClient first(u"Quillonet USB Local Dongle Service");
  ASSERT_EQ(first.Result(u"Initialize"), kHhliOk);
  // Room for a few more threads' stacks in the service's address space, not for dozens.
  const std::string status =
      tarvimo::testing::ReadText("/proc/" + std::to_string(service->Pid()) + "/status");
  const std::size_t at = status.find("VmSize:");
  ASSERT_NE(at, std::string::npos);
  const rlim_t kib = std::stoull(status.substr(at + 7));
  const rlimit limit{(kib + 48 * 1024) * 1024, (kib + 48 * 1024) * 1024};
  ASSERT_EQ(prlimit(service->Pid(), RLIMIT_AS, &limit, nullptr), 0);

  std::vector<std::unique_ptr<RawClient>> more;
  int served = 0;
  for (int i = 0; i < 40; ++i) {
    more.push_back(std::make_unique<RawClient>(u"Quillonet USB Local Dongle Service"));
    if (more.back()->Result(u"GetUserSpaceSize") == kHhliOk) ++served;
  }
  EXPECT_LT(served, 40);
  EXPECT_TRUE(service->AwaitOutput("no thread can be started")) << service->Output();
  EXPECT_EQ(first.Result(u"Increment", {u"nPosition", u"0"}), kHhliOk);
  // Once the others have left, a new client gets a thread again.
  more.clear();
  ASSERT_TRUE(service->AwaitOutput("disconnected", static_cast<std::size_t>(served)))
      << service->Output();
  RawClient late(u"Quillonet USB Local Dongle Service");
  EXPECT_EQ(late.Result(u"Increment", {u"nPosition", u"1"}), kHhliOk);
  ExpectStopsCleanly(*service);
  EXPECT_EQ(StoredWords(device_), (std::vector<std::uint16_t>{2, 3, 3}));
}
#endif
#endif

}  // namespace
}  // namespace tarvimo::service
