// Programs that a test starts end with the test process, however it ends: a crash, an abort
// or a hang guard leaves no service or host running behind it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace tarvimo::testing {

#ifdef _WIN32
// Puts this process into a job that ends every process in it when its last handle closes,
// which the system does as this process ends. Processes started from here on join the job,
// and so do theirs. Call before starting a child; the first call does it.
inline void EndChildrenWithThisProcess() {
  static const bool inJob = [] {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);  // held until the process ends
    if (job == nullptr) return false;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    return SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits) &&
           AssignProcessToJobObject(job, GetCurrentProcess());
  }();
  static_cast<void>(inJob);  // without a job (an older system) children may outlive a crash
}
#else
// Starts the program `arguments[0]` with its output and errors to `output`, killed by the
// kernel when the thread that started it ends: start children from the test's own thread.
// Gives the child's id, or -1 when the program could not be started.
inline pid_t StartChild(const std::vector<std::string>& arguments,
                        const std::filesystem::path& output) {
  std::vector<std::string> copies = arguments;
  std::vector<char*> argv;
  for (std::string& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int failed[2];  // the child writes its errno here when exec fails; closed on exec
  if (out < 0 || ::pipe2(failed, O_CLOEXEC) != 0) {
    if (out >= 0) ::close(out);
    return -1;
  }
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {  // only async-signal-safe calls until exec
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent ended before the line above
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execve(argv[0], argv.data(), environ);
    const int error = errno;
    [[maybe_unused]] const ssize_t written = ::write(failed[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(out);
  ::close(failed[1]);
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(failed[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(failed[0]);
  if (child < 0) return -1;
  if (got > 0) {  // exec failed: the child has ended
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return -1;
  }
  return child;
}
#endif

}  // namespace tarvimo::testing
