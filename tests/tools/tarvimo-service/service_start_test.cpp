// The start of the real tarvimo-service process: the ready file, a store that is not where
// its device keeps it, and command lines that say what is wrong.
#include <gtest/gtest.h>

#include "tests/tools/tarvimo-service/service_process_fixture.h"

namespace tarvimo::service {
namespace {

// Commands that serve nothing, each on a machine folder of its own.
using ServiceOptions = tarvimo::testing::StoreMachine;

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

}  // namespace
}  // namespace tarvimo::service
