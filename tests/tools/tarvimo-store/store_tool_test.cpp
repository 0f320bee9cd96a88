// tarvimo-store, run as a process beside the test program.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "tarvimo_key_profile.h"
#include "tests/support/service_process.h"
#include "tests/support/store_fixture.h"
#include "util/coding.h"
#include "util/store_cipher.h"

namespace tarvimo {
namespace {

using testing::fs::path;

path ProgramFolder() {
#ifdef _WIN32
  wchar_t buffer[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  return path(buffer).parent_path();
#else
  return testing::fs::read_symlink("/proc/self/exe").parent_path();
#endif
}

struct Outcome {
  int exitCode;
  std::string output;
};

class StoreToolTest : public testing::StoreMachine {
 protected:
  // Runs the tool with the arguments (already quoted for the shell) and collects its output.
  Outcome Run(const std::string& arguments) {
    const path tool = ProgramFolder() / "tarvimo-store";
    const path output = root_ / "tool-output.txt";
    std::string command =
        "\"" + tool.string() + "\" " + arguments + " > \"" + output.string() + "\" 2>&1";
#ifdef _WIN32
    command = "\"" + command + "\"";  // cmd strips the outer quotes
#endif
    const int status = std::system(command.c_str());
    std::ifstream in(output);
    std::stringstream text;
    text << in.rdbuf();
#ifdef _WIN32
    return {status, text.str()};
#else
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
#endif
  }

  // The drive argument: a letter on Linux, the drive's folder on Windows.
  std::string Drive(char letter) {
#ifdef _WIN32
    return "--root \"" + DriveFolder(letter).string() + "\"";
#else
    DriveFolder(letter);
    return std::string("--drive ") + letter;
#endif
  }

  // Cuts a save of `words` short as a pulled device would, between the copy's flush and the
  // end of the store's rewrite: a complete copy waits beside a torn store.
  void LeaveCompleteCopy(const DeviceInfo& device, const Units& words) {
    auto faults = std::make_shared<testing::MediumFaults>();
    CStoreFile store(keys_, Locator(), testing::FaultyOpener(faults));
    ASSERT_EQ(store.Open(&device), CStoreFile::OpenOutcome::kOpen);
    faults->failAt = faults->changes + 4;
    faults->pulled = true;
    ASSERT_FALSE(store.Save(PackRecord(testing::RecordOf(words))));
    ASSERT_TRUE(testing::fs::exists(CopyPath(device)));
  }

  path CopyPath(const DeviceInfo& device) const {
    return StorePath(device).string() + ".pending";
  }

  // Changes two bytes of the enciphered store: its decipherment changes there and in the
  // cipher block that follows.
  void DamageStoreAt(const DeviceInfo& device, std::size_t offset) {
    auto bytes = testing::ReadBytes(StorePath(device));
    bytes.at(offset) ^= 0x5A;
    bytes.at(offset + 1) ^= 0xA5;
    testing::WriteBytes(StorePath(device), bytes);
  }

  static bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }

  const DeviceInfo device_ = testing::TestDevice('E');
  const std::string id_ = "--device-id \"USB\\VID_1234&PID_5678\\0123456789AB\"";
};

TEST_F(StoreToolTest, CreatedStoreLoadsAndDumpsItsWordsButNoSecrets) {
  Outcome created = Run("create " + Drive('E') + " " + id_ + " --words 1,0x10,65535");
  ASSERT_EQ(created.exitCode, 0) << created.output;
  CStoreFile store(keys_, Locator());
  ASSERT_EQ(store.Open(&device_), CStoreFile::OpenOutcome::kOpen);
  Units payload;
  ASSERT_TRUE(store.Load(&payload));
  EXPECT_EQ(payload, PackRecord(testing::RecordOf({1, 16, 65535})));

  Outcome dump = Run("dump " + Drive('E') + " " + id_);
  EXPECT_EQ(dump.exitCode, 0) << dump.output;
  EXPECT_NE(dump.output.find("magic: 0xABEF"), std::string::npos) << dump.output;
  EXPECT_NE(dump.output.find("words: 3"), std::string::npos);
  EXPECT_NE(dump.output.find("    1    16 65535"), std::string::npos) << dump.output;
  const std::string check(keys_->CheckText().begin(), keys_->CheckText().end());
  EXPECT_EQ(dump.output.find(check.substr(0, 12)), std::string::npos);
  EXPECT_EQ(dump.output.find(check.substr(20, 12)), std::string::npos);

  EXPECT_EQ(Run("verify " + Drive('E') + " " + id_).exitCode, 0);
  EXPECT_EQ(Run("create " + Drive('E') + " " + id_).exitCode, 1);  // never overwrites
}

TEST_F(StoreToolTest, VerifyFailsForMissingDamagedAndCutStoresAndSaysWhy) {
  const Outcome missing = Run("verify " + Drive('E') + " " + id_);
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.output.find("no store file"), std::string::npos) << missing.output;
  ASSERT_EQ(Run("create " + Drive('E') + " " + id_ + " --words 1,2,3").exitCode, 0);
  const auto good = testing::ReadBytes(StorePath(device_));
  testing::WriteBytes(StorePath(device_), std::vector<std::uint8_t>(220, 3));
  const Outcome damaged = Run("verify " + Drive('E') + " " + id_);
  EXPECT_EQ(damaged.exitCode, 1);
  EXPECT_NE(damaged.output.find("does not load: the check text does not decipher under this key "
                                "profile"),
            std::string::npos)
      << damaged.output;
  testing::WriteBytes(StorePath(device_), std::vector<std::uint8_t>(good.begin(), good.end() - 2));
  const Outcome cut = Run("verify " + Drive('E') + " " + id_);
  EXPECT_EQ(cut.exitCode, 1);
  EXPECT_NE(cut.output.find("does not load: the store was cut short"), std::string::npos)
      << cut.output;
  EXPECT_EQ(Run("dump " + Drive('E') + " " + id_).exitCode, 1);
}

// A store that cannot be written to is inspected all the same; the store is left as it was.
TEST_F(StoreToolTest, DumpAndVerifyOnlyReadTheStore) {
  ASSERT_EQ(Run("create " + Drive('E') + " " + id_ + " --words 7,8").exitCode, 0);
  const auto before = testing::ReadBytes(StorePath(device_));
  testing::ReadOnlyFile readOnly(StorePath(device_));
  if (!readOnly.Holds()) GTEST_SKIP() << "no file can be made read-only here";
  const Outcome verify = Run("verify " + Drive('E') + " " + id_);
  EXPECT_EQ(verify.exitCode, 0) << verify.output;
  const Outcome dump = Run("dump " + Drive('E') + " " + id_);
  EXPECT_EQ(dump.exitCode, 0) << dump.output;
  EXPECT_NE(dump.output.find("    7     8"), std::string::npos) << dump.output;
  EXPECT_EQ(testing::ReadBytes(StorePath(device_)), before);
}

// Each way a store fails to load is named from what the file holds, with the next step.
TEST_F(StoreToolTest, VerifyNamesWhichWayTheStoreIsDamaged) {
  ASSERT_EQ(Run("create " + Drive('E') + " " + id_ + " --words 1,2,3").exitCode, 0);
  const auto good = testing::ReadBytes(StorePath(device_));
  const DeviceInfo other = testing::TestDevice('F', "OTHER0000001");
  MakeStore(other, testing::RecordOf({1, 2, 3}));
  const auto othersStore = testing::ReadBytes(StorePath(other));
  using Bytes = std::vector<std::uint8_t>;
  auto grown = good;
  grown.resize(good.size() + 100, 7);
  auto flipped = [&](std::size_t offset) {
    Bytes bytes = good;
    bytes[offset] ^= 0x5A;
    return bytes;
  };
  const struct {
    const char* name;
    Bytes bytes;
    const char* says;
  } cases[] = {
      {"empty", {}, "the store file is empty (0 bytes)"},
      {"cut to 150 bytes", Bytes(good.begin(), good.begin() + 150), "the store was cut short"},
      {"cut by 2 bytes", Bytes(good.begin(), good.end() - 2), "the store was cut short"},
      {"cut into its check text", Bytes(good.begin(), good.begin() + 60),
       "the store was cut short: 60 bytes end before its check text does"},
      {"grown by 100 bytes", grown,
       "the store was grown: 100 bytes follow the end of its trailer; cut the file back to its "
       "first 226 bytes"},
      {"another device's", othersStore, "the store is another device's under this key profile"},
      {"check text damaged", flipped(40), "the check text does not decipher: the store is damaged"},
      {"trailer damaged", flipped(good.size() - 30), "the trailer is damaged"},
      {"no store at all", Bytes(220, 3), "another key profile's store, or no store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WriteBytes(StorePath(device_), c.bytes);
    const Outcome verify = Run("verify " + Drive('E') + " " + id_);
    EXPECT_EQ(verify.exitCode, 1) << verify.output;
    EXPECT_TRUE(Has(verify.output, c.says)) << verify.output;
    // Every failure names the next step.
    EXPECT_TRUE(Has(verify.output, "restore") || Has(verify.output, "'create'") ||
                Has(verify.output, "cut the file back"))
        << verify.output;
    EXPECT_EQ(testing::ReadBytes(StorePath(device_)), c.bytes);
  }
}

// Two bytes changed before the payload garble the record's magic, while the check text and
// the trailer still hold: the memory would read as empty, so every tool fails and says so.
TEST_F(StoreToolTest, APayloadWithoutItsRecordFailsEveryInspection) {
  ASSERT_EQ(Run("create " + Drive('E') + " " + id_ + " --words 1,2,3,4,5,6").exitCode, 0);
  DamageStoreAt(device_, 120);
  const auto damaged = testing::ReadBytes(StorePath(device_));
  for (const char* command : {"verify", "dump"}) {
    SCOPED_TRACE(command);
    const Outcome outcome = Run(std::string(command) + " " + Drive('E') + " " + id_);
    EXPECT_EQ(outcome.exitCode, 1) << outcome.output;
    EXPECT_TRUE(Has(outcome.output,
                    "does not start with the record's magic: the record is "
                    "damaged and the memory reads as empty; restore"))
        << outcome.output;
    EXPECT_FALSE(Has(outcome.output, "store loads:")) << outcome.output;
  }
  const Outcome dump = Run("dump " + Drive('E') + " " + id_);
  EXPECT_TRUE(Has(dump.output, "payload units: 12")) << dump.output;
  EXPECT_TRUE(Has(dump.output, "       8:     3     4     5     6\n")) << dump.output;  // intact
  const Outcome write = Run("write " + Drive('E') + " " + id_ + " --address 3 --value 99");
  EXPECT_EQ(write.exitCode, 1) << write.output;
  EXPECT_TRUE(Has(write.output, "the record is damaged")) << write.output;
  EXPECT_TRUE(Has(write.output, "nothing was written")) << write.output;
  EXPECT_EQ(testing::ReadBytes(StorePath(device_)), damaged);
}

// A save cut short leaves a copy beside the store: dump and verify say what they found, show
// what a complete copy holds, and leave both files as they were.
TEST_F(StoreToolTest, DumpAndVerifyTellOfAWaitingSaveCopyAndLeaveIt) {
  ASSERT_EQ(Run("create " + Drive('E') + " " + id_ + " --words 1,2,3").exitCode, 0);
  LeaveCompleteCopy(device_, {4, 5, 6, 7});
  const auto store = testing::ReadBytes(StorePath(device_));
  const auto copy = testing::ReadBytes(CopyPath(device_));
  const Outcome dump = Run("dump " + Drive('E') + " " + id_);
  EXPECT_EQ(dump.exitCode, 0) << dump.output;
  EXPECT_TRUE(Has(dump.output, "save copy: a complete save copy is waiting at ")) << dump.output;
  EXPECT_TRUE(Has(dump.output, "the values shown come from the copy")) << dump.output;
  EXPECT_TRUE(Has(dump.output, "    4     5     6     7")) << dump.output;
  const Outcome verify = Run("verify " + Drive('E') + " " + id_);
  EXPECT_EQ(verify.exitCode, 0) << verify.output;
  EXPECT_TRUE(Has(verify.output, "a complete save copy is waiting")) << verify.output;
  EXPECT_EQ(testing::ReadBytes(StorePath(device_)), store);
  EXPECT_EQ(testing::ReadBytes(CopyPath(device_)), copy);

  // A copy whose save never reached the store: the store's own words, and the copy stays.
  testing::fs::remove(StorePath(device_));
  testing::fs::remove(CopyPath(device_));
  ASSERT_EQ(Run("create " + Drive('E') + " " + id_ + " --words 1,2,3").exitCode, 0);
  testing::WriteBytes(CopyPath(device_), std::vector<std::uint8_t>(copy.begin(), copy.end() - 9));
  const Outcome incomplete = Run("dump " + Drive('E') + " " + id_);
  EXPECT_EQ(incomplete.exitCode, 0) << incomplete.output;
  EXPECT_TRUE(Has(incomplete.output, "save copy: an incomplete save copy lies at "))
      << incomplete.output;
  EXPECT_TRUE(Has(incomplete.output, "    1     2     3")) << incomplete.output;
  EXPECT_EQ(testing::ReadBytes(CopyPath(device_)).size(), copy.size() - 9);
}

// What no save made, at the copy's path, stops every save: verify and dump name it, exit 1,
// and leave it where it is.
TEST_F(StoreToolTest, NamesANonFileAtTheSaveCopysPath) {
  ASSERT_EQ(Run("create " + Drive('E') + " " + id_ + " --words 1,2,3").exitCode, 0);
  const path copy = CopyPath(device_);
  testing::fs::remove(copy);  // the copy file that the create's save left, its tag zeroed
  const path victim = root_ / "victim";
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* says;
  };
  std::vector<Case> cases = {
      {"folder", [&] { testing::fs::create_directory(copy); },
       "a folder is at the save copy's path"},
  };
#ifndef _WIN32
  cases.push_back({"link to a folder",
                   [&] {
                     testing::fs::create_directory(victim);
                     testing::fs::create_directory_symlink(victim, copy);
                   },
                   "a link is at the save copy's path"});
  cases.push_back({"dangling link",
                   [&] { testing::fs::create_symlink(root_ / "nowhere" / "x", copy); },
                   "a link is at the save copy's path"});
  cases.push_back({"pipe", [&] { ASSERT_EQ(mkfifo(copy.c_str(), 0600), 0); },
                   "something other than a file (a pipe or a device)"});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    for (const char* command : {"verify", "dump"}) {
      const Outcome outcome = Run(std::string(command) + " " + Drive('E') + " " + id_);
      EXPECT_EQ(outcome.exitCode, 1) << command << "\n" << outcome.output;
      EXPECT_TRUE(Has(outcome.output, c.says)) << command << "\n" << outcome.output;
      EXPECT_TRUE(Has(outcome.output, "remove it")) << outcome.output;
    }
    EXPECT_TRUE(testing::fs::exists(testing::fs::symlink_status(copy)));  // left in place
    std::error_code ignored;
    testing::fs::remove(copy, ignored);
    testing::fs::remove_all(victim, ignored);
  }
}

// A write that would grow the store past a few KB asks for --grow first; any growth is told.
// dump --by-address names each word that scripts reach by its address, the positions that no
// address reaches left out.
TEST_F(StoreToolTest, DumpByAddressNamesEachWordAsScriptsReachIt) {
  ASSERT_EQ(Run("create " + Drive('E') + " " + id_ + " --words 1,2,3").exitCode, 0);
  ASSERT_EQ(Run("write " + Drive('E') + " " + id_ + " --address 42 --value 9").exitCode, 0);
  ASSERT_EQ(Run("write " + Drive('E') + " " + id_ + " --user --address 2 --value 5").exitCode, 0);
  const Outcome dump = Run("dump " + Drive('E') + " " + id_ + " --by-address");
  EXPECT_EQ(dump.exitCode, 0) << dump.output;
  for (const char* line :
       {"words: 58\n", "word 0 (address 0): 1\n", "word 40 (address 40): 0\n",
        "word 56 (address 41): 0\n", "word 57 (address 42): 9\n", "word 51 (user address 0): 0\n",
        "word 53 (user address 2): 5\n", "word 55 (user address 4): 0\n"}) {
    EXPECT_TRUE(Has(dump.output, line)) << line << "in:\n" << dump.output;
  }
  EXPECT_FALSE(Has(dump.output, "word 41 ")) << dump.output;
  EXPECT_FALSE(Has(dump.output, "user address 5")) << dump.output;
  EXPECT_FALSE(Has(dump.output, "       0:")) << dump.output;  // not the words as they lie
  EXPECT_EQ(Run("verify " + Drive('E') + " " + id_ + " --by-address").exitCode, 2);
}

TEST_F(StoreToolTest, WriteGrowsALargeWayOnlyWithGrow) {
  ASSERT_EQ(Run("create " + Drive('E') + " " + id_ + " --words 1,2,3").exitCode, 0);
  const auto before = testing::ReadBytes(StorePath(device_));
  const Outcome refused = Run("write " + Drive('E') + " " + id_ + " --address 5000 --value 9");
  EXPECT_EQ(refused.exitCode, 1) << refused.output;
  EXPECT_TRUE(Has(refused.output, "would grow the store from 3 to ")) << refused.output;
  EXPECT_TRUE(Has(refused.output, "nothing was written: give --grow")) << refused.output;
  EXPECT_EQ(testing::ReadBytes(StorePath(device_)), before);

  const Outcome small = Run("write " + Drive('E') + " " + id_ + " --address 9 --value 9");
  EXPECT_EQ(small.exitCode, 0) << small.output;
  EXPECT_TRUE(Has(small.output, "warning: the store grew from 3 to 10 words (240 bytes)"))
      << small.output;
  const Outcome grown = Run("write " + Drive('E') + " " + id_ + " --address 5000 --value 9 --grow");
  EXPECT_EQ(grown.exitCode, 0) << grown.output;
  EXPECT_TRUE(Has(grown.output, "warning: the store grew from 10 to ")) << grown.output;
  EXPECT_GT(testing::fs::file_size(StorePath(device_)), 10000u);
  const Outcome within = Run("write " + Drive('E') + " " + id_ + " --address 100 --value 1");
  EXPECT_EQ(within.exitCode, 0) << within.output;  // no growth: no --grow, no warning
  EXPECT_FALSE(Has(within.output, "warning")) << within.output;
  EXPECT_EQ(Run("verify " + Drive('E') + " " + id_ + " --grow").exitCode, 2);
}

#ifndef _WIN32
// A create that cannot write its store leaves neither file nor folder, so a retry works.
TEST_F(StoreToolTest, FailedCreateLeavesNothingBehind) {
  Outcome failed;
  {
    testing::FileSizeLimit full(100);  // the tool inherits the limit
    failed = Run("create " + Drive('E') + " " + id_);
  }
  EXPECT_EQ(failed.exitCode, 1) << failed.output;
  EXPECT_FALSE(testing::fs::exists(StorePath(device_)));
  EXPECT_FALSE(testing::fs::exists(DriveFolder('E') / "Security"));
  testing::fs::create_directories(DriveFolder('E') / "Security");  // a folder already there stays
  {
    testing::FileSizeLimit full(100);
    EXPECT_EQ(Run("create " + Drive('E') + " " + id_).exitCode, 1);
  }
  EXPECT_TRUE(testing::fs::is_empty(DriveFolder('E') / "Security"));  // no store, no copy
  EXPECT_EQ(Run("create " + Drive('E') + " " + id_).exitCode, 0);
  EXPECT_EQ(Run("verify " + Drive('E') + " " + id_).exitCode, 0);
}
#endif

TEST_F(StoreToolTest, HelpAndBadCommandLines) {
  const Outcome help = Run("--help");
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.output.find("Usage: tarvimo-store"), std::string::npos);
  const std::string bad[] = {
      "",
      "frobnicate " + id_,
      "create " + id_,
      "create --drive EF " + id_,
      "create " + Drive('E'),
      "create " + Drive('E') + " --device-id \"USB\\VID_1234&PID_5678\\6&1&0\"",
      "create " + Drive('E') + " " + id_ + " --words 1,x",
      "create " + Drive('E') + " " + id_ + " --words 65536",
      "verify " + Drive('E') + " " + id_ + " --words 1",
      "verify " + Drive('E') + " " + id_ + " --color",
  };
  for (const std::string& arguments : bad) {
    const Outcome outcome = Run(arguments);
    EXPECT_EQ(outcome.exitCode, 2) << arguments << "\n" << outcome.output;
    EXPECT_NE(outcome.output.find("tarvimo-store:"), std::string::npos) << arguments;
  }
  EXPECT_FALSE(testing::fs::exists(DriveFolder('E') / "Security"));
}

// tarvimo-store doctor: the module's own device search, step by step.
class DoctorTest : public StoreToolTest {
 protected:
  // The line of the doctor's text output that starts with `start`; empty when none.
  static std::string LineOf(const std::string& output, const std::string& start) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(start, 0) == 0) return line;
    }
    return {};
  }
  // The line of the store tried on the drive.
  static std::string StoreLine(const std::string& output, char letter) {
    const std::string drive(1, letter);
    return LineOf(output, "    " + drive + ": " + drive + ":\\Security\\");
  }
};

// Under Wine: the real walk and drives, a machine without a stick, and the service search.
TEST_F(DoctorTest, ReportsTheServiceSearchAndNoStick) {
  const Outcome doctor = Run("doctor");
  EXPECT_EQ(doctor.exitCode, 1) << doctor.output;
  EXPECT_NE(doctor.output.find("service search:"), std::string::npos) << doctor.output;
  EXPECT_NE(LineOf(doctor.output, "    server . (this computer): no service after 5 probe(s)"), "")
      << doctor.output;
  // Every status comes with its meaning.
  const std::string browse = LineOf(doctor.output, "  browse list: status ");
  EXPECT_NE(browse.find(" ("), std::string::npos) << doctor.output;
  EXPECT_EQ(browse.find("system error"), std::string::npos) << doctor.output;
#ifndef _WIN32
  EXPECT_NE(browse.find("status 2184 (no browser service"), std::string::npos) << browse;
#endif
  EXPECT_NE(
      LineOf(doctor.output, "  request pipe on . (this computer): not opened after 20 attempt(s)"),
      "")
      << doctor.output;
  EXPECT_NE(doctor.output.find("device service on this computer"), std::string::npos);
  EXPECT_NE(doctor.output.find("USB mass-storage devices of the walk: 0"), std::string::npos)
      << doctor.output;
  EXPECT_NE(LineOf(doctor.output, "no device: no stick:"), "") << doctor.output;
#ifdef _WIN32
  const Outcome list = Run("list");  // the drives of the same walk
  EXPECT_EQ(list.exitCode, 0) << list.output;
  EXPECT_NE(list.output.find("no USB drive is attached"), std::string::npos) << list.output;
#else
  // Provisioning with nothing attached names the way on.
  const Outcome create = Run("create --drive E");
  EXPECT_EQ(create.exitCode, 2);
  EXPECT_NE(create.output.find("'tarvimo-store list'"), std::string::npos) << create.output;
  EXPECT_NE(create.output.find("'tarvimo-store attach'"), std::string::npos) << create.output;
#endif
  const std::string fingerprint = keys_->Fingerprint();
  EXPECT_NE(doctor.output.find("fingerprint " + fingerprint), std::string::npos);

  const Outcome json = Run("doctor --json");
  EXPECT_EQ(json.exitCode, 1);
  EXPECT_EQ(json.output.rfind("{\"keyProfile\":{\"fingerprint\":\"" + fingerprint, 0), 0u)
      << json.output;
  EXPECT_NE(json.output.find("\"opens\":false"), std::string::npos) << json.output;
  EXPECT_NE(json.output.find("\"reasonCode\":\"no-stick\""), std::string::npos) << json.output;
  EXPECT_NE(json.output.find("\"browseStatusText\":\"no "), std::string::npos) << json.output;
  EXPECT_EQ(Run("doctor --color").exitCode, 2);
}

#ifndef _WIN32
// One stick for each reason a store does not open; Initialize tries them all in drive order,
// and the doctor names the reason of each. With a good store the first drive opens.
TEST_F(DoctorTest, NamesWhyEachStoreDoesNotOpen) {
  auto attach = [&](char letter, const std::string& serial) {
    const Outcome attached = Run(std::string("attach --drive ") + letter + " --serial " + serial);
    ASSERT_EQ(attached.exitCode, 0) << attached.output;
  };
  attach('E', "SERIAL0E");  // no store
  ASSERT_EQ(Run("attach --drive F --no-serial").exitCode, 0);
  for (char letter : std::string("GHIJKLM")) attach(letter, std::string("SERIAL0") + letter);
  for (char letter : std::string("GHIJ"))
    ASSERT_EQ(Run(std::string("create --drive ") + letter + " --words 1,2,3").exitCode, 0);
  const DeviceInfo g = testing::TestDevice('G', "SERIAL0G");
  const DeviceInfo h = testing::TestDevice('H', "SERIAL0H");
  const DeviceInfo i = testing::TestDevice('I', "SERIAL0I");
  const DeviceInfo j = testing::TestDevice('J', "SERIAL0J");
  testing::WriteBytes(StorePath(g), std::vector<std::uint8_t>(226, 3));  // damaged
  const auto whole = testing::ReadBytes(StorePath(h));
  testing::WriteBytes(StorePath(h), std::vector<std::uint8_t>(whole.begin(), whole.end() - 2));
  testing::WriteBytes(StorePath(i), testing::ReadBytes(StorePath(j)));  // another device's
  // M holds no store of its own, but H's whole store under H's name.
  const DeviceInfo m = testing::TestDevice('M', "SERIAL0M");
  testing::fs::create_directories(StorePath(m).parent_path());
  testing::WriteBytes(StorePath(m).parent_path() / StorePath(h).filename(), whole);
  testing::fs::resize_file(StorePath(j), 5ull << 30);  // sparse, too large
  // A store of K made under another key profile lies under another name.
  const path profile = root_ / "other-profile.txt";
  std::ofstream(profile) << "cipher-key = 0102030405\ncheck-text = " << std::string(40, 'q')
                         << "\n";
  setenv("TARVIMO_KEY_PROFILE", profile.c_str(), 1);
  ASSERT_EQ(Run("create --drive K").exitCode, 0);
  unsetenv("TARVIMO_KEY_PROFILE");

  const Outcome doctor = Run("doctor");
  EXPECT_EQ(doctor.exitCode, 1) << doctor.output;
  EXPECT_NE(StoreLine(doctor.output, 'E').find("no store file: a stick without a store"),
            std::string::npos)
      << doctor.output;
  EXPECT_NE(LineOf(doctor.output, "    F: removable").find("made its serial number up"),
            std::string::npos)
      << doctor.output;
  EXPECT_EQ(StoreLine(doctor.output, 'F'), "");  // never tried
  EXPECT_NE(StoreLine(doctor.output, 'G')
                .find("check text does not decipher under this key profile (fingerprint " +
                      keys_->Fingerprint() +
                      "): the file is another key profile's store, or no "
                      "store; name the profile"),
            std::string::npos)
      << doctor.output;
  EXPECT_NE(StoreLine(doctor.output, 'H')
                .find("the store was cut short: its 224 bytes end without "
                      "this device's trailer; restore"),
            std::string::npos)
      << doctor.output;
  EXPECT_NE(StoreLine(doctor.output, 'I')
                .find("the store is another device's under this key "
                      "profile: its trailer names another device"),
            std::string::npos)
      << doctor.output;
  EXPECT_NE(StoreLine(doctor.output, 'M')
                .find("1 other store file(s): another device's under "
                      "this key profile"),
            std::string::npos)
      << doctor.output;
  EXPECT_NE(StoreLine(doctor.output, 'J').find("too large"), std::string::npos) << doctor.output;
  EXPECT_NE(StoreLine(doctor.output, 'K').find("1 other store file(s): another key profile's"),
            std::string::npos)
      << doctor.output;
  EXPECT_NE(StoreLine(doctor.output, 'L').find("no store file"), std::string::npos);
  EXPECT_NE(LineOf(doctor.output,
                   "no device: no store opened: no store of this device under this "
                   "key profile; the Security folder holds 1 other store file(s): "
                   "another device's"),
            "")
      << doctor.output;
  const Outcome json = Run("doctor --json");
  for (const char* code : {"other-key-profile", "cut-short", "other-device", "too-large",
                           "other-key-profile-store", "no-store-file", "other-device-store"}) {
    EXPECT_NE(json.output.find(std::string("\"reasonCode\":\"") + code + "\""), std::string::npos)
        << code << "\n"
        << json.output;
  }
  EXPECT_NE(LineOf(doctor.output, "    VID 1234 PID 5678 serial \"SERIAL0G\"").find("drive G"),
            std::string::npos)
      << doctor.output;

  ASSERT_EQ(Run("create --drive E").exitCode, 0);
  const Outcome opens = Run("doctor --json");
  EXPECT_EQ(opens.exitCode, 0) << opens.output;
  EXPECT_NE(opens.output.find("\"result\":\"Initialize would open the device at drive E "
                              "(USB\\\\VID_1234&PID_5678\\\\SERIAL0E)\""),
            std::string::npos)
      << opens.output;
  EXPECT_NE(opens.output.find("\"stores\":[{\"drive\":\"E\""), std::string::npos);
  EXPECT_NE(opens.output.find("\"exists\":true,\"loads\":true,\"reason\":null,\"reasonCode\":null"),
            std::string::npos)
      << opens.output;
  EXPECT_NE(opens.output.find("\"reasonCode\":\"device\",\"sound\":true}"), std::string::npos)
      << opens.output;
}

// A run-time key profile that is missing or malformed: the doctor names the variable and the
// reason, never the profile's values, and searches no store.
TEST_F(DoctorTest, NamesAKeyProfileThatCannotBeUsed) {
  ASSERT_EQ(Run("attach --drive E --serial SERIAL0E").exitCode, 0);
  ASSERT_EQ(Run("create --drive E").exitCode, 0);
  const path profile = root_ / "profile.txt";
  const struct {
    const char* text;  // null: no file
    const char* reason;
  } cases[] = {
      {nullptr, "profile.txt: cannot be opened (the key profile that TARVIMO_KEY_PROFILE names)"},
      {"cipher-key = 0102SECRETKEY\ncheck-text = x\n", "cipher-key is not hexadecimal"},
      {"cipher-key = 0102030405\ncheck-text = SECRETCHECKTEXT\n", "check-text must be exactly 40"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    testing::fs::remove(profile);
    if (c.text) std::ofstream(profile) << c.text;
    setenv("TARVIMO_KEY_PROFILE", profile.c_str(), 1);
    const Outcome doctor = Run("doctor");
    unsetenv("TARVIMO_KEY_PROFILE");
    EXPECT_EQ(doctor.exitCode, 1) << doctor.output;
    EXPECT_NE(LineOf(doctor.output, "key profile: cannot be used:").find(c.reason),
              std::string::npos)
        << doctor.output;
    EXPECT_NE(LineOf(doctor.output, "no device: no key profile:"), "") << doctor.output;
    EXPECT_EQ(doctor.output.find("SECRET"), std::string::npos) << doctor.output;
  }
}

// A store the searching account cannot open, and a save copy that cannot be put in place.
TEST_F(DoctorTest, NamesAnUnreadableStoreAndAWaitingSaveCopy) {
  ASSERT_EQ(Run("attach --drive E --serial 0123456789AB").exitCode, 0);
  ASSERT_EQ(Run("create --drive E --words 1,2,3").exitCode, 0);
  if (geteuid() == 0 && std::system("command -v runuser >/dev/null 2>&1") == 0) {
    // The store belongs to root and may only be read by others: "nobody" cannot open it for
    // reading and writing, as the module does.
    const path tool = testing::ProgramFolderForOthers() / "tarvimo-store";
    const path output = root_ / "nobody-output.txt";
    const std::string command = "runuser -u nobody -- env TARVIMO_MACHINE=\"" + root_.string() +
                                "\" \"" + tool.string() + "\" doctor > \"" + output.string() +
                                "\" 2>&1";
    EXPECT_EQ(WEXITSTATUS(std::system(command.c_str())), 1);
    const auto text = testing::ReadBytes(output);
    const std::string doctor(text.begin(), text.end());
    EXPECT_NE(StoreLine(doctor, 'E').find("unreadable: the file cannot be opened"),
              std::string::npos)
        << doctor;
  }
  // A save cut short by a pulled device leaves a complete copy beside a torn store.
  LeaveCompleteCopy(device_, Units(3000, 9));
  Outcome doctor;
  {
    testing::FileSizeLimit full(4000);  // the store cannot be rewritten whole
    doctor = Run("doctor");
  }
  EXPECT_EQ(doctor.exitCode, 1) << doctor.output;
  EXPECT_NE(StoreLine(doctor.output, 'E').find("a save copy is waiting beside the store"),
            std::string::npos)
      << doctor.output;
  EXPECT_NE(
      doctor.output.find("      save copy: a complete save copy is waiting at E:\\Security\\"),
      std::string::npos)
      << doctor.output;
  EXPECT_NE(doctor.output.find("the search could not put it in place"), std::string::npos);
  EXPECT_NE(StoreLine(doctor.output, 'E').find("then run the doctor again"), std::string::npos);
  const Outcome completed = Run("doctor");  // now the module's load puts the copy in place
  EXPECT_EQ(completed.exitCode, 0) << completed.output;
  EXPECT_NE(
      completed.output.find("      save copy: a complete save copy was waiting at E:\\Security\\"),
      std::string::npos)
      << completed.output;
  EXPECT_NE(completed.output.find("the search put it in place"), std::string::npos);
  EXPECT_FALSE(testing::CopyWaits(StorePath(device_)));
  const Outcome dump = Run("dump --drive E");
  EXPECT_NE(dump.output.find("words: 3000"), std::string::npos) << dump.output;

  // A copy whose save never touched the store is removed, and the doctor says so.
  testing::WriteBytes(CopyPath(device_), std::vector<std::uint8_t>(40, 1));
  const Outcome removed = Run("doctor --json");
  EXPECT_EQ(removed.exitCode, 0) << removed.output;
  EXPECT_NE(removed.output.find("\"saveCopy\":\"copy-removed\""), std::string::npos)
      << removed.output;
  EXPECT_FALSE(testing::fs::exists(CopyPath(device_)));
  EXPECT_NE(Run("dump --drive E").output.find("words: 3000"), std::string::npos);
}

// A store whose record is damaged opens, but reads as empty: the doctor names it and fails.
// So does a folder at the save copy's path, which stops every save.
TEST_F(DoctorTest, NamesADamagedRecordAndAFolderAtTheCopysPath) {
  ASSERT_EQ(Run("attach --drive E --serial 0123456789AB").exitCode, 0);
  ASSERT_EQ(Run("create --drive E --words 1,2,3,4,5,6").exitCode, 0);
  const auto good = testing::ReadBytes(StorePath(device_));
  DamageStoreAt(device_, 120);
  const auto damaged = testing::ReadBytes(StorePath(device_));
  const Outcome doctor = Run("doctor");
  EXPECT_EQ(doctor.exitCode, 1) << doctor.output;
  EXPECT_NE(StoreLine(doctor.output, 'E')
                .find("the store loads, but its payload of 12 units does "
                      "not start with the record's magic"),
            std::string::npos)
      << doctor.output;
  EXPECT_NE(LineOf(doctor.output, "result: Initialize would open the device at drive E")
                .find(", whose store needs care: the store loads, but"),
            std::string::npos)
      << doctor.output;
  const Outcome json = Run("doctor --json");
  EXPECT_EQ(json.exitCode, 1);
  EXPECT_NE(json.output.find("\"opens\":true,\"result\":"), std::string::npos) << json.output;
  EXPECT_NE(json.output.find("\"reasonCode\":\"no-record\",\"sound\":false}"), std::string::npos)
      << json.output;
  EXPECT_EQ(testing::ReadBytes(StorePath(device_)), damaged);

  testing::WriteBytes(StorePath(device_), good);
  testing::fs::remove(CopyPath(device_));  // the copy file that saves leave, its tag zeroed
  testing::fs::create_directory(CopyPath(device_));
  const Outcome blocked = Run("doctor");
  EXPECT_EQ(blocked.exitCode, 1) << blocked.output;
  EXPECT_NE(blocked.output.find("      save copy: a folder is at the save copy's path"),
            std::string::npos)
      << blocked.output;
  EXPECT_TRUE(testing::fs::is_directory(CopyPath(device_)));
}

// The doctor names the system's own reason why a store does not open, and tells the reasons
// apart: an account without access to the file, and a file that takes no writes from anyone.
// Neither look changes the store.
TEST_F(DoctorTest, NamesTheSystemsReasonWhyAStoreDoesNotOpen) {
  ASSERT_EQ(Run("attach --drive E --serial 0123456789AB").exitCode, 0);
  ASSERT_EQ(Run("create --drive E --words 1,2,3").exitCode, 0);
  const std::string store = StorePath(device_).string();
  const auto bytes = testing::ReadBytes(store);
  const path tool = testing::ProgramFolderForOthers() / "tarvimo-store";
  const bool cannotSwitch =
      geteuid() != 0 || std::system("command -v runuser >/dev/null 2>&1") != 0;
  const bool nobodyReaches =
      !cannotSwitch &&
      std::system(("runuser -u nobody -- test -x \"" + tool.string() + "\"").c_str()) == 0;
  struct Case {
    const char* what;
    const char* lockOut;  // a command that keeps the module from opening the store
    const char* undo;
    bool asNobody;
    const char* reason;
    int code;
  };
  const Case cases[] = {
      {"no access for the account", "chmod 600", "chmod 644", true, "open: Permission denied",
       EACCES},
      {"a file that takes no writes", "chattr +i", "chattr -i", false,
       "open: Operation not permitted", EPERM},
  };
  std::string skipped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.asNobody && !nobodyReaches) {
      skipped += std::string(c.what) + ": needs root, runuser and a build folder nobody reaches; ";
      continue;
    }
    if (std::system((std::string(c.lockOut) + " \"" + store + "\" 2>/dev/null").c_str()) != 0) {
      skipped += std::string(c.what) + ": " + c.lockOut + " is refused here; ";
      continue;
    }
    const std::string account = c.asNobody ? "runuser -u nobody -- " : "";
    const path output = root_ / "reason-output.txt";
    auto doctor = [&](const std::string& arguments) {
      const std::string command = account + "env TARVIMO_MACHINE=\"" + root_.string() + "\" \"" +
                                  tool.string() + "\" doctor " + arguments + " > \"" +
                                  output.string() + "\" 2>&1";
      const int status = std::system(command.c_str());
      const auto text = testing::ReadBytes(output);
      return Outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1, {text.begin(), text.end()}};
    };
    const Outcome text = doctor("");
    const Outcome json = doctor("--json");
    EXPECT_EQ(std::system((std::string(c.undo) + " \"" + store + "\"").c_str()), 0);
    EXPECT_EQ(text.exitCode, 1) << text.output;
    EXPECT_TRUE(Has(StoreLine(text.output, 'E'),
                    "unreadable: the file cannot be opened (" + std::string(c.reason) + "): "))
        << text.output;
    EXPECT_TRUE(Has(json.output, "\"reasonCode\":\"not-opened\",\"systemReason\":\"" +
                                     std::string(c.reason) +
                                     "\",\"systemCode\":" + std::to_string(c.code) + ","))
        << json.output;
    EXPECT_EQ(testing::ReadBytes(store), bytes);
  }
  EXPECT_EQ(Run("doctor").exitCode, 0) << "the store loads again once it may be opened";
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}
#endif

#ifndef _WIN32
TEST_F(StoreToolTest, RunTimeProfileChoosesTheKey) {
  const path profile = root_ / "profile.txt";
  std::ofstream(profile) << "cipher-key = 0102030405\ncheck-text = " << std::string(40, 'q')
                         << "\n";
  ASSERT_EQ(Run("create " + Drive('E') + " " + id_).exitCode, 0);
  setenv("TARVIMO_KEY_PROFILE", profile.c_str(), 1);
  const Outcome other = Run("verify " + Drive('E') + " " + id_);
  EXPECT_EQ(other.exitCode, 1);
  EXPECT_NE(other.output.find("no store of this device under this key profile"), std::string::npos)
      << other.output;
  EXPECT_NE(other.output.find("1 other store file(s): another key profile's"), std::string::npos);
  ASSERT_EQ(Run("create " + Drive('E') + " " + id_).exitCode, 0);  // its own file name
  EXPECT_EQ(Run("verify " + Drive('E') + " " + id_).exitCode, 0);
  std::ofstream(profile) << "cipher-key = zz\n";
  const Outcome bad = Run("verify " + Drive('E') + " " + id_);
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_NE(bad.output.find("TARVIMO_KEY_PROFILE"), std::string::npos);
  unsetenv("TARVIMO_KEY_PROFILE");
}

// An independent decipher with the openssl program shows the layout.
TEST_F(StoreToolTest, OpensslDeciphersTheLayout) {
  if (std::system("openssl enc -bf-cfb -provider legacy -provider default -K 00 -iv 00 "
                  "-in /dev/null -out /dev/null >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "openssl with Blowfish (legacy provider) is not available here";
  }
  ASSERT_EQ(Run("create " + Drive('E') + " " + id_ + " --words 258,4660").exitCode, 0);
  // The build profile's key in hexadecimal, for the openssl command line only.
  std::string keyHex;
  for (std::uint8_t byte : build_profile::kCipherKey) {
    keyHex += "0123456789ABCDEF"[byte >> 4];
    keyHex += "0123456789ABCDEF"[byte & 0xF];
  }
  const path plain = root_ / "plain.bin";
  const std::string command =
      "openssl enc -d -bf-cfb -provider legacy -provider default -nopad -K " + keyHex +
      " -iv 0000000000000000 -in \"" + StorePath(device_).string() + "\" -out \"" + plain.string() +
      "\"";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const auto bytes = testing::ReadBytes(plain);
  ASSERT_EQ(bytes.size(), 224u);  // 110 framing units and 2 words: whole blocks only
  auto unit = [&](std::size_t i) { return DecodeFixed16(&bytes[2 * i]); };
  for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(unit(8 + i), keys_->CheckText()[i]) << i;
  const Units record = {0xABEF, 1, 0, 0, 0, 0, 258, 4660};
  for (std::size_t i = 0; i < record.size(); ++i) EXPECT_EQ(unit(64 + i), record[i]) << i;
  const Units trailer = keys_->TrailerText(device_);
  for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(unit(72 + i), trailer[i]) << i;
}
#endif

}  // namespace
}  // namespace tarvimo
