// The log of the real tarvimo-service process: its lines on standard error, a bounded log
// file, and a log file or folder that cannot be used.
#include <gtest/gtest.h>

#include "tests/tools/tarvimo-service/service_process_fixture.h"

namespace tarvimo::service {
namespace {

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

}  // namespace
}  // namespace tarvimo::service
