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
// One read of the whole file must fit a 32-bit byte count.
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

}  // namespace

WString DriveRootOfLetter(const DeviceInfo& device) {
  return device.DriveLetter + u":\\";
}

CStoreFile::CStoreFile(std::shared_ptr<const KeySource> keys, DriveRootLocator locator)
    : keys_(std::move(keys)), locator_(std::move(locator)) {}

WString CStoreFile::PathFor(const DeviceInfo& device) const {
  if (!keys_) return {};
  return locator_(device) + kSecurityFolder + u"\\" + keys_->StoreFileName(device);
}

CStoreFile::OpenOutcome CStoreFile::Open(const DeviceInfo* device) {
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
    platform::File file;
    if (!file.Open(Native(path), platform::File::Mode::kOpenExisting) ||
        !Adopt(std::move(file), *device)) {
      return OpenOutcome::kNotLoaded;
    }
  }
  if (!Load(nullptr)) {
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
  platform::File file;
  if (!platform::MakeDirectory(Native(locator_(device) + kSecurityFolder)) ||
      !file.Open(Native(path), platform::File::Mode::kCreateNew) ||
      !Adopt(std::move(file), device) || !Save(payload)) {
    Close();
    return CreateOutcome::kFailed;
  }
  return CreateOutcome::kCreated;
}

bool CStoreFile::Adopt(platform::File file, const DeviceInfo& device) {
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
  file_.Close();
  device_.reset();
  trailer_.clear();
}

bool CStoreFile::ReadWholeFile(std::vector<std::uint8_t>& bytes) {
  std::uint64_t size = 0;
  if (!file_.Size(size) || size > kMaxFileBytes || !file_.SeekToStart()) return false;
  bytes.resize(static_cast<std::size_t>(size));
  std::size_t read = 0;
  return file_.Read(bytes.data(), bytes.size(), read) && read == bytes.size();
}

bool CStoreFile::Load(Units* payload) {
  if (!IsOpen()) return false;
  try {
    std::vector<std::uint8_t> bytes;
    if (!ReadWholeFile(bytes)) return false;
    DecipherBuffer(keys_->Cipher(), bytes.data(), bytes.size());
    const std::size_t units = bytes.size() / 2;  // an odd last byte belongs to no unit
    const Units& check = keys_->CheckText();
    if (units < kPrefixUnits + check.size()) return false;
    for (std::size_t i = 0; i < check.size(); ++i) {
      if (UnitAt(bytes, kPrefixUnits + i) != check[i]) return false;
    }
    if (payload != nullptr) {
      payload->clear();
      const std::size_t end =
          units > KeySource::kTrailerUnits ? units - KeySource::kTrailerUnits : 0;
      for (std::size_t i = kPayloadStart; i < end; ++i) payload->push_back(UnitAt(bytes, i));
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool CStoreFile::Save(const Units& payload) {
  if (!IsOpen()) return false;
  try {
    std::uint64_t lastWrite = 0;
    if (!file_.SeekToStart() || !file_.LastWriteTime(lastWrite)) return false;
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
    return file_.Write(bytes.data(), bytes.size()) && file_.TruncateHere();
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace tarvimo
