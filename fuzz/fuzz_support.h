// Helpers shared by the fuzz targets: input bytes as UTF-16 text, a store medium held in
// memory, a private simulated machine, and a check that ends the run with a message.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device/device_info.h"
#include "local/store_file.h"
#include "tests/support/machine_folder.h"
#include "util/coding.h"
#include "util/wstring.h"

namespace tarvimo::fuzz {

// A broken invariant is a finding: report it and stop, as a sanitizer does.
inline void Check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

// The input as UTF-16 little-endian units; an odd last byte belongs to no unit.
inline std::u16string UnitsOf(const std::uint8_t* data, std::size_t size) {
  std::u16string units(size / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(DecodeFixed16(data + 2 * i));
  return units;
}

inline WString TextOf(const std::uint8_t* data, std::size_t size) {
  return WString(std::u16string_view(UnitsOf(data, size)));
}

// The bytes of a file, shared between a medium and the target that fills and inspects it.
struct MemoryFile {
  std::vector<std::uint8_t> bytes;
  std::uint64_t lastWriteTime = 0x01D9000000000000;
};

// A file held in memory, as the store file calls see it.
class MemoryMedium : public StoreMedium {
 public:
  explicit MemoryMedium(std::shared_ptr<MemoryFile> file) : file_(std::move(file)) {}
  platform::Status Size(std::uint64_t& bytes) const override {
    bytes = file_->bytes.size();
    return {};
  }
  platform::Status SeekToStart() override {
    position_ = 0;
    return {};
  }
  platform::Status Read(void* buffer, std::size_t bytes, std::size_t& read) override {
    const std::size_t left = file_->bytes.size() - std::min(position_, file_->bytes.size());
    read = std::min(bytes, left);
    if (read > 0) std::memcpy(buffer, file_->bytes.data() + position_, read);
    position_ += read;
    return {};
  }
  platform::Status Write(const void* buffer, std::size_t bytes) override {
    if (file_->bytes.size() < position_ + bytes) file_->bytes.resize(position_ + bytes);
    if (bytes > 0) std::memcpy(file_->bytes.data() + position_, buffer, bytes);
    position_ += bytes;
    ++file_->lastWriteTime;
    return {};
  }
  platform::Status TruncateHere() override {
    file_->bytes.resize(position_);
    return {};
  }
  platform::Status LastWriteTime(std::uint64_t& fileTime) const override {
    fileTime = file_->lastWriteTime;
    return {};
  }
  platform::Status Flush() override { return {}; }
  // One process and one opener per file: there is nobody to exclude.
  platform::Status Lock(platform::File::LockKind) override { return {}; }
  platform::Status Unlock() override { return {}; }

 private:
  std::shared_ptr<MemoryFile> file_;
  std::size_t position_ = 0;
};

// Every file opened through it is held in memory: the first path opened is the store, which
// is `file`; any other (the copy a save writes beside the store) is a file of its own.
inline MediumOpener MemoryOpener(std::shared_ptr<MemoryFile> file) {
  auto files = std::make_shared<std::map<std::u16string, std::shared_ptr<MemoryFile>>>();
  return [file, files](const platform::FilePath& path, platform::File::Mode mode,
                       platform::Status&) -> std::unique_ptr<StoreMedium> {
    std::shared_ptr<MemoryFile>& held = (*files)[path.Text()];
    if (!held) held = files->size() == 1 ? file : std::make_shared<MemoryFile>();
    if (mode == platform::File::Mode::kCreateNew && held != file) held->bytes.clear();
    return std::make_unique<MemoryMedium>(held);
  };
}

// The stick at drive E whose store the targets keep in memory.
inline DeviceInfo StickOnDriveE() {
  DeviceInfo device = DescribeUsbInstance(u"USB\\VID_1234&PID_5678\\0123456789AB");
  device.DriveLetter = u"E";
  device.Path = u"\\\\.\\E:";
  return device;
}

// A simulated machine folder of this process's own, with drive E, made on first use as
// $TARVIMO_MACHINE and removed when the process exits; the build's key profile is in use.
inline const std::string& UsePrivateMachine() {
  static const testing::MachineFolder machine("tvf-");
  static const std::string folder = [] {
    machine.DriveFolder('E');
    ::unsetenv("TARVIMO_KEY_PROFILE");
    return machine.path().string();
  }();
  return folder;
}

}  // namespace tarvimo::fuzz
