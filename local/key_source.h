// KeySource: the cipher key and check text of the key profile, and the store file name and
// trailer text that they derive for each device.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "device/device_info.h"
#include "local/memory_record.h"
#include "util/store_cipher.h"
#include "util/wstring.h"

namespace tarvimo {

class KeySource {
 public:
  static constexpr std::size_t kCheckTextUnits = 40;
  static constexpr std::size_t kTrailerUnits = 40;
  static constexpr std::size_t kFileNameDigits = 80;

  // Parses "name = value" lines (cipher-key, check-text). On failure returns null and says
  // why in `why`, which never quotes a value.
  static std::shared_ptr<const KeySource> FromProfileText(std::string_view text, std::string& why);
  // The profile compiled into the build.
  static std::shared_ptr<const KeySource> FromBuild();
  // The profile named at run time where the platform allows one, otherwise the build's.
  // Null, with `why`, when a named profile cannot be read or parsed.
  static std::shared_ptr<const KeySource> Active(std::string& why);

  KeySource(const std::vector<std::uint8_t>& key, const Units& checkText);

  // The key schedule of the cipher key, built once.
  const Blowfish& Cipher() const { return cipher_; }
  const Units& CheckText() const { return checkText_; }
  // 80 upper-case hexadecimal digits, from the device's vendor, product and serial number.
  WString StoreFileName(const DeviceInfo& device) const;
  // 40 upper-case hexadecimal digits, from the same identity.
  Units TrailerText(const DeviceInfo& device) const;
  // 16 upper-case hexadecimal digits that tell profiles apart: a keyed digest of the key and
  // the check text, from which neither can be learned.
  std::string Fingerprint() const;

 private:
  std::vector<std::uint8_t> Derive(const char* purpose, const DeviceInfo& device,
                                   std::size_t bytes) const;

  Blowfish cipher_;
  Units checkText_;
};

}  // namespace tarvimo
