// Files on Windows, through the Win32 file calls.
#include "platform/file.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <utility>

namespace tarvimo::platform {
namespace {

const wchar_t* Wide(const std::u16string& path) {
  return reinterpret_cast<const wchar_t*>(path.c_str());
}

// The failure of the call just made, from GetLastError.
Status Failed(const char* operation, const std::u16string& path = {}) {
  const DWORD code = ::GetLastError();  // before anything else can set it
  return Status::SystemError(operation, code, path);
}

Status NotOpen(const char* operation) {
  return Status::Refused(operation, "the file is not open");
}

Status LockWaitOutcome(bool locked, bool waitEnded) {
  if (locked) return {};
  return Status::Refused("lock",
                         waitEnded ? "the wait was ended" : "held by another past the patience");
}

HANDLE Native(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

// The locked byte, at 4 GiB - 1, and the one below it that waiters hold shared while they wait.
constexpr DWORD kLockOffset = 0xFFFFFFFF;
constexpr DWORD kWaitersOffset = kLockOffset - 1;

std::atomic<std::uint64_t> lockWaitsEnded{0};

OVERLAPPED LockRange(DWORD offset = kLockOffset) {
  OVERLAPPED range{};
  range.Offset = offset;
  return range;
}

// One attempt, never waiting: false when another handle holds a conflicting lock.
bool TryLock(HANDLE file, bool exclusive, DWORD offset) {
  OVERLAPPED range = LockRange(offset);
  const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  return ::LockFileEx(file, flags, 0, 1, 0, &range) != FALSE;
}

bool UnlockAt(HANDLE file, DWORD offset) {
  OVERLAPPED range = LockRange(offset);
  return ::UnlockFileEx(file, 0, 1, 0, &range) != FALSE;
}

// True when another handle of the file waits for the lock: it holds the waiters' byte.
bool OthersWait(HANDLE file) {
  if (!TryLock(file, true, kWaitersOffset)) return true;
  UnlockAt(file, kWaitersOffset);
  return false;
}

const wchar_t* Wide(const FilePath& path) {
  return Wide(path.Text());
}

// What makes a newly opened handle unfit for a file: not a disk file, or, at a path that
// refuses links, a link, a folder, or other names.
Status CheckOpened(HANDLE file, const FilePath& path, bool reading) {
  if (::GetFileType(file) != FILE_TYPE_DISK) {
    return Status::Refused("open", "not a plain file", path.Text());
  }
  if (!path.RefusesLinks()) return {};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) {
    return Failed("GetFileInformationByHandle", path.Text());
  }
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    return Status::Refused("open", "a link or a folder", path.Text());
  }
  if (!reading && info.nNumberOfLinks > 1) {
    return Status::Refused("open", "the file has other names", path.Text());
  }
  return {};
}

}  // namespace

FilePath::FilePath(std::u16string path, Links links) : text_(std::move(path)), links_(links) {}

PathEntry FindPathEntry(const FilePath& path) {
  if (path.Text().empty()) return PathEntry::kNone;
  WIN32_FIND_DATAW found{};
  const HANDLE search = ::FindFirstFileW(Wide(path), &found);
  if (search == INVALID_HANDLE_VALUE) return PathEntry::kNone;
  ::FindClose(search);
  // The search describes the entry itself: a link's attributes carry the reparse point.
  if (path.RefusesLinks() && (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return PathEntry::kOther;
  }
  return (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathEntry::kDirectory
                                                                  : PathEntry::kFile;
}

PathEntry FindPathEntry(const std::u16string& path) {
  return FindPathEntry(FilePath(path));
}

Status MakeDirectory(const std::u16string& path) {
  if (::CreateDirectoryW(Wide(path), nullptr)) return {};
  Status failed = Failed("CreateDirectory", path);
  if (failed.SystemCode() == ERROR_ALREADY_EXISTS && FindPathEntry(path) == PathEntry::kDirectory) {
    return {};
  }
  return failed;
}

Status RemoveFile(const FilePath& path) {
  if (::DeleteFileW(Wide(path)) || ::GetLastError() == ERROR_FILE_NOT_FOUND) return {};
  Status failed = Failed("DeleteFile", path.Text());
  // A link to a folder is removed as a folder; the folder it leads to stays as it is.
  const DWORD attributes = ::GetFileAttributesW(Wide(path));
  const DWORD folderLink = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  if (!path.RefusesLinks() || attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & folderLink) != folderLink) {
    return failed;
  }
  return ::RemoveDirectoryW(Wide(path)) ? Status() : Failed("RemoveDirectory", path.Text());
}

Status RemoveFile(const std::u16string& path) {
  return RemoveFile(FilePath(path));
}

Status FlushFolder(const std::u16string&) {
  return {};
}

Status File::Open(const FilePath& path, Mode mode) {
  Close();
  const DWORD disposition = mode == Mode::kCreateNew ? CREATE_NEW : OPEN_EXISTING;
  const bool reading = mode == Mode::kReadExisting;
  const DWORD access = reading ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
  // With FILE_FLAG_OPEN_REPARSE_POINT a link opens as itself, never as what it leads to; it
  // is then refused below.
  const DWORD flags =
      FILE_ATTRIBUTE_NORMAL | (path.RefusesLinks() ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  const HANDLE file = ::CreateFileW(Wide(path), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    disposition, flags, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Failed("CreateFile", path.Text());
  Status usable = CheckOpened(file, path, reading);
  if (!usable) {
    ::CloseHandle(file);
    return usable;
  }
  handle_ = reinterpret_cast<std::intptr_t>(file);
  return {};
}

bool File::IsAt(const FilePath& path) const {
  // Files are opened without delete sharing, so an open file is seldom replaced; the check
  // still holds for one replaced before this handle was opened by another opener.
  BY_HANDLE_FILE_INFORMATION open{};
  BY_HANDLE_FILE_INFORMATION named{};
  if (!IsOpen() || !::GetFileInformationByHandle(Native(handle_), &open)) return false;
  const DWORD flags =
      FILE_ATTRIBUTE_NORMAL | (path.RefusesLinks() ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  const HANDLE other =
      ::CreateFileW(Wide(path), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, flags, nullptr);
  if (other == INVALID_HANDLE_VALUE) return false;
  const bool known = ::GetFileInformationByHandle(other, &named) != 0;
  ::CloseHandle(other);
  return known && open.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
         open.nFileIndexHigh == named.nFileIndexHigh && open.nFileIndexLow == named.nFileIndexLow;
}

void File::Close() {
  if (IsOpen()) ::CloseHandle(Native(std::exchange(handle_, kNoHandle)));
}

Status File::Size(std::uint64_t& bytes) const {
  LARGE_INTEGER size{};
  if (!IsOpen()) return NotOpen("GetFileSize");
  if (!::GetFileSizeEx(Native(handle_), &size)) return Failed("GetFileSize");
  bytes = static_cast<std::uint64_t>(size.QuadPart);
  return {};
}

Status File::SeekToStart() {
  if (!IsOpen()) return NotOpen("SetFilePointer");
  ::SetLastError(0);
  const DWORD position = ::SetFilePointer(Native(handle_), 0, nullptr, FILE_BEGIN);
  if (position != INVALID_SET_FILE_POINTER || ::GetLastError() == 0) return {};
  return Failed("SetFilePointer");
}

Status File::Read(void* buffer, std::size_t bytes, std::size_t& read) {
  read = 0;
  if (!IsOpen()) return NotOpen("ReadFile");
  if (bytes > MAXDWORD) return Status::Refused("ReadFile", "more than one call reads");
  DWORD got = 0;
  if (!::ReadFile(Native(handle_), buffer, static_cast<DWORD>(bytes), &got, nullptr)) {
    return Failed("ReadFile");
  }
  read = got;
  return {};
}

Status File::Write(const void* buffer, std::size_t bytes) {
  if (!IsOpen()) return NotOpen("WriteFile");
  if (bytes > MAXDWORD) return Status::Refused("WriteFile", "more than one call writes");
  DWORD put = 0;
  if (!::WriteFile(Native(handle_), buffer, static_cast<DWORD>(bytes), &put, nullptr)) {
    return Failed("WriteFile");
  }
  return put == bytes ? Status() : Status::Refused("WriteFile", "the file took fewer bytes");
}

Status File::TruncateHere() {
  if (!IsOpen()) return NotOpen("SetEndOfFile");
  return ::SetEndOfFile(Native(handle_)) ? Status() : Failed("SetEndOfFile");
}

Status File::LastWriteTime(std::uint64_t& fileTime) const {
  FILETIME written{};
  if (!IsOpen()) return NotOpen("GetFileTime");
  if (!::GetFileTime(Native(handle_), nullptr, nullptr, &written)) return Failed("GetFileTime");
  fileTime = (std::uint64_t{written.dwHighDateTime} << 32) | written.dwLowDateTime;
  return {};
}

Status File::Flush() {
  if (!IsOpen()) return NotOpen("FlushFileBuffers");
  return ::FlushFileBuffers(Native(handle_)) ? Status() : Failed("FlushFileBuffers");
}

std::uint64_t FileTimeNow() {
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  return (std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
}

void EndLockWaits() {
  ++lockWaitsEnded;
}

Status File::Lock(LockKind kind, std::uint32_t patienceMs) {
  if (!IsOpen()) return NotOpen("LockFileEx");
  const HANDLE file = Native(handle_);
  const bool exclusive = kind == LockKind::kExclusive;
  // A newcomer takes the lock at once only when nobody waits for it (see the Linux side).
  if (!OthersWait(file) && TryLock(file, exclusive, kLockOffset)) return {};
  const std::uint64_t ended = lockWaitsEnded.load();
  const ULONGLONG deadline = ::GetTickCount64() + patienceMs;
  const bool announced = TryLock(file, false, kWaitersOffset);
  bool locked = false;
  while (!(locked = TryLock(file, exclusive, kLockOffset)) && lockWaitsEnded.load() == ended &&
         ::GetTickCount64() < deadline) {
    ::Sleep(1);
  }
  if (announced) UnlockAt(file, kWaitersOffset);
  return LockWaitOutcome(locked, lockWaitsEnded.load() != ended);
}

Status File::Unlock() {
  if (!IsOpen()) return NotOpen("UnlockFileEx");
  return UnlockAt(Native(handle_), kLockOffset) ? Status() : Failed("UnlockFileEx");
}

std::u16string RunTimeKeyProfilePath() {
  return {};
}

}  // namespace tarvimo::platform
