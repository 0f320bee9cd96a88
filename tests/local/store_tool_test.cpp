// tarvimo-store, run as a process beside the test program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "store_fixture.h"
#include "tarvimo_key_profile.h"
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
  EXPECT_NE(damaged.output.find("does not load: the check text"), std::string::npos)
      << damaged.output;
  testing::WriteBytes(StorePath(device_), std::vector<std::uint8_t>(good.begin(), good.end() - 2));
  const Outcome cut = Run("verify " + Drive('E') + " " + id_);
  EXPECT_EQ(cut.exitCode, 1);
  EXPECT_NE(cut.output.find("does not load: the trailer"), std::string::npos) << cut.output;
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

#ifndef _WIN32
TEST_F(StoreToolTest, RunTimeProfileChoosesTheKey) {
  const path profile = root_ / "profile.txt";
  std::ofstream(profile) << "cipher-key = 0102030405\ncheck-text = " << std::string(40, 'q')
                         << "\n";
  ASSERT_EQ(Run("create " + Drive('E') + " " + id_).exitCode, 0);
  setenv("TARVIMO_KEY_PROFILE", profile.c_str(), 1);
  EXPECT_EQ(Run("verify " + Drive('E') + " " + id_).exitCode, 1);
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
  auto unit = [&](std::size_t i) {
    return static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  };
  for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(unit(8 + i), keys_->CheckText()[i]) << i;
  const Units record = {0xABEF, 1, 0, 0, 0, 0, 258, 4660};
  for (std::size_t i = 0; i < record.size(); ++i) EXPECT_EQ(unit(64 + i), record[i]) << i;
  const Units trailer = keys_->TrailerText(device_);
  for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(unit(72 + i), trailer[i]) << i;
}
#endif

}  // namespace
}  // namespace tarvimo
