// CRemoteHHLI against a scripted device service on real pipes of this computer (sockets of
// the simulated machine on Linux, named pipes under Wine). The server search and the pipe
// opening run on the real platform; only the clock is counted.
//
// The same operations against the tarvimo-service program itself belong in a test of their
// own once that program is in the tree.
#include "remote/remote_hhli.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/remote_fixture.h"
#include "tests/support/scripted_network.h"
#include "tests/support/scripted_service.h"

namespace tarvimo {
namespace {

using testing::ScriptedService;
using Items = std::vector<std::u16string>;

std::u16string Reply(std::initializer_list<WString> items) {
  return std::u16string(EncodeMessage(items).View());
}

std::u16string Action(const WString& request) {
  return std::u16string(GetMessageValue(request, u"ACTION", u"").View());
}

// Connect starts a service with the test's handler and initializes remote_ against it; a test then
// calls an operation and compares Last(), what the service received, with Expected(), while the
// handler's reply decides the outputs. Tests that need another order start service_ themselves.
class RemoteHhliTest : public testing::MachineFixture {
 protected:
  void SetUp() override {
    // The base comes first: on Linux it sets the machine folder and writes the computer name that
    // is read next.
    MachineFixture::SetUp();
    computer_ = std::u16string(GetLocalComputerName().View());
  }

  // Starts the service and initializes the object against it.
  void Connect(ScriptedService::Handler handler) {
    service_ = std::make_unique<ScriptedService>(std::move(handler));
    ASSERT_TRUE(service_->Listening());
    ASSERT_EQ(remote_.Initialize(), 0);
    ASSERT_TRUE(remote_.IsConnected());
  }
  // The request pairs of the last request, after "UID".
  Items Last() {
    const std::vector<WString> requests = service_->Requests();
    // Drops the UID, which differs from request to request; no request at all gives an empty list.
    return requests.empty() ? Items{} : ScriptedService::PairsAfterUid(requests.back());
  }
  // The order counts, since whole lists are compared: Increment(12) gives ACTION, Increment,
  // COMPUTER, the name, nPosition, 12.
  Items Expected(const std::u16string& action, Items pairs = {}) {
    Items items{u"ACTION", action, u"COMPUTER", computer_};
    items.insert(items.end(), pairs.begin(), pairs.end());
    return items;
  }
  size_t RequestCount() { return service_->Requests().size(); }
  testing::CountingClock clock_;
  // The null leaves the real network in place and replaces just the clock, so pauses can be
  // checked as numbers.
  ScopedNetworkOverride override_{nullptr, &clock_};
  std::u16string computer_;
  std::unique_ptr<ScriptedService> service_;
  // Declared last, so it is destroyed first, while the service and the clock override still exist.
  CRemoteHHLI remote_;
};

// A service that answers every operation with success and fixed outputs.
std::optional<std::u16string> Answer(const WString& request) {
  const std::u16string action = Action(request);
  if (action == u"Increment") return Reply({u"RESULT", u"0", u"wNewValue", u"13"});
  // 65537 is 0x10001; kept to 16 bits it reads as 1.
  if (action == u"Decrement") return Reply({u"RESULT", u"0", u"wNewValue", u"65537"});
  // The result stands after the output here: pairs are found by name, not by place.
  if (action == u"GetUserSpaceSize") return Reply({u"pSize", u"640", u"RESULT", u"0"});
  // Four hex digits a word: 0001 is 1 and FFFF is 65535.
  if (action == u"Read") return Reply({u"RESULT", u"0", u"arWORDS", u"0001FFFF"});
  if (action == u"GetPossibleDongleList") {
    // The IDs travel as one unit each; a zero unit would end the message on the pipe.
    DeviceInfo first;
    first.DeviceID = u"USB\\VID_1234&PID_5678\\A1";
    first.ManufacturerID = 0x1234;
    first.ProductID = 0x5678;
    DeviceInfo second = first;
    second.DriveLetter = u"F";
    return Reply({u"RESULT", u"0", u"DRIVES",
                  EncodeMessage({DeviceInfoToText(first), DeviceInfoToText(second)})});
  }
  if (action == u"GetDriveInfo") {
    DeviceInfo info;
    info.SerialNumber = u"S-42";
    info.ManufacturerID = 0x1234;
    info.ProductID = 1;
    return Reply({u"RESULT", u"0", u"DRIVEINFO", DeviceInfoToText(info)});
  }
  return Reply({u"RESULT", u"0"});
}

TEST_F(RemoteHhliTest, EveryOperationSendsItsPairsAndReadsItsOutputs) {
  Connect(Answer);
  EXPECT_EQ(Last(), Expected(u"Initialize"));
  EXPECT_EQ(service_->Connections(kLocalPipe), 1) << "no network: the local pipe";

  std::uint16_t value = 0;
  EXPECT_EQ(remote_.Increment(12, &value), 0);
  EXPECT_EQ(Last(), Expected(u"Increment", {u"nPosition", u"12"}));
  EXPECT_EQ(value, 13);
  // Increment works without a place for the new value, while GetUserSpaceSize and Read refuse a
  // null pointer before they send.
  EXPECT_EQ(remote_.Increment(12, nullptr), 0);
  EXPECT_EQ(remote_.Decrement(-3, &value), 0);
  EXPECT_EQ(Last(), Expected(u"Decrement", {u"nPosition", u"-3"}));
  EXPECT_EQ(value, 1) << "the low 16 bits";

  std::int32_t size = 0;
  EXPECT_EQ(remote_.GetUserSpaceSize(&size), 0);
  EXPECT_EQ(Last(), Expected(u"GetUserSpaceSize"));
  EXPECT_EQ(size, 640);

  std::uint16_t words[3] = {7, 7, 7};
  EXPECT_EQ(remote_.Read(5, 2, words), 0);
  EXPECT_EQ(Last(), Expected(u"Read", {u"nStart", u"5", u"nCount", u"2"}));
  EXPECT_EQ(words[0], 1);
  EXPECT_EQ(words[1], 65535);
  EXPECT_EQ(words[2], 7) << "only nCount words are filled";

  const std::uint16_t written[2] = {10, 11};
  EXPECT_EQ(remote_.Write(3, 2, written), 0);
  EXPECT_EQ(Last(),
            Expected(u"Write", {u"nStart", u"3", u"nCount", u"2", u"arWORDS", u"000A000B"}));
  EXPECT_EQ(remote_.Write(3, 0, written), 0);
  EXPECT_EQ(Last(), Expected(u"Write", {u"nStart", u"3", u"nCount", u"0", u"arWORDS", u""}));

  for (auto [call, action] : {std::pair{&CRemoteHHLI::BeginTransaction, u"BeginTransaction"},
                              std::pair{&CRemoteHHLI::CommitTransaction, u"CommitTransaction"},
                              std::pair{&CRemoteHHLI::AbortTransaction, u"AbortTransaction"}}) {
    EXPECT_EQ((remote_.*call)(), 0);
    EXPECT_EQ(Last(), Expected(action));
  }

  // Three records go in and two come back, so the old ones are cleared and not merely added to.
  DeviceInfoList list(3);
  EXPECT_EQ(remote_.GetPossibleDongleList(list), 0);
  EXPECT_EQ(Last(), Expected(u"GetPossibleDongleList"));
  ASSERT_EQ(list.size(), 2u) << "the service's records replace the list's";
  EXPECT_EQ(list[0].DeviceID, WString(u"USB\\VID_1234&PID_5678\\A1"));
  EXPECT_EQ(list[1].DriveLetter, WString(u"F"));

  DeviceInfo info;
  EXPECT_EQ(remote_.GetDriveInfo(info), 0);
  EXPECT_EQ(Last(), Expected(u"GetDriveInfo"));
  EXPECT_EQ(info.SerialNumber, WString(u"S-42"));
  EXPECT_EQ(info.ManufacturerID, 0x1234);

  // Each request carries the next number of the process.
  std::vector<WString> requests = service_->Requests();
  // Compares neighbours, not fixed numbers: the counter belongs to the process, so other tests may
  // have moved it on.
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(ParseDecimal(GetMessageValue(requests[i], u"UID", u"")),
              ParseDecimal(GetMessageValue(requests[i - 1], u"UID", u"")) + 1);
  }
  EXPECT_EQ(service_->Connections(kLocalPipe), 1) << "one pipe carries every request";
}

TEST_F(RemoteHhliTest, ARequestMayBeLongerThanAResponse) {
  Connect(Answer);
  std::vector<std::uint16_t> words(5000);
  // The largest value is 4999 x 13 = 64987, which still fits 16 bits.
  for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<std::uint16_t>(i * 13);
  // 5000 words of four hex digits make 20000 units, or 40000 bytes, far over the 8192 that a
  // response may have.
  EXPECT_EQ(remote_.Write(0, static_cast<std::int32_t>(words.size()), words.data()), 0);
  const Items last = Last();
  // Four items for ACTION and COMPUTER, then nStart, nCount and arWORDS with their values; the
  // last, at index 9, is the word text.
  ASSERT_EQ(last.size(), 10u);
  EXPECT_EQ(last[9], std::u16string(EncodeWords(words.data(), words.size()).View()));
}

TEST_F(RemoteHhliTest, OutputsAreTouchedOnlyOnResultZeroWithTheirPair) {
  std::u16string next;
  Connect([&](const WString& request) -> std::optional<std::u16string> {
    // Initialize gets a fixed answer so that Connect passes while next is still empty. next is
    // held by reference: each assignment sets the reply to the calls after it, and must be made
    // between operations because the service reads it during one.
    return Action(request) == u"Initialize" ? Reply({u"RESULT", u"0"}) : next;
  });
  std::uint16_t value = 99;
  next = Reply({u"RESULT", u"7", u"wNewValue", u"13"});
  EXPECT_EQ(remote_.Increment(1, &value), 7);
  EXPECT_EQ(value, 99);
  next = Reply({u"RESULT", u"0"});
  EXPECT_EQ(remote_.Increment(1, &value), 0);
  EXPECT_EQ(value, 0) << "a missing wNewValue reads as 0";

  std::uint16_t words[2] = {5, 6};
  // next still holds a bare RESULT 0. Read leaves its words then, unlike Increment, which stores
  // 0.
  EXPECT_EQ(remote_.Read(0, 2, words), 0);
  EXPECT_EQ(words[0], 5);
  EXPECT_EQ(words[1], 6) << "no arWORDS leaves the words";
  next = Reply({u"RESULT", u"4", u"arWORDS", u"00010002"});
  EXPECT_EQ(remote_.Read(0, 2, words), 4);
  EXPECT_EQ(words[0], 5);

  DeviceInfoList list(2);
  next = Reply({u"RESULT", u"9", u"DRIVES", u"0000000000"});
  // With result 9 the list keeps its two records; the same text with result 0 empties it below.
  EXPECT_EQ(remote_.GetPossibleDongleList(list), 9);
  EXPECT_EQ(list.size(), 2u);
  next = Reply({u"RESULT", u"0", u"DRIVES", u"0000000000"});
  EXPECT_EQ(remote_.GetPossibleDongleList(list), 0);
  EXPECT_TRUE(list.empty());
  list.resize(1);
  next = Reply({u"RESULT", u"0", u"DRIVES", u"2000000000"});
  EXPECT_EQ(remote_.GetPossibleDongleList(list), 0);
  EXPECT_TRUE(list.empty()) << "a count beyond the text adds no records";

  next = Reply({u"UID", u"5"});
  std::int32_t size = -1;
  // Taken as success, so the output is written too: the missing pSize replaces -1 with 0.
  EXPECT_EQ(remote_.GetUserSpaceSize(&size), 0) << "no RESULT reads as 0";
  EXPECT_EQ(size, 0);
}

TEST_F(RemoteHhliTest, NothingIsSentBeforeInitializeOrWithoutItsArguments) {
  service_ = std::make_unique<ScriptedService>(Answer);
  std::uint16_t words[1] = {3};
  std::int32_t size = 8;
  // The service is running, but remote_ has no pipe yet: each call returns 1 and leaves its output
  // as it was.
  EXPECT_EQ(remote_.Read(0, 1, words), 1);
  EXPECT_EQ(remote_.Increment(0, nullptr), 1);
  EXPECT_EQ(remote_.GetUserSpaceSize(&size), 1);
  EXPECT_EQ(remote_.BeginTransaction(), 1);
  EXPECT_EQ(words[0], 3);
  EXPECT_EQ(size, 8);
  ASSERT_EQ(remote_.Initialize(), 0);
  // Counts 1, the Initialize itself, so the four calls before it sent nothing. The three calls
  // with null pointers must not raise it.
  const size_t sent = RequestCount();
  EXPECT_EQ(remote_.GetUserSpaceSize(nullptr), 1);
  EXPECT_EQ(remote_.Read(0, 1, nullptr), 1);
  EXPECT_EQ(remote_.Write(0, 1, nullptr), 1);
  EXPECT_EQ(RequestCount(), sent);
  EXPECT_EQ(sent, 1u);
}

TEST_F(RemoteHhliTest, AnOversizedResponseIsAFailedReadThatClosesThePipe) {
  Connect([](const WString& request) -> std::optional<std::u16string> {
    if (Action(request) == u"Read") {
      // 4096 units and the null: 8194 bytes, two more than the single read takes.
      std::u16string reply =
          Reply({u"RESULT", u"0", u"arWORDS", WString(std::u16string(4096 - 64, u'A'))});
      // The filler is 4096 - 64 = 4032 letters; the other 64 units are the names, the result and
      // the encoding around them. If the encoding changes, this check fails and the filler has to
      // be fitted anew.
      EXPECT_EQ(reply.size(), 4096u);
      return reply;
    }
    return Reply({u"RESULT", u"0"});
  });
  std::uint16_t words[1] = {42};
  // The reply says RESULT 0, but a response that does not fit is not used at all: the result is 1
  // and the word stays 42.
  EXPECT_EQ(remote_.Read(0, 1, words), 1);
  EXPECT_EQ(words[0], 42);
  EXPECT_FALSE(remote_.IsConnected());
  const size_t sent = RequestCount();
  EXPECT_EQ(remote_.BeginTransaction(), 1);
  EXPECT_EQ(RequestCount(), sent) << "the next operation writes nothing";
}

TEST_F(RemoteHhliTest, AServiceThatVanishesMidExchangeFailsTheOperation) {
  Connect([](const WString& request) -> std::optional<std::u16string> {
    // No value makes the service end the exchange without an answer.
    if (Action(request) == u"Increment") return std::nullopt;
    return Reply({u"RESULT", u"0", u"wNewValue", u"1"});
  });
  std::uint16_t value = 77;
  EXPECT_EQ(remote_.Increment(4, &value), 1);
  EXPECT_EQ(value, 77);
  EXPECT_FALSE(remote_.IsConnected());
  // The first failure closed the pipe, so this call fails without a request, and Increment stays
  // the last one received.
  EXPECT_EQ(remote_.Decrement(4, &value), 1);
  EXPECT_EQ(Last(), Expected(u"Increment", {u"nPosition", u"4"})) << "nothing sent after it";
}

TEST_F(RemoteHhliTest, TwoThreadsOnOneObjectEachGetTheirOwnResponse) {
  Connect([](const WString& request) -> std::optional<std::u16string> {
    // Answers with the asked position as the word.
    const std::int32_t start = GetMessageInt(request, u"nStart", u"");
    // The temporary vector lives until the whole expression ends, so the pointer from data() holds
    // while EncodeWords reads it.
    return Reply(
        {u"RESULT", u"0", u"arWORDS",
         EncodeWords(std::vector<std::uint16_t>{static_cast<std::uint16_t>(start)}.data(), 1)});
  });
  std::atomic<int> mismatches{0};
  auto reader = [&](std::int32_t base) {
    for (std::int32_t i = 0; i < 200; ++i) {
      std::uint16_t word = 0;
      // The service echoes the position, so a thread that got the other's response would see a
      // wrong word: the ranges 1000 to 1199 and 5000 to 5199 do not meet.
      if (remote_.Read(base + i, 1, &word) != 0 || word != base + i) ++mismatches;
    }
  };
  std::thread first(reader, 1000);
  std::thread second(reader, 5000);
  first.join();
  second.join();
  EXPECT_EQ(mismatches, 0);
}

// The steps of a search, as the object reports them.
struct SearchSteps : ServiceSearchObserver {
  // Called once for a server in a search, however many probes it took, so a list with one "."
  // means one server.
  void ServerProbed(const WString& server, bool, int, std::uint32_t) override {
    probed.emplace_back(server.View());
  }
  void RequestPipe(const WString&, bool, int) override { ++pipe_openings; }
  std::vector<std::u16string> probed;
  int pipe_openings = 0;
};

// How many probes the search makes depends on how soon the service's presence pipe accepts
// (a busy pipe is probed again); that the search ran, and that no pipe was opened, does not.
TEST_F(RemoteHhliTest, ASecondInitializeSearchesAgainButKeepsThePipe) {
  service_ = std::make_unique<ScriptedService>(Answer);
  ASSERT_TRUE(service_->Listening());
  SearchSteps steps;
  CRemoteHHLI remote(steps);
  ASSERT_EQ(remote.Initialize(), 0);
  ASSERT_TRUE(remote.IsConnected());
  // Clears the record in place; from here it holds the steps of the second Initialize alone.
  steps = SearchSteps();

  EXPECT_EQ(remote.Initialize(), 0);
  EXPECT_EQ(steps.probed, std::vector<std::u16string>{u"."}) << "the search runs again";
  EXPECT_EQ(steps.pipe_openings, 0) << "the open pipe is kept";
  EXPECT_EQ(service_->Connections(kLocalPipe), 1);
  EXPECT_EQ(Last(), Expected(u"Initialize"));
  EXPECT_EQ(RequestCount(), 2u);
}

TEST_F(RemoteHhliTest, InitializeReturnsTheServicesResult) {
  service_ = std::make_unique<ScriptedService>([](const WString&) -> std::optional<std::u16string> {
    return Reply({u"RESULT", u"4"});
  });
  testing::TraceLines trace;
  // The service's own result is handed through, not turned into 1 as a failed connection is.
  EXPECT_EQ(remote_.Initialize(), 4);
  const std::vector<std::u16string> lines = trace.Take();
  EXPECT_EQ(lines.front(), u"- Entering CRemoteHHLI::Initialize");
  EXPECT_EQ(lines.back(), u"- Leaving CRemoteHHLI::Initialize  with 4");
}

TEST_F(RemoteHhliTest, NoPipeInTwentyAttemptsIsResultOne) {
  testing::TraceLines trace;
  EXPECT_EQ(remote_.Initialize(), 1);
  // This computer is probed 5 times for the service, then 20 attempts each pause 100 ms.
  EXPECT_EQ(clock_.sleeps, 25);
  EXPECT_EQ(clock_.total, 2500u);
  const std::vector<std::u16string> lines = trace.Take();
  EXPECT_EQ(lines.back(), u"- Leaving CRemoteHHLI::Initialize  with E_FALSE");
  const std::u16string local = u"connecting to \\\\.\\pipe\\Quillonet USB Local Dongle Service\n";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), local), 20);
  EXPECT_TRUE(remote_.ServerName().IsEmpty());
}

TEST_F(RemoteHhliTest, DestructionWaitsForARunningExchange) {
  std::atomic<bool> answering{false};
  service_ = std::make_unique<ScriptedService>([&](const WString& request) {
    if (Action(request) == u"Read") {
      // Set before the pause, so that the test destroys the object while the exchange is still
      // running.
      answering = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::optional<std::u16string>(Reply({u"RESULT", u"0", u"arWORDS", u"0009"}));
  });
  auto remote = std::make_unique<CRemoteHHLI>();
  ASSERT_EQ(remote->Initialize(), 0);
  std::uint16_t word = 0;
  std::int32_t result = -1;
  std::thread reader([&] { result = remote->Read(0, 1, &word); });
  while (!answering) std::this_thread::yield();
  // Has to block until the Read is done. The result 0 and the word 9 show that the response was
  // still read in full.
  remote.reset();
  reader.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(word, 9);
}

#ifndef _WIN32
// The server search over the stand-in network: the service on PEER, found behind a silent
// OTHER, is reached through the network pipe.
TEST_F(RemoteHhliTest, LinuxTheNetworkPipeOnTheChosenServer) {
  // On Linux the pipes lie in a folder named after the computer, so the service is started under
  // the name PEER. The name goes back to TESTPC before the object searches.
  WriteMachineFile("computer-name", "PEER\n");
  service_ = std::make_unique<ScriptedService>(
      Answer, std::vector<std::u16string>{kPresencePipe, kNetworkPipe});
  ASSERT_TRUE(service_->Listening());
  WriteMachineFile("computer-name", "TESTPC\n");
  WriteMachineFile("network", "PEER\nOTHER\n");
  EXPECT_EQ(remote_.Initialize(), 0);
  EXPECT_EQ(remote_.ServerName(), WString(u"PEER"));
  EXPECT_EQ(service_->Connections(kNetworkPipe), 1);
  // 5 x 100 ms for OTHER. No further pause means that PEER and its pipe answered at the first try.
  EXPECT_EQ(clock_.total, 500u) << "OTHER, listed last, was probed first";
  EXPECT_EQ(Last(), (Items{u"ACTION", u"Initialize", u"COMPUTER", u"TESTPC"}));
}

TEST_F(RemoteHhliTest, LinuxNoServiceOnAVisibleNetworkUsesTheEmptyServerName) {
  // One listed computer makes the network visible, so the network pipe is tried and not the local
  // one.
  WriteMachineFile("network", "S1\n");
  testing::TraceLines trace;
  EXPECT_EQ(remote_.Initialize(), 1);
  const std::vector<std::u16string> lines = trace.Take();
  // Three backslashes in the path: two leading ones, an empty server name, and the one before
  // pipe.
  const std::u16string empty = u"connecting to \\\\\\pipe\\Quillonet USB Network Dongle Service\n";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), empty), 20);
  // Five probes of S1 take 500 ms and twenty attempts 2000 ms.
  EXPECT_EQ(clock_.total, 500u + 2000u);
}
#endif

}  // namespace
}  // namespace tarvimo
