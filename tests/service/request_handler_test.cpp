// The device service's request handling over a real store: every action, malformed
// requests, and the transaction gate between connections, with a clock the test moves.
#include "tools/tarvimo-service/request_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "local/local_hhli.h"
#include "tests/support/hang_guard.h"
#include "tests/support/log_lines.h"
#include "tests/support/store_fixture.h"
#include "util/message.h"

namespace tarvimo::service {
namespace {

using namespace std::chrono_literals;
using tarvimo::testing::ReadBytes;
using tarvimo::testing::RecordOf;
using tarvimo::testing::TestDevice;

// A clock that stands still until the test moves it, and counts the waits on it.
class ManualClock : public ServiceClock {
 public:
  TimePoint Now() const override {
    // Now() is called by whoever waits at the gate while the test thread moves the time, so the
    // read takes the same lock as Advance().
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }
  // The caller passes its own lock already held, and the wait releases it meanwhile. The deadline
  // is ignored: each call counts itself, waits briefly in real time and returns, leaving it to the
  // caller to compare Now() with its deadline and come back if that has not been reached.
  void WaitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                 TimePoint) override {
    {
      // The clock's own lock is dropped before the wait below; held through it, it would make
      // Advance() and Waits() stand still for as long as the caller waits.
      std::lock_guard<std::mutex> own(mutex_);
      ++waits_;
    }
    waited_.notify_all();
    // Advance() notifies nobody, so this real millisecond is what bounds how late a waiter sees
    // the moved time. A notify on `changed` ends the wait sooner.
    changed.wait_for(lock, 1ms);  // then the gate looks at the time again
  }
  void Advance(std::chrono::milliseconds step) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ += step;
  }
  // Returns once some caller has waited on the clock more than `count` times in all.
  void AwaitWaitsBeyond(int count) {
    // The count is cumulative, so a test takes Waits() before it starts a request and passes that
    // number here. There is no time limit: if nobody ever waits, this blocks until the fixture's
    // hang guard steps in.
    std::unique_lock<std::mutex> lock(mutex_);
    waited_.wait(lock, [&] { return waits_ > count; });
  }
  int Waits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waits_;
  }

 private:
  // Guards now_ and waits_, and is mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::condition_variable waited_;
  // Starts at the epoch of the time point. Only the steps added by Advance() matter to the tests,
  // never the absolute time.
  TimePoint now_{};
  int waits_ = 0;
};

// Shared by all the tests of the process, so a UID is not repeated from one test to the next; the
// first request gets 1.
std::atomic<int> uidCounter{0};

// A request with a fresh "UID" first, then "ACTION", "COMPUTER" and the pairs.
WString Request(const char16_t* action, std::vector<WString> pairs = {}) {
  // `pairs` is a flat list of name, value, name, value, so it must have an even length. A Read
  // with nStart and nCount becomes ten items: six from here and four from the caller.
  std::vector<WString> items = {u"UID",      WString(std::to_string(++uidCounter).c_str()),
                                u"ACTION",   action,
                                u"COMPUTER", u"PC7"};
  items.insert(items.end(), pairs.begin(), pairs.end());
  return EncodeMessage(items);
}

std::int32_t Result(const WString& response) {
  // A response without a RESULT reads as -99, so a missing result shows up as that number in the
  // failed comparison.
  return GetMessageInt(response, u"RESULT", u"-99");
}

class RequestHandlerTest : public tarvimo::testing::StoreMachine {
 protected:
  // The tests wait for requests held at the gate: one that never returns fails in seconds.
  // First, so that it guards the fixture's own ending too.
  tarvimo::testing::BackgroundThread hangGuard_ =
      tarvimo::testing::HangGuard("a request of the test did not return", 20);
  // Measured on the manual clock, so letting it run out costs a test no real time.
  static constexpr auto kTimeout = 30s;

  void SetUp() override {
    StoreMachine::SetUp();
    MakeStore(device_, RecordOf({1, 2, 65535, 0}));
    service_ = std::make_unique<DeviceService>(LocalAccess(device_), kTimeout, log_.Sink(), clock_);
    ASSERT_EQ(service_->InitializeDevice(), kHhliOk);
  }

  void TearDown() override {
    // The service goes first because its callbacks reach into the fixture. log_ and logMutex_ are
    // declared after service_, so left to the destructor they would be destroyed while the service
    // could still log.
    service_.reset();
    StoreMachine::TearDown();
  }

  std::unique_ptr<ServiceConnection> Connect(std::function<void()> disconnect = {}) {
    // `disconnect` is what the service calls when it evicts this connection; tests that don't look
    // at evictions leave it empty. The connections are locals of the test body, so they close
    // before TearDown() destroys the service.
    return service_->Connect(std::move(disconnect));
  }

  std::vector<std::string> Log() { return log_.Lines(); }

  bool HasLogLineStarting(const std::string& start) {
    for (const std::string& line : Log()) {
      // With a start position of 0, rfind can match only at the beginning of the line, which makes
      // this a prefix test that doesn't search the rest.
      if (line.rfind(start, 0) == 0) return true;
    }
    return false;
  }

  const DeviceInfo device_ = TestDevice('E');
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::unique_ptr<DeviceService> service_;
  tarvimo::testing::LogLines log_;
};

TEST_F(RequestHandlerTest, EveryActionAnswersAsLocalAccessWithTheUidEchoedFirst) {
  auto client = Connect();
  const WString request = Request(u"Initialize");
  const WString response = client->Handle(request);
  EXPECT_EQ(GetMessageItem(response, 0), u"UID");
  EXPECT_EQ(GetMessageItem(response, 1), GetMessageValue(request, u"UID", u""));
  EXPECT_EQ(Result(response), kHhliOk);

  WString r = client->Handle(Request(u"GetUserSpaceSize"));
  EXPECT_EQ(Result(r), kHhliOk);
  EXPECT_EQ(GetMessageValue(r, u"pSize", u""), u"4");

  r = client->Handle(
      Request(u"Write", {u"nStart", u"5", u"nCount", u"2", u"arWORDS", u"000A000B"}));
  EXPECT_EQ(Result(r), kHhliOk);
  r = client->Handle(Request(u"Read", {u"nStart", u"0", u"nCount", u"8"}));
  EXPECT_EQ(Result(r), kHhliOk);
  EXPECT_EQ(GetMessageValue(r, u"arWORDS", u""), u"00010002FFFF00000000000A000B0000");
  r = client->Handle(Request(u"Read", {u"nStart", u"3", u"nCount", u"0"}));
  EXPECT_EQ(Result(r), kHhliOk);
  EXPECT_EQ(GetMessageValue(r, u"arWORDS", u"absent"), u"");

  r = client->Handle(Request(u"Increment", {u"nPosition", u"1"}));
  EXPECT_EQ(Result(r), kHhliOk);
  EXPECT_EQ(GetMessageValue(r, u"wNewValue", u""), u"3");
  r = client->Handle(Request(u"Increment", {u"nPosition", u"2"}));
  EXPECT_EQ(Result(r), kHhliAlreadyMaximum);
  EXPECT_EQ(GetMessageValue(r, u"wNewValue", u"absent"), u"absent");
  r = client->Handle(Request(u"Decrement", {u"nPosition", u"0"}));
  EXPECT_EQ(Result(r), kHhliOk);
  EXPECT_EQ(GetMessageValue(r, u"wNewValue", u""), u"0");
  r = client->Handle(Request(u"Decrement", {u"nPosition", u"0"}));
  EXPECT_EQ(Result(r), kHhliAlreadyZero);
  r = client->Handle(Request(u"Decrement", {u"nPosition", u"100"}));
  EXPECT_EQ(Result(r), kHhliAlreadyZero);

  r = client->Handle(Request(u"GetDriveInfo"));
  EXPECT_EQ(Result(r), kHhliOk);
  EXPECT_EQ(DeviceInfoFromText(GetMessageValue(r, u"DRIVEINFO", u"")), device_);
  r = client->Handle(Request(u"GetPossibleDongleList"));
  EXPECT_EQ(Result(r), kHhliOk);
  const WString drives = GetMessageValue(r, u"DRIVES", u"");
  ASSERT_EQ(GetMessageItemCount(drives), 1);
  EXPECT_EQ(DeviceInfoFromText(GetMessageItem(drives, 0)), device_);

  // Ending a transaction that this connection never began.
  EXPECT_EQ(Result(client->Handle(Request(u"CommitTransaction"))), kHhliBadArgument);
  EXPECT_EQ(Result(client->Handle(Request(u"AbortTransaction"))), kHhliBadArgument);

  EXPECT_EQ(StoredWords(device_), (std::vector<std::uint16_t>{0, 3, 65535, 0, 0, 10, 11}));
  // One line per request, and no word of the memory in any of them.
  const std::vector<std::string> log = Log();
  EXPECT_EQ(log.size(), 14u);
  for (const std::string& line : log) {
    EXPECT_EQ(line.find("000A"), std::string::npos) << line;
    EXPECT_EQ(line.find("FFFF"), std::string::npos) << line;
  }
}

TEST_F(RequestHandlerTest, NestedTransactionsReachTheStoreOnlyWithTheOutermostCommit) {
  auto client = Connect();
  EXPECT_EQ(Result(client->Handle(Request(u"BeginTransaction"))), kHhliOk);
  EXPECT_EQ(Result(client->Handle(Request(u"BeginTransaction"))), kHhliOk);
  client->Handle(Request(u"Write", {u"nStart", u"0", u"nCount", u"1", u"arWORDS", u"0007"}));
  EXPECT_EQ(Result(client->Handle(Request(u"CommitTransaction"))), kHhliOk);
  EXPECT_EQ(StoredWords(device_), (std::vector<std::uint16_t>{1, 2, 65535, 0}));
  const WString r = client->Handle(Request(u"Read", {u"nStart", u"0", u"nCount", u"1"}));
  EXPECT_EQ(GetMessageValue(r, u"arWORDS", u""), u"0007");
  EXPECT_EQ(Result(client->Handle(Request(u"CommitTransaction"))), kHhliOk);
  EXPECT_EQ(StoredWords(device_), (std::vector<std::uint16_t>{7, 2, 65535, 0}));
  EXPECT_EQ(Result(client->Handle(Request(u"CommitTransaction"))), kHhliBadArgument);
}

// The administrator's bounds: how far the store may grow, and how much memory the copies of
// open transactions may take; beyond either the request gets RESULT 1 and changes nothing.
TEST_F(RequestHandlerTest,
       ChangesBeyondTheStoresBoundAndTransactionsBeyondTheirMemoryGetResultOne) {
  ServiceLimits limits;
  limits.maxWords = 6;
  limits.maxTransactionBytes = 20;  // two copies of the 4-word memory, not three
  service_->Limit(limits);
  auto client = Connect();
  const struct {
    const char* what;
    const char16_t* action;
    std::vector<WString> pairs;
    std::int32_t result;
  } changes[] = {
      {"a write up to the bound",
       u"Write",
       {u"nStart", u"4", u"nCount", u"2", u"arWORDS", u"00050006"},
       kHhliOk},
      {"a write one word beyond",
       u"Write",
       {u"nStart", u"5", u"nCount", u"2", u"arWORDS", u"00070008"},
       kHhliBadArgument},
      {"an increment beyond", u"Increment", {u"nPosition", u"6"}, kHhliBadArgument},
      {"an increment at the last word", u"Increment", {u"nPosition", u"5"}, kHhliOk},
      {"a decrement beyond, which grows nothing",
       u"Decrement",
       {u"nPosition", u"9"},
       kHhliAlreadyZero},
  };
  for (const auto& change : changes) {
    EXPECT_EQ(Result(client->Handle(Request(change.action, change.pairs))), change.result)
        << change.what;
  }
  EXPECT_EQ(StoredWords(device_), (std::vector<std::uint16_t>{1, 2, 65535, 0, 5, 7}));

  // Six words now: 12 bytes a copy, so only one transaction fits in 20 bytes.
  EXPECT_EQ(Result(client->Handle(Request(u"BeginTransaction"))), kHhliOk);
  EXPECT_EQ(Result(client->Handle(Request(u"BeginTransaction"))), kHhliBadArgument);
  EXPECT_EQ(Result(client->Handle(Request(u"CommitTransaction"))), kHhliOk);
  EXPECT_EQ(Result(client->Handle(Request(u"CommitTransaction"))), kHhliBadArgument);
}

struct MalformedCase {
  const char* name;
  // Raw text instead of a list of items, so that a case can break the message format itself.
  std::u16string request;
  // True where the text is a well-formed message with a usable UID and the fault comes after that:
  // the client can then match the refusal to its request. Otherwise the response carries no UID.
  bool echoesUid;
};

// Takes any number of items, odd ones too, and returns the encoded text as a plain string so that
// cases can cut it, extend it or replace its beginning.
std::u16string Pairs(std::vector<WString> items) {
  return std::u16string(EncodeMessage(items).View());
}

TEST_F(RequestHandlerTest, MalformedRequestsGetResultOneAndChangeNothing) {
  const std::u16string writeHead = Pairs({u"UID", u"9", u"ACTION", u"Write"});
  const MalformedCase cases[] = {
      {"empty text", u"", false},
      {"not a message", u"hello, service", false},
      {"count field not digits", u"00000000x2" + writeHead.substr(10), false},
      {"item cut short", writeHead.substr(0, writeHead.size() - 2), false},
      {"text after the last item", writeHead + u"0000000001X", false},
      {"odd item count", Pairs({u"UID", u"9", u"ACTION"}), false},
      {"huge item count", u"9999999999" + writeHead.substr(10), false},
      {"huge item length", u"00000000029999999999UID", false},
      {"no UID", Pairs({u"ACTION", u"GetUserSpaceSize"}), false},
      {"UID not a number", Pairs({u"UID", u"9a", u"ACTION", u"GetUserSpaceSize"}), false},
      {"UID too long", Pairs({u"UID", u"123456789012", u"ACTION", u"GetUserSpaceSize"}), false},
      {"no ACTION", Pairs({u"UID", u"9", u"COMPUTER", u"PC7"}), true},
      {"unknown ACTION", Pairs({u"UID", u"9", u"ACTION", u"Format"}), true},
      {"ACTION in another case", Pairs({u"UID", u"9", u"ACTION", u"write"}), true},
      {"Increment without nPosition", Pairs({u"UID", u"9", u"ACTION", u"Increment"}), true},
      {"nPosition with a tail", Pairs({u"UID", u"9", u"ACTION", u"Increment", u"nPosition", u"1x"}),
       true},
      {"nPosition empty", Pairs({u"UID", u"9", u"ACTION", u"Decrement", u"nPosition", u""}), true},
      {"nPosition beyond 32 bits",
       Pairs({u"UID", u"9", u"ACTION", u"Increment", u"nPosition", u"4294967296"}), true},
      {"nPosition with a space",
       Pairs({u"UID", u"9", u"ACTION", u"Increment", u"nPosition", u" 1"}), true},
      {"Read without nCount", Pairs({u"UID", u"9", u"ACTION", u"Read", u"nStart", u"0"}), true},
      {"Read beyond one response",
       Pairs({u"UID", u"9", u"ACTION", u"Read", u"nStart", u"0", u"nCount", u"997"}), true},
      {"Read of 2^31-1 words",
       Pairs({u"UID", u"9", u"ACTION", u"Read", u"nStart", u"0", u"nCount", u"2147483647"}), true},
      {"Write without arWORDS",
       Pairs({u"UID", u"9", u"ACTION", u"Write", u"nStart", u"0", u"nCount", u"1"}), true},
      {"Write with fewer words than nCount",
       Pairs({u"UID", u"9", u"ACTION", u"Write", u"nStart", u"0", u"nCount", u"2", u"arWORDS",
              u"0001"}),
       true},
      {"Write with more words than nCount",
       Pairs({u"UID", u"9", u"ACTION", u"Write", u"nStart", u"0", u"nCount", u"1", u"arWORDS",
              u"00010002"}),
       true},
      {"Write with lower-case digits",
       Pairs({u"UID", u"9", u"ACTION", u"Write", u"nStart", u"0", u"nCount", u"1", u"arWORDS",
              u"abcd"}),
       true},
      {"Write with a huge nCount",
       Pairs({u"UID", u"9", u"ACTION", u"Write", u"nStart", u"0", u"nCount", u"2147483647",
              u"arWORDS", u"0001"}),
       true},
  };
  const std::vector<std::uint8_t> before = ReadBytes(StorePath(device_));
  auto client = Connect();
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const WString response = client->Handle(WString(std::u16string_view(c.request)));
    EXPECT_EQ(Result(response), kHhliBadArgument);
    EXPECT_EQ(GetMessageValue(response, u"UID", u"none"), c.echoesUid ? u"9" : u"none");
  }
  EXPECT_EQ(ReadBytes(StorePath(device_)), before);
  // Still serving.
  EXPECT_EQ(Result(client->Handle(Request(u"Increment", {u"nPosition", u"0"}))), kHhliOk);
  EXPECT_EQ(StoredWords(device_), (std::vector<std::uint16_t>{2, 2, 65535, 0}));
}

// These requests are well formed and their numbers fit in 32 bits; it is the values that are out
// of range.
TEST_F(RequestHandlerTest, BadArgumentsTheDeviceRefusesGetItsCodes) {
  auto client = Connect();
  const std::vector<std::uint8_t> before = ReadBytes(StorePath(device_));
  EXPECT_EQ(Result(client->Handle(Request(u"Read", {u"nStart", u"0", u"nCount", u"-1"}))),
            kHhliBadArgument);
  EXPECT_EQ(Result(client->Handle(Request(u"Read", {u"nStart", u"-1", u"nCount", u"1"}))),
            kHhliBadArgument);
  // Zero words is refused for a write, although a read of zero words succeeds.
  EXPECT_EQ(Result(client->Handle(
                Request(u"Write", {u"nStart", u"0", u"nCount", u"0", u"arWORDS", u""}))),
            kHhliBadArgument);
  EXPECT_EQ(Result(client->Handle(Request(u"Increment", {u"nPosition", u"-5"}))), kHhliBadArgument);
  // 2147483647 is the largest signed 32-bit position, so computing the size needed as position
  // plus one would overflow if done in 32 bits.
  EXPECT_EQ(Result(client->Handle(Request(u"Increment", {u"nPosition", u"2147483647"}))),
            kHhliBadArgument);
  EXPECT_EQ(Result(client->Handle(Request(
                u"Write", {u"nStart", u"2147483647", u"nCount", u"1", u"arWORDS", u"0001"}))),
            kHhliBadArgument);
  EXPECT_EQ(ReadBytes(StorePath(device_)), before);
}

TEST_F(RequestHandlerTest, TheLargestReadFitsInOnePipeRead) {
  auto client = Connect();
  // "-2147483648" is the longest text a signed 32-bit number has, eleven characters. As the UID is
  // echoed, it makes the response as long as a UID can.
  const WString request =
      EncodeMessage({u"UID", u"-2147483648", u"ACTION", u"Read", u"COMPUTER", u"PC7", u"nStart",
                     u"0", u"nCount", WString(std::to_string(kMaxReadWords).c_str())});
  const WString response = client->Handle(request);
  EXPECT_EQ(Result(response), kHhliOk);
  // Four hexadecimal digits for each word. Positions past the four stored words are answered with
  // zeros, so the text has its full length even over this small store.
  EXPECT_EQ(GetMessageValue(response, u"arWORDS", u"").Length(), 4 * kMaxReadWords);
  // The one added is the terminating zero unit, and each UTF-16 unit takes two bytes.
  EXPECT_LE((static_cast<std::size_t>(response.Length()) + 1) * 2, kMaxResponseBytes);
}

// One connection's request, run on a thread of its own as the service runs it.
std::future<WString> HandleAsync(ServiceConnection& connection, WString request) {
  // The request is copied into the task but the connection is only referred to, so it must outlive
  // the future. Futures from std::async wait in their destructor, so a future declared after its
  // connection is finished before that connection goes.
  return std::async(std::launch::async,
                    [&connection, request] { return connection.Handle(request); });
}

TEST_F(RequestHandlerTest, AnotherConnectionWaitsForTheHolderAndSeesOnlyItsCommit) {
  auto holder = Connect();
  auto other = Connect();
  auto third = Connect();
  EXPECT_EQ(Result(holder->Handle(Request(u"BeginTransaction"))), kHhliOk);
  holder->Handle(Request(u"Write", {u"nStart", u"0", u"nCount", u"1", u"arWORDS", u"0009"}));

  const int waits = clock_->Waits();
  std::future<WString> read =
      HandleAsync(*other, Request(u"Read", {u"nStart", u"0", u"nCount", u"1"}));
  clock_->AwaitWaitsBeyond(waits);  // the other connection is waiting at the gate
  // Its abort cannot end the holder's transaction, and it waits as well.
  std::future<WString> abort = HandleAsync(*third, Request(u"AbortTransaction"));
  EXPECT_EQ(read.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(StoredWords(device_), (std::vector<std::uint16_t>{1, 2, 65535, 0}));

  EXPECT_EQ(Result(holder->Handle(Request(u"CommitTransaction"))), kHhliOk);
  const WString response = read.get();
  EXPECT_EQ(Result(response), kHhliOk);
  EXPECT_EQ(GetMessageValue(response, u"arWORDS", u""), u"0009");
  EXPECT_EQ(Result(abort.get()), kHhliBadArgument);
  EXPECT_EQ(StoredWords(device_), (std::vector<std::uint16_t>{9, 2, 65535, 0}));
  EXPECT_FALSE(holder->Evicted());
}

// Requests that wait for the device run in the order they came: connections queue a
// decrement each, one after the other, behind a holder's transaction, and once it commits the
// k-th to come takes the k-th value.
TEST_F(RequestHandlerTest, WaitingRequestsRunInTheOrderTheyCame) {
  auto holder = Connect();
  ASSERT_EQ(Result(holder->Handle(Request(u"BeginTransaction"))), kHhliOk);
  constexpr int kWaiting = 5;
  std::vector<std::unique_ptr<ServiceConnection>> waiting;
  std::vector<std::future<WString>> decrements;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(Connect());
    decrements.push_back(HandleAsync(*waiting.back(), Request(u"Decrement", {u"nPosition", u"2"})));
    // In the line, seen by the device thread, before the next one comes.
    const std::string seen =
        "#" + std::to_string(waiting.back()->Id()) + " waits for #" + std::to_string(holder->Id());
    while (!HasLogLineStarting(seen)) std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(Result(holder->Handle(Request(u"CommitTransaction"))), kHhliOk);
  for (int i = 0; i < kWaiting; ++i) {
    const WString response = decrements[static_cast<std::size_t>(i)].get();
    EXPECT_EQ(Result(response), kHhliOk);
    EXPECT_EQ(GetMessageValue(response, u"wNewValue", u""),
              WString(std::to_string(65534 - i).c_str()))
        << "the request that came " << i + 1 << "th";
  }
  EXPECT_EQ(StoredWords(device_), (std::vector<std::uint16_t>{1, 2, 65535 - kWaiting, 0}));
}

TEST_F(RequestHandlerTest, AVanishedHolderHasItsTransactionsAbortedAndFreesTheDevice) {
  auto holder = Connect();
  auto other = Connect();
  holder->Handle(Request(u"BeginTransaction"));
  holder->Handle(Request(u"BeginTransaction"));
  holder->Handle(Request(u"Write", {u"nStart", u"1", u"nCount", u"1", u"arWORDS", u"0005"}));
  holder->Handle(Request(u"CommitTransaction"));

  const int waits = clock_->Waits();
  std::future<WString> write = HandleAsync(
      *other, Request(u"Write", {u"nStart", u"3", u"nCount", u"1", u"arWORDS", u"0004"}));
  clock_->AwaitWaitsBeyond(waits);
  holder.reset();  // the client vanished: its connection closes

  EXPECT_EQ(Result(write.get()), kHhliOk);
  // The vanished holder's write is gone; the other's own landed on the unchanged store.
  EXPECT_EQ(StoredWords(device_), (std::vector<std::uint16_t>{1, 2, 65535, 4}));
  // The other connection's own transactions still work, so nothing was left open.
  EXPECT_EQ(Result(other->Handle(Request(u"BeginTransaction"))), kHhliOk);
  EXPECT_EQ(Result(other->Handle(Request(u"AbortTransaction"))), kHhliOk);
  EXPECT_EQ(Result(other->Handle(Request(u"AbortTransaction"))), kHhliBadArgument);
}

TEST_F(RequestHandlerTest, AnIdleHolderIsEvictedAfterTheTimeoutWhileAnotherWaits) {
  std::atomic<int> disconnects{0};
  auto holder = Connect([&] { ++disconnects; });
  auto other = Connect();
  holder->Handle(Request(u"BeginTransaction"));
  holder->Handle(Request(u"Write", {u"nStart", u"0", u"nCount", u"1", u"arWORDS", u"0008"}));

  int waits = clock_->Waits();
  std::future<WString> read =
      HandleAsync(*other, Request(u"Read", {u"nStart", u"0", u"nCount", u"1"}));
  clock_->AwaitWaitsBeyond(waits);
  clock_->Advance(kTimeout - 1ms);
  waits = clock_->Waits();
  clock_->AwaitWaitsBeyond(waits);  // looked at the time again, and still waits
  EXPECT_EQ(read.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(disconnects, 0);

  clock_->Advance(1ms);
  const WString response = read.get();
  EXPECT_EQ(Result(response), kHhliOk);
  EXPECT_EQ(GetMessageValue(response, u"arWORDS", u""), u"0001");
  EXPECT_EQ(disconnects, 1);
  EXPECT_TRUE(holder->Evicted());
  EXPECT_FALSE(other->Evicted());

  // The evicted holder's late requests change nothing.
  EXPECT_EQ(Result(holder->Handle(
                Request(u"Write", {u"nStart", u"0", u"nCount", u"1", u"arWORDS", u"0006"}))),
            kHhliBadArgument);
  EXPECT_EQ(Result(holder->Handle(Request(u"CommitTransaction"))), kHhliBadArgument);
  EXPECT_EQ(StoredWords(device_), (std::vector<std::uint16_t>{1, 2, 65535, 0}));
  // The device is free for everyone else.
  EXPECT_EQ(Result(other->Handle(Request(u"Increment", {u"nPosition", u"0"}))), kHhliOk);
  EXPECT_EQ(StoredWords(device_), (std::vector<std::uint16_t>{2, 2, 65535, 0}));
}

// Idle for long before anyone asks, a holder still gets the time-out from the newcomer's
// arrival: it may be about to go on.
TEST_F(RequestHandlerTest,
       AHolderIdleBeforeAnyoneAskedIsEvictedOnlyOnceTheNewcomerWaitedTheTimeout) {
  auto holder = Connect();
  auto other = Connect();
  holder->Handle(Request(u"BeginTransaction"));
  // Ninety seconds idle, three times the time-out, but nobody was waiting, so the holder keeps its
  // transaction.
  clock_->Advance(3 * kTimeout);

  int waits = clock_->Waits();
  std::future<WString> read =
      HandleAsync(*other, Request(u"Read", {u"nStart", u"0", u"nCount", u"1"}));
  clock_->AwaitWaitsBeyond(waits);
  clock_->Advance(kTimeout - 1ms);
  waits = clock_->Waits();
  clock_->AwaitWaitsBeyond(waits);
  EXPECT_EQ(read.wait_for(0s), std::future_status::timeout);
  EXPECT_FALSE(holder->Evicted());
  // The holder has now been idle for 120 seconds, but only the 30 since the newcomer came decide.
  clock_->Advance(1ms);
  EXPECT_EQ(Result(read.get()), kHhliOk);
  EXPECT_TRUE(holder->Evicted());
}

// A holder that keeps working still keeps another waiting no longer than the longest hold.
TEST_F(RequestHandlerTest, AHolderThatKeepsWorkingIsEvictedOnceItHeldAnotherForTheLongestHold) {
  ServiceLimits limits;
  limits.maxHold = kTimeout + kTimeout / 2;
  service_->Limit(limits);
  auto holder = Connect();
  auto other = Connect();
  holder->Handle(Request(u"BeginTransaction"));
  const int waits = clock_->Waits();
  std::future<WString> read =
      HandleAsync(*other, Request(u"Read", {u"nStart", u"0", u"nCount", u"1"}));
  clock_->AwaitWaitsBeyond(waits);
  clock_->Advance(kTimeout - 1s);
  EXPECT_EQ(Result(holder->Handle(
                Request(u"Write", {u"nStart", u"0", u"nCount", u"1", u"arWORDS", u"0003"}))),
            kHhliOk);
  clock_->Advance(kTimeout - 1s);  // idle for less than the time-out, held beyond the hold
  EXPECT_EQ(GetMessageValue(read.get(), u"arWORDS", u""), u"0001");
  EXPECT_TRUE(holder->Evicted());
  EXPECT_EQ(Result(holder->Handle(Request(u"CommitTransaction"))), kHhliBadArgument);
  EXPECT_EQ(StoredWords(device_), (std::vector<std::uint16_t>{1, 2, 65535, 0}));
}

TEST_F(RequestHandlerTest, AHolderThatKeepsWorkingIsNotEvicted) {
  auto holder = Connect();
  auto other = Connect();
  holder->Handle(Request(u"BeginTransaction"));

  int waits = clock_->Waits();
  std::future<WString> read =
      HandleAsync(*other, Request(u"Read", {u"nStart", u"0", u"nCount", u"1"}));
  clock_->AwaitWaitsBeyond(waits);
  clock_->Advance(kTimeout - 1ms);
  holder->Handle(Request(u"Write", {u"nStart", u"0", u"nCount", u"1", u"arWORDS", u"0003"}));
  // At 59.998 seconds the holder has been idle for 29.999. The test keeps the default limits, so
  // it needs a default longest hold above that total.
  clock_->Advance(kTimeout - 1ms);  // well past the other's first deadline, not past the idle one
  waits = clock_->Waits();
  clock_->AwaitWaitsBeyond(waits);
  EXPECT_EQ(read.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(Result(holder->Handle(Request(u"CommitTransaction"))), kHhliOk);
  // The read ran after the commit, so it gets the holder's 3 and not the 1 stored before.
  EXPECT_EQ(GetMessageValue(read.get(), u"arWORDS", u""), u"0003");
  EXPECT_FALSE(holder->Evicted());
}

TEST_F(RequestHandlerTest, AStoppingServiceRunsNoWaitingRequestButAbortsTheHolders) {
  auto holder = Connect();
  auto other = Connect();
  holder->Handle(Request(u"BeginTransaction"));
  holder->Handle(Request(u"Write", {u"nStart", u"0", u"nCount", u"1", u"arWORDS", u"0008"}));
  const int waits = clock_->Waits();
  std::future<WString> write = HandleAsync(
      *other, Request(u"Write", {u"nStart", u"1", u"nCount", u"1", u"arWORDS", u"0007"}));
  clock_->AwaitWaitsBeyond(waits);

  service_->RefuseRequests();
  EXPECT_EQ(Result(write.get()), kHhliBadArgument);
  holder->Close();
  EXPECT_EQ(StoredWords(device_), (std::vector<std::uint16_t>{1, 2, 65535, 0}));
  EXPECT_EQ(Result(other->Handle(Request(u"GetUserSpaceSize"))), kHhliBadArgument);
}

TEST_F(RequestHandlerTest, EndingATransactionItNeverBeganLeavesTheConnectionAHolderWhenItBegins) {
  auto client = Connect();
  auto other = Connect();
  EXPECT_EQ(Result(client->Handle(Request(u"CommitTransaction"))), kHhliBadArgument);
  EXPECT_EQ(Result(client->Handle(Request(u"AbortTransaction"))), kHhliBadArgument);
  ASSERT_EQ(Result(client->Handle(Request(u"BeginTransaction"))), kHhliOk);

  // The other connection's write waits for the transaction (or, were the client not its
  // holder, would run inside it at once).
  const int waits = clock_->Waits();
  std::future<WString> write = HandleAsync(
      *other, Request(u"Write", {u"nStart", u"3", u"nCount", u"1", u"arWORDS", u"0004"}));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (write.wait_for(1ms) == std::future_status::timeout && clock_->Waits() == waits &&
         std::chrono::steady_clock::now() < deadline) {
  }
  EXPECT_EQ(Result(client->Handle(Request(u"AbortTransaction"))), kHhliOk);
  EXPECT_EQ(Result(write.get()), kHhliOk);
  EXPECT_EQ(StoredWords(device_), (std::vector<std::uint16_t>{1, 2, 65535, 4}));
}

TEST_F(RequestHandlerTest, ADongleListBeyondOnePipeReadIsRefusedWithResultOne) {
  struct Case {
    int sticks;
    std::int32_t result;
  };
  // Two sticks fit in one response and twelve do not. A list that is too long is refused as a
  // whole rather than cut short.
  for (const Case c : {Case{2, kHhliOk}, Case{12, kHhliBadArgument}}) {
    SCOPED_TRACE(std::to_string(c.sticks) + " sticks");
    DeviceInfoList sticks;
    for (int i = 0; i < c.sticks; ++i) sticks.push_back(TestDevice(static_cast<char>('E' + i)));
    // Each case needs a device list of its own, hence a service apart from the fixture's. It
    // shares the manual clock and has no log callback.
    DeviceService service(std::make_unique<CLocalHHLI>(
                              keys_, [sticks] { return sticks; }, Locator()),
                          kTimeout, {}, clock_);
    // The connection is a temporary that lasts until the end of this statement, so it has closed
    // before the service is destroyed.
    const WString response = service.Connect({})->Handle(Request(u"GetPossibleDongleList"));
    EXPECT_EQ(Result(response), c.result);
    // Checked for both cases, as the refusal has to fit in one pipe read too.
    EXPECT_LE((static_cast<std::size_t>(response.Length()) + 1) * 2, kMaxResponseBytes);
    if (c.result == kHhliOk) {
      EXPECT_EQ(GetMessageItemCount(GetMessageValue(response, u"DRIVES", u"")), c.sticks);
    }
  }
}

}  // namespace
}  // namespace tarvimo::service
