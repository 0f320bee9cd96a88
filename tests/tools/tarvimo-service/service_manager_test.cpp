// The real tarvimo-service program under the Windows service control manager: install,
// start, stop and uninstall, the null-session pipes and the event log.
#include <gtest/gtest.h>

#include "tests/tools/tarvimo-service/service_process_fixture.h"

namespace tarvimo::service {
namespace {

#ifdef _WIN32
// Installed, started and stopped through the service control manager, and removed again.
class ServiceManagerTest : public ServiceProcessTest {
 protected:
  void TearDown() override {
    if (service_ != nullptr) CloseServiceHandle(service_);
    if (manager_ != nullptr) CloseServiceHandle(manager_);
    // Whatever the test left, the service goes away, so that no later test meets it.
    ServiceProcess uninstall({"uninstall"}, root_ / "uninstall-output.txt");
    uninstall.Wait();
    ServiceProcessTest::TearDown();
  }

  // The service's state, and its exit code once stopped.
  static DWORD QueryState(SC_HANDLE service, DWORD* exitCode = nullptr) {
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service, &status)) return 0;
    if (exitCode != nullptr) *exitCode = status.dwServiceSpecificExitCode;
    return status.dwCurrentState;
  }

  static bool AwaitState(SC_HANDLE service, DWORD state) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (QueryState(service) != state) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  // Installs the service over the test's store; what install printed.
  std::string Install() {
    ServiceProcess install(
        {"install", "--store", StorePath(device_).string(), "--device-id", kDeviceId},
        root_ / "install-output.txt");
    EXPECT_EQ(install.Wait(), 0) << install.Output();
    return install.Output();
  }

  // Starts the installed service, until it runs.
  void Start() {
    manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(manager_, nullptr);
    service_ = OpenServiceW(manager_, L"TarvimoService",
                            SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS);
    ASSERT_NE(service_, nullptr);
    ASSERT_TRUE(::StartServiceW(service_, 0, nullptr));
    ASSERT_TRUE(AwaitState(service_, SERVICE_RUNNING));
  }

  void InstallAndStart() {
    Install();
    ASSERT_FALSE(HasFailure());
    Start();
  }

  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;  // as InstallAndStart opened it
};

TEST_F(ServiceManagerTest, RunsUnderTheServiceManagerAndStopsCleanlyWithAClientInsideATransaction) {
  ASSERT_NO_FATAL_FAILURE(InstallAndStart());

  RawClient client(u"Quillonet USB Local Dongle Service");
  ASSERT_EQ(client.OpenError(), platform::kPipeOk);
  EXPECT_EQ(client.Result(u"Initialize"), kHhliOk);
  EXPECT_EQ(client.Result(u"Increment", {u"nPosition", u"1"}), kHhliOk);
  ASSERT_EQ(client.Result(u"BeginTransaction"), kHhliOk);
  ASSERT_EQ(client.Result(u"Write", {u"nStart", u"0", u"nCount", u"1", u"arWORDS", u"0009"}),
            kHhliOk);

  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &status));
  EXPECT_TRUE(AwaitState(service_, SERVICE_STOPPED));
  DWORD exitCode = 99;
  QueryState(service_, &exitCode);
  EXPECT_EQ(exitCode, 0u);
  // The increment landed; the open transaction was aborted, not committed.
  EXPECT_EQ(StoredWords(device_), (std::vector<std::uint16_t>{1, 3, 3}));
  EXPECT_FALSE(client.Exchange(u"CommitTransaction"));
}

TEST_F(ServiceManagerTest, AClientThatTakesNoResponseDoesNotHoldUpAStop) {
  ASSERT_NO_FATAL_FAILURE(InstallAndStart());
  RawClient stuck(u"Quillonet USB Local Dongle Service");
  ASSERT_NO_FATAL_FAILURE(SendReadsAndTakeNoResponse(stuck));
  const auto began = std::chrono::steady_clock::now();
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &status));
  EXPECT_TRUE(AwaitState(service_, SERVICE_STOPPED));
  EXPECT_LT(std::chrono::steady_clock::now() - began, kPromptStop);
}

// A client of the status channel that connected and says nothing does not hold up a stop.
TEST_F(ServiceManagerTest, StopsWhileAStatusClientSaysNothing) {
  ASSERT_NO_FATAL_FAILURE(InstallAndStart());
  HANDLE silent = CreateFileW(L"\\\\.\\pipe\\TarvimoServiceControl", GENERIC_READ | GENERIC_WRITE,
                              0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(silent, INVALID_HANDLE_VALUE) << GetLastError();
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &status));
  EXPECT_TRUE(AwaitState(service_, SERVICE_STOPPED));
  CloseHandle(silent);
}

constexpr wchar_t kServerParameters[] =
    L"SYSTEM\\CurrentControlSet\\Services\\LanmanServer\\Parameters";

// The server's null-session pipes as the registry holds them; "absent" when the value is not
// there.
std::vector<std::wstring> NullSessionPipes() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServerParameters, 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS)
    return {L"absent"};
  std::vector<wchar_t> text(4096, L'\0');
  DWORD bytes = static_cast<DWORD>((text.size() - 2) * sizeof(wchar_t));
  DWORD type = 0;
  const LONG error = RegQueryValueExW(key, L"NullSessionPipes", nullptr, &type,
                                      reinterpret_cast<BYTE*>(text.data()), &bytes);
  RegCloseKey(key);
  if (error != ERROR_SUCCESS) return {L"absent"};
  std::vector<std::wstring> names;
  for (const wchar_t* name = text.data(); *name != L'\0'; name += wcslen(name) + 1)
    names.emplace_back(name);
  return names;
}

void SetNullSessionPipes(const std::vector<std::wstring>& names) {
  std::wstring text;
  for (const std::wstring& name : names) text += name + L'\0';
  text += L'\0';
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kServerParameters, 0, nullptr, 0, KEY_SET_VALUE,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExW(key, L"NullSessionPipes", 0, REG_MULTI_SZ,
                           reinterpret_cast<const BYTE*>(text.data()),
                           static_cast<DWORD>(text.size() * sizeof(wchar_t))),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

void DeleteNullSessionPipes() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServerParameters, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS)
    return;
  RegDeleteValueW(key, L"NullSessionPipes");
  RegCloseKey(key);
}

// Install adds the service's pipes that are missing; uninstall takes out exactly those, never a
// name listed before (whatever its case), nor one listed since, and deletes the value only
// when install created it and nothing else is listed.
TEST_F(ServiceManagerTest, UninstallTakesOutOfTheNullSessionPipesExactlyWhatInstallAdded) {
  using Names = std::vector<std::wstring>;
  const auto run = [this](std::vector<std::string> arguments) {
    ServiceProcess tool(arguments, root_ / "tool-output.txt");
    EXPECT_EQ(tool.Wait(), 0) << tool.Output();
  };
  std::vector<std::string> install = {"install", "--store", StorePath(device_).string(),
                                      "--device-id", kDeviceId};
  const Names before = {L"SQL\\QUERY", L"quillonet usb local dongle service", L"OTHER"};
  SetNullSessionPipes(before);
  run(install);
  EXPECT_EQ(NullSessionPipes(),
            (Names{L"SQL\\QUERY", L"quillonet usb local dongle service", L"OTHER",
                   L"Quillonet Dongle Service", L"Quillonet USB Network Dongle Service"}));
  run({"uninstall"});
  EXPECT_EQ(NullSessionPipes(), before);

  DeleteNullSessionPipes();
  run(install);
  EXPECT_EQ(NullSessionPipes(),
            (Names{L"Quillonet Dongle Service", L"Quillonet USB Network Dongle Service",
                   L"Quillonet USB Local Dongle Service"}));
  run({"uninstall"});
  EXPECT_EQ(NullSessionPipes(), Names{L"absent"});

  run(install);
  const Names later = {L"Quillonet Dongle Service", L"Quillonet USB Network Dongle Service",
                       L"Quillonet USB Local Dongle Service", L"LATER"};
  SetNullSessionPipes(later);
  run({"uninstall"});
  EXPECT_EQ(NullSessionPipes(), Names{L"LATER"});

  // Narrowed to authenticated users, nothing is listed or taken out.
  install.insert(install.end(), {"--access", "authenticated"});
  run(install);
  EXPECT_EQ(NullSessionPipes(), Names{L"LATER"});
  run({"uninstall"});
  EXPECT_EQ(NullSessionPipes(), Names{L"LATER"});
  DeleteNullSessionPipes();
}

// A client that sends requests and reads no reply holds up the stop until it closes, 12 s
// later: uninstall waits for the stop to end before it removes the service.
TEST_F(ServiceManagerTest, UninstallWaitsForTheStopToEnd) {
  ASSERT_NO_FATAL_FAILURE(InstallAndStart());
  RawClient client(u"Quillonet USB Local Dongle Service");
  ASSERT_EQ(client.OpenError(), platform::kPipeOk);
  ASSERT_EQ(client.Result(u"Initialize"), kHhliOk);
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(client.Send(EncodeMessage({u"UID", u"1", u"ACTION", u"Read", u"COMPUTER", u"TESTPC",
                                           u"nStart", u"0", u"nCount", u"2000"})));
  }
  std::thread closer([&client] {
    std::this_thread::sleep_for(12s);
    client.Close();
  });
  ServiceProcess uninstall({"uninstall"}, root_ / "uninstall-output.txt");
  const int code = uninstall.Wait();
  closer.join();
  EXPECT_EQ(code, 0) << uninstall.Output();
  EXPECT_EQ(QueryState(service_), static_cast<DWORD>(SERVICE_STOPPED)) << uninstall.Output();
}

TEST_F(ServiceManagerTest, AStopMidBurstAnswersEveryDecrementItCarriedOut) {
  ASSERT_NO_FATAL_FAILURE(InstallAndStart());

  const int succeeded = DecrementUntilStopped(4, [&] {
    SERVICE_STATUS status{};
    EXPECT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &status));
    EXPECT_TRUE(AwaitState(service_, SERVICE_STOPPED));
  });
  EXPECT_GE(succeeded, 200);
  EXPECT_EQ(StoredWords(device_), (std::vector<std::uint16_t>{
                                      static_cast<std::uint16_t>(kBurstStart - succeeded), 2, 3}));
}

constexpr wchar_t kEventSourceKey[] =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\TarvimoService";

// The message file that the service's event source names; empty when there is no source.
std::wstring EventMessageFile() {
  wchar_t value[MAX_PATH] = {};
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kEventSourceKey, L"EventMessageFile", RRF_RT_REG_SZ, nullptr,
                   value, &size) != ERROR_SUCCESS) {
    return {};
  }
  return value;
}

// The texts of the Application log's entries from the service's source, newest first; none
// when the system keeps no entries (Wine writes them to its debug channel only).
std::vector<std::wstring> ServiceEvents(bool& kept) {
  std::vector<std::wstring> texts;
  HANDLE log = OpenEventLogW(nullptr, L"Application");
  DWORD records = 0;
  kept = log != nullptr && GetNumberOfEventLogRecords(log, &records) && records > 0;
  std::vector<BYTE> buffer(64 * 1024);
  DWORD read = 0;
  DWORD needed = 0;
  while (kept && ReadEventLogW(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0,
                               buffer.data(), static_cast<DWORD>(buffer.size()), &read, &needed)) {
    for (DWORD at = 0; at < read;) {
      const auto* record = reinterpret_cast<const EVENTLOGRECORD*>(buffer.data() + at);
      const auto* source = reinterpret_cast<const wchar_t*>(record + 1);
      if (std::wstring(source) == L"TarvimoService" && record->NumStrings > 0) {
        texts.emplace_back(
            reinterpret_cast<const wchar_t*>(buffer.data() + at + record->StringOffset));
      }
      at += record->Length;
    }
  }
  if (log != nullptr) CloseEventLog(log);
  return texts;
}

// Installed, the service logs to its file under the program-data folder and reports its
// start and stop under the event source that install registers and uninstall removes.
TEST_F(ServiceManagerTest, LogsToItsFileAndReportsStartAndStopToTheEventLog) {
  const fs::path log = fs::path(platform::ProgramDataFolder()) / "Tarvimo" / "tarvimo-service.log";
  std::error_code ignored;
  fs::remove(log, ignored);
  const std::string installed = Install();
  ASSERT_FALSE(HasFailure());
  EXPECT_NE(installed.find("it logs to " + log.string()), std::string::npos) << installed;
  EXPECT_EQ(fs::path(EventMessageFile()),
            tarvimo::testing::ProgramFolder() / "tarvimo-service.exe");
  ASSERT_NO_FATAL_FAILURE(Start());
  {
    RawClient client(u"Quillonet USB Local Dongle Service");
    EXPECT_EQ(client.Result(u"Initialize"), kHhliOk);
    // The installed service answers status too.
    const std::string status = AskStatus(root_, false);
    EXPECT_NE(status.find("connected hosts: 1"), std::string::npos) << status;
    EXPECT_NE(status.find("  #1 TESTPC: connected since "), std::string::npos) << status;
    EXPECT_NE(status.find("log: " + log.string()), std::string::npos) << status;
  }
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &status));
  EXPECT_TRUE(AwaitState(service_, SERVICE_STOPPED));

  const std::string text = tarvimo::testing::ReadText(log);
  const std::vector<std::string> lines = Lines(text);
  ASSERT_FALSE(lines.empty()) << log.string();
  for (const std::string& line : lines) EXPECT_TRUE(IsLogLine(line)) << line;
  EXPECT_NE(text.find("INFO  tarvimo-service starts; log: " + log.string()), std::string::npos)
      << text;
  EXPECT_NE(text.find("UID 1 Initialize -> RESULT 0"), std::string::npos) << text;
  EXPECT_NE(text.find("INFO  stopped"), std::string::npos) << text;
  EXPECT_EQ(text.find("the event log refused"), std::string::npos) << text;

  bool kept = false;
  const std::vector<std::wstring> events = ServiceEvents(kept);
  if (kept) {
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], L"stopped");
    EXPECT_EQ(events[1].rfind(L"serving the store file ", 0), 0u);
  } else {
    std::printf(
        "note: this system keeps no event-log entries; each was accepted (the log "
        "says no refusal)\n");
  }

  ServiceProcess uninstall({"uninstall"}, root_ / "uninstall-output.txt");
  EXPECT_EQ(uninstall.Wait(), 0) << uninstall.Output();
  EXPECT_EQ(EventMessageFile(), L"") << "uninstall removes the event source";
}
#endif

}  // namespace
}  // namespace tarvimo::service
