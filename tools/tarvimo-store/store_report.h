// What tarvimo-store and its doctor say about one store: why it does not load, told as
// precisely as the file allows, what lies at its save copy's path, and whether what loads is a
// record. Each finding carries a short code a program can switch on, and a text for the user
// that ends with the next step.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "device/device_info.h"
#include "local/key_source.h"
#include "local/memory_record.h"
#include "local/store_file.h"
#include "util/wstring.h"

namespace tarvimo::store_tool {

struct Finding {
  Finding() = default;
  Finding(std::string code, std::string text) : code(std::move(code)), text(std::move(text)) {}

  std::string code;  // empty: nothing to report
  std::string text;
  // The failed file call behind it, in the system's words ("open: Permission denied"), and
  // the system's error code (zero for a refusal of the program's own); empty when none was.
  std::string systemReason;
  std::uint32_t systemCode = 0;
  bool Found() const { return !code.empty(); }
};

// Why the store at `path` did not open (`outcome` not kOpen), from what the file holds.
// `reason`: the failed file call behind the problem (CStoreFile::LastReason), named in the text.
Finding DiagnoseStore(const KeySource& keys, const DeviceInfo& device, const WString& path,
                      CStoreFile::OpenOutcome outcome, CStoreFile::Problem problem,
                      const platform::Status& reason);

// A loaded payload that holds units but no record: the memory reads as empty.
Finding DiagnosePayload(const Units& payload);

// What lies at the path of the save copy beside a store.
enum class CopyFinding { kNone, kComplete, kIncomplete, kUnreadable, kFolder, kLink, kOther };

// Looks at the copy's path without following a link there, and reads a file there through a
// store opened for reading only; changes nothing on the drive.
CopyFinding InspectCopy(std::shared_ptr<const KeySource> keys, const DriveRootLocator& locator,
                        const DeviceInfo& device, const WString& storePath);

// True for what stops every save of the store until someone removes it.
inline bool BlocksSaves(CopyFinding copy) {
  return copy == CopyFinding::kFolder || copy == CopyFinding::kLink ||
         copy == CopyFinding::kOther || copy == CopyFinding::kUnreadable;
}

// What a read-only look (dump, verify) found at the copy's path; no code for kNone.
Finding CopyFindingAsFound(CopyFinding copy, const WString& storePath);

// What the module's own load (the doctor's search) did with a copy found before it: `before`
// from InspectCopy ahead of the search, `after` once the search has tried the store.
Finding CopyFindingAfterLoad(CopyFinding before, CopyFinding after, const WString& storePath);

// The copy's path of a store, for messages.
std::string CopyPathText(const WString& storePath);

}  // namespace tarvimo::store_tool
