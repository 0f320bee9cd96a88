// Descriptor scans, string acceptance, connection records and drive matching on plain bytes.
// Every buffer is sized exactly, so that a read past its end shows under AddressSanitizer.
#include "local/usb_descriptors.h"

#include <gtest/gtest.h>

#include "local/drive_search.h"
#include "platform/simulated_devices.h"
#include "util/coding.h"

namespace tarvimo {
namespace {

namespace sim = platform::sim;
using platform::DriveType;
using platform::InterfaceClass;

UsbBytes WithTotalLength(UsbBytes bytes, std::uint16_t total) {
  EncodeFixed16(&bytes[2], total);
  return bytes;
}

// The configuration header takes 9 bytes and the first interface with its endpoints 23, so the
// storage interface starts at offset 32. String index 4 belongs to the configuration, 5 to the
// first interface and 6 to the storage interface, which shows how far each scan got.
TEST(UsbConfigurationScan, SelectsMassStorageOnlyFromWholeInterfaceDescriptors) {
  const UsbBytes hid = sim::InterfaceDescriptor(0, 3, 5);
  const UsbBytes storage = sim::InterfaceDescriptor(1, 8, 6);
  const UsbBytes good = sim::ConfigurationDescriptor({hid, storage}, 4);
  UsbBytes zeroLength = good;
  zeroLength[9 + 23] = 0;  // the storage interface's bLength
  UsbBytes tenBytes = good;
  // The two scans differ here: an interface of 10 bytes does not count as mass storage, yet its
  // string index 6 is still collected.
  tenBytes[9 + 23] = 10;
  UsbBytes elevenBytes = sim::ConfigurationDescriptor({hid, storage, {0, 0}}, 4);
  elevenBytes[9 + 23] = 11;  // swallows the first endpoint and two more bytes
  UsbBytes pastTheEnd = good;
  pastTheEnd.back() = 200;           // not a length: the last endpoint's byte
  // The endpoint claims 30 bytes where 7 are left, which ends the scan. The storage interface lies
  // before it and has been seen by then, so the result stays true.
  pastTheEnd[good.size() - 7] = 30;  // the last endpoint claims more bytes than are left
  // The scan is bounded by the smaller of wTotalLength and the real size. A total of 37 leaves 5
  // bytes of the storage interface, too few to use, while a total of 400 adds nothing to the bytes
  // that are there.
  struct Case {
    const char* name;
    UsbBytes configuration;
    bool massStorage;
    std::vector<std::uint8_t> stringIndexes;
  } cases[] = {
      {"second interface", good, true, {4, 5, 6}},
      {"bLength 0 stops the scan", zeroLength, false, {4, 5}},
      {"interface of 10 bytes", tenBytes, false, {4, 5, 6}},
      {"interface of 11 bytes", elevenBytes, true, {4, 5, 6}},
      {"descriptor past the end", pastTheEnd, true, {4, 5, 6}},
      {"wTotalLength cuts the interface off", WithTotalLength(good, 9 + 23 + 5), false, {4, 5}},
      {"wTotalLength beyond the bytes", WithTotalLength(good, 400), true, {4, 5, 6}},
      {"header only", UsbBytes(good.begin(), good.begin() + 9), false, {4}},
      {"three bytes", UsbBytes(good.begin(), good.begin() + 3), false, {}},
      {"empty", UsbBytes{}, false, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasMassStorageInterface(c.configuration), c.massStorage) << c.name;
    EXPECT_EQ(ConfigurationStringIndexes(c.configuration), c.stringIndexes) << c.name;
  }
}

// Class 8 in the device descriptor settles the answer even without a configuration. Class 0 leaves
// it to the interfaces, and with no configuration to look at the answer is no. Another class, such
// as 9 for a hub, refuses even when a storage interface is present.
TEST(UsbConfigurationScan, DeviceClassDecidesBeforeTheInterfaces) {
  const UsbBytes storage = sim::ConfigurationDescriptor({sim::InterfaceDescriptor(0, 8)});
  const UsbBytes hid = sim::ConfigurationDescriptor({sim::InterfaceDescriptor(0, 3)});
  auto record = [](std::uint8_t deviceClass) {
    UsbConnectionRecord connection;
    connection.deviceDescriptor[4] = deviceClass;
    return connection;
  };
  EXPECT_TRUE(IsMassStorageDevice(record(8), std::nullopt));
  EXPECT_TRUE(IsMassStorageDevice(record(8), hid));
  EXPECT_TRUE(IsMassStorageDevice(record(0), storage));
  EXPECT_FALSE(IsMassStorageDevice(record(0), hid));
  EXPECT_FALSE(IsMassStorageDevice(record(0), std::nullopt));
  EXPECT_FALSE(IsMassStorageDevice(record(9), storage));
}

// Puts the request header in front of the descriptor, as the reply carries it. The requested
// length of 0 adds no data space, so the reply ends exactly where the descriptor does.
UsbBytes Reply(const UsbBytes& descriptor) {
  UsbBytes reply = DescriptorRequest(3, 0x0302, 0x0409, 0);
  reply.insert(reply.end(), descriptor.begin(), descriptor.end());
  return reply;
}

TEST(UsbStringDescriptor, AcceptsOnlyWholeEvenStringReplies) {
  const UsbBytes good = sim::StringDescriptor(u"Stick");
  UsbBytes odd = good;
  odd.push_back('x');
  // The length must follow the added byte: 'Stick' takes 2 + 10 = 12 bytes and now 13, so the
  // length agrees with the bytes and only its oddness can cause the refusal.
  odd[0] = static_cast<std::uint8_t>(odd.size());
  UsbBytes wrongType = good;
  wrongType[1] = 2;
  UsbBytes longer = good;
  longer[0] = 40;  // says more than came back
  struct Case {
    const char* name;
    UsbBytes reply;
    bool accepted;
  } cases[] = {
      {"whole", Reply(good), true},
      {"odd bLength", Reply(odd), false},
      {"not a string", Reply(wrongType), false},
      {"bLength beyond the reply", Reply(longer), false},
      {"one byte", Reply({4}), false},
      {"header only", Reply({}), false},
      {"shorter than the header", UsbBytes(7, 0), false},
      {"empty string", Reply({2, 3}), true},
  };
  for (const Case& c : cases) {
    const auto accepted = AcceptedStringDescriptor(c.reply.data(), c.reply.size());
    EXPECT_EQ(accepted.has_value(), c.accepted) << c.name;
    if (accepted) {
      // The accepted descriptor starts after the 12 bytes of the request header. A reply of 7
      // bytes is shorter than that header, and one that ends with it holds no descriptor.
      EXPECT_EQ(*accepted, UsbBytes(c.reply.begin() + 12, c.reply.end())) << c.name;
    }
  }
}

TEST(UsbStringDescriptor, LanguagesAndTextsStayInsideTheirBytes) {
  EXPECT_EQ(LanguageIds(sim::LanguageDescriptor({0x0407, 0x0409})),
            (std::vector<std::uint16_t>{0x0407, 0x0409}));
  // The seventh byte is half a language code and is dropped.
  EXPECT_EQ(LanguageIds({7, 3, 0x09, 0x04, 0x07}), (std::vector<std::uint16_t>{0x0409}));
  // The length says 20, but reading ends with the 4 bytes present, which hold one code.
  EXPECT_EQ(LanguageIds({20, 3, 0x09, 0x04}), (std::vector<std::uint16_t>{0x0409}));
  EXPECT_TRUE(LanguageIds({}).empty());

  UsbDeviceEntry device;
  // Each entry is a string index, a language and the descriptor's bytes. The last one claims 40
  // bytes and has 4, so its text is the single letter A.
  device.strings = {{0, 0, sim::LanguageDescriptor({0x0409})},
                    {2, 0x0409, sim::StringDescriptor(u"First")},
                    {2, 0x0407, sim::StringDescriptor(u"Zweite")},
                    {3, 0x0409, {40, 3, 'A', 0}}};
  EXPECT_EQ(StringText(device, 2), WString(u"First"));
  EXPECT_EQ(StringText(device, 3), WString(u"A"));
  // Index 0 has an entry, but it lists languages and is not text, so it reads as empty, just like
  // index 7, which has no entry.
  EXPECT_TRUE(StringText(device, 0).IsEmpty());
  EXPECT_TRUE(StringText(device, 7).IsEmpty());
}

// Both record forms have the same size and offsets and differ in the meaning of byte 23: the older
// one holds a low-speed flag there, the newer one a speed value.
TEST(UsbConnectionRecord, OlderRecordConvertsItsLowSpeedFlag) {
  UsbBytes reply(kUsbConnectionRecordHeader, 0);
  reply[0] = 4;  // connection index
  const UsbBytes device = sim::DeviceDescriptor(8, 0xABCD, 0x1234, 1, 2, 3);
  // The device descriptor's 18 bytes fill offsets 4 to 21. The fields after it are packed without
  // padding, which is why the connection status starts at the odd offset 31.
  std::copy(device.begin(), device.end(), reply.begin() + 4);
  reply[22] = 1;     // configuration value
  reply[24] = 1;     // a hub
  reply[25] = 0x21;  // address
  reply[31] = 1;     // connected
  for (std::uint8_t flag : {0, 1}) {
    reply[23] = flag;
    const auto old = ReadOldConnectionRecord(reply.data(), reply.size());
    ASSERT_TRUE(old);
    EXPECT_EQ(old->speed, flag ? kUsbLowSpeed : kUsbFullSpeed);
    EXPECT_EQ(old->connectionIndex, 4u);
    EXPECT_EQ(old->VendorId(), 0xABCD);
    EXPECT_EQ(old->ProductId(), 0x1234);
    EXPECT_EQ(old->SerialNumberIndex(), 3);
    EXPECT_EQ(old->currentConfigurationValue, 1);
    EXPECT_TRUE(old->deviceIsHub);
    EXPECT_EQ(old->deviceAddress, 0x21);
    EXPECT_EQ(old->connectionStatus, kUsbDeviceConnected);
  }
  // The newer reader passes the speed 2 through unchanged. One byte less than the fixed header is
  // refused, as is an empty reply.
  reply[23] = 2;
  EXPECT_EQ(ReadConnectionRecord(reply.data(), reply.size())->speed, 2);
  EXPECT_FALSE(ReadConnectionRecord(reply.data(), reply.size() - 1));
  EXPECT_FALSE(ReadOldConnectionRecord(reply.data(), 0));
}

// The DOS device name matters only for removable drives: a fixed drive stays a disk even with a
// floppy name. The name is compared with its letter case, so 'floppy0' counts as a disk.
TEST(DriveMatching, InterfaceClassFollowsDriveTypeAndDosDevice) {
  struct Case {
    DriveType type;
    const char16_t* dosDevice;
    std::optional<InterfaceClass> expected;
  } cases[] = {
      {DriveType::kRemovable, u"\\Device\\HarddiskVolume7", InterfaceClass::kDisk},
      {DriveType::kRemovable, u"\\Device\\Floppy0", InterfaceClass::kFloppy},
      {DriveType::kRemovable, u"\\Device\\floppy0", InterfaceClass::kDisk},
      {DriveType::kFixed, u"\\Device\\Floppy0", InterfaceClass::kDisk},
      {DriveType::kCdRom, u"\\Device\\CdRom0", InterfaceClass::kCdRom},
      {DriveType::kRemote, u"\\Device\\LanmanRedirector", std::nullopt},
      {DriveType::kRamDisk, u"\\Device\\Ram", std::nullopt},
      {DriveType::kNoRootDir, u"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StorageInterfaceClass(c.type, c.dosDevice), c.expected)
        << GuidToText(InterfaceClassGuid(c.expected.value_or(InterfaceClass::kUsbHostController)))
               .Narrow();
  }
  EXPECT_EQ(GuidToText(InterfaceClassGuid(InterfaceClass::kDisk)),
            WString(u"53F56307B6BF11D094F200A0C91EFB8B"));
}

// Vendor, product and the whole serial number must agree, and the first such device in the list is
// returned.
TEST(DriveMatching, SerialNumbersMatchIgnoringLetterCase) {
  auto device = [](std::uint16_t product, const char16_t* serial) {
    UsbDeviceEntry entry;
    // The last argument is the serial number's string index, 3, which has to match the index of
    // the string entry below.
    const UsbBytes descriptor = sim::DeviceDescriptor(8, 0x1234, product, 0, 0, 3);
    std::copy(descriptor.begin(), descriptor.end(), entry.connection.deviceDescriptor);
    entry.strings = {{0, 0, sim::LanguageDescriptor({0x0409})},
                     {3, 0x0409, sim::StringDescriptor(serial)}};
    return entry;
  };
  const std::vector<UsbDeviceEntry> devices = {device(0x5678, u"aa01"), device(0x9999, u"bb02"),
                                               device(0x5678, u"Bb02"), device(0x5678, u"BB02")};
  // Device 1 has the serial number but another product. Devices 2 and 3 both match, and 2 wins by
  // its place although 3 has the same letter case as the instance ID.
  EXPECT_EQ(MatchingUsbDevice(devices, DescribeUsbInstance(u"USB\\VID_1234&PID_5678\\BB02")),
            &devices[2]);
  EXPECT_EQ(MatchingUsbDevice(devices, DescribeUsbInstance(u"USB\\VID_1234&PID_5678\\AA01")),
            &devices[0]);
  EXPECT_EQ(MatchingUsbDevice(devices, DescribeUsbInstance(u"USB\\VID_1234&PID_5679\\AA01")),
            nullptr);
  // AA0 is only the beginning of aa01, and a partial serial number does not match.
  EXPECT_EQ(MatchingUsbDevice(devices, DescribeUsbInstance(u"USB\\VID_1234&PID_5678\\AA0")),
            nullptr);
}

}  // namespace
}  // namespace tarvimo
