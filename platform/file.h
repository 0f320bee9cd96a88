// Files and folders. Paths are UTF-16 Windows paths; on Linux a path "X:\a\b" is the file
// a/b below $TARVIMO_MACHINE/drives/X (default machine folder /tmp/tarvimo), and every
// backslash separates folders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/status.h"

namespace tarvimo::platform {

// kOther: neither a file nor a folder (a pipe, a socket or a device node; Linux only), or a
// link at a path that refuses links (below).
enum class PathEntry { kNone, kFile, kDirectory, kOther };

// A path, with its native form built once for the many calls on one file. A path that refuses
// links names a file that must be its folder's own: a symbolic link at it (a reparse point on
// Windows) is never followed, so that nothing is read or written through it, and a file that
// also has other names (hard links) is never opened for writing there.
class FilePath {
 public:
  enum class Links { kFollowed, kRefused };
  FilePath() = default;
  explicit FilePath(std::u16string path, Links links = Links::kFollowed);
  const std::u16string& Text() const { return text_; }
  bool RefusesLinks() const { return links_ == Links::kRefused; }
  // The file system's path on Linux; empty on Windows, where the text is the path.
  const std::string& Native() const { return native_; }

 private:
  std::u16string text_;
  std::string native_;
  Links links_ = Links::kFollowed;
};

// What the path names, found by a directory search (FindFirstFileW on Windows). Through a path
// that refuses links, a link is kOther, whatever it leads to.
PathEntry FindPathEntry(const FilePath& path);
PathEntry FindPathEntry(const std::u16string& path);

// The calls below that change or read a file tell why they failed (platform/status.h).

// Creates one folder. Succeeds when it was created or is already there.
Status MakeDirectory(const std::u16string& path);

// Removes a file, or the link at a path that refuses links (never what it leads to).
// Succeeds when it is gone.
Status RemoveFile(const FilePath& path);
Status RemoveFile(const std::u16string& path);

// Writes the folder's entries (files made or removed in it) through to the medium: fsync of
// the folder on Linux. On Windows a file's own flush writes its entry, and this does nothing.
Status FlushFolder(const std::u16string& path);

// An open file, shared with other openers for reading and writing; closed on destruction.
class File {
 public:
  enum class Mode { kOpenExisting, kCreateNew, kReadExisting };
  enum class LockKind { kShared, kExclusive };

  File() = default;
  ~File() { Close(); }
  File(File&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = std::exchange(other.handle_, kNoHandle);
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens for reading and writing (kReadExisting: reading only); closes whatever this
  // object had open before. Only a plain file opens: a pipe or a device at the path is
  // refused without waiting for a peer.
  Status Open(const FilePath& path, Mode mode);
  Status Open(const std::u16string& path, Mode mode) { return Open(FilePath(path), mode); }
  // True when the path still names this open file: it was neither replaced nor removed since
  // it was opened (device and inode on Linux, volume and file index on Windows).
  bool IsAt(const FilePath& path) const;
  bool IsOpen() const { return handle_ != kNoHandle; }
  void Close();

  Status Size(std::uint64_t& bytes) const;
  Status SeekToStart();
  // One read of up to `bytes` bytes at the file pointer; `read` tells how many arrived.
  Status Read(void* buffer, std::size_t bytes, std::size_t& read);
  // Writes all `bytes` bytes at the file pointer.
  Status Write(const void* buffer, std::size_t bytes);
  // Cuts the file at the file pointer (SetEndOfFile).
  Status TruncateHere();
  // Last-write time in 100-nanosecond intervals since 1601-01-01 UTC.
  Status LastWriteTime(std::uint64_t& fileTime) const;
  // Writes what the system still buffers for the file's content through to the medium, with
  // what reading it back needs, such as its size; not its times (fdatasync, FlushFileBuffers).
  Status Flush();
  // Waits up to `patienceMs` for an advisory lock of the kind on the file, held by this open
  // file: it excludes every other open file of the same file, in this process too (an
  // open-file-description lock on Linux, LockFileEx on Windows). Those who wait take turns
  // with whoever comes later: while someone waits, a newcomer waits too, rather than taking
  // the lock as it comes free. It covers bytes beyond the end of any file that is read whole
  // here (4 GiB - 2 and - 1), so it never blocks a plain reader. Closing releases it. Fails
  // when the patience ran out, or EndLockWaits ended the wait.
  Status Lock(LockKind kind, std::uint32_t patienceMs);
  Status Unlock();

 private:
  static constexpr std::intptr_t kNoHandle = -1;
  std::intptr_t handle_ = kNoHandle;
};

// The time the system gives a file written now, as LastWriteTime counts it: the coarse clock
// that file times follow.
std::uint64_t FileTimeNow();

// Ends every lock wait in progress, as failed, at once: an unload or a stop waits for no other
// process. Later waits wait as before.
void EndLockWaits();

// The key profile named at run time: $TARVIMO_KEY_PROFILE on Linux, never on Windows,
// where only the profile compiled into the build counts. Empty when none is named.
std::u16string RunTimeKeyProfilePath();

}  // namespace tarvimo::platform
