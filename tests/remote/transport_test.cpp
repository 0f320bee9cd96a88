// Opening, probing and exchanging on the service's pipes, against a scripted network: the
// faults are the system's, the trace lines and retries are ours.
#include <gtest/gtest.h>

#include <climits>

#include "remote/pipe_client.h"
#include "tests/support/scripted_network.h"
#include "util/message.h"

namespace tarvimo {
namespace {

using testing::ScriptedNetwork;
using testing::TraceLines;
using testing::Utf16Bytes;
using Lines = std::vector<std::u16string>;

// Checks how pipes are connected, probed and used for message exchanges by scripting the error of
// each open and comparing the calls and trace lines that follow. The fixture puts its network and
// clock in place of the real ones, so ConnectPipe, ProbePipe and OpenNullSession need no argument
// to reach them. The fake pipes made by one network share a single log, so writes, replies and
// closings add up across all channels of a test. Replies must be queued before the exchange that
// reads them.
class TransportTest : public ::testing::Test {
 protected:
  ScriptedNetwork network_;
  testing::CountingClock clock_;
  // Declared after the network and the clock it points to, so it is destroyed before either of
  // them.
  ScopedNetworkOverride override_{&network_, &clock_};
  TraceLines trace_;
};

// One scripted connection. The opens are the errors given in turn, 0 being success; nullSession is
// the status each null session attempt gets, while nullSessions is how many attempts are expected.
// The lines must match the whole trace, in order.
struct ConnectCase {
  const char* name;
  std::vector<std::uint32_t> opens;
  bool waitSucceeds;
  std::uint32_t nullSession;
  bool connected;
  Lines lines;
  int waits;
  int nullSessions;
};

// A failing case shows, and is listed, under its name.
void PrintTo(const ConnectCase& c, std::ostream* out) {
  *out << c.name;
}

// The final \n belongs to the text: TraceLines ends a line only at a separate piece "\r\n", so
// this one stays in the collected line.
const std::u16string kConnecting = u"connecting to \\\\S1\\pipe\\P\n";

class ConnectPipeTest : public TransportTest, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectPipeTest, RetriesAndTracesAsScripted) {
  const ConnectCase& c = GetParam();
  network_.openScript.assign(c.opens.begin(), c.opens.end());
  network_.waitSucceeds = c.waitSucceeds;
  network_.nullSessionStatus = c.nullSession;
  PipeHandle pipe = ConnectPipe(u"S1", u"P");
  EXPECT_EQ(pipe != nullptr, c.connected);
  EXPECT_EQ(trace_.Take(), c.lines);
  // An open beyond the script would still be answered, by the network's rule, and recorded;
  // comparing the counts catches it, as well as a script left partly unused.
  EXPECT_EQ(network_.opens.size(), c.opens.size()) << "every open of the script, no more";
  for (const auto& open : network_.opens) {
    EXPECT_EQ(open.path, u"\\\\S1\\pipe\\P");
    EXPECT_EQ(open.access, platform::PipeAccess::kReadWrite);
  }
  EXPECT_EQ(network_.waits, c.waits);
  EXPECT_EQ(network_.nullSessions.size(), static_cast<size_t>(c.nullSessions));
  // Waiting for a busy pipe goes through WaitPipe, so the clock must stay untouched.
  EXPECT_EQ(clock_.sleeps, 0);
}

// A busy pipe (231) is waited for and opened again, even when the wait fails. Errors 5, 86 and
// 1326 lead to one null session attempt and another open, whatever the attempt gave; the same kind
// of error after that ends the try. So 86, 231, 1326 makes one attempt, one wait and three opens,
// then fails. Error 53 ends at once.
INSTANTIATE_TEST_SUITE_P(
    Faults, ConnectPipeTest,
    ::testing::Values(
        ConnectCase{"BusyTwiceThenFree",
                    {231, 231, 0},
                    true,
                    50,
                    true,
                    {kConnecting, u"pipe is busy", u"retrying connection after busy",
                     u"pipe is busy", u"retrying connection after busy", u"connected!"},
                    2,
                    0},
        ConnectCase{"BusyAndTheWaitFails",
                    {231, 0},
                    false,
                    50,
                    true,
                    {kConnecting, u"pipe is busy", u"we waited, pipe still busy",
                     u"retrying connection after busy", u"connected!"},
                    1,
                    0},
        ConnectCase{"RefusedNullSessionRefusedAgain",
                    {5, 5},
                    true,
                    0,
                    false,
                    {kConnecting, u"null session established", u"retrying connection to S1",
                     u"triedLogon == TRUE, connection to S1 failed : 5"},
                    0,
                    1},
        ConnectCase{"NullSessionFailingStillOpensOnceMore",
                    {1326, 0},
                    true,
                    50,
                    true,
                    {kConnecting, u"null session could not be establihed, connection failed",
                     u"retrying connection to S1", u"connected!"},
                    0,
                    1},
        ConnectCase{
            "BadPasswordThenBusyThenRefused",
            {86, 231, 1326},
            true,
            50,
            false,
            {kConnecting, u"null session could not be establihed, connection failed",
             u"retrying connection to S1", u"pipe is busy", u"retrying connection after busy",
             u"triedLogon == TRUE, connection to S1 failed : 1326"},
            1,
            1},
        ConnectCase{"NoSuchServer",
                    {53},
                    true,
                    50,
                    false,
                    {kConnecting, u"connection failed S1 53"},
                    0,
                    0}),
    [](const ::testing::TestParamInfo<ConnectCase>& info) { return info.param.name; });

TEST_F(TransportTest, AnEstablishedNullSessionWalksToTheServer) {
  network_.openScript = {5, 0};
  network_.nullSessionStatus = 0;
  network_.levels[u""] = {testing::Container(u"Provider")};
  network_.levels[u"Provider"] = {testing::Container(u"\\\\S1")};
  // An empty list still makes the level open, with no entries; a level left out would fail to open
  // instead.
  network_.levels[u"\\\\S1"] = {};
  EXPECT_NE(ConnectPipe(u"S1", u"P"), nullptr);
  EXPECT_EQ(network_.nullSessions, (std::vector<std::u16string>{u"\\\\S1"}));
  EXPECT_EQ(network_.enumerated, (std::vector<std::u16string>{u"", u"Provider", u"\\\\S1"}));
}

TEST_F(TransportTest, NullSessionRemoteNames) {
  network_.nullSessionStatus = 0;
  EXPECT_TRUE(OpenNullSession(u"."));
  EXPECT_TRUE(OpenNullSession(u"PC7"));
  EXPECT_TRUE(OpenNullSession(WString(std::u16string(257, u'x'))));
  // 258 units and two backslashes make 260, one too many. The name is refused before the network
  // is asked, which is why only three attempts are recorded below.
  EXPECT_FALSE(OpenNullSession(WString(std::u16string(258, u'x'))))
      << "259 units with the backslashes";
  ASSERT_EQ(network_.nullSessions.size(), 3u);
  EXPECT_EQ(network_.nullSessions[0], u".");
  EXPECT_EQ(network_.nullSessions[1], u"\\\\PC7");
  network_.nullSessionStatus = 1219;
  EXPECT_FALSE(OpenNullSession(u"PC7"));
}

TEST_F(TransportTest, ProbeCountsAnExistingPipeEvenWhenItRefuses) {
  struct Case {
    std::uint32_t error;
    bool present;
  };
  // Errors 5 and 233 count as present although nothing was opened, while a busy pipe (231) counts
  // as absent.
  for (const Case& c : {Case{0, true}, Case{5, true}, Case{233, true}, Case{231, false},
                        Case{2, false}, Case{53, false}}) {
    network_.openScript = {c.error};
    EXPECT_EQ(ProbePipe(u"S1", u"Quillonet Dongle Service"), c.present) << c.error;
  }
  for (const auto& open : network_.opens) EXPECT_EQ(open.access, platform::PipeAccess::kWriteOnly);
  // Only the case with error 0 creates a pipe, so one closing accounts for all six probes.
  EXPECT_EQ(network_.pipeLog->closed, 1) << "the opened probe is closed at once";
  EXPECT_EQ(trace_.Take().front(), u"connecting to \\\\S1\\pipe\\Quillonet Dongle Service\n");
}

class ExchangeTest : public TransportTest {
 protected:
  void SetUp() override {
    network_.openScript = {0};
    channel_.Attach(ConnectPipe(u"S1", u"P"));
    ASSERT_TRUE(channel_.IsConnected());
  }
  void Reply(const std::u16string& text) { network_.pipeLog->replies.push_back(Utf16Bytes(text)); }
  std::u16string Sent(size_t index) const {
    const auto& bytes = network_.pipeLog->writes.at(index);
    EXPECT_EQ(bytes.size() % 2, 0u);
    EXPECT_EQ(bytes[bytes.size() - 2], 0);
    EXPECT_EQ(bytes[bytes.size() - 1], 0) << "one null unit ends the message";
    std::u16string text;
    for (size_t i = 0; i + 2 < bytes.size(); i += 2) {
      text += static_cast<char16_t>(DecodeFixed16(&bytes[i]));
    }
    return text;
  }

  PipeChannel channel_;
};

TEST_F(ExchangeTest, TheUidPairGoesFirstWithTheNextRequestNumber) {
  const WString request =
      EncodeMessage({u"ACTION", u"Increment", u"COMPUTER", u"PC7", u"nPosition", u"12"});
  Reply(
      u"0000000002000000000"
      u"6RESULT00000000010");
  WString response;
  ASSERT_TRUE(ExchangeMessage(channel_, request, response));
  EXPECT_EQ(response, WString(u"00000000020000000006RESULT00000000010"));
  const std::u16string first = Sent(0);
  const WString sent(first);
  EXPECT_EQ(GetMessageItemCount(sent), 8);
  EXPECT_EQ(GetMessageItem(sent, 0), WString(u"UID"));
  // The counter is shared between channels, so the first number seen here is not fixed; later
  // numbers are compared with it.
  const std::int32_t id = ParseDecimal(GetMessageItem(sent, 1));
  const WString id_text = WString::Formatted(u"%d", id);
  EXPECT_GE(id, 1);
  // The item count grows from 6 to 8, and the UID pair goes between the new count and the old
  // items. Mid(10) drops the request's own ten-digit count. For number 7 the message begins
  // 0000000008, 0000000003UID, 00000000017.
  EXPECT_EQ(sent, WString::Formatted(u"%010d%010d%s%010d%s", 8, 3, u"UID", id_text.Length(),
                                     id_text.Data()) +
                      request.Mid(10));

  // A second channel draws from the same counter.
  PipeChannel other;
  network_.openScript = {0};
  other.Attach(ConnectPipe(u"S1", u"P"));
  Reply(u"0000000000");
  Reply(u"0000000000");
  ASSERT_TRUE(ExchangeMessage(other, request, response));
  ASSERT_TRUE(ExchangeMessage(channel_, request, response));
  // Both channels write to the same log: entry 0 is the first exchange, 1 the other channel's, 2
  // the first channel's again.
  EXPECT_EQ(ParseDecimal(GetMessageItem(WString(Sent(1)), 1)), id + 1);
  EXPECT_EQ(ParseDecimal(GetMessageItem(WString(Sent(2)), 1)), id + 2);
}

TEST_F(ExchangeTest, TheResponseEndsAtItsFirstNullUnit) {
  std::vector<unsigned char> reply = Utf16Bytes(u"0123456789");
  ASSERT_EQ(reply.size(), 22u);
  reply.insert(reply.end(), {'x', 0, 'y', 0});
  network_.pipeLog->replies.push_back(reply);
  WString response;
  ASSERT_TRUE(ExchangeMessage(channel_, EncodeMessage({u"ACTION", u"Read"}), response));
  EXPECT_EQ(response, WString(u"0123456789"));
  // Without a null, the bytes received make the whole text.
  network_.pipeLog->replies.push_back(Utf16Bytes(u"abc", false));
  ASSERT_TRUE(ExchangeMessage(channel_, EncodeMessage({u"ACTION", u"Read"}), response));
  EXPECT_EQ(response, WString(u"abc"));
}

TEST_F(ExchangeTest, AFailedReadOrWriteClosesThePipeForGood) {
  // An oversized response: 8194 bytes do not fit the single read of 8192.
  network_.pipeLog->replies.push_back(Utf16Bytes(std::u16string(4096, u'A')));
  WString response = u"kept";
  EXPECT_FALSE(ExchangeMessage(channel_, EncodeMessage({u"ACTION", u"Read"}), response));
  EXPECT_FALSE(channel_.IsConnected());
  EXPECT_EQ(network_.pipeLog->closed, 1);
  EXPECT_FALSE(ExchangeMessage(channel_, EncodeMessage({u"ACTION", u"Read"}), response));
  // The one write is that of the first exchange, whose request went out before the read failed.
  EXPECT_EQ(network_.pipeLog->writes.size(), 1u) << "nothing is written on a closed channel";

  // A response of exactly 8192 bytes still fits.
  network_.openScript = {0};
  channel_.Attach(ConnectPipe(u"S1", u"P"));
  // 4095 units and the null make 4096, or 8192 bytes.
  network_.pipeLog->replies.push_back(Utf16Bytes(std::u16string(4095, u'B')));
  ASSERT_TRUE(ExchangeMessage(channel_, EncodeMessage({u"ACTION", u"Read"}), response));
  EXPECT_EQ(response.Length(), 4095);

  // A failed write closes it too, and nothing is read.
  network_.pipeLog->writeError = platform::kErrorNoData;
  network_.pipeLog->replies.push_back(Utf16Bytes(u"unread"));
  EXPECT_FALSE(ExchangeMessage(channel_, EncodeMessage({u"ACTION", u"Read"}), response));
  EXPECT_FALSE(channel_.IsConnected());
  // The queued reply is still there, which shows that no read followed the failed write.
  EXPECT_EQ(network_.pipeLog->replies.size(), 1u);
  // One closing for the oversized response and one for the failed write, counted in the log both
  // pipes share.
  EXPECT_EQ(network_.pipeLog->closed, 2);
}

}  // namespace
}  // namespace tarvimo
