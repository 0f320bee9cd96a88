// Files on Windows, through the Win32 file calls.
#include "platform/file.h"

#include <windows.h>

#include <utility>

namespace tarvimo::platform {
namespace {

const wchar_t* Wide(const std::u16string& path) {
  return reinterpret_cast<const wchar_t*>(path.c_str());
}

HANDLE Native(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

// The locked byte, at 4 GiB - 1.
OVERLAPPED LockRange() {
  OVERLAPPED range{};
  range.Offset = 0xFFFFFFFF;
  return range;
}

}  // namespace

PathEntry FindPathEntry(const std::u16string& path) {
  if (path.empty()) return PathEntry::kNone;
  WIN32_FIND_DATAW found{};
  const HANDLE search = ::FindFirstFileW(Wide(path), &found);
  if (search == INVALID_HANDLE_VALUE) return PathEntry::kNone;
  ::FindClose(search);
  return (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathEntry::kDirectory
                                                                  : PathEntry::kFile;
}

bool MakeDirectory(const std::u16string& path) {
  if (::CreateDirectoryW(Wide(path), nullptr)) return true;
  return ::GetLastError() == ERROR_ALREADY_EXISTS && FindPathEntry(path) == PathEntry::kDirectory;
}

bool RemoveFile(const std::u16string& path) {
  return ::DeleteFileW(Wide(path)) || ::GetLastError() == ERROR_FILE_NOT_FOUND;
}

bool FlushFolder(const std::u16string&) {
  return true;
}

bool File::Open(const std::u16string& path, Mode mode) {
  Close();
  const DWORD disposition = mode == Mode::kCreateNew ? CREATE_NEW
                            : mode == Mode::kReplace ? CREATE_ALWAYS
                                                     : OPEN_EXISTING;
  const DWORD access = mode == Mode::kReadExisting ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
  const HANDLE file = ::CreateFileW(Wide(path), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  if (::GetFileType(file) != FILE_TYPE_DISK) {
    ::CloseHandle(file);
    return false;
  }
  handle_ = reinterpret_cast<std::intptr_t>(file);
  return true;
}

bool File::IsAt(const std::u16string& path) const {
  // Files are opened without delete sharing, so an open file is seldom replaced; the check
  // still holds for one replaced before this handle was opened by another opener.
  BY_HANDLE_FILE_INFORMATION open{};
  BY_HANDLE_FILE_INFORMATION named{};
  if (!IsOpen() || !::GetFileInformationByHandle(Native(handle_), &open)) return false;
  const HANDLE other =
      ::CreateFileW(Wide(path), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (other == INVALID_HANDLE_VALUE) return false;
  const bool known = ::GetFileInformationByHandle(other, &named) != 0;
  ::CloseHandle(other);
  return known && open.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
         open.nFileIndexHigh == named.nFileIndexHigh && open.nFileIndexLow == named.nFileIndexLow;
}

void File::Close() {
  if (IsOpen()) ::CloseHandle(Native(std::exchange(handle_, kNoHandle)));
}

bool File::Size(std::uint64_t& bytes) const {
  LARGE_INTEGER size{};
  if (!IsOpen() || !::GetFileSizeEx(Native(handle_), &size)) return false;
  bytes = static_cast<std::uint64_t>(size.QuadPart);
  return true;
}

bool File::SeekToStart() {
  if (!IsOpen()) return false;
  ::SetLastError(0);
  const DWORD position = ::SetFilePointer(Native(handle_), 0, nullptr, FILE_BEGIN);
  return position != INVALID_SET_FILE_POINTER || ::GetLastError() == 0;
}

bool File::Read(void* buffer, std::size_t bytes, std::size_t& read) {
  read = 0;
  if (!IsOpen() || bytes > MAXDWORD) return false;
  DWORD got = 0;
  if (!::ReadFile(Native(handle_), buffer, static_cast<DWORD>(bytes), &got, nullptr)) return false;
  read = got;
  return true;
}

bool File::Write(const void* buffer, std::size_t bytes) {
  if (!IsOpen() || bytes > MAXDWORD) return false;
  DWORD put = 0;
  return ::WriteFile(Native(handle_), buffer, static_cast<DWORD>(bytes), &put, nullptr) &&
         put == bytes;
}

bool File::TruncateHere() {
  return IsOpen() && ::SetEndOfFile(Native(handle_));
}

bool File::LastWriteTime(std::uint64_t& fileTime) const {
  FILETIME written{};
  if (!IsOpen() || !::GetFileTime(Native(handle_), nullptr, nullptr, &written)) return false;
  fileTime = (std::uint64_t{written.dwHighDateTime} << 32) | written.dwLowDateTime;
  return true;
}

bool File::Flush() {
  return IsOpen() && ::FlushFileBuffers(Native(handle_));
}

bool File::Lock(LockKind kind) {
  if (!IsOpen()) return false;
  OVERLAPPED range = LockRange();
  const DWORD flags = kind == LockKind::kExclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0;
  return ::LockFileEx(Native(handle_), flags, 0, 1, 0, &range);
}

bool File::Unlock() {
  if (!IsOpen()) return false;
  OVERLAPPED range = LockRange();
  return ::UnlockFileEx(Native(handle_), 0, 1, 0, &range);
}

std::u16string RunTimeKeyProfilePath() {
  return {};
}

}  // namespace tarvimo::platform
