// Who may reach the real tarvimo-service process: other accounts and groups through its
// pipes and its status channel, and the security of its pipes on Windows.
#include <gtest/gtest.h>

#include "tests/tools/tarvimo-service/service_process_fixture.h"

namespace tarvimo::service {
namespace {

#ifndef _WIN32
// tarvimo-host run as the account nobody, with `group` as its only group when one is given,
// reads address 2 through the service; its output. Initialize is called synchronously, so
// that the read runs once the connection is open.
std::string ReadAsNobody(const fs::path& root, const std::string& group = "") {
  const fs::path bin = tarvimo::testing::ProgramFolderForOthers();
  std::vector<std::string> arguments = {"-u", "nobody"};
  if (!group.empty()) arguments.insert(arguments.end(), {"-g", group});
  arguments.insert(arguments.end(), {"--", (bin / "tarvimo-host").string(), "--module",
                                     (bin / "libtarvimo.so").string(), "--load", "dongle", "--call",
                                     "dongle.initialize", "--run",
                                     "dongle.readMemory address=2 result=v -> r", "--wait"});
  ServiceProcess host(arguments, root / "host-output.txt", "/usr/sbin/runuser");
  EXPECT_TRUE(host.Started());
  EXPECT_EQ(host.Wait(), 0) << host.Output();
  return host.Output();
}

class ServiceAccessTest : public ServiceProcessTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run a host as another account";
    ServiceProcessTest::SetUp();
  }

  struct stat Socket(const char* pipe) {
    struct stat info {};
    EXPECT_EQ(stat((root_ / "pipes" / "TESTPC" / pipe).c_str(), &info), 0);
    return info;
  }
};

TEST_F(ServiceAccessTest, AHostOfAnotherAccountReadsTheWordWhateverTheUmask) {
  const mode_t umaskBefore = umask(077);
  auto service = LaunchService();
  umask(umaskBefore);
  for (const char* pipe : {"Quillonet Dongle Service", "Quillonet USB Local Dongle Service"})
    EXPECT_EQ(Socket(pipe).st_mode & 0777, 0666u) << pipe;
  const std::string output = ReadAsNobody(root_);
  EXPECT_NE(output.find("assign v = \"3\""), std::string::npos) << output;
  EXPECT_NE(output.find("assign r = \"0\""), std::string::npos) << output;
  ExpectStopsCleanly(*service);
}

TEST_F(ServiceAccessTest, NarrowedToAGroupTheServiceRefusesOthersWith5AndAdmitsItsMembers) {
  auto service = LaunchService({"--access", "group:nogroup"});
  const struct stat socket = Socket("Quillonet USB Local Dongle Service");
  EXPECT_EQ(socket.st_mode & 0777, 0660u);
  EXPECT_EQ(socket.st_gid, getgrnam("nogroup")->gr_gid);

  // nobody outside the group: refused at the request pipe, and the refused presence probe
  // still shows a service here, so no local access either.
  std::string output = ReadAsNobody(root_, "daemon");
  EXPECT_NE(output.find("assign r = \"5\""), std::string::npos) << output;
  // nobody in its own group nogroup: a member.
  output = ReadAsNobody(root_);
  EXPECT_NE(output.find("assign v = \"3\""), std::string::npos) << output;
  EXPECT_NE(output.find("assign r = \"0\""), std::string::npos) << output;
  ExpectStopsCleanly(*service);
}

TEST_F(ServiceProcessTest, RefusesToStartForAGroupThatDoesNotExist) {
  ServiceProcess service({"--store", StorePath(device_).string(), "--device-id", kDeviceId,
                          "--access", "group:no-such-group-here"},
                         root_ / "service-output.txt");
  EXPECT_EQ(service.Wait(), 1);
  EXPECT_NE(service.Output().find("no such group"), std::string::npos) << service.Output();
}
#endif

#ifdef _WIN32
// The descriptor of a pipe as a client reads it back from its end, in the system's text form.
std::wstring DescriptorOf(const wchar_t* pipe) {
  const std::wstring path = std::wstring(L"\\\\.\\pipe\\") + pipe;
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return L"open failed " + std::to_wstring(GetLastError());
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error = GetSecurityInfo(handle, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                      nullptr, nullptr, nullptr, &descriptor);
  CloseHandle(handle);
  if (error != ERROR_SUCCESS) return L"GetSecurityInfo failed " + std::to_wstring(error);
  wchar_t* text = nullptr;
  std::wstring result = L"no text";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    result = text;
    LocalFree(text);
  }
  LocalFree(descriptor);
  return result;
}

TEST_F(ServiceProcessTest, EveryInstanceOfEveryPipeHasTheDescriptorOfTheAccessChosen) {
  struct Case {
    std::vector<std::string> arguments;
    const wchar_t* descriptor;
  };
  // Clients get read and write (0x12019b: no right to create pipe instances); LocalSystem and
  // Administrators full control.
  const Case cases[] = {
      {{}, L"D:P(A;;0x12019b;;;WD)(A;;0x12019b;;;AN)(A;;FA;;;SY)(A;;FA;;;BA)"},
      {{"--access", "authenticated"}, L"D:P(A;;0x12019b;;;AU)(A;;FA;;;SY)(A;;FA;;;BA)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    auto service = LaunchService(c.arguments);
    for (const wchar_t* pipe :
         {L"Quillonet Dongle Service", L"Quillonet USB Network Dongle Service",
          L"Quillonet USB Local Dongle Service"}) {
      EXPECT_EQ(DescriptorOf(pipe), c.descriptor) << pipe;
    }
    // A later instance, made while the first one is taken.
    RawClient first(u"Quillonet USB Local Dongle Service");
    ASSERT_EQ(first.Result(u"GetUserSpaceSize"), kHhliOk);
    EXPECT_EQ(DescriptorOf(L"Quillonet USB Local Dongle Service"), c.descriptor);
    first.Close();
    ExpectStopsCleanly(*service);
  }
}
#endif

#ifdef _WIN32
// The control pipe admits LocalSystem and the Administrators only, nothing inherited. (Wine
// enforces no pipe security: the descriptor is read back instead.)
TEST_F(ServiceProcessTest, TheStatusPipeAdmitsOnlyLocalSystemAndAdministrators) {
  auto service = LaunchService();
  HANDLE pipe = CreateFileW(L"\\\\.\\pipe\\TarvimoServiceControl", READ_CONTROL, 0, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  CloseHandle(pipe);
  ASSERT_NE(dacl, nullptr);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  std::vector<std::wstring> admitted;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    ASSERT_EQ(static_cast<ACE_HEADER*>(ace)->AceType, ACCESS_ALLOWED_ACE_TYPE);
    wchar_t* sid = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &sid));
    admitted.emplace_back(sid);
    LocalFree(sid);
  }
  LocalFree(descriptor);
  EXPECT_EQ(admitted, (std::vector<std::wstring>{L"S-1-5-18", L"S-1-5-32-544"}));
  ExpectStopsCleanly(*service);
}
#endif

#ifndef _WIN32
// Another account of this computer is refused, even with the folder opened up to be entered.
TEST_F(ServiceAccessTest, StatusRefusesAnotherAccount) {
  auto service = LaunchService();
  fs::permissions(root_, fs::perms::all);
  fs::permissions(root_ / "control", fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
  const fs::path output = root_ / "nobody-status.txt";
  const fs::path socket = root_ / "control" / "TarvimoServiceControl";
  // `status` as nobody: its exit code, and what it printed in `output`.
  const auto statusAsNobody = [&] {
    const std::string command =
        "runuser -u nobody -- env TARVIMO_MACHINE='" + root_.string() + "' '" +
        (tarvimo::testing::ProgramFolderForOthers() / "tarvimo-service").string() + "' status > '" +
        output.string() + "' 2>&1";
    const int code = std::system(command.c_str());
    return WIFEXITED(code) ? WEXITSTATUS(code) : -1;
  };
  EXPECT_EQ(statusAsNobody(), 1) << tarvimo::testing::ReadText(output);
  EXPECT_NE(tarvimo::testing::ReadText(output).find("access refused"), std::string::npos)
      << tarvimo::testing::ReadText(output);
  EXPECT_EQ(fs::status(socket).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // With the socket opened to all, the service still checks who asks and tells nothing:
  // the refused asker sees no answer, or the exchange broken when the close comes first.
  fs::permissions(socket, fs::perms::all);
  EXPECT_EQ(statusAsNobody(), 1) << tarvimo::testing::ReadText(output);
  EXPECT_EQ(tarvimo::testing::ReadText(output).find("connected hosts"), std::string::npos)
      << tarvimo::testing::ReadText(output);
}
#endif

#ifndef _WIN32
// Another account that may write in the machine folder serves the status channel before the
// service does (its own tarvimo-service, run as nobody): root's status refuses what it says,
// told first by the folder's owner and then, with the folder handed to root, by who answers.
TEST_F(ServiceAccessTest, StatusRefusesAnImpostorOnTheChannel) {
  fs::permissions(root_, fs::perms::all);
  const fs::path program = tarvimo::testing::ProgramFolderForOthers() / "tarvimo-service";
  ServiceProcess impostor({"-u", "nobody", "--", program.string()}, root_ / "impostor-output.txt",
                          "/usr/sbin/runuser");
  ASSERT_TRUE(impostor.AwaitOutput("status answered on")) << impostor.Output();
  const fs::path folder = root_ / "control";
  struct stat info {};
  ASSERT_EQ(stat(folder.c_str(), &info), 0);
  ASSERT_NE(info.st_uid, 0u);

  const auto expectRefused = [&](const std::string& says) {
    for (const bool json : {false, true}) {
      std::vector<std::string> arguments = {"status"};
      if (json) arguments.push_back("--json");
      ServiceProcess status(arguments, root_ / "status-output.txt");
      EXPECT_EQ(status.Wait(), 1) << status.Output();
      EXPECT_NE(status.Output().find(says), std::string::npos) << status.Output();
      EXPECT_EQ(status.Output().find("connected hosts"), std::string::npos) << status.Output();
      EXPECT_EQ(status.Output().find("\"hosts\""), std::string::npos) << status.Output();
    }
  };
  expectRefused(folder.string() + " belongs to nobody, neither root nor you");
  ASSERT_EQ(chown(folder.c_str(), 0, 0), 0);
  expectRefused("runs as nobody, neither root nor you: its answer is not trusted");
  impostor.Stop();
}
#endif

}  // namespace
}  // namespace tarvimo::service
