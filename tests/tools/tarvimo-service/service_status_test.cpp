// `tarvimo-service status` of the real process: connected hosts, the holder of a
// transaction, no service at all, and a status channel that another program holds.
#include <gtest/gtest.h>

#include "tests/tools/tarvimo-service/service_process_fixture.h"

namespace tarvimo::service {
namespace {

// Commands that serve nothing, each on a machine folder of its own.
using ServiceStatus = tarvimo::testing::StoreMachine;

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
