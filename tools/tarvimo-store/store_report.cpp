#include "store_report.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <new>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "store_paths.h"
#include "util/coding.h"
#include "util/store_cipher.h"

namespace tarvimo::store_tool {
namespace {

namespace fs = std::filesystem;

// Units of a text that may differ by damage: at least this many of its 40 in place says the
// text is there, damaged; by chance a unit matches far more rarely (a hexadecimal digit of a
// trailer once in 16).
constexpr std::size_t kIntactUnits = 20;
// Four 16-bit units make the 8 bytes of one cipher block; TrailerFinding leaves that many off the
// end of the trailer it searches for.
constexpr std::size_t kUnitsPerBlock = 4;
// Counted in units: the check text follows the prefix and ends here, so the same point in the file
// is byte 2 * kCheckTextEnd. TrailerFinding searches from here on.
constexpr std::size_t kCheckTextEnd = CStoreFile::kPrefixUnits + KeySource::kCheckTextUnits;

// Lower case and without a full stop, because it closes a sentence that a finding has begun, after
// a semicolon, a colon or "or".
constexpr char kRestore[] =
    "restore the store from a backup, or remove it and make a new one "
    "with 'create'";

// The file's bytes, at most `limit` of them; false when it cannot be read whole that far, or
// when they do not fit in memory.
bool ReadFile(const fs::path& path, std::vector<std::uint8_t>& bytes, std::uintmax_t limit) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  std::ifstream in(path, std::ios::binary);
  // On failure file_size returns a huge value, so `error` has to be tested before `size` is used.
  if (error || !in) return false;
  try {
    // With a limit of UINTMAX_MAX this asks for the whole file's size; either exception becomes
    // false, which callers report as an unreadable file.
    bytes.resize(static_cast<std::size_t>(std::min(size, limit)));
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A file that shrank since file_size gives fewer bytes and counts as unread. One that is merely
  // shorter than `limit` still returns true, with `bytes` at its real length, so a caller that
  // needs the full span checks the size itself.
  return in.gcount() == static_cast<std::streamsize>(bytes.size());
}

// Deciphers the bytes in place and reads them as units.
Units DecipheredUnits(const KeySource& keys, std::vector<std::uint8_t>& bytes) {
  DecipherBuffer(keys.Cipher(), bytes.data(), bytes.size());
  Units units(bytes.size() / 2);
  for (std::size_t i = 0; i < units.size(); ++i) units[i] = DecodeFixed16(&bytes[2 * i]);
  return units;
}

// Compares position by position without shifting. Positions past the end of `units` count as
// differing, so the result lies between 0 and text.size(); callers hold it against kIntactUnits.
std::size_t MatchingUnits(const Units& units, std::size_t start, const Units& text) {
  std::size_t same = 0;
  for (std::size_t i = 0; i < text.size() && start + i < units.size(); ++i)
    same += units[start + i] == text[i] ? 1 : 0;
  return same;
}

// The bound comes first because isxdigit is defined only for unsigned char values and EOF, while a
// wrongly deciphered unit can be any 16-bit value.
bool IsHexDigitUnit(std::uint16_t unit) {
  return unit < 0x80 && std::isxdigit(unit) != 0;
}

// Gives "0 bytes", "1 byte", "2 bytes".
std::string Bytes(std::uintmax_t count) {
  return std::to_string(count) + " byte" + (count == 1 ? "" : "s");
}

// Tells damage from a wrong key by how much of the check text survives: 33 of 40 units in place
// mean the right key and a damaged store, while 3 in place may be chance, and the file is put down
// to another key profile.
Finding CheckTextFinding(const KeySource& keys, const fs::path& file) {
  std::vector<std::uint8_t> bytes;
  std::error_code error;
  const std::uintmax_t size = fs::file_size(file, error);
  // Reads no further than the end of the check text, however large the file is. A shorter file
  // passes here and is judged by `size` below.
  if (error || !ReadFile(file, bytes, 2 * kCheckTextEnd)) {
    return {"unreadable",
            "unreadable: the file cannot be read; check the drive and the access to "
            "the store"};
  }
  // Has to precede the cut-short test, which 0 bytes would meet as well.
  if (size == 0) {
    return {"empty-file",
            "the store file is empty (0 bytes): it holds no store; " + std::string(kRestore)};
  }
  if (size < 2 * kCheckTextEnd) {
    return {"cut-short", "the store was cut short: " + Bytes(size) +
                             " end before its check text does; " + kRestore};
  }
  const Units units = DecipheredUnits(keys, bytes);
  const std::size_t intact = MatchingUnits(units, CStoreFile::kPrefixUnits, keys.CheckText());
  if (intact >= kIntactUnits) {
    return {"damaged-check-text", "the check text does not decipher: the store is damaged (" +
                                      std::to_string(intact) + " of " +
                                      std::to_string(KeySource::kCheckTextUnits) +
                                      " units of its check text are intact); " + kRestore};
  }
  return {"other-key-profile",
          "the check text does not decipher under this key profile (fingerprint " +
              keys.Fingerprint() +
              "): the file is another key profile's store, or no store; name the profile it was "
              "made under in TARVIMO_KEY_PROFILE, or " +
              kRestore};
}

// Tries the explanations in order: this device's trailer with bytes behind it, this device's
// trailer damaged at the end, another device's trailer there, and last no trailer at all. It needs
// the whole file, since the trailer closes the store.
Finding TrailerFinding(const KeySource& keys, const DeviceInfo& device, const fs::path& file) {
  std::vector<std::uint8_t> bytes;
  if (!ReadFile(file, bytes, UINTMAX_MAX)) {
    return {"unreadable",
            "unreadable: the file cannot be read; check the drive and the access to "
            "the store"};
  }
  Units units;
  try {
    units = DecipheredUnits(keys, bytes);
  } catch (const std::bad_alloc&) {
    // The units take a second buffer about as large as the first. When that fails nothing has been
    // compared, so the text lists the possible causes instead of choosing one.
    return {"trailer",
            "the trailer does not match this device: the store was cut short, grown or "
            "is another device's; " +
                std::string(kRestore)};
  }
  const Units trailer = keys.TrailerText(device);
  // The last partial cipher block of a store deciphers otherwise once bytes follow it: the
  // trailer is found by its units before that block.
  const auto own = std::search(units.begin() + static_cast<std::ptrdiff_t>(kCheckTextEnd),
                               units.end(), trailer.begin(), trailer.end() - kUnitsPerBlock);
  // Where the store should end, in bytes: a trailer of 40 units found at unit 100 gives 2 * (100 +
  // 40) = 280. After a failed search `own` is the end of the units and this number means nothing,
  // so the test below looks at `own` first.
  const std::size_t storeBytes =
      2 * (static_cast<std::size_t>(own - units.begin()) + trailer.size());
  // A file of 300 bytes in that example has 20 too many and is to be cut back to 280. At exactly
  // 280 bytes nothing follows; only the last block can differ, and the count of intact units below
  // reports it as damage.
  if (own != units.end() && storeBytes < bytes.size()) {
    return {"grown", "the store was grown: " + Bytes(bytes.size() - storeBytes) +
                         " follow the end of its trailer; cut the file back to its first " +
                         Bytes(storeBytes) + ", or restore the store from a backup"};
  }
  // Keeps the subtraction from wrapping below zero and the tail from overlapping the check text.
  if (units.size() >= kCheckTextEnd + trailer.size()) {
    const std::size_t tail = units.size() - trailer.size();
    const std::size_t intact = MatchingUnits(units, tail, trailer);
    // This device's trailer is tried before the hexadecimal test, because a damaged one may still
    // consist of digits. Another device's trailer matches in about 40 / 16, or 2 to 3 units, by
    // chance, far below the limit.
    if (intact >= kIntactUnits) {
      return {"damaged-trailer", "the trailer is damaged (" + std::to_string(intact) + " of " +
                                     std::to_string(trailer.size()) +
                                     " units intact): " + kRestore};
    }
    // A tail deciphered with a wrong key or taken at the wrong place is very unlikely to be all
    // hexadecimal digits, so one that is counts as another device's trailer under the right key.
    if (std::all_of(units.begin() + static_cast<std::ptrdiff_t>(tail), units.end(),
                    IsHexDigitUnit)) {
      return {"other-device",
              "the store is another device's under this key profile: its trailer names another "
              "device (the file was renamed or copied from another stick); put it back on the "
              "stick it belongs to, and make one for this device with 'create'"};
    }
  }
  return {"cut-short", "the store was cut short: its " + Bytes(bytes.size()) +
                           " end without this device's trailer; " + kRestore};
}

// The other store files beside `path`: made under this key profile (another device's), or not.
struct OtherStores {
  int thisProfile = 0;
  int otherProfiles = 0;
};

// A folder that cannot be opened gives an iterator already at its end: both counts stay 0, and
// NoStoreFinding reports no store file.
OtherStores OtherStoresOf(const KeySource& keys, const WString& path) {
  const fs::path store = FileSystemPath(path);
  OtherStores others;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(store.parent_path(), error)) {
    const std::string name = entry.path().filename().string();
    // The length must match exactly, so a save copy, whose name carries a suffix, is not counted
    // as a store.
    if (name.size() != KeySource::kFileNameDigits || entry.path() == store) continue;
    if (!std::all_of(name.begin(), name.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })) {
      continue;
    }
    std::vector<std::uint8_t> bytes;
    // Each test runs only if the one before it held. ReadFile accepts a shorter file, hence the
    // size test before deciphering; whatever fails a test, a folder or an unreadable file
    // included, counts under otherProfiles.
    const bool ours = entry.is_regular_file(error) &&
                      ReadFile(entry.path(), bytes, 2 * kCheckTextEnd) &&
                      bytes.size() == 2 * kCheckTextEnd &&
                      MatchingUnits(DecipheredUnits(keys, bytes), CStoreFile::kPrefixUnits,
                                    keys.CheckText()) >= kIntactUnits;
    ++(ours ? others.thisProfile : others.otherProfiles);
  }
  return others;
}

// When both kinds are present, another device's store decides the code and the next step: 2 files
// of other profiles and 1 of this profile give "other-device-store", with a total of 3 and both
// counts in the text.
Finding NoStoreFinding(const KeySource& keys, const WString& path) {
  const OtherStores others = OtherStoresOf(keys, path);
  const int count = others.thisProfile + others.otherProfiles;
  if (count == 0) return {"no-store-file", "no store file: a stick without a store (see 'create')"};
  std::string kinds;
  if (others.otherProfiles > 0 && others.thisProfile > 0) {
    kinds = std::to_string(others.otherProfiles) + " another key profile's, " +
            std::to_string(others.thisProfile) + " another device's under this key profile";
  } else if (others.otherProfiles > 0) {
    kinds = "another key profile's";
  } else {
    kinds = "another device's under this key profile";
  }
  std::string next = others.thisProfile > 0
                         ? "a store is named after its device: put another device's store back on "
                           "its own stick"
                         : "name the profile they were made under in TARVIMO_KEY_PROFILE";
  return {others.thisProfile > 0 ? "other-device-store" : "other-key-profile-store",
          "no store of this device under this key profile; the Security folder holds " +
              std::to_string(count) + " other store file(s): " + kinds + "; " + next +
              ", or make one for this device with 'create'"};
}

}  // namespace

std::string CopyPathText(const WString& storePath) {
  return WString(storePath + CStoreFile::kCopySuffix).Narrow();
}

// A finding of a failed file call: `what`, the system's reason in brackets (`guess` when the
// reason is not known), then `next`.
Finding FileCallFinding(std::string code, const std::string& what, const char* guess,
                        const std::string& next, const platform::Status& reason) {
  Finding finding(std::move(code), what);
  if (reason.ok()) {
    finding.text += guess + next;
    return finding;
  }
  finding.systemReason = reason.Reason();
  finding.systemCode = reason.SystemCode();
  finding.text += " (" + finding.systemReason + ")" + next;
  return finding;
}

Finding DiagnoseStore(const KeySource& keys, const DeviceInfo& device, const WString& path,
                      CStoreFile::OpenOutcome outcome, CStoreFile::Problem problem,
                      const platform::Status& reason) {
  if (outcome == CStoreFile::OpenOutcome::kOpen) return {};
  if (outcome == CStoreFile::OpenOutcome::kNoStoreFile) return NoStoreFinding(keys, path);
  const fs::path file = FileSystemPath(path);
  switch (problem) {
    case CStoreFile::Problem::kNotOpened:
      return FileCallFinding("not-opened", "unreadable: the file cannot be opened", " (no access?)",
                             ": give the account that uses the device read and write access to "
                             "the store and its Security folder",
                             reason);
    case CStoreFile::Problem::kUnreadable:
      return FileCallFinding("unreadable", "unreadable: the file cannot be read", "",
                             "; check the drive and the access to the store", reason);
    case CStoreFile::Problem::kTooLarge: {
      std::error_code error;
      return {"too-large", "the file is too large to be a store (" +
                               Bytes(fs::file_size(file, error)) + "); " + kRestore};
    }
    case CStoreFile::Problem::kCheckText:
      return CheckTextFinding(keys, file);
    case CStoreFile::Problem::kTrailer:
      return TrailerFinding(keys, device, file);
    case CStoreFile::Problem::kNotRepaired:
      return FileCallFinding("copy-not-applied",
                             "a save copy is waiting beside the store (.pending) and cannot be put "
                             "in place",
                             "",
                             ": the file takes no writes; make the drive writable (or free space "
                             "on it), then run the doctor again",
                             reason);
    case CStoreFile::Problem::kNone:
      break;
  }
  return {"unknown", "the store does not load; " + std::string(kRestore)};
}

// The counterpart of DiagnoseStore, which returns an empty finding for a store that opened: this
// one judges what such a store holds.
Finding DiagnosePayload(const Units& payload) {
  if (!HoldsUnitsWithoutRecord(payload)) return {};
  return {"no-record", "the store loads, but its payload of " + std::to_string(payload.size()) +
                           " units does not start with the record's magic: the record is "
                           "damaged and the memory reads as empty; restore the store from a "
                           "backup before anything writes to it ('dump' shows the units)"};
}

CopyFinding InspectCopy(std::shared_ptr<const KeySource> keys, const DriveRootLocator& locator,
                        const DeviceInfo& device, const WString& storePath) {
  std::error_code error;
  // symlink_status describes a link itself instead of its target, so a link to a regular file ends
  // as kLink and never reaches the open below.
  const fs::file_status status =
      fs::symlink_status(FileSystemPath(storePath + CStoreFile::kCopySuffix), error);
  switch (status.type()) {
    case fs::file_type::not_found:
      return CopyFinding::kNone;
    case fs::file_type::symlink:
      return CopyFinding::kLink;
    case fs::file_type::directory:
      return CopyFinding::kFolder;
    case fs::file_type::regular:
      break;
    default:
      // Here `error` separates a path that could not be examined from one that holds something
      // else, such as a pipe.
      return error ? CopyFinding::kUnreadable : CopyFinding::kOther;
  }
  // A complete copy loads as the store; one that does not is incomplete, unless it is unread.
  CStoreFile store(std::move(keys), locator);
  // Open has to come before LastProblem and WaitingCopy, which report on it. Success alone does
  // not settle the copy's state, since the store's own file can load beside an incomplete copy;
  // WaitingCopy decides that.
  if (store.Open(&device, CStoreFile::Access::kReadOnly) != CStoreFile::OpenOutcome::kOpen) {
    return store.LastProblem() == CStoreFile::Problem::kUnreadable ? CopyFinding::kUnreadable
                                                                   : CopyFinding::kIncomplete;
  }
  switch (store.WaitingCopy()) {
    case CStoreFile::CopyState::kComplete:
      return CopyFinding::kComplete;
    case CStoreFile::CopyState::kUnreadable:
      return CopyFinding::kUnreadable;
    case CStoreFile::CopyState::kNone:  // removed meanwhile by the program that holds the store
      return CopyFinding::kNone;
    case CStoreFile::CopyState::kIncomplete:
      break;
  }
  return CopyFinding::kIncomplete;
}

// Worded for a look that changed nothing. kNone leaves the switch and gives an empty finding; the
// last four kinds are those BlocksSaves counts.
Finding CopyFindingAsFound(CopyFinding copy, const WString& storePath) {
  const std::string at = CopyPathText(storePath);
  switch (copy) {
    case CopyFinding::kNone:
      break;
    case CopyFinding::kComplete:
      return {"copy-complete",
              "a complete save copy is waiting at " + at +
                  ": a save was cut short; the values shown come from the copy, and the next "
                  "program that uses the device puts it in place"};
    case CopyFinding::kIncomplete:
      return {"copy-incomplete",
              "an incomplete save copy lies at " + at +
                  ": a save was cut short before it touched the store; the store's own values "
                  "are shown, and the next program that uses the device removes the copy"};
    case CopyFinding::kUnreadable:
      return {"copy-unreadable", "a save copy lies at " + at +
                                     " but cannot be read: no save completes until it can; check "
                                     "the access to it"};
    case CopyFinding::kFolder:
      return {"copy-path-folder", "a folder is at the save copy's path " + at +
                                      ": no save of the store completes while it is there; "
                                      "remove it (no save made it)"};
    case CopyFinding::kLink:
      return {"copy-path-link", "a link is at the save copy's path " + at +
                                    ": it is never followed, and no save of the store completes "
                                    "while it is there; remove it (no save made it)"};
    case CopyFinding::kOther:
      return {"copy-path-other",
              "something other than a file (a pipe or a device) is at the "
              "save copy's path " +
                  at +
                  ": no save of the store completes while it is there; "
                  "remove it (no save made it)"};
  }
  return {};
}

// Compares the two looks: a copy that was there and is gone was handled by the search, applied if
// complete and removed if incomplete. Other pairs are judged by `after` alone, so kNone twice
// gives an empty finding.
Finding CopyFindingAfterLoad(CopyFinding before, CopyFinding after, const WString& storePath) {
  const std::string at = CopyPathText(storePath);
  if (before == CopyFinding::kComplete && after == CopyFinding::kNone) {
    return {"copy-put-in-place", "a complete save copy was waiting at " + at +
                                     " (a save cut short); the search put it in place, as the "
                                     "module does: the store holds what that save wrote"};
  }
  if (before == CopyFinding::kIncomplete && after == CopyFinding::kNone) {
    return {"copy-removed", "an incomplete save copy lay at " + at +
                                " (a save cut short before it touched the store); the search "
                                "removed it, as the module does: the store holds what it held"};
  }
  // Caught before the call below, whose text for a complete copy speaks of values shown from it,
  // which fits only a read-only look.
  if (after == CopyFinding::kComplete) {
    return {"copy-complete", "a complete save copy is waiting at " + at +
                                 " (a save cut short), and the search could not put it in "
                                 "place"};
  }
  return CopyFindingAsFound(after, storePath);
}

}  // namespace tarvimo::store_tool
