// Files on Linux, with drive letters mapped to folders of the simulated machine.
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include "platform/codepage.h"
#include "platform/posix/machine.h"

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

// The failure of the call just made, from errno.
Status Failed(const char* operation, const std::u16string& path = {}) {
  const auto code = static_cast<std::uint32_t>(errno);  // before anything else can set it
  return Status::SystemError(operation, code, path);
}

Status NotOpen(const char* operation) {
  return Status::Refused(operation, "the file is not open");
}

// What a file's checks need: its type, names, identity and size, and never its times. A
// query of a file's times makes the system give its next write a fine-grained time, which
// changes the inode on every write, so that each flush after it also commits the file
// system's journal: on ext4 that made every flush of a save about half as slow again.
struct Facts {
  unsigned mode = 0;
  std::uint64_t links = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
};

constexpr unsigned kFactsMask = STATX_TYPE | STATX_NLINK | STATX_INO | STATX_SIZE;

bool FactsOf(int dirFd, const char* path, int flags, Facts& facts) {
  struct statx info {};
  if (::statx(dirFd, path, flags | AT_STATX_SYNC_AS_STAT, kFactsMask, &info) != 0) return false;
  facts.mode = info.stx_mode;
  facts.links = info.stx_nlink;
  facts.device = (std::uint64_t{info.stx_dev_major} << 32) | info.stx_dev_minor;
  facts.inode = info.stx_ino;
  facts.size = info.stx_size;
  return true;
}

bool FactsOfOpen(int fd, Facts& facts) {
  return FactsOf(fd, "", AT_EMPTY_PATH, facts);
}

// stat, or lstat for a path that refuses links.
bool Inspect(const FilePath& path, Facts& facts) {
  return FactsOf(AT_FDCWD, path.Native().c_str(), path.RefusesLinks() ? AT_SYMLINK_NOFOLLOW : 0,
                 facts);
}

// What makes a newly opened descriptor unfit for a file: not a plain file, other names where
// they are refused; and clears O_NONBLOCK.
Status CheckOpened(int descriptor, const FilePath& path, bool reading) {
  Facts facts;
  if (!FactsOfOpen(descriptor, facts)) return Failed("statx", path.Text());
  if (!S_ISREG(facts.mode)) return Status::Refused("open", "not a plain file", path.Text());
  if (path.RefusesLinks() && !reading && facts.links > 1) {
    return Status::Refused("open", "the file has other names", path.Text());
  }
  if (::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) & ~O_NONBLOCK) != 0) {
    return Failed("fcntl", path.Text());
  }
  return {};
}

}  // namespace

FilePath::FilePath(std::u16string path, Links links)
    : text_(std::move(path)),
      native_(text_.empty() ? std::string() : ToNativePath(text_)),
      links_(links) {}

PathEntry FindPathEntry(const FilePath& path) {
  Facts facts;
  if (path.Text().empty() || !Inspect(path, facts)) return PathEntry::kNone;
  if (S_ISDIR(facts.mode)) return PathEntry::kDirectory;
  return S_ISREG(facts.mode) ? PathEntry::kFile : PathEntry::kOther;
}

PathEntry FindPathEntry(const std::u16string& path) {
  return FindPathEntry(FilePath(path));
}

Status MakeDirectory(const std::u16string& path) {
  if (::mkdir(ToNativePath(path).c_str(), 0777) == 0) return {};
  Status failed = Failed("mkdir", path);
  if (failed.SystemCode() == EEXIST && FindPathEntry(path) == PathEntry::kDirectory) return {};
  return failed;
}

Status RemoveFile(const FilePath& path) {
  // unlink never follows a link: it removes the link itself.
  if (::unlink(path.Native().c_str()) == 0 || errno == ENOENT) return {};
  return Failed("unlink", path.Text());
}

Status RemoveFile(const std::u16string& path) {
  return RemoveFile(FilePath(path));
}

Status FlushFolder(const std::u16string& path) {
  const int fd = ::open(ToNativePath(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Failed("open folder", path);
  // A file system that cannot flush folders (EINVAL) has nothing to flush for them.
  const Status flushed = ::fsync(fd) == 0 || errno == EINVAL ? Status() : Failed("fsync", path);
  ::close(fd);
  return flushed;
}

Status File::Open(const FilePath& path, Mode mode) {
  Close();
  // Without O_NONBLOCK, opening a FIFO waits for a writer: the type is checked on the open
  // descriptor before anything waits, and the flag is cleared for a plain file.
  const bool reading = mode == Mode::kReadExisting;
  int flags = (reading ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NONBLOCK;
  if (mode == Mode::kCreateNew) flags |= O_CREAT | O_EXCL;
  // O_NOFOLLOW: a symbolic link, even one that leads nowhere, fails the open (ELOOP), so that
  // O_CREAT never makes a file where it leads.
  if (path.RefusesLinks()) flags |= O_NOFOLLOW;
  const int fd = ::open(path.Native().c_str(), flags, 0666);
  if (fd < 0) return Failed("open", path.Text());
  Status usable = CheckOpened(fd, path, reading);
  if (!usable) {
    ::close(fd);
    return usable;
  }
  handle_ = fd;
  return {};
}

bool File::IsAt(const FilePath& path) const {
  Facts open;
  Facts named;
  if (!IsOpen() || !FactsOfOpen(Descriptor(handle_), open) || !Inspect(path, named)) return false;
  return open.device == named.device && open.inode == named.inode;
}

void File::Close() {
  if (IsOpen()) ::close(Descriptor(std::exchange(handle_, kNoHandle)));
}

Status File::Size(std::uint64_t& bytes) const {
  Facts facts;
  if (!IsOpen()) return NotOpen("statx");
  if (!FactsOfOpen(Descriptor(handle_), facts)) return Failed("statx");
  bytes = facts.size;
  return {};
}

Status File::SeekToStart() {
  if (!IsOpen()) return NotOpen("lseek");
  return ::lseek(Descriptor(handle_), 0, SEEK_SET) == 0 ? Status() : Failed("lseek");
}

Status File::Read(void* buffer, std::size_t bytes, std::size_t& read) {
  read = 0;
  if (!IsOpen()) return NotOpen("read");
  auto* out = static_cast<char*>(buffer);
  while (read < bytes) {
    const ssize_t got = ::read(Descriptor(handle_), out + read, bytes - read);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Failed("read");
    if (got == 0) break;
    read += static_cast<std::size_t>(got);
  }
  return {};
}

Status File::Write(const void* buffer, std::size_t bytes) {
  if (!IsOpen()) return NotOpen("write");
  const auto* in = static_cast<const char*>(buffer);
  std::size_t written = 0;
  while (written < bytes) {
    const ssize_t put = ::write(Descriptor(handle_), in + written, bytes - written);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return Failed("write");
    if (put == 0) return Status::Refused("write", "the file took no more bytes");
    written += static_cast<std::size_t>(put);
  }
  return {};
}

Status File::TruncateHere() {
  if (!IsOpen()) return NotOpen("ftruncate");
  const off_t here = ::lseek(Descriptor(handle_), 0, SEEK_CUR);
  if (here < 0) return Failed("lseek");
  return ::ftruncate(Descriptor(handle_), here) == 0 ? Status() : Failed("ftruncate");
}

Status File::LastWriteTime(std::uint64_t& fileTime) const {
  struct stat info {};
  if (!IsOpen()) return NotOpen("fstat");
  if (::fstat(Descriptor(handle_), &info) != 0) return Failed("fstat");
  const auto seconds = static_cast<std::uint64_t>(info.st_mtim.tv_sec) + kSecondsFrom1601To1970;
  fileTime = seconds * 10000000ull + static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 100;
  return {};
}

Status File::Flush() {
  if (!IsOpen()) return NotOpen("fdatasync");
  return ::fdatasync(Descriptor(handle_)) == 0 ? Status() : Failed("fdatasync");
}

std::uint64_t FileTimeNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  const auto seconds = static_cast<std::uint64_t>(now.tv_sec) + kSecondsFrom1601To1970;
  return seconds * 10000000ull + static_cast<std::uint64_t>(now.tv_nsec) / 100;
}

namespace {

// The byte that waiters hold shared while they wait, just below the locked one.
constexpr off_t kWaitersOffset = kLockOffset - 1;
constexpr auto kPollInterval = std::chrono::microseconds(100);

std::atomic<std::uint64_t> lockWaitsEnded{0};

flock Range(short type, off_t start) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = start;
  range.l_len = 1;
  return range;
}

// One attempt, never waiting: false when another open file holds a conflicting lock.
bool TrySetLock(int fd, short type, off_t start) {
  struct flock range = Range(type, start);
  int result = 0;
  do result = ::fcntl(fd, F_OFD_SETLK, &range);
  while (result != 0 && errno == EINTR);
  return result == 0;
}

Status LockWaitOutcome(bool locked, bool waitEnded) {
  if (locked) return {};
  return Status::Refused("lock",
                         waitEnded ? "the wait was ended" : "held by another past the patience");
}

// True when another open file of the same file waits for the lock.
bool OthersWait(int fd) {
  struct flock range = Range(F_WRLCK, kWaitersOffset);
  return ::fcntl(fd, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK;
}

}  // namespace

void EndLockWaits() {
  ++lockWaitsEnded;
}

Status File::Lock(LockKind kind, std::uint32_t patienceMs) {
  if (!IsOpen()) return NotOpen("lock");
  const int fd = Descriptor(handle_);
  const short type = kind == LockKind::kShared ? F_RDLCK : F_WRLCK;
  // A newcomer takes the lock at once only when nobody waits for it: a process that releases
  // the lock and takes it again at once would otherwise always come before those who wait.
  if (!OthersWait(fd) && TrySetLock(fd, type, kLockOffset)) return {};
  const std::uint64_t ended = lockWaitsEnded.load();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(patienceMs);
  // The waiters' byte is shared by all who wait, so taking it never waits either.
  const bool announced = TrySetLock(fd, F_RDLCK, kWaitersOffset);
  bool locked = false;
  while (!(locked = TrySetLock(fd, type, kLockOffset)) && lockWaitsEnded.load() == ended &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPollInterval);
  }
  if (announced) TrySetLock(fd, F_UNLCK, kWaitersOffset);
  return LockWaitOutcome(locked, lockWaitsEnded.load() != ended);
}

Status File::Unlock() {
  if (!IsOpen()) return NotOpen("unlock");
  return TrySetLock(Descriptor(handle_), F_UNLCK, kLockOffset) ? Status() : Failed("unlock");
}

std::u16string RunTimeKeyProfilePath() {
  const char* path = std::getenv("TARVIMO_KEY_PROFILE");
  if (path == nullptr) return {};
  return FromAnsi(path, std::char_traits<char>::length(path));
}

}  // namespace tarvimo::platform
