// The real tarvimo-service process serving a store: requests and transactions of clients on
// real pipes with raw messages, the network pipe, and a stop with a client inside a transaction.
#include <gtest/gtest.h>

#include "tests/tools/tarvimo-service/service_process_fixture.h"

namespace tarvimo::service {
namespace {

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

}  // namespace
}  // namespace tarvimo::service
