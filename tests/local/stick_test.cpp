// Local access end to end over the machine's own devices: on Linux the simulated sticks
// that tarvimo-store attaches, on Windows (under Wine) the system's USB buses and drives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "local/drive_search.h"
#include "local/local_hhli.h"
#include "local/usb_walk.h"
#include "tests/support/store_fixture.h"

namespace tarvimo {
namespace {

namespace fs = std::filesystem;

#ifndef _WIN32

struct Outcome {
  int exitCode;
  std::string output;
};

class StickTest : public testing::StoreMachine {
 protected:
  // Runs tarvimo-store, beside the test program, with the arguments (quoted for the shell).
  Outcome Store(const std::string& arguments) {
    const fs::path tool = fs::read_symlink("/proc/self/exe").parent_path() / "tarvimo-store";
    const fs::path output = root_ / "tool-output.txt";
    const std::string command =
        "\"" + tool.string() + "\" " + arguments + " > \"" + output.string() + "\" 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream in(output);
    std::stringstream text;
    text << in.rdbuf();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
  }

  void Attach(const std::string& arguments) {
    const Outcome outcome = Store("attach " + arguments);
    ASSERT_EQ(outcome.exitCode, 0) << arguments << "\n" << outcome.output;
  }

  std::size_t StickFiles() {
    std::size_t count = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(root_ / "usb", error)) {
      count += entry.path().extension() == ".stick" ? 1 : 0;
    }
    return count;
  }
};

TEST_F(StickTest, AttachListAndDetach) {
  Attach("--drive E,G --serial abc123 --vid 0951 --pid 1666");
  Attach("--drive F --no-serial");
  Attach("--drive C --internal");
  Attach("--drive R --serial CD1 --kind cdrom");
  const Outcome list = Store("list");
  ASSERT_EQ(list.exitCode, 0);
  EXPECT_NE(list.output.find("EG       disk    port 1   USB\\VID_0951&PID_1666\\ABC123"),
            std::string::npos)
      << list.output;
  EXPECT_NE(list.output.find("F        disk    port 2   USB\\VID_1234&PID_5678\\5&"),
            std::string::npos)
      << list.output;
  EXPECT_NE(list.output.find("C        fixed   internal PCI\\"), std::string::npos) << list.output;
  EXPECT_NE(list.output.find("R        cdrom   port 3"), std::string::npos) << list.output;
  EXPECT_TRUE(fs::is_directory(root_ / "drives" / "G"));

  std::ofstream(root_ / "drives" / "G" / "keep.txt") << "data";
  ASSERT_EQ(Store("detach --drive g").exitCode, 0);
  EXPECT_EQ(Store("list").output.find("ABC123"), std::string::npos);
  EXPECT_TRUE(fs::exists(root_ / "drives" / "G" / "keep.txt"));
  EXPECT_EQ(Store("detach --drive G").exitCode, 1);
  Attach("--drive G --serial NEXT");  // the freed port and letter are taken again
  EXPECT_NE(Store("list").output.find("G        disk    port 1"), std::string::npos);

  const Outcome help = Store("--help");
  for (const char* command : {"attach", "detach", "list", "--no-serial", "--interface"})
    EXPECT_NE(help.output.find(command), std::string::npos) << command;
}

TEST_F(StickTest, SticksDescribedWronglyAreRefused) {
  Attach("--drive E --serial FIRST");
  const std::string bad[] = {
      "attach --serial X",
      "attach --drive 1 --serial X",
      "attach --drive FF --serial X",
      "attach --drive E --serial X",  // E is taken
      "attach --drive F",
      "attach --drive F --serial X --no-serial",
      "attach --drive F --serial 'a b'",
      "attach --drive F --serial 'A&B'",
      "attach --drive F --serial " + std::string(127, 'S'),
      "attach --drive F --serial X --vid 12345",
      "attach --drive F --serial X --pid xyz",
      "attach --drive F --serial X --languages 0409,0407,0413",
      "attach --drive F --serial X --languages 0409,0409",
      "attach --drive F --serial X --languages 0",
      "attach --drive F --serial X --class 3",
      "attach --drive F --serial X --interface third",
      "attach --drive F --serial X --kind tape",
      "attach --drive F,G --serial X --kind cdrom",
      "attach --drive F --internal --serial X",
      "attach --drive F --serial X --product " + std::string(127, 'p'),
      "attach --drive F --serial X --color blue",
      "attach --drive F --serial",
      "detach",
      "detach --drive EF",
      "list --all",
      "create --drive F",  // no stick there to take the identity from
  };
  for (const std::string& arguments : bad) {
    const Outcome outcome = Store(arguments);
    EXPECT_EQ(outcome.exitCode, 2) << arguments << "\n" << outcome.output;
    EXPECT_NE(outcome.output.find("tarvimo-store: "), std::string::npos) << arguments;
  }
  EXPECT_EQ(StickFiles(), 1u);
  EXPECT_FALSE(fs::exists(root_ / "drives" / "F"));
}

TEST_F(StickTest, InitializeOpensTheStickWhoseStoreLoads) {
  Attach("--drive D --serial NOSTORE01");
  Attach(
      "--drive E --serial store02 --vid abcd --pid 0042 --class 0 --interface second "
      "--languages 0407,0409 --manufacturer Hersteller --product Schluessel");
  const Outcome created = Store("create --drive E --words 7,8,9");
  ASSERT_EQ(created.exitCode, 0) << created.output;
  // dump and verify also take the device identity from the stick at the drive.
  EXPECT_EQ(Store("verify --drive E").exitCode, 0);
  EXPECT_NE(Store("dump --drive E").output.find("words: 3"), std::string::npos);
  EXPECT_EQ(Store("verify --drive D").exitCode, 1);

  CLocalHHLI access;
  ASSERT_EQ(access.Initialize(), kHhliOk);
  DeviceInfo info;
  ASSERT_EQ(access.GetDriveInfo(info), kHhliOk);
  DeviceInfo expected = DescribeUsbInstance(u"USB\\VID_ABCD&PID_0042\\STORE02");
  expected.Manufacturer = u"Hersteller";
  expected.Product = u"Schluessel";
  expected.Path = u"\\\\.\\E:";
  expected.DriveLetter = u"E";
  expected.guidDeviceInterface = InterfaceClassGuid(platform::InterfaceClass::kDisk);
  EXPECT_EQ(info, expected) << DeviceInfoToText(info).Narrow();
  std::uint16_t words[3] = {};
  ASSERT_EQ(access.Read(0, 3, words), kHhliOk);
  EXPECT_EQ(words[0] + words[1] * 10 + words[2] * 100, 7 + 80 + 900);
  std::uint16_t value = 0;
  EXPECT_EQ(access.Increment(2, &value), kHhliOk);
  EXPECT_EQ(value, 10);

  DeviceInfoList listed(2);
  EXPECT_EQ(access.GetPossibleDongleList(listed), kHhliOk);
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0], DeviceInfo{});
  EXPECT_EQ(listed[2].DriveLetter, WString(u"D"));
  EXPECT_EQ(listed[3], expected);
}

TEST_F(StickTest, StoreThatDoesNotLoadGivesNine) {
  Attach("--drive E --serial BROKEN01");
  ASSERT_EQ(Store("create --drive E").exitCode, 0);
  const DeviceInfo device = testing::TestDevice('E', "BROKEN01");
  testing::WriteBytes(StorePath(device), std::vector<std::uint8_t>(220, 5));
  CLocalHHLI access;
  EXPECT_EQ(access.Initialize(), kHhliStoreNotLoaded);
  DeviceInfo info;
  EXPECT_EQ(access.GetDriveInfo(info), kHhliNoDevice);
  EXPECT_EQ(testing::ReadBytes(StorePath(device)), std::vector<std::uint8_t>(220, 5));
}

TEST_F(StickTest, NoStickWithAStoreGivesFour) {
  EXPECT_EQ(CLocalHHLI().Initialize(), kHhliNoDevice);
  // A store left on a drive whose stick was pulled, and sticks the search cannot use.
  Attach("--drive E --serial PULLED01");
  ASSERT_EQ(Store("create --drive E").exitCode, 0);
  ASSERT_EQ(Store("detach --drive E").exitCode, 0);
  Attach("--drive F --serial NOSTORE");
  Attach("--drive G --no-serial");
  Attach("--drive H --internal");
  const Outcome noSerial = Store("create --drive G");
  EXPECT_EQ(noSerial.exitCode, 2) << noSerial.output;
  EXPECT_EQ(CLocalHHLI().Initialize(), kHhliNoDevice);
  EXPECT_EQ(SearchMachineDrives().size(), 1u);  // only F
}

#else

bool UnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(MachineDevices, WineHasNoUsbStickAndInitializeGivesFour) {
  if (!UnderWine()) GTEST_SKIP() << "checks the machine without USB controllers that Wine is";
  const std::unique_ptr<platform::DeviceSystem> system = platform::MachineDevices();
  EXPECT_TRUE(ListMassStorageDevices(*system).empty());
  EXPECT_TRUE(SearchMachineDrives().empty());
  CLocalHHLI access;
  EXPECT_EQ(access.Initialize(), kHhliNoDevice);
  DeviceInfo info;
  EXPECT_EQ(access.GetDriveInfo(info), kHhliNoDevice);
}

#endif

}  // namespace
}  // namespace tarvimo
