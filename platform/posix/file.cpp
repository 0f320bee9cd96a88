// Files on Linux, with drive letters mapped to folders of the simulated machine.
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "platform/codepage.h"
#include "platform/machine.h"

namespace tarvimo::platform {
namespace {

constexpr std::uint64_t kSecondsFrom1601To1970 = 11644473600ull;
constexpr off_t kLockOffset = 0xFFFFFFFF;

std::string ToNativePath(const std::u16string& path) {
  return NativePath(path);
}

int Descriptor(std::intptr_t handle) {
  return static_cast<int>(handle);
}

}  // namespace

PathEntry FindPathEntry(const std::u16string& path) {
  struct stat info {};
  if (path.empty() || ::stat(ToNativePath(path).c_str(), &info) != 0) return PathEntry::kNone;
  if (S_ISDIR(info.st_mode)) return PathEntry::kDirectory;
  return S_ISREG(info.st_mode) ? PathEntry::kFile : PathEntry::kOther;
}

bool MakeDirectory(const std::u16string& path) {
  if (::mkdir(ToNativePath(path).c_str(), 0777) == 0) return true;
  return errno == EEXIST && FindPathEntry(path) == PathEntry::kDirectory;
}

bool RemoveFile(const std::u16string& path) {
  return ::unlink(ToNativePath(path).c_str()) == 0 || errno == ENOENT;
}

bool FlushFolder(const std::u16string& path) {
  const int fd = ::open(ToNativePath(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // A file system that cannot flush folders (EINVAL) has nothing to flush for them.
  const bool flushed = ::fsync(fd) == 0 || errno == EINVAL;
  ::close(fd);
  return flushed;
}

bool File::Open(const std::u16string& path, Mode mode) {
  Close();
  // Without O_NONBLOCK, opening a FIFO waits for a writer: the type is checked on the open
  // descriptor before anything waits, and the flag is cleared for a plain file.
  int flags = (mode == Mode::kReadExisting ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NONBLOCK;
  if (mode == Mode::kCreateNew) flags |= O_CREAT | O_EXCL;
  if (mode == Mode::kReplace) flags |= O_CREAT | O_TRUNC;
  const int fd = ::open(ToNativePath(path).c_str(), flags, 0666);
  if (fd < 0) return false;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return false;
  }
  handle_ = fd;
  return true;
}

bool File::IsAt(const std::u16string& path) const {
  struct stat open {};
  struct stat named {};
  if (!IsOpen() || ::fstat(Descriptor(handle_), &open) != 0 ||
      ::stat(ToNativePath(path).c_str(), &named) != 0) {
    return false;
  }
  return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

void File::Close() {
  if (IsOpen()) ::close(Descriptor(std::exchange(handle_, kNoHandle)));
}

bool File::Size(std::uint64_t& bytes) const {
  struct stat info {};
  if (!IsOpen() || ::fstat(Descriptor(handle_), &info) != 0) return false;
  bytes = static_cast<std::uint64_t>(info.st_size);
  return true;
}

bool File::SeekToStart() {
  return IsOpen() && ::lseek(Descriptor(handle_), 0, SEEK_SET) == 0;
}

bool File::Read(void* buffer, std::size_t bytes, std::size_t& read) {
  read = 0;
  if (!IsOpen()) return false;
  auto* out = static_cast<char*>(buffer);
  while (read < bytes) {
    const ssize_t got = ::read(Descriptor(handle_), out + read, bytes - read);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    read += static_cast<std::size_t>(got);
  }
  return true;
}

bool File::Write(const void* buffer, std::size_t bytes) {
  if (!IsOpen()) return false;
  const auto* in = static_cast<const char*>(buffer);
  std::size_t written = 0;
  while (written < bytes) {
    const ssize_t put = ::write(Descriptor(handle_), in + written, bytes - written);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    written += static_cast<std::size_t>(put);
  }
  return true;
}

bool File::TruncateHere() {
  if (!IsOpen()) return false;
  const off_t here = ::lseek(Descriptor(handle_), 0, SEEK_CUR);
  return here >= 0 && ::ftruncate(Descriptor(handle_), here) == 0;
}

bool File::LastWriteTime(std::uint64_t& fileTime) const {
  struct stat info {};
  if (!IsOpen() || ::fstat(Descriptor(handle_), &info) != 0) return false;
  const auto seconds = static_cast<std::uint64_t>(info.st_mtim.tv_sec) + kSecondsFrom1601To1970;
  fileTime = seconds * 10000000ull + static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 100;
  return true;
}

bool File::Flush() {
  return IsOpen() && ::fsync(Descriptor(handle_)) == 0;
}

namespace {

bool SetLock(int fd, short type) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = kLockOffset;
  range.l_len = 1;
  int result = 0;
  do {
    result = ::fcntl(fd, type == F_UNLCK ? F_OFD_SETLK : F_OFD_SETLKW, &range);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

}  // namespace

bool File::Lock(LockKind kind) {
  return IsOpen() && SetLock(Descriptor(handle_), kind == LockKind::kShared ? F_RDLCK : F_WRLCK);
}

bool File::Unlock() {
  return IsOpen() && SetLock(Descriptor(handle_), F_UNLCK);
}

std::u16string RunTimeKeyProfilePath() {
  const char* path = std::getenv("TARVIMO_KEY_PROFILE");
  if (path == nullptr) return {};
  return FromAnsi(path, std::char_traits<char>::length(path));
}

}  // namespace tarvimo::platform
