#include "platform/debug_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/codepage.h"
#include "platform/posix/machine.h"

namespace tarvimo::platform {
namespace {

bool AppendBytes(const std::string& file, const std::string& bytes) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  // One write per piece: O_APPEND keeps pieces of different processes whole.
  ssize_t written = ::write(fd, bytes.data(), bytes.size());
  ::close(fd);
  return written == static_cast<ssize_t>(bytes.size());
}

}  // namespace

void OutputDebugText(const char16_t* text, size_t units) {
  std::string machine = MachineDirectory();
  struct stat info {};
  if (::stat(machine.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
  AppendBytes(machine + "/debugger-output", ToAnsi(text, units));
}

bool AppendTextToFile(const std::u16string& path, const std::string& bytes) {
  std::string crlf;
  crlf.reserve(bytes.size() + 2);
  for (char c : bytes) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return AppendBytes(NativePath(path), crlf);
}

}  // namespace tarvimo::platform
