// Writes the seed corpora of the fuzz targets into a folder, one subfolder per target:
// real messages, command texts, DeviceInfo texts, store files made with the build's key
// profile, descriptor bytes, stick files and request runs, built with the product's own
// code. Run it from the linux-fuzz build: tarvimo-fuzz-seeds fuzz/corpus
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "device/device_info.h"
#include "fuzz/fuzz_support.h"
#include "local/drive_search.h"
#include "local/key_source.h"
#include "local/store_file.h"
#include "platform/simulated_devices.h"
#include "util/coding.h"
#include "util/message.h"
#include "util/store_cipher.h"

namespace tarvimo::fuzz {
namespace {

namespace fs = std::filesystem;
namespace sim = platform::sim;

// Set once by main before any seed is made. WriteSeed reads it, and every other writer here goes
// through WriteSeed, so none may run earlier.
fs::path out;

// Creates the target's subfolder on demand and truncates an existing file, so a second run
// replaces seeds of the same name instead of appending. Names must be unique within one target.
void WriteSeed(const char* target, const char* name, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(out / target);
  std::ofstream file(out / target / name, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> Utf16Le(std::u16string_view text) {
  std::vector<std::uint8_t> bytes;
  for (char16_t unit : text) PutFixed16(bytes, unit);
  return bytes;
}

void WriteText(const char* target, const char* name, const WString& text) {
  WriteSeed(target, name, Utf16Le(text.View()));
}

// One byte per character, for the usb_tree seeds, whose text is narrow and must not be widened to
// UTF-16.
void WriteNarrow(const char* target, const char* name, const std::string& text) {
  WriteSeed(target, name, std::vector<std::uint8_t>(text.begin(), text.end()));
}

// Returns a fresh record on each call, so a caller may alter its own, as StoreFiles does with the
// drive letter.
DeviceInfo Stick() {
  DeviceInfo device = DescribeUsbInstance(u"USB\\VID_1234&PID_5678\\0123456789AB");
  device.Manufacturer = u"Tarvimo";
  device.Product = u"Key Stick";
  device.DriveLetter = u"E";
  device.Path = u"\\\\.\\E:";
  device.guidDeviceInterface = InterfaceClassGuid(platform::InterfaceClass::kDisk);
  return device;
}

// The pairs are a flat run of key, value, key, value, appended after the three fixed pairs; an odd
// number would leave the last key without a value.
WString Request(const char16_t* uid, const char16_t* action, std::vector<WString> pairs = {}) {
  std::vector<WString> items = {u"UID", uid, u"ACTION", action, u"COMPUTER", u"PC7"};
  items.insert(items.end(), pairs.begin(), pairs.end());
  return EncodeMessage(items);
}

void Messages() {
  const WString increment = EncodeMessage(
      {u"UID", u"5", u"ACTION", u"Increment", u"COMPUTER", u"PC7", u"nPosition", u"12"});
  WriteText("message", "increment-request", increment);
  WriteText("message", "increment-response", EncodeMessage({u"RESULT", u"0", u"wNewValue", u"13"}));
  // At four digits a word these three make a 12-digit value; 43981 is 0xABCD and 65535 is the
  // largest word.
  const std::uint16_t words[] = {1, 43981, 65535};
  WriteText("message", "read-response",
            EncodeMessage({u"UID", u"9", u"RESULT", u"0", u"arWORDS", EncodeWords(words, 3)}));
  // Messages nest: the value of DRIVES is itself a message with one DeviceInfo text per item. The
  // lengths written before the items keep the inner text from being taken for outer items.
  WriteText("message", "drives-response",
            EncodeMessage({u"UID", u"3", u"RESULT", u"0", u"DRIVES",
                           EncodeMessage({DeviceInfoToText(Stick()), DeviceInfoToText(Stick())})}));
  // RESULT stands here as the value of ACTION, while the real key is lower case. A reader that
  // looks at every item, not just at every second one, matches the wrong one.
  WriteText("message", "lower-case-result", EncodeMessage({u"ACTION", u"RESULT", u"result", u"3"}));
  WriteText("message", "empty-list", u"0000000000");
  // Ten digits of count, then ten digits of length before each item: the count says 5, but only
  // "r", "a" and "1" follow.
  WriteText("message", "count-beyond-items", u"00000000050000000001r0000000001a00000000011");
  // Three items: the pair RESULT, "0" and then a second RESULT with no value after it.
  WriteText("message", "odd-count", u"00000000030000000006RESULT00000000010000000006RESULT");
}

void CommandTexts() {
  WriteText(
      "command_text", "read-memory",
      WString(u"myAlias.readMemory, ") + EncodeMessage({u"r", u"address", u"3", u"result", u"v"}));
  // Leading blanks, no blank after the comma, a key given twice, and values on both sides of the
  // 16-bit range: 70000 is above 65535 and -1 is below 0.
  WriteText("command_text", "write-memory",
            WString(u"  dongle.writeMemory,") +
                EncodeMessage({u"rc", u"address", u"41", u"value", u"70000", u"value", u"-1"}));
  WriteText("command_text", "initialize", WString(u"dongle.initialize,") + EncodeMessage({u"rc"}));
  // Argument keys in mixed case, with a two-digit index, with no index at all and with blanks
  // around the name.
  WriteText("command_text", "indexed-arguments",
            WString(u"d.cmd,") + EncodeMessage({u"r", u"arg1", u"a", u"ARG20", u"b", u"arg", u"c",
                                                u" arg3 ", u"d"}));
  WriteText("command_text", "no-dot", u"dongle");
  WriteText("command_text", "count-beyond-items",
            u"a.b,00000000050000000001r0000000001a00000000011");
}

void DeviceInfoTexts() {
  WriteText("device_info", "stick", DeviceInfoToText(Stick()));
  WriteText("device_info", "new-record", DeviceInfoToText(DeviceInfo{}));
  // The last part of this instance ID contains '&', so its serial number counts as a generated
  // one, unlike that of Stick().
  DeviceInfo generated = DescribeUsbInstance(u"USB\\VID_ABCD&PID_0001\\6&1F2E3D4C&0&2");
  generated.guidDeviceInterface = InterfaceClassGuid(platform::InterfaceClass::kCdRom);
  WriteText("device_info", "generated-serial", DeviceInfoToText(generated));
  // Only four keys are present, in unusual case. The manufacturer ID is a single UTF-16 unit of
  // value 0x1234, not digits, and the GUID is 32 bare hexadecimal digits.
  WriteText("device_info", "lower-case-keys",
            EncodeMessage({u"deviceid", u"USB\\VID_1234&PID_5678\\X", u"manufacturerid",
                           WString(char16_t{0x1234}), u"driveletter", u"F", u"GUIDDEVICEINTERFACE",
                           u"53f56307b6bf11d094f200a0c91efb8b"}));
}

void StoreFiles() {
  const std::shared_ptr<const KeySource> keys = KeySource::FromBuild();
  int made = 0;
  // The word count names the seed, giving store-0-words, store-5-words and store-4-words; another
  // list of an equal length would overwrite one of these.
  for (const std::vector<std::uint16_t>& words :
       {std::vector<std::uint16_t>{}, {7, 0, 0, 0, 0}, {1, 2, 65535, 0}}) {
    // A new file and a new opener for each pass: the opener ties the first path it opens to this
    // file, so the store's bytes end up here.
    auto file = std::make_shared<MemoryFile>();
    MemoryRecord record;
    record.words = words;
    DeviceInfo device = Stick();
    device.DriveLetter = WString(static_cast<char16_t>(u'E' + made));  // a fresh path each
    // UsePrivateMachine itself makes only drive E, so the folders for F and G have to exist before
    // Create looks for the drive.
    fs::create_directories(UsePrivateMachine() + "/drives/" + device.DriveLetter.Narrow());
    CStoreFile store(keys, DriveRootOfLetter, MemoryOpener(file));
    Check(store.Create(device, PackRecord(record)) == CStoreFile::CreateOutcome::kCreated,
          "a seed store is made");
    const std::string name = "store-" + std::to_string(words.size()) + "-words";
    WriteSeed("store_file", name.c_str(), file->bytes);
    // Deciphering works in place, so it gets a copy. This second seed shows the store's fields in
    // the clear, where a changed byte alters one field directly.
    std::vector<std::uint8_t> plain = file->bytes;
    DecipherBuffer(keys->Cipher(), plain.data(), plain.size());
    WriteSeed("store_file", (name + "-deciphered").c_str(), plain);
    ++made;
  }
  // A payload written in the other byte order.
  std::vector<std::uint8_t> swapped;
  // High byte first, the reverse of Utf16Le: a unit 0x1234 goes out as 12 34. This is the packed
  // record alone, neither enciphered nor passed through CStoreFile.
  for (std::uint16_t unit : PackRecord(MemoryRecord{0xABEF, 1, 0, 0, 0, {7, 0x1234}})) {
    swapped.push_back(static_cast<std::uint8_t>(unit >> 8));
    swapped.push_back(static_cast<std::uint8_t>(unit));
  }
  WriteSeed("store_file", "payload-swapped", swapped);
}

void UsbDescriptors() {
  WriteSeed("usb_descriptors", "configuration-mass-storage",
            sim::ConfigurationDescriptor({sim::InterfaceDescriptor(0, 8)}));
  // Interface class 8 is mass storage in USB. Here it comes second, after an interface of class 3,
  // so a reader that stops at the first interface misses it.
  WriteSeed("usb_descriptors", "configuration-mass-storage-second",
            sim::ConfigurationDescriptor(
                {sim::InterfaceDescriptor(0, 3, 4), sim::InterfaceDescriptor(1, 8, 5)}, 2));
  std::vector<std::uint8_t> record(kUsbConnectionRecordHeader, 0);
  record[0] = 1;
  const std::vector<std::uint8_t> device = sim::DeviceDescriptor(0, 0x1234, 0x5678, 1, 2, 3);
  // A USB device descriptor is 18 bytes long, so it fills offsets 4 to 21 and the fields set below
  // start right behind it at 22.
  std::copy(device.begin(), device.end(), record.begin() + 4);
  record[22] = 1;
  record[23] = 2;
  record[25] = 2;
  record[31] = 1;
  WriteSeed("usb_descriptors", "connection-record", record);
  // In a USB descriptor request 0x0303 asks for a string (type 3, high byte) of index 3 (low
  // byte), and 0x0409 is US English. The reply holds the request with the descriptor straight
  // after it.
  std::vector<std::uint8_t> reply = DescriptorRequest(1, 0x0303, 0x0409, 0);
  const std::vector<std::uint8_t> serial = sim::StringDescriptor(u"0123456789AB");
  reply.insert(reply.end(), serial.begin(), serial.end());
  WriteSeed("usb_descriptors", "string-reply", reply);
  WriteSeed("usb_descriptors", "languages", sim::LanguageDescriptor({0x0409, 0x0407}));
}

// A null serial leaves the description's default in place. Each character of letters is one drive
// letter, so "EG" gives a stick two volumes.
sim::StickDescription Described(const char16_t* serial, const char16_t* letters) {
  sim::StickDescription wanted;
  if (serial != nullptr) wanted.serialNumber = serial;
  wanted.manufacturer = u"Tarvimo";
  wanted.product = u"Key Stick";
  wanted.letters = letters;
  return wanted;
}

void UsbTrees() {
  WriteNarrow("usb_tree", "one-stick",
              sim::StickToText(sim::MakeStick(Described(u"0123456789AB", u"E"))));
  // Port 2 here and port 3 for the CD-ROM keep the two devices apart in one tree; a "%%" line
  // separates their texts.
  sim::StickDescription second = Described(u"SECOND", u"EG");
  second.massStorageSecond = true;
  second.languages = {0x0407, 0x0409};
  second.port = 2;
  sim::StickDescription cdrom = Described(u"CDROM1", u"F");
  cdrom.deviceClass = 8;
  cdrom.interfaceClass = platform::InterfaceClass::kCdRom;
  cdrom.port = 3;
  cdrom.deviceNumber = 2;
  WriteNarrow(
      "usb_tree", "two-volumes-and-a-cdrom",
      sim::StickToText(sim::MakeStick(second)) + "%%\n" + sim::StickToText(sim::MakeStick(cdrom)));
  sim::StickDescription noSerial = Described(nullptr, u"H");
  sim::StickDescription internal = Described(u"DISK", u"C");
  internal.internal = true;
  internal.deviceNumber = 0;
  WriteNarrow("usb_tree", "no-serial-and-internal",
              sim::StickToText(sim::MakeStick(noSerial)) + "%%\n" +
                  sim::StickToText(sim::MakeStick(internal)));
}

void ServiceRequests() {
  // Ends each request with the unit that names its client, null for client 0 and U+0001 for the
  // other. The text is passed on with its length, so the nulls inside it do not cut it short.
  auto run = [](const char* name, const std::vector<std::pair<int, WString>>& requests) {
    std::u16string text;
    for (const auto& [client, request] : requests) {
      text += request.View();
      text += client == 0 ? u'\0' : u'\x01';
    }
    WriteSeed("service_request", name, Utf16Le(text));
  };
  // The target's store holds 1, 2, 65535, 0. The Read covers all four words, the Write replaces
  // positions 1 and 2, and the Decrement meets the 0 at position 3.
  run("every-action",
      {{0, Request(u"1", u"Initialize")},
       {0, Request(u"2", u"GetUserSpaceSize")},
       {0, Request(u"3", u"Read", {u"nStart", u"0", u"nCount", u"4"})},
       {0, Request(u"4", u"Write", {u"nStart", u"1", u"nCount", u"2", u"arWORDS", u"0007FFFF"})},
       {0, Request(u"5", u"Increment", {u"nPosition", u"0"})},
       {0, Request(u"6", u"Decrement", {u"nPosition", u"3"})},
       {0, Request(u"7", u"GetPossibleDongleList")},
       {0, Request(u"8", u"GetDriveInfo")}});
  // The second client reads while the first has a transaction open, then begins twice, writes at
  // position 5, past the four stored words, and commits. Both final aborts come with no
  // transaction begun since.
  run("transactions-of-two-clients",
      {{0, Request(u"1", u"BeginTransaction")},
       {0, Request(u"2", u"Increment", {u"nPosition", u"1"})},
       {1, Request(u"3", u"Read", {u"nStart", u"0", u"nCount", u"2"})},
       {0, Request(u"4", u"CommitTransaction")},
       {1, Request(u"5", u"BeginTransaction")},
       {1, Request(u"6", u"BeginTransaction")},
       {1, Request(u"7", u"Write", {u"nStart", u"5", u"nCount", u"1", u"arWORDS", u"ABCD"})},
       {1, Request(u"8", u"CommitTransaction")},
       {1, Request(u"9", u"AbortTransaction")},
       {0, Request(u"10", u"AbortTransaction")}});
  // In order: no UID, a UID that is not a number, an unknown action, a large count, four
  // lower-case digits where two words need eight, a position beyond 32 bits, and a text one digit
  // short of a full count.
  run("malformed",
      {{0, EncodeMessage({u"ACTION", u"Read"})},
       {0, Request(u"x", u"Read")},
       {0, Request(u"1", u"Fly")},
       {0, Request(u"2", u"Read", {u"nStart", u"0", u"nCount", u"997"})},
       {0, Request(u"3", u"Write", {u"nStart", u"0", u"nCount", u"2", u"arWORDS", u"00a1"})},
       {0, Request(u"-2147483648", u"Decrement", {u"nPosition", u"99999999999"})},
       {0, u"000000000"}});
}

}  // namespace
}  // namespace tarvimo::fuzz

int main(int argc, char** argv) {
  using namespace tarvimo::fuzz;
  if (argc != 2) {
    std::fprintf(stderr, "usage: tarvimo-fuzz-seeds FOLDER\n");
    return 2;
  }
  // Must come before the calls below, which are otherwise independent of one another and may run
  // in any order.
  out = argv[1];
  Messages();
  CommandTexts();
  DeviceInfoTexts();
  StoreFiles();
  UsbDescriptors();
  UsbTrees();
  ServiceRequests();
  return 0;
}
