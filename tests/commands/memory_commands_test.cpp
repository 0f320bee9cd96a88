// The memory commands and Initialize's two stages, run as the dispatcher runs them: on a
// PluginInstance with a real store behind a CLocalHHLI, or with a device that fails.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "commands/commands.h"
#include "local/local_hhli.h"
#include "plugin/command_context.h"
#include "plugin/command_text.h"
#include "plugin/plugin_instance.h"
#include "tests/support/store_fixture.h"
#include "util/message.h"

namespace tarvimo {
namespace {

using Handler = int32_t (*)(PluginInstance&, CommandContext&);
using Arguments = std::vector<std::pair<std::u16string, std::u16string>>;

// Keeps the return code apart from the output, so that a test can tell a command that assigned
// nothing from one that assigned an empty text.
struct Outcome {
  int32_t code;
  std::optional<std::u16string> result;  // what the "result" output assigned, if anything
};

// Runs a handler as a synchronous call with the arguments; "result" names the variable "r".
Outcome RunCommand(PluginInstance& instance, Handler handler, const Arguments& arguments) {
  ParsedCommand parsed;
  parsed.alias = u"A";
  for (const auto& [name, value] : arguments) {
    // The handler is called directly, without the parsing of a command text, so the names are
    // trimmed and upper-cased here; RESULT below already has that form.
    parsed.arguments.emplace_back(TrimUpper(WString(name)), WString(value));
  }
  parsed.arguments.emplace_back(u"RESULT", u"r");
  ResultCollector collector;
  int32_t sink = 0;
  CommandContext context(parsed, &collector, &sink);
  // The handler has to run before ResultText is read, since the collector gathers what it assigns.
  Outcome outcome{handler(instance, context), std::nullopt};
  const std::vector<WString> items = GetMessageItems(collector.ResultText());
  // Items come in pairs of variable and value. The bound i + 1 keeps a lone last item from being
  // taken for a pair, and without a pair named r the result stays unset.
  for (size_t i = 0; i + 1 < items.size(); i += 2) {
    if (items[i] == WString(u"r")) outcome.result = std::u16string(items[i + 1].View());
  }
  return outcome;
}

// The command and its arguments, as "readMemory address=40": names a failing row of a table.
std::string Describe(Handler handler, const Arguments& arguments) {
  const std::pair<Handler, const char*> names[] = {
      {ReadMemoryCommand, "readMemory"},
      {WriteMemoryCommand, "writeMemory"},
      {DecrementMemoryCommand, "decrementMemory"},
      {GetMemorySizeCommand, "getMemorySize"},
      {ReadUserMemoryCommand, "readUserMemory"},
      {WriteUserMemoryCommand, "writeUserMemory"},
      {DecrementUserMemoryCommand, "decrementUserMemory"},
  };
  std::string text = "another command";
  // Handlers are told apart by function address; one that is not in the table keeps the general
  // text.
  for (const auto& [command, name] : names) {
    if (command == handler) text = name;
  }
  for (const auto& [name, value] : arguments) {
    text += " " + std::string(WString(name).Narrow()) + "=" + WString(value).Narrow();
  }
  return text;
}

// A device whose every operation fails with one code, counting the calls that reach it.
class FailingDevice : public CHHLI {
 public:
  explicit FailingDevice(int32_t code, std::atomic<int>* calls = nullptr)
      : code_(code), calls_(calls) {}
  HhliResult Initialize() override { return Fail(); }
  HhliResult Increment(int32_t, uint16_t*) override { return Fail(); }
  HhliResult Decrement(int32_t, uint16_t*) override { return Fail(); }
  HhliResult GetUserSpaceSize(int32_t*) override { return Fail(); }
  HhliResult Read(int32_t, int32_t, uint16_t*) override { return Fail(); }
  HhliResult Write(int32_t, int32_t, const uint16_t*) override { return Fail(); }
  HhliResult BeginTransaction() override { return Fail(); }
  HhliResult CommitTransaction() override { return Fail(); }
  HhliResult AbortTransaction() override { return Fail(); }
  HhliResult GetPossibleDongleList(DeviceInfoList&) override { return Fail(); }
  HhliResult GetDriveInfo(DeviceInfo&) override { return Fail(); }

 private:
  HhliResult Fail() {
    if (calls_) ++*calls_;
    return static_cast<HhliResult>(code_);
  }
  int32_t code_;
  std::atomic<int>* calls_;
};

TEST(CommandNumbers, AddressMappingAndMemorySize) {
  struct Row {
    const char16_t* address;
    std::optional<int32_t> general;
    std::optional<int32_t> user;
  };
  // General addresses 0 to 40 are word positions; from 41 on, 15 is added to pass over words 41 to
  // 55. So 41 gives 56, and 2147483632 gives 2147483647, the largest 32-bit value; one more would
  // overflow and gives nothing. User addresses are reduced to 16 bits and must then be 0 to 4, for
  // words 51 to 55: 65540 becomes 4 and gives 55. Parsing stops at the first character that is no
  // digit, so text without a number counts as 0.
  const Row rows[] = {
      {u"0", 0, 51},
      {u"40", 40, std::nullopt},
      {u"41", 56, std::nullopt},
      {u"4", 4, 55},
      {u"5", 5, std::nullopt},
      {u"-1", std::nullopt, std::nullopt},
      {u"65536", 65551, 51},
      {u"65540", 65555, 55},
      {u"2147483632", 2147483647, std::nullopt},
      {u"2147483633", std::nullopt, std::nullopt},
      {u"99999999999", std::nullopt, std::nullopt},
      {u"  +7x", 7, std::nullopt},
      {u"abc", 0, 51},
  };
  for (const Row& row : rows) {
    const WString address(row.address);
    EXPECT_EQ(GeneralPosition(address), row.general) << address.Narrow();
    EXPECT_EQ(UserPosition(address), row.user) << address.Narrow();
  }
  EXPECT_EQ(GeneralPosition(std::nullopt), std::nullopt);
  EXPECT_EQ(UserPosition(std::nullopt), std::nullopt);

  // The way back, from a word count to an address count: 41, 55 and 56 words all give 41, as words
  // 41 to 55 have no general address, and 57 words give 57 - 15 = 42. A negative count gives -1.
  const std::pair<int32_t, int32_t> sizes[] = {{-3, -1}, {0, 0},   {40, 40}, {41, 41},
                                               {55, 41}, {56, 41}, {57, 42}, {61, 46}};
  for (const auto& [words, addresses] : sizes) EXPECT_EQ(AddressesInUse(words), addresses) << words;
}

// Open must come first in a test, as both the commands and Words work on the connection it makes.
class MemoryCommands : public testing::StoreMachine {
 protected:
  void Open(const MemoryRecord& record) {
    const DeviceInfo device = testing::TestDevice('E');
    MakeStore(device, record);
    instance_.ReplaceConnection([&]() -> std::unique_ptr<CHHLI> {
      // The lister holds its own copy of the device, because it is handed to an object that lives
      // on after Open has returned.
      auto local = std::make_unique<CLocalHHLI>(
          keys_, [device] { return DeviceInfoList{device}; }, Locator());
      if (local->Initialize() != 0) return nullptr;
      return local;
    });
    // An opener that gave null leaves the instance without a connection; that shows here rather
    // than as puzzling codes in the test.
    ASSERT_TRUE(instance_.UseConnection());
  }
  std::vector<uint16_t> Words() {
    // Held until the return, so that no replacement can come between asking for the size and
    // reading that many words.
    auto connection = instance_.UseConnection();
    int32_t size = 0;
    EXPECT_EQ(connection->GetUserSpaceSize(&size), 0);
    std::vector<uint16_t> words(static_cast<size_t>(size));
    // An empty vector's data may be null, so an empty memory is not read at all.
    if (size > 0) {
      EXPECT_EQ(connection->Read(0, size, words.data()), 0);
    }
    return words;
  }

  PluginInstance instance_;
};

// Takes the words by value, so a test that passes its own vector still has the starting contents
// to compare with.
MemoryRecord RecordOf(std::vector<uint16_t> words) {
  MemoryRecord record;
  record.words = std::move(words);
  return record;
}

TEST_F(MemoryCommands, MapAddressesReduceValuesAndReport) {
  std::vector<uint16_t> words(58, 0);
  // Each word holds 1000 plus its position, so a value read back tells which word was reached.
  // Word 3 then gets 1 to allow exactly one decrement, and word 52, which is user address 1, gets
  // 0 to refuse even the first.
  for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint16_t>(1000 + i);
  words[3] = 1;
  words[52] = 0;
  Open(RecordOf(words));

  struct Row {
    Handler handler;
    Arguments arguments;
    int32_t code;
    const char16_t* result;  // the result variable's value, nullptr when none is set
  };
  // The rows share one store and their order matters: address 3 goes from 1 to 0, and the same
  // decrement then gives 12. An address that is missing or out of range gives 11, a write without
  // a value 6. Reading address 5000, past the end, gives 0. The size comes last, 58 - 15 = 43, and
  // so shows that neither that read nor the writes made the memory longer.
  const Row rows[] = {
      {ReadMemoryCommand, {{u"address", u"40"}}, 0, u"1040"},
      {ReadMemoryCommand, {{u"address", u"41"}}, 0, u"1056"},
      {ReadMemoryCommand, {{u"address", u"-1"}}, 11, nullptr},
      {ReadMemoryCommand, {}, 11, nullptr},
      {ReadMemoryCommand, {{u"address", u"2147483633"}}, 11, nullptr},
      {ReadMemoryCommand, {{u"address", u"5000"}}, 0, u"0"},
      {ReadUserMemoryCommand, {{u"address", u"4"}}, 0, u"1055"},
      {ReadUserMemoryCommand, {{u"address", u"65540"}}, 0, u"1055"},
      {ReadUserMemoryCommand, {{u"address", u"5"}}, 11, nullptr},
      {DecrementMemoryCommand, {{u"address", u"3"}}, 0, u"0"},
      {DecrementMemoryCommand, {{u"address", u"3"}}, 12, nullptr},
      {DecrementUserMemoryCommand, {{u"address", u"1"}}, 12, nullptr},
      {DecrementUserMemoryCommand, {{u"address", u"2"}}, 0, u"1052"},
      {DecrementMemoryCommand, {}, 11, nullptr},
      {WriteMemoryCommand, {{u"address", u"7"}, {u"value", u"70000"}}, 0, nullptr},
      {WriteMemoryCommand, {{u"address", u"8"}, {u"value", u"-1"}}, 0, nullptr},
      {WriteMemoryCommand, {{u"address", u"9"}}, 6, nullptr},
      {WriteMemoryCommand, {{u"value", u"1"}}, 11, nullptr},
      {WriteUserMemoryCommand, {{u"address", u"65536"}, {u"value", u"9"}}, 0, nullptr},
      {WriteUserMemoryCommand, {{u"address", u"5"}, {u"value", u"9"}}, 11, nullptr},
      {GetMemorySizeCommand, {}, 0, u"43"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Describe(row.handler, row.arguments));
    const Outcome outcome = RunCommand(instance_, row.handler, row.arguments);
    EXPECT_EQ(outcome.code, row.code);
    // Unset is expected for failures and also for successful writes, which report by their code
    // alone.
    if (row.result) {
      EXPECT_EQ(outcome.result, std::u16string(row.result));
    } else {
      EXPECT_EQ(outcome.result, std::nullopt);
    }
  }
  // The whole memory is compared, so a write that strayed to another word fails too. Values keep
  // their low 16 bits: 70000 - 65536 = 4464, and -1 becomes 65535. User address 2 is word 53, down
  // from 1053, and user address 65536 counts as 0, which is word 51.
  std::vector<uint16_t> expected = words;
  expected[3] = 0;
  expected[53] = 1052;
  expected[7] = 4464;
  expected[8] = 65535;
  expected[51] = 9;
  EXPECT_EQ(Words(), expected);
}

TEST_F(MemoryCommands, WriteBeyondTheEndExtendsTheMemoryWithZeros) {
  // 41 words fill general addresses 0 to 40 exactly. Address 45 is word 45 + 15 = 60, so the write
  // needs 61 words, and words 41 to 59 in between become 0, the user words among them.
  Open(RecordOf(std::vector<uint16_t>(41, 5)));
  EXPECT_EQ(RunCommand(instance_, WriteMemoryCommand, {{u"address", u"45"}, {u"value", u"7"}}).code,
            0);
  std::vector<uint16_t> expected(61, 0);
  std::fill(expected.begin(), expected.begin() + 41, 5);
  expected[60] = 7;
  EXPECT_EQ(Words(), expected);
  // 61 words less the 15 passed over give 46, one more than the address just written.
  EXPECT_EQ(RunCommand(instance_, GetMemorySizeCommand, {}).result, u"46");
}

// Each command's code without a connection, and with a device whose every call fails with
// a given code: the device's own code never reaches the script.
TEST(MemoryCommandFailures, NoConnectionAndFailingDevice) {
  struct Row {
    Handler handler;
    Arguments arguments;
    int32_t none;     // without a connection
    int32_t failed1;  // device answers 1 (a lost connection)
    int32_t failed6;  // device answers 6 (a decrement of a word at 0)
  };
  const Arguments address = {{u"address", u"2"}};
  const Arguments write = {{u"address", u"2"}, {u"value", u"3"}};
  // Reads and the size turn both device codes into 5, and writes turn both into 6. The decrements
  // tell them apart: 1 becomes 2 and 6 becomes 12, while their own 6 means that there is no
  // connection.
  const Row rows[] = {
      {ReadMemoryCommand, address, 5, 5, 5},           {WriteMemoryCommand, write, 6, 6, 6},
      {DecrementMemoryCommand, address, 6, 2, 12},     {GetMemorySizeCommand, {}, 5, 5, 5},
      {ReadUserMemoryCommand, address, 5, 5, 5},       {WriteUserMemoryCommand, write, 6, 6, 6},
      {DecrementUserMemoryCommand, address, 6, 2, 12},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Describe(row.handler, row.arguments));
    // A new instance has no connection until ReplaceConnection gives it one, which is the case
    // this column needs.
    PluginInstance none;
    Outcome outcome = RunCommand(none, row.handler, row.arguments);
    EXPECT_EQ(outcome.code, row.none);
    EXPECT_EQ(outcome.result, std::nullopt);
    for (const auto& [deviceCode, expected] :
         {std::pair{1, row.failed1}, std::pair{6, row.failed6}}) {
      PluginInstance failing;
      // The code is captured through an initialiser because C++17 does not let a lambda capture a
      // structured binding by name. The opener returns the device without calling Initialize, so
      // the failure first shows in the command itself.
      failing.ReplaceConnection(
          [code = deviceCode] { return std::make_unique<FailingDevice>(code); });
      outcome = RunCommand(failing, row.handler, row.arguments);
      EXPECT_EQ(outcome.code, expected) << "device code " << deviceCode;
      EXPECT_EQ(outcome.result, std::nullopt);
    }
  }
}

// A device that opens (Initialize gives 0) or not, and counts how many live.
class CountedDevice : public FailingDevice {
 public:
  CountedDevice(int32_t initialize, std::atomic<int>& live)
      : FailingDevice(1), initialize_(initialize), live_(live) {
    ++live_;
  }
  ~CountedDevice() override { --live_; }
  HhliResult Initialize() override { return static_cast<HhliResult>(initialize_); }

 private:
  int32_t initialize_;
  std::atomic<int>& live_;
};

TEST(OpenConnection, NetworkFirstThenLocalOnlyWithoutAServiceHere) {
  struct Row {
    const char* what;
    std::optional<int32_t> network;  // its Initialize result; nothing: not allocated
    bool serviceHere;
    std::optional<int32_t> local;
    const char* opened;  // "network", "local" or "none"
    bool localTried;
  };
  // Local access needs both a failed network stage and no service here, so the fourth row ends
  // with none although its local device would open. An allocation that throws counts as a failed
  // stage, just like an Initialize that does not give 0.
  const Row rows[] = {
      {"network answers", 0, false, 0, "network", false},
      {"no service anywhere", 4, false, 0, "local", true},
      {"network not allocated", std::nullopt, false, 0, "local", true},
      {"service here but its device fails", 4, true, 0, "none", false},
      {"local fails", 4, false, 9, "none", true},
      {"local not allocated", 4, false, std::nullopt, "none", true},
  };
  for (const Row& row : rows) {
    // Declared before the opened device, which is therefore destroyed first and can still count
    // itself out.
    std::atomic<int> live{0};
    CHHLI* network = nullptr;
    CHHLI* local = nullptr;
    bool localTried = false;
    auto make = [&](std::optional<int32_t> result, CHHLI** made) -> std::unique_ptr<CHHLI> {
      // Fails as a real allocation would. The test does not catch it, so OpenConnection has to.
      if (!result) throw std::bad_alloc();
      auto device = std::make_unique<CountedDevice>(*result, live);
      *made = device.get();
      return device;
    };
    ConnectionOpeners openers{
        [&] { return make(row.network, &network); },
        [&] { return row.serviceHere; },
        [&] {
          // Set before the device is made, so that an attempt whose allocation throws counts as
          // tried too.
          localTried = true;
          return make(row.local, &local);
        },
    };
    std::unique_ptr<CHHLI> opened = OpenConnection(openers);
    // The local object may reuse the freed network object's address: compare it first.
    const std::string which = !opened                   ? "none"
                              : opened.get() == local   ? "local"
                              : opened.get() == network ? "network"
                                                        : "other";
    EXPECT_EQ(which, row.opened) << row.what;
    EXPECT_EQ(localTried, row.localTried) << row.what;
    EXPECT_EQ(live, opened ? 1 : 0) << row.what << ": failed access objects are destroyed";
  }
}

// A replacement waits for the command that uses the connection, and no command sees a
// destroyed connection.
TEST(PluginInstanceConnection, ReplacementWaitsForRunningCommands) {
  std::atomic<int> live{0};
  PluginInstance instance;
  instance.ReplaceConnection([&] { return std::make_unique<CountedDevice>(0, live); });
  std::atomic<bool> using_{false};
  std::atomic<bool> replaced{false};
  std::thread command([&] {
    auto connection = instance.UseConnection();
    // Set only once the connection is held. The main thread waits for it, so the replacement
    // cannot begin before the command has its connection.
    using_ = true;
    // Leaves the replacement 50 ms to go ahead wrongly. Its flag is set inside the opener, so the
    // check below also shows that the opener does not run while a command holds the connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(replaced) << "the connection was replaced under a running command";
    EXPECT_EQ(connection->Initialize(), 0);
  });
  while (!using_) std::this_thread::yield();
  // This opener gives null, so the old device goes and none follows: the live count falls to 0 and
  // UseConnection then gives a false value.
  instance.ReplaceConnection([&] {
    replaced = true;
    return std::unique_ptr<CHHLI>();
  });
  command.join();
  EXPECT_EQ(live, 0);
  EXPECT_FALSE(instance.UseConnection());
}

}  // namespace
}  // namespace tarvimo
