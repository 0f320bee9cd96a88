// The real module's commands through its exports: the command list and manifest, and every
// memory command against a simulated stick's store as a host script runs them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "local/local_hhli.h"
#include "local/store_file.h"
#include "platform/tick.h"
#include "tests/local/store_fixture.h"
#include "tests/module/module_fixture.h"
#include "tests/service/service_process.h"
#include "tests/temp_folder.h"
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
      EXPECT_EQ(Async(step.command, step.arguments), step.expected)
          << WString(step.command).Narrow();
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

  std::unique_ptr<LoadedModule> module_;
  std::unique_ptr<RecordingWindow> window_;
  size_t delivered_ = 0;
};

constexpr char kServedId[] = "USB\\VID_1234&PID_5678\\0123456789AB";

// A device service of this computer serves a store file: Initialize reaches it over the
// local pipe, and every command works through it. Once the service has vanished, the broken
// connection makes the commands fail: they were never served locally.
TEST_F(DeviceCommands, EveryCommandOnTheNetworkPath) {
  const DeviceInfo device = TestDevice('E');
  MakeStore(device, RecordOf({3, 20, 30}));
  auto service = std::make_unique<ServiceProcess>(
      std::vector<std::string>{"--store", StorePath(device).string(), "--device-id", kServedId},
      root_ / "service-output.txt");
  ASSERT_TRUE(service->Started());
  ASSERT_TRUE(service->AwaitOutput("listening on", 3)) << service->Output();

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

#endif

}  // namespace
}  // namespace tarvimo::testing
