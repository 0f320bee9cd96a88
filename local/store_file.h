// CStoreFile: the enciphered store file of a device, in the "Security" folder at the root of
// the device's drive. Layout, in 16-bit little-endian units before enciphering: 8 random
// units, the 40-unit check text, a 16-digit stamp, the packed record, a 40-unit trailer.
// A store loads only when both the check text and the device's trailer are in place, so a
// store that was cut short, or that belongs to another device, is never read as fewer words.
//
// A save goes through a copy beside the store (the store's name with ".pending"), a file that
// stays there from one save to the next. It holds a tag, the length and a CRC-32 of enciphered
// store bytes, then the bytes; a copy whose tag is zeros holds no save. A save:
//   1. writes the new file whole into the copy, from its start, and flushes the copy;
//   2. rewrites the store in place and flushes it;
//   3. zeros the copy's tag, without a flush.
// Two flushes of file content, and no flush of the folder, except once after a store has made
// the copy file or opened one that it did not make: its folder entry is then flushed before
// the store is touched.
//
// Why a save cut short at any point (a process killed, the power gone) leaves the store loading
// to the memory before or after the save. A load for writing puts a complete copy (its tag,
// length and CRC-32 match, and the bytes are a store of this device) in place first, then
// zeros its tag; any other content at the copy's path is no save's and is removed or ignored.
// - Before the flush in 1 ends, the store is untouched. The copy holds torn bytes (the CRC
//   fails: nothing is applied), the new file whole (the memory after is applied), or the
//   previous save's copy, whose zeroed tag the medium had not written yet. That copy is the
//   file that the previous save wrote into the store and flushed in its step 2, and nothing
//   but a save changes the store, so applying it writes the store as it already is. (A store
//   put back from outside, say from a backup, just before the power fails can thus get the
//   memory of the last save again.)
// - From the flush in 1 until the zeros of 3 reach the medium, the copy is complete and durable:
//   a torn store is rewritten from it, which is the memory after.
// - After 3, the copy is either zeroed or still the new file whole, which the store holds.
// A failed save that could put the old bytes back flushes the zeroed tag, so that its copy is
// never applied later. The bytes to put back are those the load under the same lock read; a
// save without one reads the store first.
//
// Nothing at the copy's path is followed: a link there is never read or written through, and
// is removed (the link itself) before a save makes the copy anew; a file with other names is
// replaced the same way. A folder there stops no load: a save then fails, and writes nothing.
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

// The file calls a store makes, each telling why it failed. The platform's files serve them; a
// test puts a file of its own in their place to script faults.
class StoreMedium {
 public:
  virtual ~StoreMedium() = default;
  virtual platform::Status Size(std::uint64_t& bytes) const = 0;
  virtual platform::Status SeekToStart() = 0;
  virtual platform::Status Read(void* buffer, std::size_t bytes, std::size_t& read) = 0;
  virtual platform::Status Write(const void* buffer, std::size_t bytes) = 0;
  virtual platform::Status TruncateHere() = 0;
  virtual platform::Status LastWriteTime(std::uint64_t& fileTime) const = 0;
  virtual platform::Status Flush() = 0;
  virtual platform::Status Lock(platform::File::LockKind kind) = 0;
  virtual platform::Status Unlock() = 0;
  // True when the path still names this file. A medium that cannot tell says so.
  virtual bool IsAt(const platform::FilePath& /*path*/) const { return true; }
};

// Opens the file at a path; null when it cannot be opened, with the reason in `status`.
using MediumOpener = std::function<std::unique_ptr<StoreMedium>(
    const platform::FilePath& path, platform::File::Mode mode, platform::Status& status)>;
std::unique_ptr<StoreMedium> OpenPlatformFile(const platform::FilePath& path,
                                              platform::File::Mode mode, platform::Status& status);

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
    kNotOpened,    // the file could not be opened (no access, locked past the patience,
                   // read-only medium)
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
  // How long a load or a save waits for the lock that another holds, as long as a command
  // waits for a busy pipe of the device service; the wait then fails, as when the store
  // cannot be opened. An unload or a stop ends it at once (platform::EndLockWaits).
  static constexpr std::uint32_t kLockPatienceMs = 2000;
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
  // of more than kMaxPayloadUnits, a store open for reading only, and a folder at the copy's
  // path fail. A failed save leaves the memory before it whenever the medium still takes writes.
  bool Save(const Units& payload);
  // Waits for the store's lock (kLockPatienceMs at most) and keeps it until Unlock or Close;
  // Load and Save without it take it for their own length. A store open for reading only
  // takes it shared.
  bool Lock();
  void Unlock();
  void Close();
  Problem LastProblem() const { return problem_; }
  // The failed file call behind the last problem, with the system's reason and the path, when
  // a file call caused it (kNotOpened, kUnreadable, kNotRepaired); success otherwise.
  const platform::Status& LastReason() const { return reason_; }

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
  // True for a call that succeeded; otherwise keeps its failure as the reason of the problem.
  bool Noted(platform::Status status);
  // Opens a file through the opener, keeping the reason when it does not open.
  std::unique_ptr<StoreMedium> OpenMedium(const platform::FilePath& path,
                                          platform::File::Mode mode);
  bool Adopt(std::unique_ptr<StoreMedium> file, const DeviceInfo& device, const WString& path);
  Problem ReadWholeFile(std::vector<std::uint8_t>& bytes);
  // Reads `bytes` bytes from the file's pointer; fewer is a failure too.
  bool ReadAll(StoreMedium& file, void* buffer, std::size_t bytes, const platform::FilePath& path);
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
  // The file at the copy's path, when it is a plain file; null when nothing there is read. A
  // store open for writing keeps it open from one lock to the next, checking once in each
  // that it is still the file at the path.
  StoreMedium* OpenCopy();
  // True when the copy is open and, checked once under this lock, the file at its path.
  bool CopyStillOpen();
  // The copy file, open for writing: the one open, or one made anew, after removing what is
  // at the path (never a folder); null when none can be had.
  StoreMedium* WritableCopy();
  // Puts a complete copy in place and zeros its tag; removes any other content of the path.
  Problem CompletePendingSave();
  bool WriteCopy(const std::vector<std::uint8_t>& bytes);
  // Zeros the copy's tag, flushed when `durably`.
  bool InvalidateCopy(bool durably);
  void RemoveCopy();
  // Forgets what held only while the lock did.
  void EndOfLock();
  // The store's last-write time as it stands before a save (zeros when it cannot be read).
  std::uint64_t LastWriteTimeBeforeSave() const;

  std::shared_ptr<const KeySource> keys_;
  DriveRootLocator locator_;
  MediumOpener opener_;
  std::unique_ptr<StoreMedium> file_;
  Access access_ = Access::kReadWrite;
  bool locked_ = false;
  Problem problem_ = Problem::kNone;
  platform::Status reason_;
  std::optional<DeviceInfo> device_;
  Units trailer_;
  // The store's path and that of the copy a save writes beside it, and the store's folder;
  // kept, since the name is derived from the key, and built once for the platform.
  platform::FilePath path_;
  platform::FilePath copyPath_;
  std::u16string folder_;
  // While the caller holds the lock: the store's bytes as the last load (or save) left them,
  // for a save's rollback, which also tells that a waiting copy was dealt with; and whether
  // the open copy was found to be the file at its path.
  std::optional<std::vector<std::uint8_t>> loaded_;
  bool copyChecked_ = false;
  // This object's last save and when the system wrote it: a store that still holds it needs
  // no query of its time for the next stamp.
  std::vector<std::uint8_t> lastSaved_;
  std::uint64_t lastSavedAt_ = 0;
  // The copy file, and whether it is open for writing (its folder entry then flushed).
  std::unique_ptr<StoreMedium> copy_;
  bool copyWritable_ = false;
};

}  // namespace tarvimo
