// CStoreFile: the enciphered store file of a device, in the "Security" folder at the root of
// the device's drive. Layout, in 16-bit little-endian units before enciphering: 8 random
// units, the 40-unit check text, a 16-digit stamp, the packed record, a 40-unit trailer.
// A store loads only when both the check text and the device's trailer are in place, so a
// store that was cut short, or that belongs to another device, is never read as fewer words.
//
// A save first writes the whole new file into a copy beside the store (the store's name with
// ".pending": a tag, the length and a CRC-32 of the enciphered bytes, then the bytes), flushes
// it and its folder, then rewrites the store in place, flushes it and removes the copy. A save cut
// short at any point leaves either the old store, or a complete copy that the next load applies, so
// the store always loads to the memory before or after the save. An incomplete copy is never
// applied: the store was not touched yet, and the copy is removed.
//
// Saves and loads of one store exclude each other across processes and across CStoreFile
// objects through an advisory lock on the store file (platform::File::Lock): exclusive for
// stores opened for reading and writing, shared for inspection. A caller may hold it across
// a load and a save (Lock, Unlock), so that nobody changes the store in between.
//
// A store file replaced (say, by a backup) or removed while it is open is no longer the file
// at the store's path: a load reopens the path, taking the lock there, or fails when nothing
// is there; a save fails, since what it would write was loaded from the other file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "device/device_info.h"
#include "local/key_source.h"
#include "local/memory_record.h"
#include "platform/file.h"
#include "util/wstring.h"

namespace tarvimo {

// The root folder of a device's drive, ending in a backslash ("E:\" for drive E).
using DriveRootLocator = std::function<WString(const DeviceInfo&)>;
WString DriveRootOfLetter(const DeviceInfo& device);

// The file calls a store makes. The platform's files serve them; a test puts a file of its
// own in their place to script faults.
class StoreMedium {
 public:
  virtual ~StoreMedium() = default;
  virtual bool Size(std::uint64_t& bytes) const = 0;
  virtual bool SeekToStart() = 0;
  virtual bool Read(void* buffer, std::size_t bytes, std::size_t& read) = 0;
  virtual bool Write(const void* buffer, std::size_t bytes) = 0;
  virtual bool TruncateHere() = 0;
  virtual bool LastWriteTime(std::uint64_t& fileTime) const = 0;
  virtual bool Flush() = 0;
  virtual bool Lock(platform::File::LockKind kind) = 0;
  virtual bool Unlock() = 0;
  // True when the path still names this file. A medium that cannot tell says so.
  virtual bool IsAt(const std::u16string& /*path*/) const { return true; }
};

// Opens the file at a path; null when it cannot be opened.
using MediumOpener =
    std::function<std::unique_ptr<StoreMedium>(const std::u16string& path, platform::File::Mode)>;
std::unique_ptr<StoreMedium> OpenPlatformFile(const std::u16string& path,
                                              platform::File::Mode mode);

class CStoreFile {
 public:
  enum class OpenOutcome { kNoStoreFile, kNotLoaded, kOpen };
  // kNotWritten: the new file was made but its content could not be written; it is closed
  // and left to the caller to remove. kFailed: no file was made.
  enum class CreateOutcome { kCreated, kAlreadyThere, kFailed, kNotWritten };
  // Device access opens a store for reading and writing; inspection only reads it.
  enum class Access { kReadWrite, kReadOnly };
  // Why the last Open or Load did not give a loaded store.
  enum class Problem {
    kNone,
    kNotOpened,    // the file could not be opened (no access, locked, read-only medium)
    kUnreadable,   // the file could not be read whole
    kTooLarge,     // larger than any store
    kCheckText,    // damaged, or made under another key
    kTrailer,      // cut short, damaged, or the store of another device
    kNotRepaired,  // a save that was cut short could not be completed: no writes reach the file
  };

  static constexpr std::size_t kPrefixUnits = 8;
  static constexpr std::size_t kStampUnits = 16;
  static constexpr std::size_t kPayloadStart =
      kPrefixUnits + KeySource::kCheckTextUnits + kStampUnits;
  static constexpr std::size_t kFramingUnits = kPayloadStart + KeySource::kTrailerUnits;
  static constexpr std::size_t kMaxPayloadUnits =
      MemoryRecord::kHeaderUnits + MemoryRecord::kMaxWords;
  // Appended to the store's path: the copy of a save in progress.
  static constexpr char16_t kCopySuffix[] = u".pending";

  // `keys` may be null: every store then counts as not loadable.
  explicit CStoreFile(std::shared_ptr<const KeySource> keys,
                      DriveRootLocator locator = DriveRootOfLetter,
                      MediumOpener opener = OpenPlatformFile);

  // Opens and verifies the device's store with one Load, whose payload goes to `payload`
  // when given; an already open equal device is only verified.
  OpenOutcome Open(const DeviceInfo* device, Access access = Access::kReadWrite,
                   Units* payload = nullptr);
  // Makes the "Security" folder and a new store holding `payload`, and leaves it open.
  CreateOutcome Create(const DeviceInfo& device, const Units& payload);
  // Reads, deciphers and checks the whole file; `payload` (optional) gets the packed record.
  // A store open for reading and writing first completes a save that was cut short; one open
  // for reading only loads what such a save wrote, without touching either file.
  bool Load(Units* payload);
  // Rewrites the whole file with a new prefix and stamp, through the copy (above). A payload
  // of more than kMaxPayloadUnits, and a store open for reading only, fail. A failed save
  // leaves the memory before it whenever the medium still takes writes.
  bool Save(const Units& payload);
  // Waits for the store's lock and keeps it until Unlock or Close; Load and Save without it
  // take it for their own length. A store open for reading only takes it shared.
  bool Lock();
  void Unlock();
  void Close();
  Problem LastProblem() const { return problem_; }

  // What lies beside the open store at the copy's path: nothing, the copy of a save cut short
  // that the next load for writing puts in place (complete) or removes (incomplete), or one
  // that cannot be read. Reads only, under the store's lock as Load takes it.
  enum class CopyState { kNone, kIncomplete, kComplete, kUnreadable };
  CopyState WaitingCopy();

  bool IsOpen() const { return device_.has_value(); }
  const DeviceInfo* Device() const { return device_ ? &*device_ : nullptr; }
  // Where the device's store lives; empty without keys.
  WString PathFor(const DeviceInfo& device) const;

 private:
  bool Adopt(std::unique_ptr<StoreMedium> file, const DeviceInfo& device, const WString& path);
  Problem ReadWholeFile(std::vector<std::uint8_t>& bytes);
  Problem Check(Units* payload);
  // Deciphers the bytes in place and checks them as a store of the open device.
  Problem Verify(std::vector<std::uint8_t>& bytes, Units* payload) const;
  bool WriteWholeFile(const std::vector<std::uint8_t>& bytes);
  bool WriteAndFlush(const std::vector<std::uint8_t>& bytes);
  std::vector<std::uint8_t> NewFileBytes(const Units& payload);
  bool SaveLocked(const Units& payload);
  // Makes the open file the one at the store's path again when it was replaced meanwhile,
  // with the lock this store holds; false when no file there opens.
  bool ReopenIfReplaced();
  bool IsAtPath() const { return file_->IsAt(path_); }

  // The copy beside the store (see above).
  const std::u16string& CopyPath() const;
  // Reads the copy; when it is complete, `bytes` gets the enciphered store bytes in it.
  CopyState ReadCopy(std::vector<std::uint8_t>& bytes);
  // Puts a complete copy in place and removes whatever copy there is.
  Problem CompletePendingSave();
  std::unique_ptr<StoreMedium> WriteCopy(const std::vector<std::uint8_t>& bytes);
  // Removes the copy; one that may be complete is emptied first, in case the removal fails.
  void RemoveCopy(std::unique_ptr<StoreMedium> copy = nullptr);

  std::shared_ptr<const KeySource> keys_;
  DriveRootLocator locator_;
  MediumOpener opener_;
  std::unique_ptr<StoreMedium> file_;
  Access access_ = Access::kReadWrite;
  bool locked_ = false;
  Problem problem_ = Problem::kNone;
  std::optional<DeviceInfo> device_;
  Units trailer_;
  // The store's path and that of the copy a save writes beside it; kept, since the name is
  // derived from the key.
  std::u16string path_;
  std::u16string copyPath_;
};

}  // namespace tarvimo
