// The DeviceInfo text from any text, as a device service's response carries it: the record
// read from it writes a text that reads back to the same record, its copy equals it, and
// the store file name and trailer derived from it have their fixed forms. The same text
// is also read as a USB instance ID.
#include <cstddef>
#include <cstdint>

#include "device/device_info.h"
#include "fuzz/fuzz_support.h"
#include "local/key_source.h"

namespace {

bool IsUpperHex(char16_t unit) {
  return (unit >= u'0' && unit <= u'9') || (unit >= u'A' && unit <= u'F');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvimo;
  using tarvimo::fuzz::Check;
  static const std::shared_ptr<const KeySource> keys = KeySource::FromBuild();
  const WString text = tarvimo::fuzz::TextOf(data, size);

  const DeviceInfo info = DeviceInfoFromText(text);
  const DeviceInfo copy = info;
  Check(copy == info, "a copy equals its record");
  DeviceInfo again = DeviceInfoFromText(DeviceInfoToText(info));
  Check(again.IsSerialNumberGenerated == (info.IsSerialNumberGenerated != 0 ? 1 : 0),
        "IsSerialNumberGenerated is written as 0 or 1");
  again.IsSerialNumberGenerated = info.IsSerialNumberGenerated;
  Check(again == info, "a record's text reads back to the record");
  Check(GuidFromText(GuidToText(info.guidDeviceInterface)) == info.guidDeviceInterface,
        "a GUID's text reads back to the GUID");

  const WString name = keys->StoreFileName(info);
  Check(name.Length() == static_cast<int32_t>(KeySource::kFileNameDigits),
        "the store file name has its 80 digits");
  for (char16_t unit : name.View()) Check(IsUpperHex(unit), "the name is upper-case hexadecimal");
  Check(keys->TrailerText(info).size() == KeySource::kTrailerUnits, "the trailer has 40 units");

  const DeviceInfo usb = DescribeUsbInstance(text);
  Check(usb.DeviceID == text, "the instance ID is kept whole");
  // The serial number is read as the system's text, up to its first null unit.
  std::u16string_view serial = usb.SerialNumber.View();
  serial = serial.substr(0, serial.find(u'\0'));
  Check(usb.IsSerialNumberGenerated == (serial.find(u'&') != std::u16string_view::npos ? 1 : 0),
        "a serial number with '&' is a generated one");
  return 0;
}
