#include "local/store_file.h"

#include <algorithm>
#include <limits>
#include <new>

#include "util/coding.h"
#include "util/random_word.h"
#include "util/store_cipher.h"

namespace tarvimo {
namespace {

constexpr char16_t kSecurityFolder[] = u"Security";
constexpr char16_t kLowerHex[] = u"0123456789abcdef";
// One read of the whole file must fit a 32-bit byte count. Stores of more than the maximum
// number of words, which older versions could write, still load up to this size.
constexpr std::uint64_t kMaxFileBytes = std::numeric_limits<std::uint32_t>::max() - 1;

// The copy of a save in progress: this tag, the length of the store bytes (64 bits) and
// their CRC-32 (32 bits), little-endian, then the enciphered store bytes.
constexpr std::uint8_t kCopyTag[8] = {'T', 'V', 'S', 'A', 'V', 'E', '0', '1'};
constexpr std::size_t kCopyHeaderBytes = sizeof kCopyTag + 8 + 4;
// No save writes a larger copy: a larger one is no copy of a save, and is never read.
constexpr std::uint64_t kMaxCopyBytes =
    kCopyHeaderBytes + 2 * std::uint64_t{CStoreFile::kFramingUnits + CStoreFile::kMaxPayloadUnits};

struct Crc32Table {
  std::uint32_t entries[256];
  constexpr Crc32Table() : entries() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t value = i;
      for (int bit = 0; bit < 8; ++bit) value = (value >> 1) ^ ((value & 1) ? 0xEDB88320u : 0);
      entries[i] = value;
    }
  }
};

std::uint32_t Crc32(const std::uint8_t* bytes, std::size_t count) {
  static constexpr Crc32Table kTable;
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < count; ++i)
    crc = kTable.entries[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

std::vector<std::uint8_t> CopyHeader(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> header(std::begin(kCopyTag), std::end(kCopyTag));
  PutFixed64(header, bytes.size());
  PutFixed32(header, Crc32(bytes.data(), bytes.size()));
  return header;
}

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
  return DecodeFixed16(&bytes[2 * unit]);
}

void AppendUnits(std::vector<std::uint8_t>& bytes, const Units& units) {
  for (std::uint16_t unit : units) PutFixed16(bytes, unit);
}

// The platform's file, as a store's medium: a failure names the file's path.
class PlatformMedium : public StoreMedium {
 public:
  PlatformMedium(platform::File file, std::u16string path)
      : file_(std::move(file)), path_(std::move(path)) {}
  platform::Status Size(std::uint64_t& bytes) const override {
    return file_.Size(bytes).OrAt(path_);
  }
  platform::Status SeekToStart() override { return file_.SeekToStart().OrAt(path_); }
  platform::Status Read(void* buffer, std::size_t bytes, std::size_t& read) override {
    return file_.Read(buffer, bytes, read).OrAt(path_);
  }
  platform::Status Write(const void* buffer, std::size_t bytes) override {
    return file_.Write(buffer, bytes).OrAt(path_);
  }
  platform::Status TruncateHere() override { return file_.TruncateHere().OrAt(path_); }
  platform::Status LastWriteTime(std::uint64_t& fileTime) const override {
    return file_.LastWriteTime(fileTime).OrAt(path_);
  }
  platform::Status Flush() override { return file_.Flush().OrAt(path_); }
  platform::Status Lock(platform::File::LockKind kind) override {
    return file_.Lock(kind, CStoreFile::kLockPatienceMs).OrAt(path_);
  }
  platform::Status Unlock() override { return file_.Unlock().OrAt(path_); }
  bool IsAt(const platform::FilePath& path) const override { return file_.IsAt(path); }

 private:
  platform::File file_;
  std::u16string path_;
};

// Only a problem that a failed file call caused keeps that call's reason.
bool ComesFromFileCall(CStoreFile::Problem problem) {
  return problem == CStoreFile::Problem::kNotOpened ||
         problem == CStoreFile::Problem::kUnreadable ||
         problem == CStoreFile::Problem::kNotRepaired;
}

// How a store is opened and locked for each access: readers share it, a writer has it alone.
platform::File::Mode OpenModeFor(CStoreFile::Access access) {
  return access == CStoreFile::Access::kReadOnly ? platform::File::Mode::kReadExisting
                                                 : platform::File::Mode::kOpenExisting;
}

platform::File::LockKind LockKindFor(CStoreFile::Access access) {
  return access == CStoreFile::Access::kReadOnly ? platform::File::LockKind::kShared
                                                 : platform::File::LockKind::kExclusive;
}

}  // namespace

std::unique_ptr<StoreMedium> OpenPlatformFile(const platform::FilePath& path,
                                              platform::File::Mode mode, platform::Status& status) {
  platform::File file;
  status = file.Open(path, mode);
  if (!status) return nullptr;
  return std::make_unique<PlatformMedium>(std::move(file), path.Text());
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

bool CStoreFile::Noted(platform::Status status) {
  if (status) return true;
  reason_ = std::move(status);
  return false;
}

std::unique_ptr<StoreMedium> CStoreFile::OpenMedium(const platform::FilePath& path,
                                                    platform::File::Mode mode) {
  platform::Status status;
  std::unique_ptr<StoreMedium> file = opener_(path, mode, status);
  if (!file)
    Noted(status.ok() ? platform::Status::Refused("open", "not opened", path.Text())
                      : std::move(status));
  return file;
}

CStoreFile::OpenOutcome CStoreFile::Open(const DeviceInfo* device, Access access, Units* payload) {
  problem_ = Problem::kNone;
  reason_ = {};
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
    access_ = access;
    if (!Adopt(OpenMedium(platform::FilePath(Native(path)), OpenModeFor(access)), *device, path)) {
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
  if (!Noted(platform::MakeDirectory(Native(locator_(device) + kSecurityFolder)))) {
    return CreateOutcome::kFailed;
  }
  std::unique_ptr<StoreMedium> file =
      OpenMedium(platform::FilePath(Native(path)), platform::File::Mode::kCreateNew);
  if (!file) return CreateOutcome::kFailed;
  access_ = Access::kReadWrite;
  // Locked before anything is written, so that nobody who opens it meanwhile reads it empty.
  if (!Adopt(std::move(file), device, path) || !Lock() || !Save(payload)) {
    Close();
    return CreateOutcome::kNotWritten;
  }
  Unlock();
  return CreateOutcome::kCreated;
}

bool CStoreFile::Adopt(std::unique_ptr<StoreMedium> file, const DeviceInfo& device,
                       const WString& path) {
  if (!file) return false;
  try {
    trailer_ = keys_->TrailerText(device);
    path_ = platform::FilePath(Native(path));
    copyPath_ = platform::FilePath(Native(path + kCopySuffix), platform::FilePath::Links::kRefused);
    folder_ = Native(locator_(device) + kSecurityFolder);
    device_ = device;
  } catch (const std::bad_alloc&) {
    device_.reset();
    return false;
  }
  file_ = std::move(file);
  return true;
}

bool CStoreFile::Lock() {
  if (!IsOpen()) return false;
  if (locked_) return true;
  locked_ = Noted(file_->Lock(LockKindFor(access_)));
  return locked_;
}

void CStoreFile::Unlock() {
  // A lock that does not come free now goes with the file when it closes.
  if (locked_ && file_) static_cast<void>(file_->Unlock());
  locked_ = false;
  EndOfLock();
}

void CStoreFile::EndOfLock() {
  loaded_.reset();
  copyChecked_ = false;
  // Inspection holds nothing open beyond its load.
  if (access_ == Access::kReadOnly) copy_.reset();
}

void CStoreFile::Close() {
  Unlock();
  copy_.reset();
  copyWritable_ = false;
  file_.reset();
  device_.reset();
  trailer_.clear();
  path_ = {};
  copyPath_ = {};
  folder_.clear();
  lastSaved_.clear();
}

bool CStoreFile::ReopenIfReplaced() {
  // Replaced again while the new one was being locked: try a few times, then give up.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (IsAtPath()) return true;
    std::unique_ptr<StoreMedium> file = OpenMedium(path_, OpenModeFor(access_));
    if (!file || (locked_ && !Noted(file->Lock(LockKindFor(access_))))) return false;
    file_ = std::move(file);  // the old file's lock goes with it
    loaded_.reset();
  }
  return IsAtPath();
}

CStoreFile::Problem CStoreFile::ReadWholeFile(std::vector<std::uint8_t>& bytes) {
  std::uint64_t size = 0;
  if (!Noted(file_->Size(size))) return Problem::kUnreadable;
  if (size > kMaxFileBytes) return Problem::kTooLarge;
  if (!Noted(file_->SeekToStart())) return Problem::kUnreadable;
  bytes.resize(static_cast<std::size_t>(size));
  return ReadAll(*file_, bytes.data(), bytes.size(), path_) ? Problem::kNone : Problem::kUnreadable;
}

bool CStoreFile::ReadAll(StoreMedium& file, void* buffer, std::size_t bytes,
                         const platform::FilePath& path) {
  std::size_t read = 0;
  if (!Noted(file.Read(buffer, bytes, read))) return false;
  if (read == bytes) return true;
  reason_ = platform::Status::Refused("read", "the file ended before its size", path.Text());
  return false;
}

bool CStoreFile::Load(Units* payload) {
  if (!IsOpen()) return false;
  reason_ = {};
  const bool ownLock = !locked_;
  if (ownLock && !Lock()) {
    problem_ = Problem::kNotOpened;  // held by another past the patience
    return false;
  }
  try {
    problem_ = Check(payload);
  } catch (const std::bad_alloc&) {
    problem_ = Problem::kUnreadable;
    reason_ = platform::Status::Refused("read", "out of memory", path_.Text());
  }
  if (!ComesFromFileCall(problem_)) reason_ = {};
  if (ownLock) Unlock();
  return problem_ == Problem::kNone;
}

CStoreFile::Problem CStoreFile::Check(Units* payload) {
  if (!ReopenIfReplaced()) return Problem::kNotOpened;
  std::vector<std::uint8_t> bytes;
  if (access_ == Access::kReadWrite) {
    if (const Problem problem = CompletePendingSave(); problem != Problem::kNone) return problem;
  } else {
    switch (ReadCopy(bytes)) {
      case CopyState::kComplete:
        return Verify(bytes, payload);  // what the next load for writing puts in place
      case CopyState::kUnreadable:
        return Problem::kUnreadable;
      case CopyState::kNone:
      case CopyState::kIncomplete:
        break;
    }
  }
  if (const Problem problem = ReadWholeFile(bytes); problem != Problem::kNone) return problem;
  // A save under the same lock puts these bytes back if its rewrite fails.
  if (locked_ && access_ == Access::kReadWrite) loaded_ = bytes;
  return Verify(bytes, payload);
}

CStoreFile::Problem CStoreFile::Verify(std::vector<std::uint8_t>& bytes, Units* payload) const {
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
    payload->reserve(end > kPayloadStart ? end - kPayloadStart : 0);
    for (std::size_t i = kPayloadStart; i < end; ++i) payload->push_back(UnitAt(bytes, i));
  }
  return Problem::kNone;
}

bool CStoreFile::WriteWholeFile(const std::vector<std::uint8_t>& bytes) {
  return Noted(file_->SeekToStart()) && Noted(file_->Write(bytes.data(), bytes.size())) &&
         Noted(file_->TruncateHere());
}

bool CStoreFile::WriteAndFlush(const std::vector<std::uint8_t>& bytes) {
  return WriteWholeFile(bytes) && Noted(file_->Flush());
}

std::uint64_t CStoreFile::LastWriteTimeBeforeSave() const {
  // A store that still holds this object's last save was last written by it. Asking the
  // system would make its next write take a fine-grained time (see platform/posix/file.cpp),
  // and so slow each flush of every save.
  if (loaded_ && !lastSaved_.empty() && *loaded_ == lastSaved_) return lastSavedAt_;
  // The stamp is never read back: a time that cannot be read is written as zeros.
  std::uint64_t lastWrite = 0;
  return file_->LastWriteTime(lastWrite) ? lastWrite : 0;
}

std::vector<std::uint8_t> CStoreFile::NewFileBytes(const Units& payload) {
  const std::uint64_t lastWrite = LastWriteTimeBeforeSave();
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
  return bytes;
}

bool CStoreFile::Save(const Units& payload) {
  if (!IsOpen() || access_ != Access::kReadWrite || payload.size() > kMaxPayloadUnits) {
    return false;
  }
  const bool ownLock = !locked_;
  if (ownLock && !Lock()) return false;
  bool saved = false;
  try {
    saved = SaveLocked(payload);
  } catch (const std::bad_alloc&) {
    saved = false;
  }
  if (ownLock) Unlock();
  return saved;
}

bool CStoreFile::SaveLocked(const Units& payload) {
  // What is saved was loaded from the file at the path: a file replaced since takes nothing.
  if (!IsAtPath()) return false;
  // A save cut short before this one is completed first, so that the old content below is
  // a whole store; a load under this lock did that already, and read the store.
  if (!loaded_) {
    if (CompletePendingSave() != Problem::kNone) return false;
    if (!loaded_) {
      std::vector<std::uint8_t> old;
      if (ReadWholeFile(old) == Problem::kNone) loaded_ = std::move(old);
    }
  }
  std::vector<std::uint8_t> bytes = NewFileBytes(payload);
  if (!WriteCopy(bytes)) {
    // Its bytes may have landed whole: the tag is zeroed, so that they are never applied.
    InvalidateCopy(true);
    return false;
  }
  // A store that shrinks is cut at its new end.
  const bool shrinks = !loaded_ || loaded_->size() > bytes.size();
  if (file_->SeekToStart() && file_->Write(bytes.data(), bytes.size()) &&
      (!shrinks || file_->TruncateHere()) && file_->Flush()) {
    InvalidateCopy(false);  // a copy that keeps its tag holds what the store now holds
    lastSavedAt_ = platform::FileTimeNow();
    lastSaved_ = bytes;
    loaded_ = std::move(bytes);
    return true;
  }
  // The rewrite in place stopped part way: put the old content back and zero the copy's tag.
  // When the medium takes no more writes, the copy stays and the next load completes the save.
  if (loaded_ && WriteAndFlush(*loaded_)) InvalidateCopy(true);
  return false;
}

const std::u16string& CStoreFile::CopyPath() const {
  return copyPath_.Text();
}

bool CStoreFile::CopyStillOpen() {
  copyChecked_ = copy_ != nullptr && (copyChecked_ || copy_->IsAt(copyPath_));
  return copyChecked_;
}

StoreMedium* CStoreFile::OpenCopy() {
  if (CopyStillOpen()) return copy_.get();
  copy_.reset();
  copyWritable_ = false;
  if (platform::FindPathEntry(copyPath_) != platform::PathEntry::kFile) return nullptr;
  // A store open for writing keeps the copy open for its saves; a file with other names is
  // only read, and a save makes the copy anew.
  if (access_ == Access::kReadWrite) {
    copy_ = OpenMedium(copyPath_, platform::File::Mode::kOpenExisting);
    copyWritable_ = copy_ != nullptr && platform::FlushFolder(folder_);
  }
  if (!copy_) copy_ = OpenMedium(copyPath_, platform::File::Mode::kReadExisting);
  copyChecked_ = copy_ != nullptr;
  return copy_.get();
}

StoreMedium* CStoreFile::WritableCopy() {
  if (OpenCopy() != nullptr && copyWritable_) return copy_.get();
  copy_.reset();
  copyWritable_ = false;
  // What is there holds no save that the store still needs (a waiting copy was put in place
  // before this save began): a link, a pipe or a file with other names gives way, only
  // the name being removed. A folder stays, and no save is made.
  switch (platform::FindPathEntry(copyPath_)) {
    case platform::PathEntry::kDirectory:
      return nullptr;
    case platform::PathEntry::kNone:
      break;
    case platform::PathEntry::kFile:
    case platform::PathEntry::kOther:
      if (!platform::RemoveFile(copyPath_)) return nullptr;
      break;
  }
  // Made anew, and its folder entry flushed before the store is touched: a copy that might
  // vanish with its entry protects nothing.
  copy_ = OpenMedium(copyPath_, platform::File::Mode::kCreateNew);
  if (!copy_ || !platform::FlushFolder(folder_)) {
    copy_.reset();
    return nullptr;
  }
  copyWritable_ = true;
  copyChecked_ = true;
  return copy_.get();
}

bool CStoreFile::WriteCopy(const std::vector<std::uint8_t>& bytes) {
  StoreMedium* copy = WritableCopy();
  if (copy == nullptr) return false;
  // One write of the header and the bytes. A longer copy before it keeps its tail: the length
  // in the header tells where this one ends.
  std::vector<std::uint8_t> whole = CopyHeader(bytes);
  whole.insert(whole.end(), bytes.begin(), bytes.end());
  return copy->SeekToStart() && copy->Write(whole.data(), whole.size()) && copy->Flush();
}

bool CStoreFile::InvalidateCopy(bool durably) {
  if (!copy_ || !copyWritable_) return false;
  static constexpr std::uint8_t kNoTag[sizeof kCopyTag] = {};
  return copy_->SeekToStart() && copy_->Write(kNoTag, sizeof kNoTag) &&
         (!durably || copy_->Flush());
}

void CStoreFile::RemoveCopy() {
  copy_.reset();  // Windows removes no file that is still open
  copyWritable_ = false;
  copyChecked_ = false;
  // A copy that stays is no save's: the next load finds it again and removes it then.
  static_cast<void>(platform::RemoveFile(copyPath_));
}

CStoreFile::CopyState CStoreFile::WaitingCopy() {
  if (!IsOpen()) return CopyState::kNone;
  const bool ownLock = !locked_;
  if (ownLock && !Lock()) return CopyState::kUnreadable;
  CopyState state = CopyState::kUnreadable;
  try {
    std::vector<std::uint8_t> bytes;
    state = ReadCopy(bytes);
  } catch (const std::bad_alloc&) {
    state = CopyState::kUnreadable;
  }
  if (ownLock) Unlock();
  return state;
}

CStoreFile::CopyState CStoreFile::ReadCopy(std::vector<std::uint8_t>& bytes) {
  if (!CopyStillOpen()) {
    switch (platform::FindPathEntry(copyPath_)) {
      case platform::PathEntry::kNone:
      case platform::PathEntry::kDirectory:  // no save made it; loads go on without it
        return CopyState::kNone;
      case platform::PathEntry::kOther:
        return CopyState::kIncomplete;  // a link, a pipe or a device: nothing reads it
      case platform::PathEntry::kFile:
        break;
    }
  }
  StoreMedium* copy = OpenCopy();
  std::uint64_t size = 0;
  if (copy == nullptr || !Noted(copy->Size(size))) return CopyState::kUnreadable;
  if (size < kCopyHeaderBytes || size > kMaxCopyBytes) return CopyState::kIncomplete;
  std::uint8_t header[kCopyHeaderBytes];
  if (!Noted(copy->SeekToStart()) || !ReadAll(*copy, header, sizeof header, copyPath_)) {
    return CopyState::kUnreadable;
  }
  if (std::all_of(header, header + sizeof kCopyTag, [](std::uint8_t b) { return b == 0; })) {
    return CopyState::kNone;  // the copy of a save that is complete
  }
  const std::uint64_t length = DecodeFixed64(header + sizeof kCopyTag);
  if (length > size - kCopyHeaderBytes) return CopyState::kIncomplete;
  bytes.resize(static_cast<std::size_t>(length));
  if (!ReadAll(*copy, bytes.data(), bytes.size(), copyPath_)) return CopyState::kUnreadable;
  if (!std::equal(header, header + kCopyHeaderBytes, CopyHeader(bytes).begin())) {
    return CopyState::kIncomplete;
  }
  // Whole, and a store of this device under this key: the store of the save it belongs to.
  std::vector<std::uint8_t> plain = bytes;
  return Verify(plain, nullptr) == Problem::kNone ? CopyState::kComplete : CopyState::kIncomplete;
}

CStoreFile::Problem CStoreFile::CompletePendingSave() {
  std::vector<std::uint8_t> bytes;
  switch (ReadCopy(bytes)) {
    case CopyState::kNone:
      return Problem::kNone;
    case CopyState::kUnreadable:
      return Problem::kUnreadable;
    case CopyState::kComplete:
      if (!WriteAndFlush(bytes)) return Problem::kNotRepaired;
      // The store now holds the copy: its tag is zeroed (see the save) and the file kept,
      // unless it cannot be written, as a file with other names is not.
      if (!InvalidateCopy(false) && !copyWritable_) RemoveCopy();
      if (locked_) loaded_ = std::move(bytes);
      return Problem::kNone;
    case CopyState::kIncomplete:
      break;  // it belongs to a save that never touched the store
  }
  RemoveCopy();
  return Problem::kNone;
}

}  // namespace tarvimo
