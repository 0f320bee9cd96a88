// CStoreFile: the enciphered store file of a device, in the "Security" folder at the root of
// the device's drive. Layout, in 16-bit little-endian units before enciphering: 8 random
// units, the 40-unit check text, a 16-digit stamp, the packed record, a 40-unit trailer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "device/device_info.h"
#include "local/key_source.h"
#include "local/memory_record.h"
#include "platform/file.h"
#include "util/wstring.h"

namespace tarvimo {

// The root folder of a device's drive, ending in a backslash ("E:\" for drive E).
using DriveRootLocator = std::function<WString(const DeviceInfo&)>;
WString DriveRootOfLetter(const DeviceInfo& device);

class CStoreFile {
 public:
  enum class OpenOutcome { kNoStoreFile, kNotLoaded, kOpen };
  enum class CreateOutcome { kCreated, kAlreadyThere, kFailed };

  static constexpr std::size_t kPrefixUnits = 8;
  static constexpr std::size_t kStampUnits = 16;
  static constexpr std::size_t kPayloadStart =
      kPrefixUnits + KeySource::kCheckTextUnits + kStampUnits;
  static constexpr std::size_t kFramingUnits = kPayloadStart + KeySource::kTrailerUnits;

  // `keys` may be null: every store then counts as not loadable.
  explicit CStoreFile(std::shared_ptr<const KeySource> keys,
                      DriveRootLocator locator = DriveRootOfLetter);

  // Opens and verifies the device's store; an already open equal device is only verified.
  OpenOutcome Open(const DeviceInfo* device);
  // Makes the "Security" folder and a new store holding `payload`, and leaves it open.
  CreateOutcome Create(const DeviceInfo& device, const Units& payload);
  // Reads, deciphers and checks the whole file; `payload` (optional) gets the packed record.
  bool Load(Units* payload);
  // Rewrites the whole file in place with a new prefix and stamp.
  bool Save(const Units& payload);
  void Close();

  bool IsOpen() const { return device_.has_value(); }
  const DeviceInfo* Device() const { return device_ ? &*device_ : nullptr; }
  // Where the device's store lives; empty without keys.
  WString PathFor(const DeviceInfo& device) const;

 private:
  bool Adopt(platform::File file, const DeviceInfo& device);
  bool ReadWholeFile(std::vector<std::uint8_t>& bytes);

  std::shared_ptr<const KeySource> keys_;
  DriveRootLocator locator_;
  platform::File file_;
  std::optional<DeviceInfo> device_;
  Units trailer_;
};

}  // namespace tarvimo
