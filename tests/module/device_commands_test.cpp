// The real module's commands through its exports: the command list and manifest, and every
// memory command against a simulated stick's store as a host script runs them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "local/local_hhli.h"
#include "local/store_file.h"
#include "platform/host_window.h"
#include "platform/tick.h"
#include "tests/module/module_fixture.h"
#include "tests/support/scripted_service.h"
#include "tests/support/service_process.h"
#include "tests/support/store_fixture.h"
#include "tests/support/temp_folder.h"
#include "util/message.h"

namespace tarvimo::testing {
namespace {

namespace fs = std::filesystem;
using Assignments = std::vector<std::pair<std::u16string, std::u16string>>;

// Command order is the handler table's: buckets 0 to 16, the latest registered first.
TEST(DeviceCommandsManifest, ListsTheEightCommandsAndTheirErrors) {
  LoadedModule module;
  ASSERT_TRUE(module.ok()) << module.error();
  EXPECT_EQ(module.Get(u"Plugin_Commands").text,
            u"readMemory,decrementUserMemory,readUserMemory,initialize,writeUserMemory,"
            u"decrementMemory,getMemorySize,writeMemory");
  const std::vector<std::u16string> expected = {
      u"<SWFStudio>",
      u"  <Tarvimo>",
      u"    <errors>",
      u"      <error code=\"5\" description=\"Could not read from the security device%2e\"/>",
      u"      <error code=\"2\" description=\"An unexpected condition occured%2e\"/>",
      u"      <error code=\"12\" description=\"The value at the requested address is already at "
      u"0%2e  Can%27t decrement%2e\"/>",
      u"      <error code=\"6\" description=\"Could not write to the security device%2e\"/>",
      u"      <error code=\"11\" description=\"The address requested is not valid%2e\"/>",
      u"      <error code=\"-1\" description=\"The plugin raised an unknown exception%2e\"/>",
      u"      <error code=\"-2\" description=\"The plugin alias name specified does not "
      u"exist%2e\"/>",
      u"      <error code=\"-3\" description=\"The command specified does not exist%2e\"/>",
      u"      <error code=\"-4\" description=\"The plugin raised a %27COM%27 exception%2e\"/>",
      u"      <error code=\"-5\" description=\"The command can only be called "
      u"asynchronously%2e\"/>",
      u"      <error code=\"-6\" description=\"The command failed to execute due to a temporary "
      u"system resource error%2e\"/>",
      u"    </errors>",
      u"    <commands>",
      u"      <command name=\"readMemory\" description=\"Read the contents of the security "
      u"devices%27s memory%2e\" async=\"TRUE\">",
      u"        <parameter name=\"address\" description=\"Address to read from%2e\" type=\"IN\" "
      u"required=\"TRUE\" values=\"0 or greater\"/>",
      u"        <parameter name=\"result\" description=\"The value of the specified memory "
      u"address%2e\" type=\"OUT\" required=\"TRUE\"/>",
      u"      </command>",
      u"      <command name=\"decrementUserMemory\" description=\"Decrement the contents of the "
      u"security devices%27s %27User Space%27%2e\" async=\"TRUE\" errors=\"2,6,11,12\">",
      u"        <parameter name=\"address\" description=\"Address of the counter to decrement%2e\" "
      u"type=\"IN\" required=\"TRUE\" values=\"0%2d4\"/>",
      u"        <parameter name=\"result\" description=\"The new value of the specified "
      u"memory%2e\" type=\"OUT\" required=\"TRUE\"/>",
      u"      </command>",
      u"      <command name=\"readUserMemory\" description=\"Read the contents of the security "
      u"devices%27s %27User Space%27%2e\" async=\"TRUE\" errors=\"5,11\">",
      u"        <parameter name=\"address\" description=\"Address to read from%2e\" type=\"IN\" "
      u"required=\"TRUE\" values=\"0%2d4\"/>",
      u"        <parameter name=\"result\" description=\"The value of the specified memory "
      u"address%2e\" type=\"OUT\" required=\"TRUE\"/>",
      u"      </command>",
      u"      <command name=\"initialize\" description=\"Opens the connection to the security "
      u"device%3a through a device service on the network%2c else on this computer%2e\">",
      u"      </command>",
      u"      <command name=\"writeUserMemory\" description=\"Write to the security devices%27s "
      u"%27User Space%27%2e\" async=\"TRUE\" errors=\"6,11\">",
      u"        <parameter name=\"address\" description=\"Address to write to%2e\" type=\"IN\" "
      u"required=\"TRUE\" values=\"0%2d4\"/>",
      u"        <parameter name=\"value\" description=\"Numeric value to write%2e\" type=\"IN\" "
      u"required=\"TRUE\" values=\"0%2d65535\"/>",
      u"      </command>",
      u"      <command name=\"decrementMemory\" description=\"Decrement the contents of the "
      u"security devices%27s memory%2e\" async=\"TRUE\" errors=\"2,6,11,12\">",
      u"        <parameter name=\"address\" description=\"Address of the counter to decrement%2e\" "
      u"type=\"IN\" required=\"TRUE\" values=\"0%2d40\"/>",
      u"        <parameter name=\"result\" description=\"The new value of the specified "
      u"memory%2e\" type=\"OUT\" required=\"TRUE\"/>",
      u"      </command>",
      u"      <command name=\"getMemorySize\" description=\"Returns the number of memory addresses "
      u"in use%2e\" async=\"TRUE\" errors=\"5\">",
      u"        <parameter name=\"result\" description=\"The number of memory addresses in "
      u"use%2e\" type=\"OUT\" required=\"TRUE\"/>",
      u"      </command>",
      u"      <command name=\"writeMemory\" description=\"Write to the security devices%27s "
      u"memory%2e\" async=\"TRUE\" errors=\"6,11\">",
      u"        <parameter name=\"address\" description=\"Address to write to%2e\" type=\"IN\" "
      u"required=\"TRUE\" values=\"0%2d40\"/>",
      u"        <parameter name=\"value\" description=\"Numeric value to write%2e\" type=\"IN\" "
      u"required=\"TRUE\" values=\"0%2d65535\"/>",
      u"      </command>",
      u"    </commands>",
      u"  </Tarvimo>",
      u"</SWFStudio>",
  };
  EXPECT_EQ(Lines(module.Get(u"Plugin_Manifest").text), expected);
}

std::u16string Command(const std::u16string& head, std::initializer_list<WString> items) {
  return head + std::u16string(EncodeMessage(items).View());
}

// The device ID a device service serves its store as.
constexpr char kServedId[] = "USB\\VID_1234&PID_5678\\0123456789AB";

// A fresh machine per test (on Linux the simulated one), the real module loaded with a host
// window and one alias.
class DeviceCommands : public StoreMachine {
 protected:
  void SetUp() override {
    StoreMachine::SetUp();
    module_ = std::make_unique<LoadedModule>();
    ASSERT_TRUE(module_->ok()) << module_->error();
    window_ = std::make_unique<RecordingWindow>();
    ASSERT_EQ(module_->Set(u"Plugin_Window", WString::Formatted(u"%d", window_->Handle()).Data()),
              0);
    ASSERT_EQ(module_->OnLoad(u"dongle"), 0);
  }
  void TearDown() override {
    module_.reset();
    window_.reset();
    StoreMachine::TearDown();
  }

  int32_t Initialize() {
    return module_->DispatchSync(Command(u"dongle.initialize,", {u"r"})).first;
  }

  // Runs one asynchronous command ("r" takes the result code, "v" the output) and returns
  // the assignments it delivered, in arrival order. The result code always comes last.
  Assignments Async(const std::u16string& command, std::initializer_list<WString> arguments) {
    std::vector<WString> items{u"r", u"result", u"v"};
    items.insert(items.end(), arguments);
    EXPECT_EQ(module_->Dispatch(u"dongle." + command + u"," +
                                std::u16string(EncodeMessage(items).View())),
              0);
    for (size_t seen = delivered_ + 1;; ++seen) {
      Assignments all = window_->WaitFor(seen);
      if (all.size() < seen || all.back().first == u"r") {
        Assignments mine(all.begin() + static_cast<std::ptrdiff_t>(delivered_), all.end());
        delivered_ = all.size();
        return mine;
      }
    }
  }

  // Every memory command on a device whose memory starts as 3, 20, 30: the address mapping,
  // 16-bit values, the memory size, a counter down to 0 and its refusal, the user space and
  // the invalid addresses. What it leaves is ExpectedAfterEveryCommand().
  void RunEveryCommand() {
    EXPECT_EQ(module_->DispatchSync(Command(u"dongle.readMemory,", {u"r"})).first, -5);
    struct Step {
      const char16_t* command;
      std::initializer_list<WString> arguments;
      Assignments expected;
    };
    const Step steps[] = {
        {u"readMemory", {u"address", u"0"}, {{u"v", u"3"}, {u"r", u"0"}}},
        {u"writeMemory", {u"address", u"41", u"value", u"70000"}, {{u"r", u"0"}}},
        {u"readMemory", {u"address", u"41"}, {{u"v", u"4464"}, {u"r", u"0"}}},
        {u"getMemorySize", {}, {{u"v", u"42"}, {u"r", u"0"}}},
        {u"readMemory", {u"address", u"45"}, {{u"v", u"0"}, {u"r", u"0"}}},
        {u"decrementMemory", {u"address", u" 0"}, {{u"v", u"2"}, {u"r", u"0"}}},
        {u"decrementMemory", {u"address", u"0"}, {{u"v", u"1"}, {u"r", u"0"}}},
        {u"decrementMemory", {u"address", u"0"}, {{u"v", u"0"}, {u"r", u"0"}}},
        {u"decrementMemory", {u"address", u"0"}, {{u"r", u"12"}}},
        {u"writeUserMemory", {u"address", u"65540", u"value", u"-1"}, {{u"r", u"0"}}},
        {u"readUserMemory", {u"address", u"4"}, {{u"v", u"65535"}, {u"r", u"0"}}},
        {u"decrementUserMemory", {u"address", u"4"}, {{u"v", u"65534"}, {u"r", u"0"}}},
        {u"decrementUserMemory", {u"address", u"0"}, {{u"r", u"12"}}},
        {u"readUserMemory", {u"address", u"5"}, {{u"r", u"11"}}},
        {u"readMemory", {u"address", u"-1"}, {{u"r", u"11"}}},
        {u"decrementMemory", {u"address", u"2147483633"}, {{u"r", u"11"}}},
        {u"writeMemory", {u"address", u"1"}, {{u"r", u"6"}}},
        {u"readMemory", {}, {{u"r", u"11"}}},
    };
    for (const Step& step : steps) {
      std::string what = WString(step.command).Narrow();  // as "readMemory address=0"
      bool name = true;
      for (const WString& item : step.arguments) {
        what += std::string(name ? " " : "=") + item.Narrow();
        name = !name;
      }
      SCOPED_TRACE(what);
      EXPECT_EQ(Async(step.command, step.arguments), step.expected);
    }
  }
  static std::vector<uint16_t> ExpectedAfterEveryCommand() {
    std::vector<uint16_t> words(57, 0);
    words[1] = 20;
    words[2] = 30;
    words[55] = 65534;
    words[56] = 4464;
    return words;
  }

  // The words of the device's store file.
  std::vector<uint16_t> StoredWords(const DeviceInfo& device) {
    CStoreFile store(keys_, Locator());
    Units payload;
    EXPECT_EQ(store.Open(&device, CStoreFile::Access::kReadOnly, &payload),
              CStoreFile::OpenOutcome::kOpen);
    MemoryRecord record;
    UnpackRecord(payload, record);
    return record.words;
  }

  // The device service of this computer over the store of `device`, listening; null, with the
  // failure recorded, when it does not get there.
  std::unique_ptr<ServiceProcess> ServeStore(const DeviceInfo& device) {
    auto service = std::make_unique<ServiceProcess>(
        std::vector<std::string>{"--store", StorePath(device).string(), "--device-id", kServedId},
        root_ / "service-output.txt");
    if (!service->Started() || !service->AwaitOutput("listening on", 3)) {
      ADD_FAILURE() << "the device service did not start listening: " << service->Output();
      return nullptr;
    }
    return service;
  }

  std::unique_ptr<LoadedModule> module_;
  std::unique_ptr<RecordingWindow> window_;
  size_t delivered_ = 0;
};

// A device service of this computer serves a store file: Initialize reaches it over the
// local pipe, and every command works through it. Once the service has vanished, the broken
// connection makes the commands fail: they were never served locally.
TEST_F(DeviceCommands, EveryCommandOnTheNetworkPath) {
  const DeviceInfo device = TestDevice('E');
  MakeStore(device, RecordOf({3, 20, 30}));
  auto service = ServeStore(device);
  ASSERT_TRUE(service);

  EXPECT_EQ(Initialize(), 0);
  RunEveryCommand();
  const std::string log = service->Output();
  // Initialize and the 13 commands that reach the device; the refused ones send nothing.
  EXPECT_EQ(ServiceProcess::Count(log, " UID "), 14u) << log;
  service.reset();  // killed
  EXPECT_EQ(StoredWords(device), ExpectedAfterEveryCommand());
  EXPECT_EQ(Async(u"readMemory", {u"address", u"0"}), (Assignments{{u"r", u"5"}}));
  EXPECT_EQ(Async(u"writeMemory", {u"address", u"0", u"value", u"1"}), (Assignments{{u"r", u"6"}}));
  ASSERT_EQ(module_->OnUnload(u"dongle"), 0);
  EXPECT_EQ(StoredWords(device), ExpectedAfterEveryCommand());
}

#ifndef _WIN32
// A service that takes a read request and never answers: the host's unload must still return
// (Linux waits for running commands, and this one would wait for ever), the command ends with
// its read failed, and the process goes on loading and using the module.
TEST_F(DeviceCommands, UnloadEndsACommandStuckInAReadFromAServiceThatNeverAnswers) {
  std::mutex mutex;
  std::condition_variable changed;
  bool stuck = false;
  bool released = false;
  ScriptedService service([&](const WString& request) -> std::optional<std::u16string> {
    if (GetMessageValue(request, u"ACTION", u"") != WString(u"Read"))
      return std::u16string(EncodeMessage({u"RESULT", u"0"}).View());
    std::unique_lock<std::mutex> lock(mutex);
    stuck = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    return std::nullopt;
  });
  ASSERT_TRUE(service.Listening());
  ASSERT_EQ(Initialize(), 0);
  ASSERT_EQ(module_->Dispatch(Command(u"dongle.readMemory,", {u"r", u"address", u"0"})), 0);
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return stuck; }));
  }
  auto unload = std::async(std::launch::async, [&] { module_.reset(); });
  const bool returned = unload.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;  // a hung unload ends now, and the test fails instead of hanging
  }
  changed.notify_all();
  unload.wait();
  ASSERT_TRUE(returned) << "the unload waited for the command stuck in its read";
  EXPECT_EQ(window_->WaitFor(1), (Assignments{{u"r", u"5"}})) << "the read failed";

  LoadedModule again;
  ASSERT_TRUE(again.ok()) << again.error();
  again.Set(u"Plugin_Window", WString::Formatted(u"%d", window_->Handle()).Data());
  ASSERT_EQ(again.OnLoad(u"dongle"), 0);
  EXPECT_EQ(again.DispatchSync(Command(u"dongle.initialize,", {u"r"})).first, 0);
  ASSERT_EQ(
      again.Dispatch(Command(u"dongle.writeMemory,", {u"r", u"address", u"0", u"value", u"1"})), 0);
  EXPECT_EQ(window_->WaitFor(2), (Assignments{{u"r", u"5"}, {u"r", u"0"}}))
      << "the next load reaches the service again";
}
#endif

TEST_F(DeviceCommands, WithoutADeviceInitializeSucceedsAndCommandsFail) {
  EXPECT_EQ(Async(u"readMemory", {u"address", u"0"}), (Assignments{{u"r", u"5"}}));
  EXPECT_EQ(Initialize(), 0);
  EXPECT_EQ(Async(u"writeMemory", {u"address", u"0", u"value", u"1"}), (Assignments{{u"r", u"6"}}));
  EXPECT_EQ(Async(u"getMemorySize", {}), (Assignments{{u"r", u"5"}}));
  EXPECT_EQ(Async(u"decrementUserMemory", {u"address", u"0"}), (Assignments{{u"r", u"6"}}));
}

#ifndef _WIN32

// Runs tarvimo-store, beside the test program; true when it exits 0.
bool Store(const std::string& arguments) {
  const std::string command =
      "\"" + (ProgramFolder() / "tarvimo-store").string() + "\" " + arguments + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// No device service: Initialize opens the simulated stick whose store loads, directly.
TEST_F(DeviceCommands, EveryCommandOnTheLocalPath) {
  ASSERT_TRUE(Store("attach --drive D --serial NOSTORE1"));
  ASSERT_TRUE(Store("attach --drive E --serial DEMO0001"));
  ASSERT_TRUE(Store("create --drive E --words 3,20,30"));
  EXPECT_EQ(Initialize(), 0);
  RunEveryCommand();
  ASSERT_EQ(module_->OnUnload(u"dongle"), 0);
  EXPECT_EQ(StoredWords(TestDevice('E', "DEMO0001")), ExpectedAfterEveryCommand());
}

// Provisioning goes on while the module holds the device: tarvimo-store write tops up a
// counter and sets words over a range under the store's lock, and the module reads them.
TEST_F(DeviceCommands, StoreToolWritesWordsThatTheModuleThenReads) {
  ASSERT_TRUE(Store("attach --drive E --serial DEMO0001"));
  ASSERT_TRUE(Store("create --drive E --words 3,20,30"));
  EXPECT_EQ(Initialize(), 0);
  EXPECT_EQ(Async(u"decrementMemory", {u"address", u"0"}),
            (Assignments{{u"v", u"2"}, {u"r", u"0"}}));
  ASSERT_TRUE(Store("write --drive E --address 0 --value 500"));
  ASSERT_TRUE(Store("write --drive E --address 40 --words 7,0x8"));  // 41 is word 56
  ASSERT_TRUE(Store("write --drive E --user --address 4 --value 9"));
  EXPECT_FALSE(Store("write --drive E --user --address 5 --value 9"));
  EXPECT_FALSE(Store("write --drive E --address 0 --value 65536"));
  EXPECT_EQ(Async(u"decrementMemory", {u"address", u"0"}),
            (Assignments{{u"v", u"499"}, {u"r", u"0"}}));
  EXPECT_EQ(Async(u"readMemory", {u"address", u"40"}), (Assignments{{u"v", u"7"}, {u"r", u"0"}}));
  EXPECT_EQ(Async(u"readMemory", {u"address", u"41"}), (Assignments{{u"v", u"8"}, {u"r", u"0"}}));
  EXPECT_EQ(Async(u"readUserMemory", {u"address", u"4"}),
            (Assignments{{u"v", u"9"}, {u"r", u"0"}}));
  ASSERT_EQ(module_->OnUnload(u"dongle"), 0);
  const std::vector<uint16_t> words = StoredWords(TestDevice('E', "DEMO0001"));
  ASSERT_EQ(words.size(), 57u);
  EXPECT_EQ(words[0], 499);
  EXPECT_EQ(words[1], 20);
  EXPECT_EQ(words[40], 7);
  EXPECT_EQ(words[55], 9);
  EXPECT_EQ(words[56], 8);
}

// The doctor runs the same search: the service of this computer answers its first probe, and
// Initialize would use it; the drives are never searched.
TEST_F(DeviceCommands, DoctorFindsTheServiceThatAnswers) {
  const DeviceInfo device = TestDevice('E');
  MakeStore(device, RecordOf({3}));
  auto service = ServeStore(device);
  ASSERT_TRUE(service);
  ServiceProcess run({"doctor"}, root_ / "doctor.txt", "tarvimo-store");
  const int status = run.Wait();
  const std::string doctor = run.Output();
  EXPECT_EQ(status, 0) << doctor;
  for (const char* line : {
           "key profile: not used (the device service was reached first)\n",
           "    server . (this computer): the service answers after 1 probe(s), ",
           "  request pipe on . (this computer): opened after 1 attempt(s)\n",
           "  the service answered 0 (success)\n",
           "result: Initialize would use the device service on this computer (.)\n",
       }) {
    EXPECT_NE(doctor.find(line), std::string::npos) << line << "in:\n" << doctor;
  }
  EXPECT_EQ(doctor.find("local search:"), std::string::npos) << doctor;

  // A service whose store no longer loads opens no device; the module then never opens the
  // device beside it, and the doctor says what to do next.
  fs::resize_file(StorePath(device), 10);
  ServiceProcess failing({"doctor", "--json"}, root_ / "doctor-json.txt", "tarvimo-store");
  EXPECT_EQ(failing.Wait(), 1);
  const std::string json = failing.Output();
  EXPECT_NE(json.find("\"serviceResult\":9,\"serviceResultText\":\"a store was found"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"result\":\"a device service runs on this computer but opened no device; "
                      "the module never opens the device beside it: see why in the service's log"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"reasonCode\":\"service-opened-no-device\""), std::string::npos) << json;
}

// A run-time key profile that cannot be parsed: Initialize still returns 0, and the debugger
// output holds one line that names the variable and the reason, never a value.
TEST_F(DeviceCommands, AnUnusableKeyProfileLeavesOneDebuggerLine) {
  ASSERT_TRUE(Store("attach --drive E --serial DEMO0001"));
  ASSERT_TRUE(Store("create --drive E"));
  const auto profile = root_ / "profile.txt";
  std::ofstream(profile) << "cipher-key = 00SECRET\ncheck-text = x\n";
  setenv("TARVIMO_KEY_PROFILE", profile.c_str(), 1);
  EXPECT_EQ(Initialize(), 0);
  unsetenv("TARVIMO_KEY_PROFILE");
  EXPECT_EQ(Async(u"readMemory", {u"address", u"0"}), (Assignments{{u"r", u"5"}}));
  std::ifstream in(root_ / "debugger-output");
  std::stringstream text;
  text << in.rdbuf();
  const std::string output = text.str();
  std::size_t lines = 0;
  for (std::size_t at = output.find("TARVIMO_KEY_PROFILE"); at != std::string::npos;
       at = output.find("TARVIMO_KEY_PROFILE", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << output;
  EXPECT_NE(output.find(profile.string() + ": cipher-key is not hexadecimal (the key profile that "
                                           "TARVIMO_KEY_PROFILE names)\n"),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("SECRET"), std::string::npos);
}

#endif

// Load: 8 host threads dispatch 1,000 asynchronous decrements each on one alias, all at once.
// Every command has result and output variables of its own, so that each message can be
// traced to its command.
class CommandLoad : public DeviceCommands {
 protected:
  static constexpr int kHostThreads = 8;
  static constexpr int kPerThread = 1000;
  static constexpr int kCommands = kHostThreads * kPerThread;
  static constexpr size_t kCounter = 3;  // address and word position of the counter

  static std::u16string Name(const char16_t* kind, int thread, int command) {
    return std::u16string(WString::Formatted(u"%s%d_%d", kind, thread, command).View());
  }

  // The store's words before the load: the counter holds `start`, its neighbours stay.
  static std::vector<uint16_t> WordsWith(uint16_t counter) { return {11, 12, 13, counter, 15}; }

  // Dispatches the load and checks what reaches the window against a counter at `start`.
  void DecrementFromEveryThread(uint16_t start) {
    std::atomic<int> refusedDispatches{0};
    std::atomic<int> mostThreads{0};
    std::vector<std::thread> hosts;
    for (int t = 0; t < kHostThreads; ++t) {
      hosts.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          const std::u16string command =
              Command(u"dongle.decrementMemory,", {WString(Name(u"r", t, i)), u"address",
                                                   WString::Formatted(u"%d", int(kCounter)),
                                                   u"result", WString(Name(u"v", t, i))});
          if (module_->Dispatch(command) != 0) ++refusedDispatches;
          NoteThreads(mostThreads);
        }
      });
    }
    for (std::thread& host : hosts) host.join();
    EXPECT_EQ(refusedDispatches.load(), 0);
    // The commands wait for the device in turn; they must not each hold a thread meanwhile.
    EXPECT_LT(mostThreads.load(), 100) << "threads of the process while the load was dispatched";
    const int decremented = std::min<int>(start, kCommands);
    const Assignments all = AwaitAssignments(static_cast<size_t>(kCommands + decremented));
    ExpectPendingCountersReturnToZero();
    // Nothing is pending, so nothing more can arrive: the record is complete.
    const Assignments final = window_->Received();
    EXPECT_EQ(final.size(), all.size());
    ExpectEveryCommandReportedOnce(final, start);
    delivered_ = final.size();
  }

  // Raises `most` to the number of threads this process has now, where the system tells.
  static void NoteThreads(std::atomic<int>& most) {
#ifndef _WIN32
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Threads:", 0) != 0) continue;
      const int now = std::atoi(line.c_str() + 8);
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
    }
#else
    (void)most;
#endif
  }

  // Waits, with a guard against hangs, until `count` assignments have arrived.
  Assignments AwaitAssignments(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    Assignments all = window_->Received();
    while (all.size() < count && std::chrono::steady_clock::now() < deadline) {
      all = window_->WaitFor(count);
    }
    EXPECT_EQ(all.size(), count);
    return all;
  }

  // A command counts as pending until its worker has queued its result, so the last result
  // may arrive a moment before the command stops counting as pending.
  void ExpectPendingCountersReturnToZero() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    auto pending = [&] {
      return module_->Get(u"Plugin_Commands_Pending").rc +
             module_->Get(u"Plugin_Messages_Pending").rc;
    };
    while (pending() != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(module_->Get(u"Plugin_Commands_Pending").text, u"0");
    EXPECT_EQ(module_->Get(u"Plugin_Messages_Pending").text, u"0");
  }

  // Each command's result arrives exactly once, 0 or the refusal 12; a 0 comes after the
  // command's one output, a 12 without one. The outputs are the values from start - 1 down,
  // each exactly once, since every decrement is atomic.
  static void ExpectEveryCommandReportedOnce(const Assignments& all, uint16_t start) {
    struct Seen {
      size_t at;
      size_t times;
      std::u16string value;
    };
    std::unordered_map<std::u16string, Seen> seen;
    for (size_t at = 0; at < all.size(); ++at) {
      auto [entry, fresh] = seen.try_emplace(all[at].first, Seen{at, 0, all[at].second});
      ++entry->second.times;
    }
    int refused = 0;
    std::vector<int> outputs;
    for (int t = 0; t < kHostThreads; ++t) {
      for (int i = 0; i < kPerThread; ++i) {
        const auto result = seen.find(Name(u"r", t, i));
        const auto output = seen.find(Name(u"v", t, i));
        ASSERT_NE(result, seen.end()) << "no result for " << WString(Name(u"r", t, i)).Narrow();
        ASSERT_EQ(result->second.times, 1u);
        if (result->second.value == u"12") {
          ++refused;
          EXPECT_EQ(output, seen.end());
          continue;
        }
        ASSERT_EQ(result->second.value, u"0");
        ASSERT_NE(output, seen.end());
        ASSERT_EQ(output->second.times, 1u);
        EXPECT_LT(output->second.at, result->second.at);
        outputs.push_back(ParseDecimal(WString(output->second.value)));
      }
    }
    const int decremented = std::min<int>(start, kCommands);
    EXPECT_EQ(refused, kCommands - decremented);
    std::sort(outputs.begin(), outputs.end());
    std::vector<int> expected(static_cast<size_t>(decremented));
    for (int k = 0; k < decremented; ++k)
      expected[static_cast<size_t>(k)] = start - decremented + k;
    EXPECT_TRUE(outputs == expected) << "the outputs are not each value once";
  }

  // The counter as the module reads it back.
  Assignments ReadCounter() {
    return Async(u"readMemory", {u"address", WString::Formatted(u"%d", int(kCounter))});
  }
};

// Through a device service of this computer, which serves each request of the one pipe in
// turn.
class NetworkLoad : public CommandLoad, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(NetworkLoad, EveryDecrementCountsOnce) {
  const uint16_t start = GetParam();
  const uint16_t end = start > kCommands ? static_cast<uint16_t>(start - kCommands) : 0;
  const DeviceInfo device = TestDevice('E');
  MakeStore(device, RecordOf(WordsWith(start)));
  auto service = ServeStore(device);
  ASSERT_TRUE(service);
  ASSERT_EQ(Initialize(), 0);

  DecrementFromEveryThread(start);
  EXPECT_EQ(ReadCounter(),
            (Assignments{{u"v", WString::Formatted(u"%d", end).Data()}, {u"r", u"0"}}));
  ASSERT_EQ(module_->OnUnload(u"dongle"), 0);
  service.reset();
  EXPECT_EQ(StoredWords(device), WordsWith(end));
}

// 9,000 ends at 1,000; 5,000 ends at 0 with 3,000 decrements refused.
INSTANTIATE_TEST_SUITE_P(Counters, NetworkLoad, ::testing::Values(uint16_t{9000}, uint16_t{5000}),
                         ::testing::PrintToStringParamName());

#ifndef _WIN32

// Directly on the simulated stick, whose store every decrement rewrites.
class LocalLoad : public CommandLoad, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(LocalLoad, EveryDecrementCountsOnce) {
  const uint16_t start = GetParam();
  const uint16_t end = start > kCommands ? static_cast<uint16_t>(start - kCommands) : 0;
  ASSERT_TRUE(Store("attach --drive E --serial DEMO0001"));
  std::string words;
  for (uint16_t word : WordsWith(start)) words += (words.empty() ? "" : ",") + std::to_string(word);
  ASSERT_TRUE(Store("create --drive E --words " + words));
  ASSERT_EQ(Initialize(), 0);

  DecrementFromEveryThread(start);
  EXPECT_EQ(ReadCounter(),
            (Assignments{{u"v", WString::Formatted(u"%d", end).Data()}, {u"r", u"0"}}));
  ASSERT_EQ(module_->OnUnload(u"dongle"), 0);
  EXPECT_EQ(StoredWords(TestDevice('E', "DEMO0001")), WordsWith(end));
}

INSTANTIATE_TEST_SUITE_P(Counters, LocalLoad, ::testing::Values(uint16_t{9000}, uint16_t{5000}),
                         ::testing::PrintToStringParamName());

// A host window that only counts: recording 100,000 commands' messages would itself grow
// the process. A result is an assignment to "r"; every other one is an output.
class CountingWindow {
 public:
  CountingWindow()
      : window_(platform::HostWindow::Create([this](const std::u16string& text) {
          const bool result = text.find(u"0000000001r") != std::u16string::npos;
          std::lock_guard<std::mutex> lock(mutex_);
          ++(result ? results_ : outputs_);
          arrived_.notify_all();
          return 1;
        })) {}
  int32_t Handle() const { return window_->Handle(); }
  // Waits (at most a minute, a guard against hangs) for `count` results in all.
  size_t AwaitResults(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait_for(lock, std::chrono::minutes(1), [&] { return results_ >= count; });
    return results_;
  }
  size_t Outputs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return outputs_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  size_t results_ = 0;
  size_t outputs_ = 0;
  std::unique_ptr<platform::HostWindow> window_;  // last: its thread uses the counters
};

// Resident set size of this process, in bytes.
size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// 100,000 memory commands in one process, in waves of 50 running at once on the simulated
// stick: once the first 1,000 have warmed the allocator and the thread stacks up, the
// resident set stays where it was. The bound allows 100 bytes per command, far below what
// one leaked context, message or thread would cost.
TEST_F(DeviceCommands, HundredThousandCommandsLeaveTheMemoryWhereItWas) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtimes hold freed memory back, so the figure means nothing";
#endif
  constexpr size_t kWarmUp = 1000, kTotal = 100000, kWave = 50;
  ASSERT_TRUE(Store("attach --drive E --serial DEMO0001"));
  ASSERT_TRUE(Store("create --drive E --words 65535,20,30"));
  ASSERT_EQ(Initialize(), 0);
  CountingWindow counter;
  ASSERT_EQ(module_->Set(u"Plugin_Window", WString::Formatted(u"%d", counter.Handle()).Data()), 0);
  const std::u16string reads[] = {
      Command(u"dongle.readMemory,", {u"r", u"address", u"1", u"result", u"v"}),
      Command(u"dongle.readUserMemory,", {u"r", u"address", u"4", u"result", u"v"}),
      Command(u"dongle.getMemorySize,", {u"r", u"result", u"v"}),
  };
  const std::u16string write =
      Command(u"dongle.writeMemory,", {u"r", u"address", u"2", u"value", u"31"});
  const std::u16string decrement =
      Command(u"dongle.decrementMemory,", {u"r", u"address", u"0", u"result", u"v"});
  // Every save rewrites the store through its copy and flushes it to the medium: one command
  // in 50 saves, so that the save path is in the count without the disk setting the pace.
  size_t outputs = 0;
  auto next = [&](size_t n) -> const std::u16string& {
    const std::u16string& command = n % 50 != 49        ? reads[n % std::size(reads)]
                                    : (n / 50) % 2 == 0 ? write
                                                        : decrement;
    if (&command != &write) ++outputs;
    return command;
  };
  size_t baseline = 0;
  for (size_t sent = 0; sent < kTotal;) {
    for (size_t i = 0; i < kWave; ++i, ++sent) ASSERT_EQ(module_->Dispatch(next(sent)), 0);
    ASSERT_EQ(counter.AwaitResults(sent), sent);
    if (sent == kWarmUp) baseline = ResidentBytes();
  }
  const size_t after = ResidentBytes();
  const long long growth = static_cast<long long>(after) - static_cast<long long>(baseline);
  std::printf("resident after %zu commands: %zu bytes; after %zu: %zu bytes; growth %lld\n",
              kWarmUp, baseline, kTotal, after, growth);
  RecordProperty("resident_after_warm_up", std::to_string(baseline));
  RecordProperty("resident_after_all", std::to_string(after));
  EXPECT_LT(growth, static_cast<long long>((kTotal - kWarmUp) * 100));
  EXPECT_EQ(counter.Outputs(), outputs);  // every command but writeMemory has one
  ASSERT_EQ(module_->Set(u"Plugin_Window", WString::Formatted(u"%d", window_->Handle()).Data()), 0);
}

#endif

}  // namespace
}  // namespace tarvimo::testing
