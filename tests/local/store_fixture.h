// A simulated machine for store tests: a fresh folder per test with drive folders in it.
// On Linux it is $TARVIMO_MACHINE and drive letters map through the platform layer; on
// Windows the drive roots are folders below it, reached through the store's locator.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#endif

#include "device/device_info.h"
#include "local/key_source.h"
#include "local/store_file.h"
#include "tests/temp_folder.h"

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

class StoreMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = UniqueTempFolder("tvm-");
#ifndef _WIN32
    setenv("TARVIMO_MACHINE", root_.c_str(), 1);
    unsetenv("TARVIMO_KEY_PROFILE");
#endif
    keys_ = KeySource::FromBuild();
  }

  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
#ifndef _WIN32
    unsetenv("TARVIMO_MACHINE");
#endif
  }

  // The folder that is the root of a drive; made on first use, like attaching the drive.
  fs::path DriveFolder(char letter) const {
#ifdef _WIN32
    fs::path folder = root_ / std::string(1, letter);
#else
    fs::path folder = root_ / "drives" / std::string(1, letter);
#endif
    fs::create_directories(folder);
    return folder;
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

  fs::path root_;
  std::shared_ptr<const KeySource> keys_;
};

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
