/*
 * Checks the text form of a device record, record equality and the parsing of USB instance
 * strings. The text tests pass records through DeviceInfoToText and DeviceInfoFromText and lean on
 * record equality, which has its own test. FullRecord builds a new record on each call, so no test
 * sees another's changes.
 */
#include "device/device_info.h"

#include <gtest/gtest.h>

#include "util/message.h"

namespace tarvimo {
namespace {

DeviceInfo FullRecord() {
  DeviceInfo info;
  info.DeviceID = u"USB\\VID_1234&PID_5678\\0123456789AB";
  info.ManufacturerID = 0x1234;
  info.ProductID = 0xFFFF;
  info.SerialNumber = u"0123456789AB";
  info.IsSerialNumberGenerated = 0;
  info.Manufacturer = u"Maker \u00e9";
  info.Product = u"Stick";
  info.Path = u"\\\\.\\E:";
  info.DriveLetter = u"E";
  info.guidDeviceInterface = {
      0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
  return info;
}

TEST(DeviceInfoText, HoldsTwentyItemsWithNumbersAsSingleUnits) {
  const WString text = DeviceInfoToText(FullRecord());
  // Ten fields give twenty items, each name at an even index and its value right after it.
  EXPECT_EQ(text.Left(10), WString(u"0000000020"));
  EXPECT_EQ(GetMessageItemCount(text), 20);
  EXPECT_EQ(GetMessageItem(text, 2), WString(u"ManufacturerID"));
  EXPECT_EQ(GetMessageItem(text, 3), WString(u"\u1234"));
  // Each item follows its length in ten decimal digits: 14 for the name, then 1 for the number,
  // which is a single UTF-16 unit.
  EXPECT_GE(text.Find(u"0000000014ManufacturerID0000000001\u1234"), 0);
  EXPECT_EQ(GetMessageItem(text, 9), WString(u"0"));
  EXPECT_EQ(GetMessageItem(text, 19), WString(u"53F56307B6BF11D094F200A0C91EFB8B"));
}

TEST(DeviceInfoText, RoundTripsFullAndNewRecords) {
  EXPECT_EQ(DeviceInfoFromText(DeviceInfoToText(FullRecord())), FullRecord());
  EXPECT_EQ(DeviceInfoFromText(DeviceInfoToText(DeviceInfo{})), DeviceInfo{});
}

TEST(DeviceInfoText, KeysMatchInAnyCaseAndGuidDigitsInLowerCase) {
  const DeviceInfo full = FullRecord();
  WString lower = DeviceInfoToText(full);
  lower.MakeLower();  // keys and every value in lower case
  const DeviceInfo read = DeviceInfoFromText(lower);
  EXPECT_EQ(read.guidDeviceInterface, full.guidDeviceInterface);
  // U+FFFF has no lower case form, so the number survives MakeLower, while the drive letter, being
  // text, comes back changed.
  EXPECT_EQ(read.ProductID, full.ProductID);
  EXPECT_EQ(read.DriveLetter, WString(u"e"));
}

TEST(DeviceInfoText, MissingFieldsStayNewExceptTheGeneratedFlag) {
  const DeviceInfo read = DeviceInfoFromText(EncodeMessage({u"Product", u"Stick"}));
  DeviceInfo expected;
  expected.Product = u"Stick";
  expected.IsSerialNumberGenerated = 0;
  EXPECT_EQ(read, expected);
  EXPECT_EQ(DeviceInfoFromText(u"garbage").ManufacturerID, 0);
}

TEST(DeviceInfoEquality, EveryFieldCountsAndCopiesAreDeep) {
  const DeviceInfo full = FullRecord();
  DeviceInfo copy = full;
  EXPECT_EQ(copy, full);
  // SetAt changes the text in place, so a buffer shared between the copies would alter full as
  // well.
  copy.SerialNumber.SetAt(0, u'X');
  EXPECT_NE(copy, full);
  EXPECT_EQ(full.SerialNumber, WString(u"0123456789AB"));
  copy = full;
  copy.DriveLetter = u"e";  // letter case counts
  EXPECT_NE(copy, full);
  copy = full;
  copy.guidDeviceInterface.data4[7] ^= 1;
  EXPECT_NE(copy, full);
}

TEST(DescribeUsbInstance, ReadsVendorProductAndSerial) {
  struct Case {
    const char16_t* id;
    std::uint16_t vendor, product;
    const char16_t* serial;
    std::int32_t generated;
  };
  // Numbers keep their low 16 bits, so VID_12345 gives 0x2345. The serial ends at a space, and the
  // USB one holding & counts as generated. Another bus, or a vendor that is not hex, leaves both
  // numbers 0 and the serial empty, even where PID_1 is readable.
  const Case cases[] = {
      {u"USB\\VID_1234&PID_5678\\0123456789AB", 0x1234, 0x5678, u"0123456789AB", 0},
      {u"USB\\VID_0781&PID_5567\\6&1A2B3C4D&0&2", 0x0781, 0x5567, u"6&1A2B3C4D&0&2", 1},
      {u"USB\\VID_12345&PID_1\\S N", 0x2345, 0x0001, u"S", 0},
      {u"SCSI\\DISK&VEN_X\\4&1", 0, 0, u"", 0},
      {u"USB\\VID_ZZ&PID_1\\S", 0, 0, u"", 0},
  };
  for (const Case& c : cases) {
    const DeviceInfo info = DescribeUsbInstance(c.id);
    SCOPED_TRACE(WString(c.id).Narrow());
    EXPECT_EQ(info.DeviceID, WString(c.id));
    EXPECT_EQ(info.ManufacturerID, c.vendor);
    EXPECT_EQ(info.ProductID, c.product);
    EXPECT_EQ(info.SerialNumber, WString(c.serial));
    EXPECT_EQ(info.IsSerialNumberGenerated, c.generated);
  }
}

}  // namespace
}  // namespace tarvimo
