// A tarvimo-service process (or another program from beside the test program), with its
// output in a file, stopped as a user stops it (SIGTERM, or Ctrl-Break on Windows) or killed;
// it ends with the test process at the latest.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "tests/support/child_process.h"

namespace tarvimo::testing {

using namespace std::chrono_literals;

// How long the service may take to start or stop before the test gives up on it.
constexpr auto kPatience = 30s;

inline std::filesystem::path ProgramFolder() {
#ifdef _WIN32
  wchar_t buffer[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  return std::filesystem::path(buffer).parent_path();
#else
  return std::filesystem::read_symlink("/proc/self/exe").parent_path();
#endif
}

#ifndef _WIN32
// The program folder as another account reaches it: the build's own when every folder above
// it lets others pass (a build in a private folder does not), or else a copy of the programs
// that run as another account, in a folder of the temporary directory that others may read,
// made once and removed when the test program ends.
inline std::filesystem::path ProgramFolderForOthers() {
  namespace fs = std::filesystem;
  static const fs::path folder = [] {
    bool reached = true;
    for (fs::path up = ProgramFolder(); reached && !up.empty(); up = up.parent_path()) {
      struct stat info {};
      reached = ::stat(up.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) != 0;
      if (up == up.root_path()) break;
    }
    std::string name = (fs::temp_directory_path() / "tvm-programs-XXXXXX").string();
    if (reached || ::mkdtemp(name.data()) == nullptr) return ProgramFolder();
    fs::permissions(name, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    for (const char* program :
         {"tarvimo-host", "libtarvimo.so", "tarvimo-service", "tarvimo-store"}) {
      std::error_code ignored;
      fs::copy_file(ProgramFolder() / program, fs::path(name) / program, ignored);
    }
    return fs::path(name);
  }();
  static const struct Removal {
    ~Removal() {
      std::error_code ignored;
      if (folder != ProgramFolder()) fs::remove_all(folder, ignored);
    }
  } removal;
  return folder;
}
#endif

inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One tarvimo-service process (or the program named) with its output in a file.
class ServiceProcess {
 public:
  ServiceProcess(const std::vector<std::string>& arguments, std::filesystem::path output,
                 const std::string& name = "tarvimo-service")
      : output_(std::move(output)) {
    const std::filesystem::path program = ProgramFolder() / name;
#ifdef _WIN32
    std::wstring commandLine = L"\"" + program.wstring() + L".exe\"";
    for (const std::string& argument : arguments) {
      commandLine += L" \"" + std::filesystem::path(argument).wstring() + L"\"";
    }
    AllocConsole();  // for a test program started without one: the service shares it
    EndChildrenWithThisProcess();
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileW(output_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out;
    startup.hStdError = out;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    started_ = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                              CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &process_);
    CloseHandle(out);
#else
    std::vector<std::string> argv = {program.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    pid_ = StartChild(argv, output_);
    started_ = pid_ > 0;
#endif
  }

  ~ServiceProcess() {
    Kill();
  }

  // Ends the process on the spot, as a crash or a power cut would, and waits until it is gone.
  void Kill() {
    if (!started_ || exited_) return;
    exited_ = true;
#ifdef _WIN32
    TerminateProcess(process_.hProcess, 99);
    WaitForSingleObject(process_.hProcess, INFINITE);
    CloseHandle(process_.hProcess);
    CloseHandle(process_.hThread);
#else
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
#endif
  }

  bool Started() const {
    return started_;
  }
  std::string Output() const {
    return ReadText(output_);
  }

  // Waits until the output holds `text`; false when the process ended or took too long.
  bool AwaitOutput(const std::string& text, std::size_t times = 1) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Count(Output(), text) >= times) return true;
      if (HasExited()) return Count(Output(), text) >= times;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // What Stop gives on Windows when Ctrl-Break did not reach the process (as under Wine,
  // where a test program has no console to share); the process is then terminated.
  static constexpr int kCtrlBreakNotDelivered = -2;

  // Asks the process to stop as Ctrl-C or SIGTERM does and gives its exit code; -1 when it
  // did not stop in time.
  int Stop() {
#ifdef _WIN32
    // Ctrl-Break reaches the process group of the service through the console they share.
    GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, process_.dwProcessId);
    if (WaitForSingleObject(process_.hProcess, 3000) != WAIT_OBJECT_0) {
      TerminateProcess(process_.hProcess, 99);
      Wait();
      return kCtrlBreakNotDelivered;
    }
    return Wait();
#else
    kill(pid_, SIGTERM);
    return Wait();
#endif
  }

#ifndef _WIN32
  pid_t Pid() const {
    return pid_;
  }

  // Stops the process as Ctrl-C in its terminal does.
  int Interrupt() {
    kill(pid_, SIGINT);
    return Wait();
  }
#endif

  // The exit code once the process ended by itself; -1 when it did not in time.
  int Wait(std::chrono::milliseconds patience = kPatience) {
#ifdef _WIN32
    if (WaitForSingleObject(process_.hProcess, static_cast<DWORD>(patience.count())) !=
        WAIT_OBJECT_0) {
      return -1;
    }
    DWORD code = 0;
    GetExitCodeProcess(process_.hProcess, &code);
    CloseHandle(process_.hProcess);
    CloseHandle(process_.hThread);
    exited_ = true;
    return static_cast<int>(code);
#else
    const auto deadline = std::chrono::steady_clock::now() + patience;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(10ms);
    }
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#endif
  }

  static std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
      ++count;
    return count;
  }

 private:
  bool HasExited() {
#ifdef _WIN32
    return WaitForSingleObject(process_.hProcess, 0) == WAIT_OBJECT_0;
#else
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
           info.si_pid != 0;
#endif
  }

  std::filesystem::path output_;
  bool started_ = false;
  bool exited_ = false;
#ifdef _WIN32
  PROCESS_INFORMATION process_{};
#else
  pid_t pid_ = -1;
#endif
};

}  // namespace tarvimo::testing
