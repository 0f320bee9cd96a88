// A simulated machine for store tests: a fresh folder per test with drive folders in it.
// On Linux it is $TARVIMO_MACHINE and drive letters map through the platform layer; on
// Windows the drive roots are folders below it, reached through the store's locator.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#endif

#include "device/device_info.h"
#include "local/key_source.h"
#include "local/local_hhli.h"
#include "local/store_file.h"
#include "tests/support/machine_folder.h"

namespace tarvimo::testing {

namespace fs = std::filesystem;

inline std::vector<std::uint8_t> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteBytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// A device with a serial number of its own on the given drive.
inline DeviceInfo TestDevice(char letter, const char* serial = "0123456789AB") {
  DeviceInfo device =
      DescribeUsbInstance(WString((std::string("USB\\VID_1234&PID_5678\\") + serial).c_str()));
  device.DriveLetter = WString(static_cast<char16_t>(letter));
  device.Path = WString(u"\\\\.\\") + device.DriveLetter + u":";
  return device;
}

inline MediumOpener LockFreeOpener();

class StoreMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_.emplace("tvm-");
    root_ = machine_->path();
#ifndef _WIN32
    unsetenv("TARVIMO_KEY_PROFILE");
#endif
    keys_ = KeySource::FromBuild();
  }

  void TearDown() override {
    machine_.reset();
  }

  // The folder that is the root of a drive; made on first use, like attaching the drive.
  fs::path DriveFolder(char letter) const {
    return machine_->DriveFolder(letter);
  }

  DriveRootLocator Locator() const {
#ifdef _WIN32
    const fs::path root = root_;
    return [root](const DeviceInfo& device) {
      const std::u16string folder = (root / device.DriveLetter.Narrow()).u16string() + u"\\";
      return WString(std::u16string_view(folder));
    };
#else
    return DriveRootOfLetter;
#endif
  }

  fs::path StorePath(const DeviceInfo& device) const {
    return DriveFolder(device.DriveLetter.Narrow()[0]) / "Security" /
           keys_->StoreFileName(device).Narrow();
  }

  // Makes a store holding the record on the device's drive.
  void MakeStore(const DeviceInfo& device, const MemoryRecord& record) {
    DriveFolder(device.DriveLetter.Narrow()[0]);
    CStoreFile store(keys_, Locator());
    ASSERT_EQ(store.Create(device, PackRecord(record)), CStoreFile::CreateOutcome::kCreated);
  }

  // Local access to the device alone, as the device service opens it.
  std::unique_ptr<CLocalHHLI> LocalAccess(const DeviceInfo& device) const {
    return std::make_unique<CLocalHHLI>(
        keys_, [device] { return DeviceInfoList{device}; }, Locator());
  }

  // The words that the device's store holds now, read past any lock on it.
  std::vector<std::uint16_t> StoredWords(const DeviceInfo& device) const {
    CStoreFile store(keys_, Locator(), LockFreeOpener());
    Units payload;
    EXPECT_EQ(store.Open(&device, CStoreFile::Access::kReadOnly, &payload),
              CStoreFile::OpenOutcome::kOpen);
    MemoryRecord record;
    EXPECT_TRUE(UnpackRecord(payload, record));
    return record.words;
  }

  std::optional<MachineFolder> machine_;
  fs::path root_;
  std::shared_ptr<const KeySource> keys_;
};

// Makes a file read-only while it lives, where this machine allows. On Linux: without write
// permission and, for a superuser whom permissions do not stop, also immutable. On Windows:
// held open by a handle that shares it with readers only, so no one can open it for writing.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(fs::path path) : path_(std::move(path)) {
#ifdef _WIN32
    lock_ = ::CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
#else
    fs::permissions(path_,
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    if (!Holds()) SetImmutable(true);
#endif
  }
  ~ReadOnlyFile() {
#ifdef _WIN32
    if (lock_ != INVALID_HANDLE_VALUE) ::CloseHandle(lock_);
#else
    if (immutable_) SetImmutable(false);
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_write, fs::perm_options::add, ignored);
#endif
  }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  // True when the file cannot be opened for writing.
  bool Holds() const {
    std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
    return !file.is_open();
  }

 private:
#ifdef _WIN32
  HANDLE lock_ = INVALID_HANDLE_VALUE;
#else
  void SetImmutable(bool on) {
    const int fd = ::open(path_.c_str(), O_RDONLY);
    if (fd < 0) return;
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0) immutable_ = on;
    }
    ::close(fd);
  }
  bool immutable_ = false;
#endif
  fs::path path_;
};

// Faults to script into the files that a store opens, and what the store did with them.
struct MediumFaults {
  bool lastWriteTimeFails = false;
  bool readsFail = false;
  // Writes reach this many bytes from the start of the file at most, then fail.
  std::size_t writeLimit = std::numeric_limits<std::size_t>::max();
  // The calls that change a file (writes, flushes, truncations) of all the files opened are
  // counted from 1; the one numbered failAt fails (a write after half its bytes), and when
  // the device is pulled, every later one too.
  int failAt = 0;
  bool pulled = false;
  int changes = 0;
  bool struck = false;        // a scripted fault failed a call
  bool locksIgnored = false;  // the store's lock is never taken, as by a plain reader
  int reads = 0;              // of the store
  int copyReads = 0;          // of the copy beside it
  std::optional<platform::File::Mode> mode;  // of the last open

  // Counts a change call; false when it is to fail.
  bool Allows() {
    ++changes;
    const bool fails = failAt > 0 && (changes == failAt || (pulled && changes > failAt));
    struck = struck || fails;
    return !fails;
  }
};

// A real file whose calls fail as the faults say.
class FaultyMedium : public StoreMedium {
 public:
  FaultyMedium(std::unique_ptr<StoreMedium> file, std::shared_ptr<MediumFaults> faults, bool isCopy)
      : file_(std::move(file)), faults_(std::move(faults)), isCopy_(isCopy) {}
  platform::Status Size(std::uint64_t& bytes) const override { return file_->Size(bytes); }
  platform::Status SeekToStart() override {
    position_ = 0;
    return file_->SeekToStart();
  }
  platform::Status Read(void* buffer, std::size_t bytes, std::size_t& read) override {
    ++(isCopy_ ? faults_->copyReads : faults_->reads);
    if (faults_->readsFail) return Struck("read");
    platform::Status status = file_->Read(buffer, bytes, read);
    position_ += read;
    return status;
  }
  platform::Status Write(const void* buffer, std::size_t bytes) override {
    if (!faults_->Allows()) {
      static_cast<void>(file_->Write(buffer, bytes / 2));
      position_ += bytes / 2;
      return Struck("write");
    }
    const std::size_t room =
        faults_->writeLimit > position_ ? faults_->writeLimit - position_ : std::size_t{0};
    if (bytes <= room) {
      position_ += bytes;
      return file_->Write(buffer, bytes);
    }
    if (room > 0) static_cast<void>(file_->Write(buffer, room));
    position_ += room;
    return Struck("write");
  }
  platform::Status TruncateHere() override {
    return faults_->Allows() ? file_->TruncateHere() : Struck("truncate");
  }
  platform::Status LastWriteTime(std::uint64_t& fileTime) const override {
    return faults_->lastWriteTimeFails ? Struck("last write time") : file_->LastWriteTime(fileTime);
  }
  platform::Status Flush() override { return faults_->Allows() ? file_->Flush() : Struck("flush"); }
  platform::Status Lock(platform::File::LockKind kind) override {
    return faults_->locksIgnored ? platform::Status() : file_->Lock(kind);
  }
  platform::Status Unlock() override {
    return faults_->locksIgnored ? platform::Status() : file_->Unlock();
  }
  bool IsAt(const platform::FilePath& path) const override { return file_->IsAt(path); }

  static platform::Status Struck(const char* operation) {
    return platform::Status::Refused(operation, "a scripted fault");
  }

 private:
  std::unique_ptr<StoreMedium> file_;
  std::shared_ptr<MediumFaults> faults_;
  bool isCopy_;
  std::size_t position_ = 0;
};

// True for the path of the copy that a save writes beside its store.
inline bool IsCopyPath(const std::u16string& path) {
  const std::u16string suffix = CStoreFile::kCopySuffix;
  return path.size() > suffix.size() &&
         path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// True when the copy beside the store holds a save that the next load puts in place: it is
// there, and its tag was not zeroed when its save was complete.
inline bool CopyWaits(const fs::path& store) {
  const auto bytes = ReadBytes(store.string() + ".pending");
  return bytes.size() >= 8 &&
         std::any_of(bytes.begin(), bytes.begin() + 8, [](std::uint8_t b) { return b != 0; });
}

inline MediumOpener FaultyOpener(std::shared_ptr<MediumFaults> faults) {
  return [faults](const platform::FilePath& path, platform::File::Mode mode,
                  platform::Status& status) -> std::unique_ptr<StoreMedium> {
    faults->mode = mode;
    auto file = OpenPlatformFile(path, mode, status);
    if (!file) return nullptr;
    return std::make_unique<FaultyMedium>(std::move(file), faults, IsCopyPath(path.Text()));
  };
}

// Files whose store lock is never taken: a store opened through them reads the file as it is,
// also while a transaction holds the store.
inline MediumOpener LockFreeOpener() {
  auto faults = std::make_shared<MediumFaults>();
  faults->locksIgnored = true;
  return FaultyOpener(faults);
}

inline MemoryRecord RecordOf(std::vector<std::uint16_t> words) {
  MemoryRecord record;
  record.words = std::move(words);
  return record;
}

#ifndef _WIN32
// Writes beyond a small file size limit fail as a full medium would.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, oldHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*oldHandler_)(int);
};
#endif

}  // namespace tarvimo::testing
