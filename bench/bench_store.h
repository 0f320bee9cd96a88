// A store file of its own for a benchmark: a machine folder with drive E, one device on it and
// its store of `words` words, all removed again at the end.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "local/key_source.h"
#include "local/local_hhli.h"
#include "local/store_file.h"
#include "tests/support/machine_folder.h"

namespace tarvimo::bench {

class BenchStore {
 public:
  BenchStore(std::size_t words, std::uint16_t value, const char16_t* instance)
      : keys_(KeySource::FromBuild()) {
    drive_ = machine_.DriveFolder('E');
#ifdef _WIN32
    const std::filesystem::path drive = drive_;
    locator_ = [drive](const DeviceInfo&) {
      return WString(std::u16string_view(drive.u16string() + u"\\"));
    };
#else
    locator_ = DriveRootOfLetter;
#endif
    device_ = DescribeUsbInstance(instance);
    device_.DriveLetter = u"E";
    MemoryRecord record;
    record.words.assign(words, value);
    CStoreFile store(keys_, locator_);
    created_ = store.Create(device_, PackRecord(record)) == CStoreFile::CreateOutcome::kCreated;
    path_ = std::u16string(store.PathFor(device_).View());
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
  testing::MachineFolder machine_{"tvm-bench-"};
  std::filesystem::path drive_;
  std::shared_ptr<const KeySource> keys_;
  DriveRootLocator locator_;
  DeviceInfo device_;
  std::u16string path_;
  bool created_ = false;
};

}  // namespace tarvimo::bench
