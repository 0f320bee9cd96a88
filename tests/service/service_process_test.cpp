// The real tarvimo-service process over a store file, spoken to on real pipes with raw
// messages, and stopped as a user stops it.
#include "tests/support/service_process.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>
#else
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "local/memory_record.h"
#include "platform/control_channel.h"
#include "platform/event_log.h"
#include "platform/pipe.h"
#include "remote/remote_hhli.h"
#include "tests/service/raw_client.h"
#include "tests/support/hang_guard.h"
#include "tests/support/store_fixture.h"
#include "tools/tarvimo-service/pipe_server.h"
#include "tools/tarvimo-service/request_handler.h"
#include "util/control_text.h"
#include "util/message.h"

namespace tarvimo::service {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tarvimo::testing::kPatience;
using tarvimo::testing::RawClient;
using tarvimo::testing::RecordOf;
using tarvimo::testing::ServiceProcess;
using tarvimo::testing::TestDevice;
using tarvimo::testing::Words;

constexpr char kDeviceId[] = "USB\\VID_1234&PID_5678\\0123456789AB";
// Stopped as a user stops it, the service ends its connections and exits with 0, and says
// so in its log (its output, or the log file given).
void ExpectStopsCleanly(ServiceProcess& service, const fs::path& logFile = {}) {
  const int code = service.Stop();
#ifdef _WIN32
  if (code == ServiceProcess::kCtrlBreakNotDelivered) {
    std::printf(
        "note: Ctrl-Break did not reach the service here; its clean stop is shown "
        "under the service control manager\n");
    return;
  }
#endif
  const std::string log = logFile.empty() ? service.Output() : tarvimo::testing::ReadText(logFile);
  EXPECT_EQ(code, 0) << log;
  EXPECT_NE(log.find("stopped"), std::string::npos) << log;
}

// Hosts that each decrement word 0 on a connection of their own until the service stops
// answering; `stop` runs once some decrements have succeeded. Gives the decrements that were
// answered with 0.
int DecrementUntilStopped(int hosts, const std::function<void()>& stop) {
  RawClient setup(u"Quillonet USB Local Dongle Service");
  EXPECT_EQ(setup.Result(u"Write", {u"nStart", u"0", u"nCount", u"1", u"arWORDS", u"EA60"}),
            kHhliOk);
  setup.Close();
  std::atomic<int> succeeded{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < hosts; ++i) {
    threads.emplace_back([&succeeded] {
      RawClient client(u"Quillonet USB Local Dongle Service");
      while (client.Result(u"Decrement", {u"nPosition", u"0"}) == kHhliOk) ++succeeded;
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (succeeded < 200 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  stop();
  for (std::thread& thread : threads) thread.join();
  return succeeded;
}

constexpr std::uint16_t kBurstStart = 0xEA60;

// Every line of a log: its UTC time to the millisecond, its level, then the text.
bool IsLogLine(const std::string& line) {
  static const std::regex form(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}Z (INFO |WARN |ERROR) \S.*\r?)");
  return std::regex_match(line, form);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// `tarvimo-service status` asked of the running service, as text or JSON.
std::string AskStatus(const fs::path& folder, bool json) {
  std::vector<std::string> arguments = {"status"};
  if (json) arguments.push_back("--json");
  ServiceProcess status(arguments, folder / "status-output.txt");
  EXPECT_EQ(status.Wait(), 0) << status.Output();
  return status.Output();
}

class ServiceProcessTest : public tarvimo::testing::StoreMachine {
 protected:
  // A response that never comes would block the test on its pipe: it fails in a minute at
  // most, beyond the service's own patience to start and stop.
  tarvimo::testing::BackgroundThread hangGuard_ = tarvimo::testing::HangGuard(
      "an exchange with the service did not end", static_cast<int>(2 * kPatience.count()));
  void SetUp() override {
    StoreMachine::SetUp();
#ifndef _WIN32
    std::ofstream(root_ / "computer-name") << "TESTPC\n";
#endif
    MakeStore(device_, RecordOf({1, 2, 3}));
  }

  // Starts the service over the test's store and waits until it listens.
  std::unique_ptr<ServiceProcess> LaunchService(std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments = {"--store", StorePath(device_).string(), "--device-id",
                                          kDeviceId};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    auto service = std::make_unique<ServiceProcess>(arguments, root_ / "service-output.txt");
    EXPECT_TRUE(service->Started());
    EXPECT_TRUE(service->AwaitOutput("listening on", 3)) << service->Output();
    return service;
  }

  const DeviceInfo device_ = TestDevice('E');
};

TEST_F(ServiceProcessTest, ServesTheStoreOnTheLocalPipeAndStopsCleanly) {
  auto service = LaunchService();
  // The presence pipe opens the way the module's probe opens it.
  platform::Pipe probe;
  EXPECT_EQ(probe.Open(u"\\\\.\\pipe\\Quillonet Dongle Service", platform::PipeAccess::kWriteOnly),
            platform::kPipeOk);
  probe.Close();

  RawClient client(u"Quillonet USB Local Dongle Service");
  ASSERT_EQ(client.OpenError(), platform::kPipeOk);
  EXPECT_EQ(client.Result(u"Initialize"), kHhliOk);
  EXPECT_EQ(client.Result(u"Write", {u"nStart", u"4", u"nCount", u"2", u"arWORDS", u"000A000B"}),
            kHhliOk);
  const std::optional<WString> incremented = client.Exchange(u"Increment", {u"nPosition", u"0"});
  ASSERT_TRUE(incremented);
  EXPECT_EQ(GetMessageValue(*incremented, u"wNewValue", u""), u"2");
  EXPECT_EQ(Words(client.Exchange(u"Read", {u"nStart", u"0", u"nCount", u"7"})),
            u"0002000200030000000A000B0000");
  // A message that is none, and the service still answers the next request.
  ASSERT_TRUE(client.Send(u"not a message"));
  const std::optional<WString> refused = client.Receive();
  ASSERT_TRUE(refused);
  EXPECT_EQ(GetMessageInt(*refused, u"RESULT", u""), kHhliBadArgument);
  EXPECT_EQ(client.Result(u"GetUserSpaceSize"), kHhliOk);
  client.Close();

  ExpectStopsCleanly(*service);
  EXPECT_EQ(StoredWords(device_), (std::vector<std::uint16_t>{2, 2, 3, 0, 10, 11}));
  const std::string output = service->Output();
  EXPECT_EQ(ServiceProcess::Count(output, " UID "), 5u) << output;
  EXPECT_EQ(ServiceProcess::Count(output, "malformed request"), 1u) << output;
  EXPECT_EQ(output.find("000A"), std::string::npos) << output;
}

TEST_F(ServiceProcessTest, KeepsTwoClientsTransactionsApartAndAbortsAVanishedHolders) {
  auto service = LaunchService();
  RawClient holder(u"Quillonet USB Local Dongle Service");
  RawClient other(u"Quillonet USB Local Dongle Service");
  ASSERT_EQ(holder.Result(u"BeginTransaction"), kHhliOk);
  ASSERT_EQ(holder.Result(u"Write", {u"nStart", u"0", u"nCount", u"1", u"arWORDS", u"0009"}),
            kHhliOk);

  // The other client's write waits for the holder's transaction, then lands after it.
  std::future<std::int32_t> write = std::async(std::launch::async, [&] {
    return other.Result(u"Write", {u"nStart", u"1", u"nCount", u"1", u"arWORDS", u"0007"});
  });
  ASSERT_TRUE(service->AwaitOutput("waits for")) << service->Output();
  EXPECT_EQ(StoredWords(device_), (std::vector<std::uint16_t>{1, 2, 3}));
  EXPECT_EQ(holder.Result(u"CommitTransaction"), kHhliOk);
  EXPECT_EQ(write.get(), kHhliOk);
  EXPECT_EQ(StoredWords(device_), (std::vector<std::uint16_t>{9, 7, 3}));

  // A holder that vanishes inside its transaction loses it, and the next client goes on.
  ASSERT_EQ(holder.Result(u"BeginTransaction"), kHhliOk);
  ASSERT_EQ(holder.Result(u"Write", {u"nStart", u"2", u"nCount", u"1", u"arWORDS", u"0005"}),
            kHhliOk);
  std::future<std::optional<WString>> read = std::async(std::launch::async, [&] {
    return other.Exchange(u"Read", {u"nStart", u"0", u"nCount", u"3"});
  });
  ASSERT_TRUE(service->AwaitOutput("waits for", 2)) << service->Output();
  holder.Close();
  EXPECT_EQ(Words(read.get()), u"000900070003");
  EXPECT_TRUE(service->AwaitOutput("transaction(s) open: aborted")) << service->Output();
  EXPECT_EQ(other.Result(u"Increment", {u"nPosition", u"2"}), kHhliOk);

  ExpectStopsCleanly(*service);
  EXPECT_EQ(StoredWords(device_), (std::vector<std::uint16_t>{9, 7, 4}));
}

TEST_F(ServiceProcessTest, DisconnectsAnIdleHolderAfterTheTransactionTimeout) {
  auto service = LaunchService({"--transaction-timeout", "1"});
  RawClient holder(u"Quillonet USB Local Dongle Service");
  RawClient other(u"Quillonet USB Local Dongle Service");
  ASSERT_EQ(holder.Result(u"BeginTransaction"), kHhliOk);
  ASSERT_EQ(holder.Result(u"Write", {u"nStart", u"0", u"nCount", u"1", u"arWORDS", u"0009"}),
            kHhliOk);
  EXPECT_EQ(Words(other.Exchange(u"Read", {u"nStart", u"0", u"nCount", u"1"})), u"0001");
  EXPECT_NE(service->Output().find("disconnected"), std::string::npos) << service->Output();
  // The evicted holder's pipe is broken: its commit never reaches the store.
  EXPECT_NE(holder.Result(u"CommitTransaction"), kHhliOk);
  EXPECT_EQ(StoredWords(device_), (std::vector<std::uint16_t>{1, 2, 3}));
  ExpectStopsCleanly(*service);
}

TEST_F(ServiceProcessTest, RefusesATooLongRequestAndGoesOnServing) {
  auto service = LaunchService();
  {
    RawClient client(u"Quillonet USB Local Dongle Service");
    std::u16string digits(kMaxRequestBytes / 2, u'0');  // twice as many bytes as taken
    ASSERT_TRUE(
        client.Send(EncodeMessage({u"UID", u"1", u"ACTION", u"Write", u"nStart", u"0", u"nCount",
                                   u"8192", u"arWORDS", WString(std::u16string_view(digits))})));
    const std::optional<WString> refused = client.Receive();
    if (refused) {
      EXPECT_EQ(GetMessageInt(*refused, u"RESULT", u""), kHhliBadArgument);
    }
    EXPECT_FALSE(client.Receive());  // closed by the service
  }
  // The largest read fits in the one read of 8192 bytes that a client makes.
  RawClient client(u"Quillonet USB Local Dongle Service");
  const std::optional<WString> read = client.Exchange(
      u"Read", {u"nStart", u"0", u"nCount", WString(std::to_string(kMaxReadWords).c_str())});
  ASSERT_TRUE(read);
  EXPECT_EQ(Words(read).Length(), 4 * kMaxReadWords);
  ExpectStopsCleanly(*service);
  EXPECT_EQ(StoredWords(device_), (std::vector<std::uint16_t>{1, 2, 3}));
}

TEST_F(ServiceProcessTest, RefusesTransactionsNestedBeyondTheLimitAndChangesNothing) {
  auto service = LaunchService({"--max-transaction-depth", "3"});
  RawClient client(u"Quillonet USB Local Dongle Service");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(client.Result(u"BeginTransaction"), kHhliOk);
  EXPECT_EQ(client.Result(u"BeginTransaction"), kHhliBadArgument);
  ASSERT_EQ(client.Result(u"Write", {u"nStart", u"0", u"nCount", u"1", u"arWORDS", u"0009"}),
            kHhliOk);
  // Three commits end the three transactions that were begun; the refused one is none.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.Result(u"CommitTransaction"), kHhliOk);
  EXPECT_EQ(StoredWords(device_), (std::vector<std::uint16_t>{9, 2, 3}));
  EXPECT_EQ(client.Result(u"CommitTransaction"), kHhliBadArgument);
  EXPECT_NE(service->Output().find("beyond 3 nested transactions"), std::string::npos)
      << service->Output();
  ExpectStopsCleanly(*service);
  EXPECT_EQ(StoredWords(device_), (std::vector<std::uint16_t>{9, 2, 3}));
}

TEST_F(ServiceProcessTest, InitializeInsideATransactionAbortsItFirst) {
  auto service = LaunchService();
  RawClient client(u"Quillonet USB Local Dongle Service");
  RawClient other(u"Quillonet USB Local Dongle Service");
  ASSERT_EQ(client.Result(u"BeginTransaction"), kHhliOk);
  ASSERT_EQ(client.Result(u"BeginTransaction"), kHhliOk);
  ASSERT_EQ(client.Result(u"Write", {u"nStart", u"0", u"nCount", u"1", u"arWORDS", u"0009"}),
            kHhliOk);
  EXPECT_EQ(client.Result(u"Initialize"), kHhliOk);
  // Nothing of the transactions is left: no commit to make, and the device is free at once.
  EXPECT_EQ(client.Result(u"CommitTransaction"), kHhliBadArgument);
  EXPECT_EQ(other.Result(u"Write", {u"nStart", u"1", u"nCount", u"1", u"arWORDS", u"0007"}),
            kHhliOk);
  EXPECT_EQ(StoredWords(device_), (std::vector<std::uint16_t>{1, 7, 3}));
  EXPECT_NE(service->Output().find("2 transaction(s) aborted first"), std::string::npos)
      << service->Output();
  ExpectStopsCleanly(*service);
}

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

// Sends reads of the most words a response holds, far more than the pipe buffers, and
// reads none of the responses: the service's thread for the client ends up waiting to write.
void SendReadsAndTakeNoResponse(RawClient& client) {
  for (int i = 0; i < 60; ++i)
    ASSERT_TRUE(client.SendRequest(u"Read", {u"nStart", u"0", u"nCount", u"996"}));
  // The service carries out what it has read within milliseconds.
  std::this_thread::sleep_for(500ms);
}

// A stop that has to break connections ends well within the test's patience.
constexpr auto kPromptStop = 10s;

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

#ifndef _WIN32
// tarvimo-host run as the account nobody, with `group` as its only group when one is given,
// reads address 2 through the service; its output. Initialize is called synchronously, so
// that the read runs once the connection is open.
std::string ReadAsNobody(const fs::path& root, const std::string& group = "") {
  const fs::path bin = tarvimo::testing::ProgramFolderForOthers();
  std::vector<std::string> arguments = {"-u", "nobody"};
  if (!group.empty()) arguments.insert(arguments.end(), {"-g", group});
  arguments.insert(arguments.end(), {"--", (bin / "tarvimo-host").string(), "--module",
                                     (bin / "libtarvimo.so").string(), "--load", "dongle", "--call",
                                     "dongle.initialize", "--run",
                                     "dongle.readMemory address=2 result=v -> r", "--wait"});
  ServiceProcess host(arguments, root / "host-output.txt", "/usr/sbin/runuser");
  EXPECT_TRUE(host.Started());
  EXPECT_EQ(host.Wait(), 0) << host.Output();
  return host.Output();
}

class ServiceAccessTest : public ServiceProcessTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run a host as another account";
    ServiceProcessTest::SetUp();
  }

  struct stat Socket(const char* pipe) {
    struct stat info {};
    EXPECT_EQ(stat((root_ / "pipes" / "TESTPC" / pipe).c_str(), &info), 0);
    return info;
  }
};

TEST_F(ServiceAccessTest, AHostOfAnotherAccountReadsTheWordWhateverTheUmask) {
  const mode_t umaskBefore = umask(077);
  auto service = LaunchService();
  umask(umaskBefore);
  for (const char* pipe : {"Quillonet Dongle Service", "Quillonet USB Local Dongle Service"})
    EXPECT_EQ(Socket(pipe).st_mode & 0777, 0666u) << pipe;
  const std::string output = ReadAsNobody(root_);
  EXPECT_NE(output.find("assign v = \"3\""), std::string::npos) << output;
  EXPECT_NE(output.find("assign r = \"0\""), std::string::npos) << output;
  ExpectStopsCleanly(*service);
}

TEST_F(ServiceAccessTest, NarrowedToAGroupTheServiceRefusesOthersWith5AndAdmitsItsMembers) {
  auto service = LaunchService({"--access", "group:nogroup"});
  const struct stat socket = Socket("Quillonet USB Local Dongle Service");
  EXPECT_EQ(socket.st_mode & 0777, 0660u);
  EXPECT_EQ(socket.st_gid, getgrnam("nogroup")->gr_gid);

  // nobody outside the group: refused at the request pipe, and the refused presence probe
  // still shows a service here, so no local access either.
  std::string output = ReadAsNobody(root_, "daemon");
  EXPECT_NE(output.find("assign r = \"5\""), std::string::npos) << output;
  // nobody in its own group nogroup: a member.
  output = ReadAsNobody(root_);
  EXPECT_NE(output.find("assign v = \"3\""), std::string::npos) << output;
  EXPECT_NE(output.find("assign r = \"0\""), std::string::npos) << output;
  ExpectStopsCleanly(*service);
}

TEST_F(ServiceProcessTest, RefusesToStartForAGroupThatDoesNotExist) {
  ServiceProcess service({"--store", StorePath(device_).string(), "--device-id", kDeviceId,
                          "--access", "group:no-such-group-here"},
                         root_ / "service-output.txt");
  EXPECT_EQ(service.Wait(), 1);
  EXPECT_NE(service.Output().find("no such group"), std::string::npos) << service.Output();
}
#endif

#ifndef _WIN32
// Under Wine a named server's pipe path is not reachable; on Linux it is the same socket
// below this computer's name.
TEST_F(ServiceProcessTest, AnswersOnTheNetworkPipeUnderThisComputersName) {
  auto service = LaunchService();
  RawClient client(u"Quillonet USB Network Dongle Service", u"TESTPC");
  ASSERT_EQ(client.OpenError(), platform::kPipeOk);
  EXPECT_EQ(client.Result(u"Initialize"), kHhliOk);
  EXPECT_EQ(client.Result(u"Decrement", {u"nPosition", u"2"}), kHhliOk);
  client.Close();
  ExpectStopsCleanly(*service);
  EXPECT_EQ(StoredWords(device_), (std::vector<std::uint16_t>{1, 2, 2}));
}

TEST_F(ServiceProcessTest, StopsOnCtrlCWithAClientInsideATransaction) {
  auto service = LaunchService();
  RawClient client(u"Quillonet USB Local Dongle Service");
  ASSERT_EQ(client.Result(u"BeginTransaction"), kHhliOk);
  ASSERT_EQ(client.Result(u"Write", {u"nStart", u"0", u"nCount", u"1", u"arWORDS", u"0009"}),
            kHhliOk);
  EXPECT_EQ(service->Interrupt(), 0) << service->Output();
  EXPECT_EQ(StoredWords(device_), (std::vector<std::uint16_t>{1, 2, 3}));
  EXPECT_FALSE(client.Exchange(u"CommitTransaction"));
}
#endif

#ifdef _WIN32
// The descriptor of a pipe as a client reads it back from its end, in the system's text form.
std::wstring DescriptorOf(const wchar_t* pipe) {
  const std::wstring path = std::wstring(L"\\\\.\\pipe\\") + pipe;
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return L"open failed " + std::to_wstring(GetLastError());
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error = GetSecurityInfo(handle, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                      nullptr, nullptr, nullptr, &descriptor);
  CloseHandle(handle);
  if (error != ERROR_SUCCESS) return L"GetSecurityInfo failed " + std::to_wstring(error);
  wchar_t* text = nullptr;
  std::wstring result = L"no text";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    result = text;
    LocalFree(text);
  }
  LocalFree(descriptor);
  return result;
}

TEST_F(ServiceProcessTest, EveryInstanceOfEveryPipeHasTheDescriptorOfTheAccessChosen) {
  struct Case {
    std::vector<std::string> arguments;
    const wchar_t* descriptor;
  };
  // Clients get read and write (0x12019b: no right to create pipe instances); LocalSystem and
  // Administrators full control.
  const Case cases[] = {
      {{}, L"D:P(A;;0x12019b;;;WD)(A;;0x12019b;;;AN)(A;;FA;;;SY)(A;;FA;;;BA)"},
      {{"--access", "authenticated"}, L"D:P(A;;0x12019b;;;AU)(A;;FA;;;SY)(A;;FA;;;BA)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    auto service = LaunchService(c.arguments);
    for (const wchar_t* pipe :
         {L"Quillonet Dongle Service", L"Quillonet USB Network Dongle Service",
          L"Quillonet USB Local Dongle Service"}) {
      EXPECT_EQ(DescriptorOf(pipe), c.descriptor) << pipe;
    }
    // A later instance, made while the first one is taken.
    RawClient first(u"Quillonet USB Local Dongle Service");
    ASSERT_EQ(first.Result(u"GetUserSpaceSize"), kHhliOk);
    EXPECT_EQ(DescriptorOf(L"Quillonet USB Local Dongle Service"), c.descriptor);
    first.Close();
    ExpectStopsCleanly(*service);
  }
}
#endif

#ifdef _WIN32
// Installed, started and stopped through the service control manager, and removed again.
class ServiceManagerTest : public ServiceProcessTest {
 protected:
  void TearDown() override {
    if (service_ != nullptr) CloseServiceHandle(service_);
    if (manager_ != nullptr) CloseServiceHandle(manager_);
    // Whatever the test left, the service goes away, so that no later test meets it.
    ServiceProcess uninstall({"uninstall"}, root_ / "uninstall-output.txt");
    uninstall.Wait();
    ServiceProcessTest::TearDown();
  }

  // The service's state, and its exit code once stopped.
  static DWORD QueryState(SC_HANDLE service, DWORD* exitCode = nullptr) {
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service, &status)) return 0;
    if (exitCode != nullptr) *exitCode = status.dwServiceSpecificExitCode;
    return status.dwCurrentState;
  }

  static bool AwaitState(SC_HANDLE service, DWORD state) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (QueryState(service) != state) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  // Installs the service over the test's store; what install printed.
  std::string Install() {
    ServiceProcess install(
        {"install", "--store", StorePath(device_).string(), "--device-id", kDeviceId},
        root_ / "install-output.txt");
    EXPECT_EQ(install.Wait(), 0) << install.Output();
    return install.Output();
  }

  // Starts the installed service, until it runs.
  void Start() {
    manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(manager_, nullptr);
    service_ = OpenServiceW(manager_, L"TarvimoService",
                            SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS);
    ASSERT_NE(service_, nullptr);
    ASSERT_TRUE(::StartServiceW(service_, 0, nullptr));
    ASSERT_TRUE(AwaitState(service_, SERVICE_RUNNING));
  }

  void InstallAndStart() {
    Install();
    ASSERT_FALSE(HasFailure());
    Start();
  }

  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;  // as InstallAndStart opened it
};

TEST_F(ServiceManagerTest, RunsUnderTheServiceManagerAndStopsCleanlyWithAClientInsideATransaction) {
  ASSERT_NO_FATAL_FAILURE(InstallAndStart());

  RawClient client(u"Quillonet USB Local Dongle Service");
  ASSERT_EQ(client.OpenError(), platform::kPipeOk);
  EXPECT_EQ(client.Result(u"Initialize"), kHhliOk);
  EXPECT_EQ(client.Result(u"Increment", {u"nPosition", u"1"}), kHhliOk);
  ASSERT_EQ(client.Result(u"BeginTransaction"), kHhliOk);
  ASSERT_EQ(client.Result(u"Write", {u"nStart", u"0", u"nCount", u"1", u"arWORDS", u"0009"}),
            kHhliOk);

  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &status));
  EXPECT_TRUE(AwaitState(service_, SERVICE_STOPPED));
  DWORD exitCode = 99;
  QueryState(service_, &exitCode);
  EXPECT_EQ(exitCode, 0u);
  // The increment landed; the open transaction was aborted, not committed.
  EXPECT_EQ(StoredWords(device_), (std::vector<std::uint16_t>{1, 3, 3}));
  EXPECT_FALSE(client.Exchange(u"CommitTransaction"));
}

TEST_F(ServiceManagerTest, AClientThatTakesNoResponseDoesNotHoldUpAStop) {
  ASSERT_NO_FATAL_FAILURE(InstallAndStart());
  RawClient stuck(u"Quillonet USB Local Dongle Service");
  ASSERT_NO_FATAL_FAILURE(SendReadsAndTakeNoResponse(stuck));
  const auto began = std::chrono::steady_clock::now();
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &status));
  EXPECT_TRUE(AwaitState(service_, SERVICE_STOPPED));
  EXPECT_LT(std::chrono::steady_clock::now() - began, kPromptStop);
}

// A client of the status channel that connected and says nothing does not hold up a stop.
TEST_F(ServiceManagerTest, StopsWhileAStatusClientSaysNothing) {
  ASSERT_NO_FATAL_FAILURE(InstallAndStart());
  HANDLE silent = CreateFileW(L"\\\\.\\pipe\\TarvimoServiceControl", GENERIC_READ | GENERIC_WRITE,
                              0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(silent, INVALID_HANDLE_VALUE) << GetLastError();
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &status));
  EXPECT_TRUE(AwaitState(service_, SERVICE_STOPPED));
  CloseHandle(silent);
}

constexpr wchar_t kServerParameters[] =
    L"SYSTEM\\CurrentControlSet\\Services\\LanmanServer\\Parameters";

// The server's null-session pipes as the registry holds them; "absent" when the value is not
// there.
std::vector<std::wstring> NullSessionPipes() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServerParameters, 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS)
    return {L"absent"};
  std::vector<wchar_t> text(4096, L'\0');
  DWORD bytes = static_cast<DWORD>((text.size() - 2) * sizeof(wchar_t));
  DWORD type = 0;
  const LONG error = RegQueryValueExW(key, L"NullSessionPipes", nullptr, &type,
                                      reinterpret_cast<BYTE*>(text.data()), &bytes);
  RegCloseKey(key);
  if (error != ERROR_SUCCESS) return {L"absent"};
  std::vector<std::wstring> names;
  for (const wchar_t* name = text.data(); *name != L'\0'; name += wcslen(name) + 1)
    names.emplace_back(name);
  return names;
}

void SetNullSessionPipes(const std::vector<std::wstring>& names) {
  std::wstring text;
  for (const std::wstring& name : names) text += name + L'\0';
  text += L'\0';
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kServerParameters, 0, nullptr, 0, KEY_SET_VALUE,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExW(key, L"NullSessionPipes", 0, REG_MULTI_SZ,
                           reinterpret_cast<const BYTE*>(text.data()),
                           static_cast<DWORD>(text.size() * sizeof(wchar_t))),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

void DeleteNullSessionPipes() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServerParameters, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS)
    return;
  RegDeleteValueW(key, L"NullSessionPipes");
  RegCloseKey(key);
}

// Install adds the service's pipes that are missing; uninstall takes out exactly those, never a
// name listed before (whatever its case), nor one listed since, and deletes the value only
// when install created it and nothing else is listed.
TEST_F(ServiceManagerTest, UninstallTakesOutOfTheNullSessionPipesExactlyWhatInstallAdded) {
  using Names = std::vector<std::wstring>;
  const auto run = [this](std::vector<std::string> arguments) {
    ServiceProcess tool(arguments, root_ / "tool-output.txt");
    EXPECT_EQ(tool.Wait(), 0) << tool.Output();
  };
  std::vector<std::string> install = {"install", "--store", StorePath(device_).string(),
                                      "--device-id", kDeviceId};
  const Names before = {L"SQL\\QUERY", L"quillonet usb local dongle service", L"OTHER"};
  SetNullSessionPipes(before);
  run(install);
  EXPECT_EQ(NullSessionPipes(),
            (Names{L"SQL\\QUERY", L"quillonet usb local dongle service", L"OTHER",
                   L"Quillonet Dongle Service", L"Quillonet USB Network Dongle Service"}));
  run({"uninstall"});
  EXPECT_EQ(NullSessionPipes(), before);

  DeleteNullSessionPipes();
  run(install);
  EXPECT_EQ(NullSessionPipes(),
            (Names{L"Quillonet Dongle Service", L"Quillonet USB Network Dongle Service",
                   L"Quillonet USB Local Dongle Service"}));
  run({"uninstall"});
  EXPECT_EQ(NullSessionPipes(), Names{L"absent"});

  run(install);
  const Names later = {L"Quillonet Dongle Service", L"Quillonet USB Network Dongle Service",
                       L"Quillonet USB Local Dongle Service", L"LATER"};
  SetNullSessionPipes(later);
  run({"uninstall"});
  EXPECT_EQ(NullSessionPipes(), Names{L"LATER"});

  // Narrowed to authenticated users, nothing is listed or taken out.
  install.insert(install.end(), {"--access", "authenticated"});
  run(install);
  EXPECT_EQ(NullSessionPipes(), Names{L"LATER"});
  run({"uninstall"});
  EXPECT_EQ(NullSessionPipes(), Names{L"LATER"});
  DeleteNullSessionPipes();
}

// A client that sends requests and reads no reply holds up the stop until it closes, 12 s
// later: uninstall waits for the stop to end before it removes the service.
TEST_F(ServiceManagerTest, UninstallWaitsForTheStopToEnd) {
  ASSERT_NO_FATAL_FAILURE(InstallAndStart());
  RawClient client(u"Quillonet USB Local Dongle Service");
  ASSERT_EQ(client.OpenError(), platform::kPipeOk);
  ASSERT_EQ(client.Result(u"Initialize"), kHhliOk);
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(client.Send(EncodeMessage({u"UID", u"1", u"ACTION", u"Read", u"COMPUTER", u"TESTPC",
                                           u"nStart", u"0", u"nCount", u"2000"})));
  }
  std::thread closer([&client] {
    std::this_thread::sleep_for(12s);
    client.Close();
  });
  ServiceProcess uninstall({"uninstall"}, root_ / "uninstall-output.txt");
  const int code = uninstall.Wait();
  closer.join();
  EXPECT_EQ(code, 0) << uninstall.Output();
  EXPECT_EQ(QueryState(service_), static_cast<DWORD>(SERVICE_STOPPED)) << uninstall.Output();
}

TEST_F(ServiceManagerTest, AStopMidBurstAnswersEveryDecrementItCarriedOut) {
  ASSERT_NO_FATAL_FAILURE(InstallAndStart());

  const int succeeded = DecrementUntilStopped(4, [&] {
    SERVICE_STATUS status{};
    EXPECT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &status));
    EXPECT_TRUE(AwaitState(service_, SERVICE_STOPPED));
  });
  EXPECT_GE(succeeded, 200);
  EXPECT_EQ(StoredWords(device_), (std::vector<std::uint16_t>{
                                      static_cast<std::uint16_t>(kBurstStart - succeeded), 2, 3}));
}

constexpr wchar_t kEventSourceKey[] =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\TarvimoService";

// The message file that the service's event source names; empty when there is no source.
std::wstring EventMessageFile() {
  wchar_t value[MAX_PATH] = {};
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kEventSourceKey, L"EventMessageFile", RRF_RT_REG_SZ, nullptr,
                   value, &size) != ERROR_SUCCESS) {
    return {};
  }
  return value;
}

// The texts of the Application log's entries from the service's source, newest first; none
// when the system keeps no entries (Wine writes them to its debug channel only).
std::vector<std::wstring> ServiceEvents(bool& kept) {
  std::vector<std::wstring> texts;
  HANDLE log = OpenEventLogW(nullptr, L"Application");
  DWORD records = 0;
  kept = log != nullptr && GetNumberOfEventLogRecords(log, &records) && records > 0;
  std::vector<BYTE> buffer(64 * 1024);
  DWORD read = 0;
  DWORD needed = 0;
  while (kept && ReadEventLogW(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0,
                               buffer.data(), static_cast<DWORD>(buffer.size()), &read, &needed)) {
    for (DWORD at = 0; at < read;) {
      const auto* record = reinterpret_cast<const EVENTLOGRECORD*>(buffer.data() + at);
      const auto* source = reinterpret_cast<const wchar_t*>(record + 1);
      if (std::wstring(source) == L"TarvimoService" && record->NumStrings > 0) {
        texts.emplace_back(
            reinterpret_cast<const wchar_t*>(buffer.data() + at + record->StringOffset));
      }
      at += record->Length;
    }
  }
  if (log != nullptr) CloseEventLog(log);
  return texts;
}

// Installed, the service logs to its file under the program-data folder and reports its
// start and stop under the event source that install registers and uninstall removes.
TEST_F(ServiceManagerTest, LogsToItsFileAndReportsStartAndStopToTheEventLog) {
  const fs::path log = fs::path(platform::ProgramDataFolder()) / "Tarvimo" / "tarvimo-service.log";
  std::error_code ignored;
  fs::remove(log, ignored);
  const std::string installed = Install();
  ASSERT_FALSE(HasFailure());
  EXPECT_NE(installed.find("it logs to " + log.string()), std::string::npos) << installed;
  EXPECT_EQ(fs::path(EventMessageFile()),
            tarvimo::testing::ProgramFolder() / "tarvimo-service.exe");
  ASSERT_NO_FATAL_FAILURE(Start());
  {
    RawClient client(u"Quillonet USB Local Dongle Service");
    EXPECT_EQ(client.Result(u"Initialize"), kHhliOk);
    // The installed service answers status too.
    const std::string status = AskStatus(root_, false);
    EXPECT_NE(status.find("connected hosts: 1"), std::string::npos) << status;
    EXPECT_NE(status.find("  #1 TESTPC: connected since "), std::string::npos) << status;
    EXPECT_NE(status.find("log: " + log.string()), std::string::npos) << status;
  }
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &status));
  EXPECT_TRUE(AwaitState(service_, SERVICE_STOPPED));

  const std::string text = tarvimo::testing::ReadText(log);
  const std::vector<std::string> lines = Lines(text);
  ASSERT_FALSE(lines.empty()) << log.string();
  for (const std::string& line : lines) EXPECT_TRUE(IsLogLine(line)) << line;
  EXPECT_NE(text.find("INFO  tarvimo-service starts; log: " + log.string()), std::string::npos)
      << text;
  EXPECT_NE(text.find("UID 1 Initialize -> RESULT 0"), std::string::npos) << text;
  EXPECT_NE(text.find("INFO  stopped"), std::string::npos) << text;
  EXPECT_EQ(text.find("the event log refused"), std::string::npos) << text;

  bool kept = false;
  const std::vector<std::wstring> events = ServiceEvents(kept);
  if (kept) {
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], L"stopped");
    EXPECT_EQ(events[1].rfind(L"serving the store file ", 0), 0u);
  } else {
    std::printf(
        "note: this system keeps no event-log entries; each was accepted (the log "
        "says no refusal)\n");
  }

  ServiceProcess uninstall({"uninstall"}, root_ / "uninstall-output.txt");
  EXPECT_EQ(uninstall.Wait(), 0) << uninstall.Output();
  EXPECT_EQ(EventMessageFile(), L"") << "uninstall removes the event source";
}
#endif

// The module's own network access, on a machine without a network: the local pipe.
TEST_F(ServiceProcessTest, ServesTheModulesNetworkAccess) {
  auto service = LaunchService();
  {
    CRemoteHHLI remote;
    ASSERT_EQ(remote.Initialize(), kHhliOk) << service->Output();
    const std::uint16_t words[] = {10, 11};
    EXPECT_EQ(remote.Write(3, 2, words), kHhliOk);
    std::uint16_t value = 0;
    EXPECT_EQ(remote.Increment(0, &value), kHhliOk);
    EXPECT_EQ(value, 2);
    EXPECT_EQ(remote.Decrement(10, &value), kHhliAlreadyZero);
    std::int32_t size = 0;
    EXPECT_EQ(remote.GetUserSpaceSize(&size), kHhliOk);
    EXPECT_EQ(size, 5);
    EXPECT_EQ(remote.BeginTransaction(), kHhliOk);
    EXPECT_EQ(remote.Increment(1, &value), kHhliOk);
    EXPECT_EQ(remote.AbortTransaction(), kHhliOk);
    std::uint16_t read[6] = {};
    EXPECT_EQ(remote.Read(0, 6, read), kHhliOk);
    EXPECT_EQ(std::vector<std::uint16_t>(read, read + 6),
              (std::vector<std::uint16_t>{2, 2, 3, 10, 11, 0}));
    DeviceInfo info;
    EXPECT_EQ(remote.GetDriveInfo(info), kHhliOk);
    EXPECT_EQ(info.SerialNumber, device_.SerialNumber);
    DeviceInfoList list;
    EXPECT_EQ(remote.GetPossibleDongleList(list), kHhliOk);
    EXPECT_EQ(list.size(), 1u);
  }
  ExpectStopsCleanly(*service);
  EXPECT_EQ(StoredWords(device_), (std::vector<std::uint16_t>{2, 2, 3, 10, 11}));
}

// Two threads on one object each get their own responses; a second Initialize keeps the
// pipe; once the service has vanished, an operation fails and the next one sends nothing.
TEST_F(ServiceProcessTest, OneRemoteObjectSharedByTwoThreadsThenAVanishedService) {
  auto service = LaunchService();
  CRemoteHHLI remote;
  ASSERT_EQ(remote.Initialize(), kHhliOk) << service->Output();
  constexpr int kEach = 100;
  auto count = [&remote](std::int32_t position, bool* ordered) {
    std::uint16_t previous = 0;
    for (int i = 0; i < kEach; ++i) {
      std::uint16_t value = 0;
      *ordered = *ordered && remote.Increment(position, &value) == kHhliOk && value > previous;
      previous = value;
    }
  };
  bool firstOrdered = true;
  bool secondOrdered = true;
  std::thread first(count, 1, &firstOrdered);
  std::thread second(count, 2, &secondOrdered);
  first.join();
  second.join();
  EXPECT_TRUE(firstOrdered);
  EXPECT_TRUE(secondOrdered);
  EXPECT_EQ(remote.Initialize(), kHhliOk);
  std::uint16_t read[3] = {};
  EXPECT_EQ(remote.Read(0, 3, read), kHhliOk);
  EXPECT_EQ(std::vector<std::uint16_t>(read, read + 3),
            (std::vector<std::uint16_t>{1, 2 + kEach, 3 + kEach}));
  EXPECT_EQ(ServiceProcess::Count(service->Output(), "connected on"), 1u) << service->Output();

  // Two Initialize, the increments and the read, each logged once.
  EXPECT_TRUE(service->AwaitOutput(" UID ", 2 + 2 * kEach + 1)) << service->Output();
  service.reset();  // killed
  std::uint16_t value = 0;
  EXPECT_EQ(remote.Increment(0, &value), kHhliBadArgument);
  EXPECT_EQ(remote.Read(0, 3, read), kHhliBadArgument);
  EXPECT_EQ(StoredWords(device_), (std::vector<std::uint16_t>{1, 2 + kEach, 3 + kEach}));
}

// The ready file appears, whole, only once every pipe listens: a client that sees it is
// served at once. One left by an earlier run says nothing, and the file goes at the stop.
TEST_F(ServiceProcessTest, WritesTheReadyFileOnceItListensAndRemovesItAtTheStop) {
  const fs::path ready = root_ / "service.ready";
  std::ofstream(ready) << "left by an earlier run\n";
  ServiceProcess service({"--store", StorePath(device_).string(), "--device-id", kDeviceId,
                          "--ready-file", ready.string()},
                         root_ / "service-output.txt");
  ASSERT_TRUE(service.Started());
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  std::string listed;
  while (ServiceProcess::Count(listed = tarvimo::testing::ReadText(ready), "\n") != 3) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << service.Output();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(listed.find("Quillonet USB Local Dongle Service"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("earlier run"), std::string::npos) << listed;
  RawClient client(u"Quillonet USB Local Dongle Service");
  ASSERT_EQ(client.OpenError(), platform::kPipeOk);
  EXPECT_EQ(client.Result(u"Initialize"), kHhliOk);
  client.Close();
  if (service.Stop() == 0) {
    EXPECT_FALSE(fs::exists(ready)) << service.Output();
  }
}

TEST_F(ServiceProcessTest, RefusesAStoreThatIsNotWhereItsDeviceKeepsIt) {
  const fs::path elsewhere = root_ / "copy.store";
  fs::copy_file(StorePath(device_), elsewhere);
  ServiceProcess service({"--store", elsewhere.string(), "--device-id", kDeviceId},
                         root_ / "service-output.txt");
  ASSERT_TRUE(service.Started());
  EXPECT_EQ(service.Wait(), 1);
  // It says what the path must look like, and where the user most likely meant it to be.
  const std::string suggested = (root_ / "Security" / StorePath(device_).filename()).string();
  EXPECT_NE(service.Output().find("e.g. --store " + suggested), std::string::npos)
      << service.Output();
  EXPECT_NE(service.Output().find("Security" + std::string(1, fs::path::preferred_separator) +
                                  StorePath(device_).filename().string()),
            std::string::npos);
}

// Two connected hosts, one of them inside a transaction: status names both, the holder and
// since when, and the totals, as text and as JSON; while the holder waits nothing changes.
TEST_F(ServiceProcessTest, StatusListsTheConnectedHostsAndTheHolderOfATransaction) {
  auto service = LaunchService();
  RawClient first(u"Quillonet USB Local Dongle Service");
  first.NameComputer(u"HOST-A");
  ASSERT_EQ(first.Result(u"Initialize"), kHhliOk);
  ASSERT_EQ(first.Result(u"CommitTransaction"), kHhliBadArgument);  // it has none
  ASSERT_EQ(first.Result(u"Read", {u"nStart", u"0", u"nCount", u"2"}), kHhliOk);
  RawClient second(u"Quillonet USB Local Dongle Service");  // connected after the first
  second.NameComputer(u"HOST-B");
  ASSERT_EQ(second.Result(u"Initialize"), kHhliOk);
  ASSERT_EQ(second.Result(u"BeginTransaction"), kHhliOk);
  ASSERT_EQ(second.Result(u"Increment", {u"nPosition", u"1"}), kHhliOk);

  const std::string text = AskStatus(root_, false);
  EXPECT_NE(text.find("store: the store file " + StorePath(device_).string()), std::string::npos)
      << text;
  EXPECT_NE(text.find("device: USB\\VID_1234&PID_5678\\0123456789AB"), std::string::npos) << text;
  EXPECT_NE(text.find("connected hosts: 2"), std::string::npos) << text;
  EXPECT_NE(text.find("#1 HOST-A: connected since "), std::string::npos) << text;
  EXPECT_NE(text.find("3 request(s), last Read nStart 0 nCount 2 -> RESULT 0 at "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("#2 HOST-B: connected since "), std::string::npos) << text;
  EXPECT_NE(text.find("3 request(s), last Increment nPosition 1 -> RESULT 0 at "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("transaction: #2 HOST-B holds the device since "), std::string::npos) << text;
  EXPECT_NE(text.find("since the start: 2 host connection(s), 6 request(s), 1 answered"),
            std::string::npos)
      << text;

  const std::string json = AskStatus(root_, true);
  const std::regex host(
      R"(\{"id":2,"computer":"HOST-B","connectedSince":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","requests":3,)"
      R"("lastRequest":"Increment nPosition 1 -> RESULT 0","lastRequestAt":"[^"]+","openTransactions":1\})");
  EXPECT_TRUE(std::regex_search(json, host)) << json;
  EXPECT_NE(json.find(R"("transaction":{"id":2,"computer":"HOST-B","since":")"), std::string::npos)
      << json;
  EXPECT_NE(
      json.find(R"("totals":{"connections":2,"requests":6,"failedRequests":1,"evictions":0})"),
      std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("device":"USB\\VID_1234&PID_5678\\0123456789AB")"), std::string::npos)
      << json;

  // Asking touched nothing: the holder still holds, and commits.
  ASSERT_EQ(second.Result(u"Write", {u"nStart", u"0", u"nCount", u"1", u"arWORDS", u"0009"}),
            kHhliOk);
  ASSERT_EQ(second.Result(u"CommitTransaction"), kHhliOk);
  second.Close();
  EXPECT_NE(AskStatus(root_, false).find("transaction: none open"), std::string::npos);
  EXPECT_EQ(StoredWords(device_), (std::vector<std::uint16_t>{9, 3, 3}));
  ExpectStopsCleanly(*service);
}

#ifdef _WIN32
// The control pipe admits LocalSystem and the Administrators only, nothing inherited. (Wine
// enforces no pipe security: the descriptor is read back instead.)
TEST_F(ServiceProcessTest, TheStatusPipeAdmitsOnlyLocalSystemAndAdministrators) {
  auto service = LaunchService();
  HANDLE pipe = CreateFileW(L"\\\\.\\pipe\\TarvimoServiceControl", READ_CONTROL, 0, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  CloseHandle(pipe);
  ASSERT_NE(dacl, nullptr);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  std::vector<std::wstring> admitted;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    ASSERT_EQ(static_cast<ACE_HEADER*>(ace)->AceType, ACCESS_ALLOWED_ACE_TYPE);
    wchar_t* sid = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &sid));
    admitted.emplace_back(sid);
    LocalFree(sid);
  }
  LocalFree(descriptor);
  EXPECT_EQ(admitted, (std::vector<std::wstring>{L"S-1-5-18", L"S-1-5-32-544"}));
  ExpectStopsCleanly(*service);
}
#endif

// Commands that serve nothing, each on a machine folder of its own.
using ServiceStatus = tarvimo::testing::StoreMachine;
using ServiceOptions = tarvimo::testing::StoreMachine;

// Also in JSON, for a script: an object that says why, not nothing.
TEST_F(ServiceStatus, SaysWhenNoServiceRuns) {
  ServiceProcess status({"status"}, root_ / "output.txt");
  EXPECT_EQ(status.Wait(), 1);
  EXPECT_NE(status.Output().find("no service runs here"), std::string::npos) << status.Output();
  ServiceProcess json({"status", "--json"}, root_ / "json-output.txt");
  EXPECT_EQ(json.Wait(), 1);
  EXPECT_NE(json.Output().find(R"({"error":"status: no service runs here ()"), std::string::npos)
      << json.Output();
}

#ifndef _WIN32
// Another account of this computer is refused, even with the folder opened up to be entered.
TEST_F(ServiceAccessTest, StatusRefusesAnotherAccount) {
  auto service = LaunchService();
  fs::permissions(root_, fs::perms::all);
  fs::permissions(root_ / "control", fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
  const fs::path output = root_ / "nobody-status.txt";
  const fs::path socket = root_ / "control" / "TarvimoServiceControl";
  // `status` as nobody: its exit code, and what it printed in `output`.
  const auto statusAsNobody = [&] {
    const std::string command =
        "runuser -u nobody -- env TARVIMO_MACHINE='" + root_.string() + "' '" +
        (tarvimo::testing::ProgramFolderForOthers() / "tarvimo-service").string() + "' status > '" +
        output.string() + "' 2>&1";
    const int code = std::system(command.c_str());
    return WIFEXITED(code) ? WEXITSTATUS(code) : -1;
  };
  EXPECT_EQ(statusAsNobody(), 1) << tarvimo::testing::ReadText(output);
  EXPECT_NE(tarvimo::testing::ReadText(output).find("access refused"), std::string::npos)
      << tarvimo::testing::ReadText(output);
  EXPECT_EQ(fs::status(socket).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // With the socket opened to all, the service still checks who asks and tells nothing:
  // the refused asker sees no answer, or the exchange broken when the close comes first.
  fs::permissions(socket, fs::perms::all);
  EXPECT_EQ(statusAsNobody(), 1) << tarvimo::testing::ReadText(output);
  EXPECT_EQ(tarvimo::testing::ReadText(output).find("connected hosts"), std::string::npos)
      << tarvimo::testing::ReadText(output);
}
#endif

#ifndef _WIN32
// Another account that may write in the machine folder serves the status channel before the
// service does (its own tarvimo-service, run as nobody): root's status refuses what it says,
// told first by the folder's owner and then, with the folder handed to root, by who answers.
TEST_F(ServiceAccessTest, StatusRefusesAnImpostorOnTheChannel) {
  fs::permissions(root_, fs::perms::all);
  const fs::path program = tarvimo::testing::ProgramFolderForOthers() / "tarvimo-service";
  ServiceProcess impostor({"-u", "nobody", "--", program.string()}, root_ / "impostor-output.txt",
                          "/usr/sbin/runuser");
  ASSERT_TRUE(impostor.AwaitOutput("status answered on")) << impostor.Output();
  const fs::path folder = root_ / "control";
  struct stat info {};
  ASSERT_EQ(stat(folder.c_str(), &info), 0);
  ASSERT_NE(info.st_uid, 0u);

  const auto expectRefused = [&](const std::string& says) {
    for (const bool json : {false, true}) {
      std::vector<std::string> arguments = {"status"};
      if (json) arguments.push_back("--json");
      ServiceProcess status(arguments, root_ / "status-output.txt");
      EXPECT_EQ(status.Wait(), 1) << status.Output();
      EXPECT_NE(status.Output().find(says), std::string::npos) << status.Output();
      EXPECT_EQ(status.Output().find("connected hosts"), std::string::npos) << status.Output();
      EXPECT_EQ(status.Output().find("\"hosts\""), std::string::npos) << status.Output();
    }
  };
  expectRefused(folder.string() + " belongs to nobody, neither root nor you");
  ASSERT_EQ(chown(folder.c_str(), 0, 0), 0);
  expectRefused("runs as nobody, neither root nor you: its answer is not trusted");
  impostor.Stop();
}
#endif

TEST_F(ServiceOptions, BadCommandLinesSayWhatIsWrong) {
  struct Case {
    std::vector<std::string> arguments;
    const char* says;
  };
  const Case cases[] = {
      {{"--foo"}, "unknown option --foo"},
      {{"--foo", "1"}, "unknown option --foo"},
      {{"--log"}, "missing value for --log"},
      {{"--log-size", "64"}, "--log-size goes with --log"},
      {{"--log", "x.log", "--log-size", "0"}, "--log-size takes whole KiB"},
      {{"--transaction-timeout", "-1"}, "--transaction-timeout takes whole seconds"},
      {{"--store", "x"}, "--store and --device-id go together"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    ServiceProcess service(c.arguments, root_ / "output.txt");
    ASSERT_TRUE(service.Started());
    EXPECT_EQ(service.Wait(), 2);
    EXPECT_NE(service.Output().find(c.says), std::string::npos) << service.Output();
  }
  ServiceProcess help({"--help"}, root_ / "help.txt");
  EXPECT_EQ(help.Wait(), 0);
  EXPECT_NE(help.Output().find("(default 30, at most 86400). 0: a holder is"), std::string::npos)
      << help.Output();
  EXPECT_NE(help.Output().find("The log goes to standard error"), std::string::npos);
}

TEST_F(ServiceProcessTest, LogsEveryLineWithItsTimeAndLevelToStandardError) {
  auto service = LaunchService();
  RawClient client(u"Quillonet USB Local Dongle Service");
  EXPECT_EQ(client.Result(u"Initialize"), kHhliOk);
  ExpectStopsCleanly(*service);
  const std::vector<std::string> lines = Lines(service->Output());
  ASSERT_GE(lines.size(), 6u) << service->Output();
  for (const std::string& line : lines) EXPECT_TRUE(IsLogLine(line)) << line;
  EXPECT_NE(lines.front().find("INFO  tarvimo-service starts; log: standard error"),
            std::string::npos)
      << lines.front();
}

// A log file bounded to 1 KiB: full, it becomes FILE.1 and a new file starts; the lines of
// the last requests are in one of the two, and neither file grows past its bound.
TEST_F(ServiceProcessTest, LogsToABoundedFileKeepingOneOlderFile) {
  const fs::path log = root_ / "logs" / "service.log";
  fs::path older = log;
  older += ".1";
  std::vector<std::string> arguments = {"--store",     StorePath(device_).string(),
                                        "--device-id", kDeviceId,
                                        "--log",       log.string(),
                                        "--log-size",  "1"};
  ServiceProcess service(arguments, root_ / "service-output.txt");
  ASSERT_TRUE(service.AwaitOutput("logging to " + log.string())) << service.Output();
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (ServiceProcess::Count(tarvimo::testing::ReadText(log), "listening on") < 3) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << tarvimo::testing::ReadText(log);
    std::this_thread::sleep_for(20ms);
  }
  RawClient client(u"Quillonet USB Local Dongle Service");
  ASSERT_EQ(client.OpenError(), platform::kPipeOk);
  constexpr int kRequests = 60;
  for (int i = 0; i < kRequests; ++i) ASSERT_EQ(client.Result(u"GetUserSpaceSize"), kHhliOk);
  ASSERT_EQ(client.Result(u"Increment", {u"nPosition", u"2"}), kHhliOk);
  ExpectStopsCleanly(service, log);

  const std::string current = tarvimo::testing::ReadText(log);
  const std::string previous = tarvimo::testing::ReadText(older);
  // The longest line of this test (the start line names the file twice) and the bound.
  constexpr std::size_t kBound = 1024 + 512;
  EXPECT_LE(current.size(), kBound);
  EXPECT_LE(previous.size(), kBound);
  EXPECT_FALSE(previous.empty());
  EXPECT_NE((previous + current).find("Increment nPosition 2 -> RESULT 0"), std::string::npos);
  for (const std::string& line : Lines(previous + current)) EXPECT_TRUE(IsLogLine(line)) << line;
  EXPECT_EQ(service.Output().find(" UID "), std::string::npos) << "requests are not on stderr";
}

// A log file that cannot be opened (its folder is a file): the service says so on standard
// error, logs there instead, and serves all the same.
TEST_F(ServiceProcessTest, ALogFileThatCannotBeOpenedLeavesTheLogOnStandardError) {
  std::ofstream(root_ / "not-a-folder") << "x";
  const fs::path log = root_ / "not-a-folder" / "service.log";
  auto service = LaunchService({"--log", log.string()});
  EXPECT_TRUE(service->AwaitOutput("cannot open the log file " + log.string() +
                                   "; logging to standard error"))
      << service->Output();
  EXPECT_TRUE(service->AwaitOutput("log: standard error")) << service->Output();
  RawClient client(u"Quillonet USB Local Dongle Service");
  EXPECT_EQ(client.Result(u"Increment", {u"nPosition", u"1"}), kHhliOk);
  ExpectStopsCleanly(*service);
  EXPECT_NE(service->Output().find("Increment nPosition 1 -> RESULT 0"), std::string::npos)
      << service->Output();
  EXPECT_EQ(StoredWords(device_), (std::vector<std::uint16_t>{1, 3, 3}));
}

#ifndef _WIN32
// The log's folder (named with a byte that is not UTF-8) removed mid-run, then held by a file:
// the service says so on standard error, status names where the lines really go, in JSON
// that is valid UTF-8, and the file takes the lines again once its folder may be made.
TEST_F(ServiceProcessTest, StatusNamesWhereTheLogReallyGoesWhenItsFolderIsRemoved) {
  const fs::path folder = root_ / "logs\xE4";
  const fs::path log = folder / "service.log";
  auto service = std::make_unique<ServiceProcess>(
      std::vector<std::string>{"--store", StorePath(device_).string(), "--device-id", kDeviceId,
                               "--log", log.string()},
      root_ / "service-output.txt");
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (tarvimo::testing::ReadText(log).find("status answered on") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << service->Output();
    std::this_thread::sleep_for(20ms);
  }
  RawClient client(u"Quillonet USB Local Dongle Service");
  ASSERT_EQ(client.Result(u"Initialize"), kHhliOk);
  fs::remove_all(folder);
  std::ofstream(folder) << "in the way";
  ASSERT_EQ(client.Result(u"Increment", {u"nPosition", u"1"}), kHhliOk);
  EXPECT_TRUE(service->AwaitOutput("Increment nPosition 1 -> RESULT 0")) << service->Output();
  EXPECT_NE(service->Output().find("WARN  the log file " + log.string() + " disappeared"),
            std::string::npos)
      << service->Output();
  std::string text = AskStatus(root_, false);
  EXPECT_NE(text.find("log: standard error (" + log.string() + " cannot be written)"),
            std::string::npos)
      << text;
  const std::string json = AskStatus(root_, true);
  EXPECT_NE(json.find(R"("log":"standard error ()" + root_.string() + R"(/logs\u00e4/service.log)"),
            std::string::npos)
      << json;
  for (const unsigned char c : json) EXPECT_LT(c, 0x80) << json;  // all else is ASCII here

  fs::remove(folder);
  std::this_thread::sleep_for(1100ms);  // the file is tried again once a second
  ASSERT_EQ(client.Result(u"Increment", {u"nPosition", u"1"}), kHhliOk);
  text = AskStatus(root_, false);
  EXPECT_NE(text.find("log: " + log.string() + "\n"), std::string::npos) << text;
  EXPECT_NE(service->Output().find("could not be written; opened it anew: log: " + log.string()),
            std::string::npos)
      << service->Output();
  ExpectStopsCleanly(*service, log);
  EXPECT_NE(tarvimo::testing::ReadText(log).find("Increment nPosition 1 -> RESULT 0"),
            std::string::npos);
  EXPECT_EQ(StoredWords(device_), (std::vector<std::uint16_t>{1, 4, 3}));
}
#endif

#ifndef _WIN32
// Serving the machine's drives with no stick attached: the log warns that no device is open,
// with the reason, and status gives the number with its meaning; once a stick with a store is
// attached and a client's Initialize opens it, status names the store's path.
TEST_F(ServiceProcessTest, ServingNoDeviceIsAWarningWithItsReasonAndStatusNamesTheStore) {
  const auto store = [](const std::string& arguments) {
    const std::string command = "\"" +
                                (tarvimo::testing::ProgramFolder() / "tarvimo-store").string() +
                                "\" " + arguments + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  };
  ServiceProcess service({}, root_ / "service-output.txt");
  ASSERT_TRUE(service.AwaitOutput("status answered on")) << service.Output();
  EXPECT_NE(service.Output().find(
                "WARN  no device is open: Initialize gave 4 (no device); no USB drive is attached"),
            std::string::npos)
      << service.Output();
  std::string text = AskStatus(root_, false);
  EXPECT_NE(text.find("device: none open: GetDriveInfo gave 4 (no device); no USB drive is "
                      "attached\n"),
            std::string::npos)
      << text;

  ASSERT_TRUE(store("attach --drive E --serial DEMO0001"));
  ASSERT_TRUE(store("create --drive E --words 3,20,30"));
  RawClient client(u"Quillonet USB Local Dongle Service");
  ASSERT_EQ(client.Result(u"Initialize"), kHhliOk);
  text = AskStatus(root_, false);
  EXPECT_NE(
      text.find(
          R"(store: the first USB drive of this machine whose store opens; now E:\Security\)"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("device: USB\\"), std::string::npos) << text;
  ExpectStopsCleanly(service);
}
#endif

// Another program of the same account holds the status channel: the service warns that its
// status cannot be asked and serves all the same, and the status asked is the other
// program's, named by its process.
TEST_F(ServiceProcessTest, ServesOnWhenItsStatusChannelIsTaken) {
  platform::ControlServer other;
  std::string why;
  ASSERT_TRUE(StartControlServer(
      other, u"TarvimoServiceControl",
      [](const std::string&) { return std::string("not the service"); }, why))
      << why;
  auto service = LaunchService();
  EXPECT_TRUE(service->AwaitOutput("WARN  status cannot be asked: another program answers on"))
      << service->Output();
  RawClient client(u"Quillonet USB Local Dongle Service");
  EXPECT_EQ(client.Result(u"Increment", {u"nPosition", u"1"}), kHhliOk);
  // The asker cannot tell it from the service by its account here (both run as this test's
  // account), so it names the process that answered: this test's, not the service's.
#ifdef _WIN32
  const unsigned long self = GetCurrentProcessId();
#else
  const unsigned long self = static_cast<unsigned long>(getpid());
#endif
  const std::string status = AskStatus(root_, false);
  EXPECT_NE(status.find("not the service"), std::string::npos) << status;
  EXPECT_EQ(status.find("answered by process " + std::to_string(self) + ", "), 0u) << status;
  ExpectStopsCleanly(*service);
  EXPECT_EQ(StoredWords(device_), (std::vector<std::uint16_t>{1, 3, 3}));
}

}  // namespace
}  // namespace tarvimo::service
