// The real tarvimo-service process over a store file, for the tests of the program: the
// fixture that starts it over the test's own store, and the helpers that speak to it, ask its
// status and stop it as a user stops it.
#pragma once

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
#include "tests/support/hang_guard.h"
#include "tests/support/raw_client.h"
#include "tests/support/store_fixture.h"
#include "tools/tarvimo-service/pipe_server.h"
#include "tools/tarvimo-service/request_handler.h"
#include "util/control_text.h"
#include "util/message.h"

namespace tarvimo::service {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tarvimo::testing::kPatience;
using tarvimo::testing::RawClient;
using tarvimo::testing::RecordOf;
using tarvimo::testing::ServiceProcess;
using tarvimo::testing::TestDevice;
using tarvimo::testing::Words;

inline constexpr char kDeviceId[] = "USB\\VID_1234&PID_5678\\0123456789AB";
// Stopped as a user stops it, the service ends its connections and exits with 0, and says
// so in its log (its output, or the log file given).
inline void ExpectStopsCleanly(ServiceProcess& service, const fs::path& logFile = {}) {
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
inline int DecrementUntilStopped(int hosts, const std::function<void()>& stop) {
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

inline constexpr std::uint16_t kBurstStart = 0xEA60;

// Every line of a log: its UTC time to the millisecond, its level, then the text.
inline bool IsLogLine(const std::string& line) {
  static const std::regex form(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}Z (INFO |WARN |ERROR) \S.*\r?)");
  return std::regex_match(line, form);
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// `tarvimo-service status` asked of the running service, as text or JSON.
inline std::string AskStatus(const fs::path& folder, bool json) {
  std::vector<std::string> arguments = {"status"};
  if (json) arguments.push_back("--json");
  ServiceProcess status(arguments, folder / "status-output.txt");
  EXPECT_EQ(status.Wait(), 0) << status.Output();
  return status.Output();
}

// Sends reads of the most words a response holds, far more than the pipe buffers, and
// reads none of the responses: the service's thread for the client ends up waiting to write.
inline void SendReadsAndTakeNoResponse(RawClient& client) {
  for (int i = 0; i < 60; ++i)
    ASSERT_TRUE(client.SendRequest(u"Read", {u"nStart", u"0", u"nCount", u"996"}));
  // The service carries out what it has read within milliseconds.
  std::this_thread::sleep_for(500ms);
}

// A stop that has to break connections ends well within the test's patience.
inline constexpr auto kPromptStop = 10s;

class ServiceProcessTest : public tarvimo::testing::StoreMachine {
 protected:
  // A response that never comes would block the test on its pipe: it fails in a minute at
  // most, beyond the service's own patience to start and stop.
  tarvimo::testing::BackgroundThread hangGuard_ = tarvimo::testing::HangGuard(
      "an exchange with the service did not end", static_cast<int>(2 * kPatience.count()));
  void SetUp() override {
    StoreMachine::SetUp();
#ifndef _WIN32
    machine_->NameComputer("TESTPC");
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

}  // namespace tarvimo::service
