// The readers of the hub driver's replies and of USB descriptors over any bytes: the
// connection records, the configuration descriptor's scans, the acceptance of a string
// descriptor reply, the language list and the string texts of a device entry. Every reader
// stays inside the bytes it is given, which AddressSanitizer watches; the checks are on
// what each one may return.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "local/usb_descriptors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvimo;
  using tarvimo::fuzz::Check;
  // A copy of exactly the input's size, so that a read past it is seen.
  const UsbBytes bytes(data, data + size);
  const std::uint8_t* reply = bytes.empty() ? nullptr : bytes.data();

  const auto connection = ReadConnectionRecord(reply, bytes.size());
  const auto old = ReadOldConnectionRecord(reply, bytes.size());
  Check(connection.has_value() == (size >= kUsbConnectionRecordHeader), "a record needs 35 bytes");
  Check(old.has_value() == connection.has_value(), "both records need the same bytes");
  if (old) Check(old->speed == kUsbLowSpeed || old->speed == kUsbFullSpeed, "low or full speed");

  std::size_t seen = 0;
  ForEachDescriptor(bytes, [&](const std::uint8_t* descriptor, std::uint8_t length) {
    Check(length >= 1 && descriptor >= bytes.data() &&
              descriptor + length <= bytes.data() + bytes.size(),
          "a descriptor lies inside the configuration");
    seen += length;
  });
  Check(seen <= ConfigurationTotalLength(bytes), "the scan stops at wTotalLength");
  const bool massStorage = HasMassStorageInterface(bytes);
  const std::vector<std::uint8_t> indexes = ConfigurationStringIndexes(bytes);
  for (std::uint8_t index : indexes) Check(index != 0, "string indexes are not 0");
  if (connection) {
    const std::optional<UsbBytes> configuration(bytes);
    const bool selected = IsMassStorageDevice(*connection, configuration);
    Check(selected == (connection->DeviceClass() == kUsbMassStorageClass ||
                       (connection->DeviceClass() == 0 && massStorage)),
          "mass storage by device class or by an interface");
  }

  const std::optional<UsbBytes> accepted = AcceptedStringDescriptor(reply, bytes.size());
  if (accepted) {
    Check(accepted->size() >= 2 && (*accepted)[1] == 3 && accepted->size() % 2 == 0 &&
              accepted->size() == (*accepted)[0] &&
              accepted->size() + kUsbDescriptorRequestHeader == size,
          "an accepted string descriptor is whole and even");
  }
  const std::vector<std::uint16_t> languages = LanguageIds(bytes);
  Check(2 + 2 * languages.size() <= std::max<std::size_t>(size, 2), "languages lie in the bytes");

  UsbDeviceEntry entry;
  entry.configuration = bytes;
  const std::uint8_t index = size > 0 ? data[0] : 0;
  entry.strings.push_back({index, 0x0409, bytes});
  if (accepted) entry.strings.push_back({1, 0x0409, *accepted});
  const WString text = StringText(entry, index);
  Check(index != 0 || text.IsEmpty(), "string index 0 has no text");
  Check(static_cast<std::size_t>(text.Length()) <= size / 2, "a string's text lies in its bytes");
  StringText(entry, 1);
  return 0;
}
