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
  EXPECT_NE(damaged.output.find("does not load: the check text does not decipher: the store may be "
                                "another key profile's, or damaged"),
            std::string::npos)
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
  EXPECT_NE(LineOf(doctor.output, "    server .: no service after 5 probe(s)"), "")
      << doctor.output;
  EXPECT_NE(LineOf(doctor.output, "  request pipe on .: not opened after 20 attempt(s)"), "")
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
  for (char letter : std::string("GHIJKL")) attach(letter, std::string("SERIAL0") + letter);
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
  testing::fs::resize_file(StorePath(j), 5ull << 30);                   // sparse, too large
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
                .find("check text does not decipher: the store may be "
                      "another key profile's, or damaged"),
            std::string::npos)
      << doctor.output;
  for (char letter : {'H', 'I'}) {
    EXPECT_NE(StoreLine(doctor.output, letter)
                  .find("trailer does not match this device: the "
                        "store was cut short, or is another device's"),
              std::string::npos)
        << letter << "\n"
        << doctor.output;
  }
  EXPECT_NE(StoreLine(doctor.output, 'J').find("too large"), std::string::npos) << doctor.output;
  EXPECT_NE(StoreLine(doctor.output, 'K').find("1 other store file(s): another key profile's"),
            std::string::npos)
      << doctor.output;
  EXPECT_NE(StoreLine(doctor.output, 'L').find("no store file"), std::string::npos);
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
  EXPECT_NE(opens.output.find("\"exists\":true,\"loads\":true"), std::string::npos);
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
      {nullptr, "TARVIMO_KEY_PROFILE cannot be opened"},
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
    const path tool = ProgramFolder() / "tarvimo-store";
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
  {
    auto faults = std::make_shared<testing::MediumFaults>();
    CStoreFile store(keys_, Locator(), testing::FaultyOpener(faults));
    ASSERT_EQ(store.Open(&device_), CStoreFile::OpenOutcome::kOpen);
    faults->failAt = faults->changes + 4;
    faults->pulled = true;
    ASSERT_FALSE(store.Save(PackRecord(testing::RecordOf(Units(3000, 9)))));
  }
  ASSERT_TRUE(testing::fs::exists(StorePath(device_).string() + ".pending"));
  Outcome doctor;
  {
    testing::FileSizeLimit full(4000);  // the store cannot be rewritten whole
    doctor = Run("doctor");
  }
  EXPECT_EQ(doctor.exitCode, 1) << doctor.output;
  EXPECT_NE(StoreLine(doctor.output, 'E').find("a save copy is waiting beside the store"),
            std::string::npos)
      << doctor.output;
  const Outcome completed = Run("doctor");  // now the module's load puts the copy in place
  EXPECT_EQ(completed.exitCode, 0) << completed.output;
  EXPECT_FALSE(testing::fs::exists(StorePath(device_).string() + ".pending"));
  const Outcome dump = Run("dump --drive E");
  EXPECT_NE(dump.output.find("words: 3000"), std::string::npos) << dump.output;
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
