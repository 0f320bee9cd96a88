#include "local/store_file.h"

#include <algorithm>
#include <limits>
#include <new>

#include "util/random_word.h"
#include "util/store_cipher.h"

namespace tarvimo {
namespace {

constexpr char16_t kSecurityFolder[] = u"Security";
constexpr char16_t kLowerHex[] = u"0123456789abcdef";
// One read of the whole file must fit a 32-bit byte count. Stores of more than the maximum
// number of words, which older versions could write, still load up to this size.
constexpr std::uint64_t kMaxFileBytes = std::numeric_limits<std::uint32_t>::max() - 1;

std::u16string Native(const WString& path) {
  return std::u16string(path.View());
}

Units Stamp(std::uint64_t fileTime) {
  Units stamp(CStoreFile::kStampUnits);
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    stamp[stamp.size() - 1 - i] = kLowerHex[(fileTime >> (4 * i)) & 0xF];
  }
  return stamp;
}

std::uint16_t UnitAt(const std::vector<std::uint8_t>& bytes, std::size_t unit) {
  return static_cast<std::uint16_t>(bytes[2 * unit] | (bytes[2 * unit + 1] << 8));
}

void AppendUnits(std::vector<std::uint8_t>& bytes, const Units& units) {
  for (std::uint16_t unit : units) {
    bytes.push_back(static_cast<std::uint8_t>(unit));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
}

// The platform's file, as a store's medium.
class PlatformMedium : public StoreMedium {
 public:
  explicit PlatformMedium(platform::File file) : file_(std::move(file)) {}
  bool Size(std::uint64_t& bytes) const override { return file_.Size(bytes); }
  bool SeekToStart() override { return file_.SeekToStart(); }
  bool Read(void* buffer, std::size_t bytes, std::size_t& read) override {
    return file_.Read(buffer, bytes, read);
  }
  bool Write(const void* buffer, std::size_t bytes) override { return file_.Write(buffer, bytes); }
  bool TruncateHere() override { return file_.TruncateHere(); }
  bool LastWriteTime(std::uint64_t& fileTime) const override {
    return file_.LastWriteTime(fileTime);
  }

 private:
  platform::File file_;
};

}  // namespace

std::unique_ptr<StoreMedium> OpenPlatformFile(const std::u16string& path,
                                              platform::File::Mode mode) {
  platform::File file;
  if (!file.Open(path, mode)) return nullptr;
  return std::make_unique<PlatformMedium>(std::move(file));
}

WString DriveRootOfLetter(const DeviceInfo& device) {
  return device.DriveLetter + u":\\";
}

CStoreFile::CStoreFile(std::shared_ptr<const KeySource> keys, DriveRootLocator locator,
                       MediumOpener opener)
    : keys_(std::move(keys)), locator_(std::move(locator)), opener_(std::move(opener)) {}

WString CStoreFile::PathFor(const DeviceInfo& device) const {
  if (!keys_) return {};
  return locator_(device) + kSecurityFolder + u"\\" + keys_->StoreFileName(device);
}

CStoreFile::OpenOutcome CStoreFile::Open(const DeviceInfo* device, Access access, Units* payload) {
  problem_ = Problem::kNone;
  if (device == nullptr) {
    Close();
    return OpenOutcome::kNoStoreFile;
  }
  if (!(device_ && *device_ == *device)) {
    Close();
    const WString path = PathFor(*device);
    if (path.IsEmpty() || platform::FindPathEntry(Native(path)) != platform::PathEntry::kFile) {
      return OpenOutcome::kNoStoreFile;
    }
    const auto mode = access == Access::kReadOnly ? platform::File::Mode::kReadExisting
                                                  : platform::File::Mode::kOpenExisting;
    if (!Adopt(opener_(Native(path), mode), *device)) {
      problem_ = Problem::kNotOpened;
      return OpenOutcome::kNotLoaded;
    }
  }
  if (!Load(payload)) {
    Close();
    return OpenOutcome::kNotLoaded;
  }
  return OpenOutcome::kOpen;
}

CStoreFile::CreateOutcome CStoreFile::Create(const DeviceInfo& device, const Units& payload) {
  Close();
  const WString path = PathFor(device);
  if (path.IsEmpty()) return CreateOutcome::kFailed;
  if (platform::FindPathEntry(Native(path)) != platform::PathEntry::kNone) {
    return CreateOutcome::kAlreadyThere;
  }
  if (!platform::MakeDirectory(Native(locator_(device) + kSecurityFolder))) {
    return CreateOutcome::kFailed;
  }
  std::unique_ptr<StoreMedium> file = opener_(Native(path), platform::File::Mode::kCreateNew);
  if (!file) return CreateOutcome::kFailed;
  if (!Adopt(std::move(file), device) || !Save(payload)) {
    Close();
    return CreateOutcome::kNotWritten;
  }
  return CreateOutcome::kCreated;
}

bool CStoreFile::Adopt(std::unique_ptr<StoreMedium> file, const DeviceInfo& device) {
  if (!file) return false;
  try {
    trailer_ = keys_->TrailerText(device);
    device_ = device;
  } catch (const std::bad_alloc&) {
    device_.reset();
    return false;
  }
  file_ = std::move(file);
  return true;
}

void CStoreFile::Close() {
  file_.reset();
  device_.reset();
  trailer_.clear();
}

CStoreFile::Problem CStoreFile::ReadWholeFile(std::vector<std::uint8_t>& bytes) {
  std::uint64_t size = 0;
  if (!file_->Size(size)) return Problem::kUnreadable;
  if (size > kMaxFileBytes) return Problem::kTooLarge;
  if (!file_->SeekToStart()) return Problem::kUnreadable;
  bytes.resize(static_cast<std::size_t>(size));
  std::size_t read = 0;
  if (!file_->Read(bytes.data(), bytes.size(), read) || read != bytes.size()) {
    return Problem::kUnreadable;
  }
  return Problem::kNone;
}

bool CStoreFile::Load(Units* payload) {
  if (!IsOpen()) return false;
  try {
    problem_ = Check(payload);
  } catch (const std::bad_alloc&) {
    problem_ = Problem::kUnreadable;
  }
  return problem_ == Problem::kNone;
}

CStoreFile::Problem CStoreFile::Check(Units* payload) {
  std::vector<std::uint8_t> bytes;
  if (const Problem problem = ReadWholeFile(bytes); problem != Problem::kNone) return problem;
  DecipherBuffer(keys_->Cipher(), bytes.data(), bytes.size());
  const std::size_t units = bytes.size() / 2;  // an odd last byte belongs to no unit
  const Units& check = keys_->CheckText();
  if (units < kPrefixUnits + check.size()) return Problem::kCheckText;
  for (std::size_t i = 0; i < check.size(); ++i) {
    if (UnitAt(bytes, kPrefixUnits + i) != check[i]) return Problem::kCheckText;
  }
  // The trailer closes every store this device's owner wrote: without it the end is gone.
  if (units < kPrefixUnits + check.size() + trailer_.size()) return Problem::kTrailer;
  const std::size_t end = units - trailer_.size();
  for (std::size_t i = 0; i < trailer_.size(); ++i) {
    if (UnitAt(bytes, end + i) != trailer_[i]) return Problem::kTrailer;
  }
  if (payload != nullptr) {
    payload->clear();
    for (std::size_t i = kPayloadStart; i < end; ++i) payload->push_back(UnitAt(bytes, i));
  }
  return Problem::kNone;
}

bool CStoreFile::WriteWholeFile(const std::vector<std::uint8_t>& bytes) {
  return file_->SeekToStart() && file_->Write(bytes.data(), bytes.size()) && file_->TruncateHere();
}

bool CStoreFile::Save(const Units& payload) {
  if (!IsOpen() || payload.size() > kMaxPayloadUnits) return false;
  try {
    // The old content, to put back should the new one not go on whole.
    std::vector<std::uint8_t> old;
    const bool haveOld = ReadWholeFile(old) == Problem::kNone;
    if (!file_->SeekToStart()) return false;
    // The stamp is never read back: a time that cannot be read is written as zeros.
    std::uint64_t lastWrite = 0;
    if (!file_->LastWriteTime(lastWrite)) lastWrite = 0;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(2 * (kFramingUnits + payload.size()));
    Units prefix(kPrefixUnits);
    for (std::uint16_t& unit : prefix) unit = static_cast<std::uint16_t>(RandomWord());
    AppendUnits(bytes, prefix);
    AppendUnits(bytes, keys_->CheckText());
    AppendUnits(bytes, Stamp(lastWrite));
    AppendUnits(bytes, payload);
    AppendUnits(bytes, trailer_);
    EncipherBuffer(keys_->Cipher(), bytes.data(), bytes.size());
    if (WriteWholeFile(bytes)) return true;
    // A rewrite in place that stopped part way: the medium usually still takes the old bytes
    // where it took the new ones.
    if (haveOld) WriteWholeFile(old);
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace tarvimo
