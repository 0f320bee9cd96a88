// A store file of its own for a benchmark: a machine folder with drive E, one device on it and
// its store of `words` words, all removed again at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "local/key_source.h"
#include "local/local_hhli.h"
#include "local/store_file.h"

namespace tarvimo::bench {

class BenchStore {
 public:
  BenchStore(std::size_t words, std::uint16_t value, const char16_t* instance)
      : keys_(KeySource::FromBuild()) {
    namespace fs = std::filesystem;
    root_ = fs::temp_directory_path() /
            ("tvm-bench-" + std::to_string(std::random_device()() % 1000000));
#ifdef _WIN32
    drive_ = root_ / "E";
    const fs::path drive = drive_;
    locator_ = [drive](const DeviceInfo&) {
      return WString(std::u16string_view(drive.u16string() + u"\\"));
    };
#else
    setenv("TARVIMO_MACHINE", root_.c_str(), 1);
    drive_ = root_ / "drives" / "E";
    locator_ = DriveRootOfLetter;
#endif
    fs::create_directories(drive_);
    device_ = DescribeUsbInstance(instance);
    device_.DriveLetter = u"E";
    MemoryRecord record;
    record.words.assign(words, value);
    CStoreFile store(keys_, locator_);
    created_ = store.Create(device_, PackRecord(record)) == CStoreFile::CreateOutcome::kCreated;
    path_ = std::u16string(store.PathFor(device_).View());
  }
  ~BenchStore() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  BenchStore(const BenchStore&) = delete;
  BenchStore& operator=(const BenchStore&) = delete;

  bool created() const {
    return created_;
  }
  // Local access to the store, initialised.
  std::unique_ptr<CLocalHHLI> Access() const {
    const DeviceInfo device = device_;
    auto access = std::make_unique<CLocalHHLI>(
        keys_, [device] { return DeviceInfoList{device}; }, locator_);
    access->Initialize();
    return access;
  }
  const std::u16string& Path() const {
    return path_;
  }
  // The folder that is drive E, where the store is.
  const std::filesystem::path& Drive() const {
    return drive_;
  }

 private:
  std::filesystem::path root_;
  std::filesystem::path drive_;
  std::shared_ptr<const KeySource> keys_;
  DriveRootLocator locator_;
  DeviceInfo device_;
  std::u16string path_;
  bool created_ = false;
};

}  // namespace tarvimo::bench
