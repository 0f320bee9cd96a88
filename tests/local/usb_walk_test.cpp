// The USB walk and the drive search over scripted machines: controllers, hubs, ports with
// raw descriptors, volumes and storage devices, with refusals and malformed replies.
#include "local/usb_walk.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>

#include "local/drive_search.h"
#include "platform/simulated_devices.h"
#include "util/coding.h"

namespace tarvimo {
namespace {

namespace sim = platform::sim;
using platform::InterfaceClass;

// A null serial leaves the description's own default in place, which is how the search test below
// gets its stick without a serial number; any other pointer, even to an empty text, is assigned.
sim::StickDescription Described(const char16_t* serial, const char16_t* letters = u"E") {
  sim::StickDescription wanted;
  if (serial != nullptr) wanted.serialNumber = serial;
  wanted.manufacturer = u"Tarvimo";
  wanted.product = u"Key Stick";
  wanted.letters = letters;
  return wanted;
}

// A port holding the stick's device.
sim::Port PortOf(const sim::StickDescription& wanted) {
  // MakeStick builds the whole stick, but only the bus side is taken over: status, descriptors and
  // strings. The walk tests therefore need no volumes or storage devices.
  const sim::Stick stick = sim::MakeStick(wanted);
  sim::Port port;
  port.status = sim::kDeviceConnected;
  port.deviceDescriptor = stick.deviceDescriptor;
  port.configuration = stick.configuration;
  port.strings = stick.strings;
  return port;
}

// A count of 0 means as many ports as are listed. Any other count is reported as it is, so a hub
// can claim more ports than it describes: ROOT3 below reports 4 and lists one.
std::shared_ptr<sim::Hub> HubOf(const std::u16string& name, std::vector<sim::Port> ports,
                                std::uint8_t count = 0) {
  auto hub = std::make_shared<sim::Hub>();
  hub->name = name;
  // The size has to be read before the ports are moved away on the next line.
  hub->portCount = count != 0 ? count : static_cast<std::uint8_t>(ports.size());
  hub->ports = std::move(ports);
  return hub;
}

// The number goes into the path and the driver key as a single character, so it must be 0 to 9.
// Number 3 gives a driver key ending in \0003, and different numbers give controllers that the
// walk takes for different ones.
sim::Controller ControllerOf(int number, std::shared_ptr<sim::Hub> root) {
  sim::Controller controller;
  controller.hcdNumber = number;
  controller.interfacePath = u"\\\\?\\pci#hc" + std::u16string(1, char16_t(u'0' + number));
  controller.driverKey =
      u"{36fc9e60-c465-11cf-8056-444553540000}\\000" + std::u16string(1, char16_t(u'0' + number));
  controller.rootHub = std::move(root);
  return controller;
}

// Keeps one element per device, in walk order. A device whose serial number could not be read adds
// an empty text instead of disappearing, so the result also shows how many devices were selected.
std::vector<std::u16string> Serials(const std::vector<UsbDeviceEntry>& devices) {
  std::vector<std::u16string> serials;
  for (const UsbDeviceEntry& device : devices) {
    serials.emplace_back(StringText(device, device.connection.SerialNumberIndex()).View());
  }
  return serials;
}

using Serial = std::vector<std::u16string>;

// Takes the machine by value, so a test can change its own copy's controllers and walk again. Each
// call also checks that the walk closed every handle it opened, whatever was refused on the way.
std::vector<UsbDeviceEntry> Walk(sim::Machine machine) {
  sim::SimulatedSystem system(std::move(machine));
  std::vector<UsbDeviceEntry> devices = ListMassStorageDevices(system);
  EXPECT_EQ(system.OpenHandles(), 0);
  return devices;
}

TEST(UsbWalk, TakesEachControllerOnceAndSelectsInWalkOrder) {
  sim::StickDescription second = Described(u"SECOND");
  // With device class 0 the choice falls to the interfaces in the configuration descriptor, while
  // class 8 below marks storage in the device descriptor itself. Both ways must select.
  second.deviceClass = 0;
  second.massStorageSecond = true;
  sim::StickDescription classEight = Described(u"CLASS8");
  classEight.deviceClass = 8;
  // Connected and well described, but its one interface has class 3 (HID), so the walk must pass
  // over it.
  sim::Port keyboard;
  keyboard.status = sim::kDeviceConnected;
  keyboard.deviceDescriptor = sim::DeviceDescriptor(0, 0x046D, 0xC31C, 1, 2, 0);
  keyboard.configuration = sim::ConfigurationDescriptor({sim::InterfaceDescriptor(0, 3)});
  sim::Port external;
  external.status = sim::kDeviceConnected;
  // Device class 9 is a hub, so the walk has to open it by name and go through its ports.
  external.deviceDescriptor = sim::DeviceDescriptor(9, 0x05E3, 0x0608, 0, 1, 0);
  external.hub = HubOf(u"USB#HUB-A", {PortOf(Described(u"BEHINDHUB")), sim::Port{}});
  // The descriptors of a complete stick stay in place and just the status says that nothing is
  // connected, so the status alone must keep GONE out.
  sim::Port notConnectedStorage = PortOf(Described(u"GONE"));
  notConnectedStorage.status = sim::kNoDeviceConnected;

  sim::Machine machine;
  machine.controllers.push_back(
      ControllerOf(0, HubOf(u"ROOT0", {sim::Port{}, PortOf(second), keyboard, external,
                                       notConnectedStorage, PortOf(classEight)})));
  // A second controller only known by its interface, and the first one met again there.
  sim::Controller late = ControllerOf(3, HubOf(u"ROOT3", {PortOf(Described(u"LATE"))}, 4));
  late.hcdNumber.reset();
  machine.controllers.push_back(late);
  const std::vector<UsbDeviceEntry> devices = Walk(machine);
  // BEHINDHUB hangs off the hub on the fourth port and comes before CLASS8 on the sixth: a hub is
  // walked to its end before the next port of its parent.
  EXPECT_EQ(Serials(devices), (Serial{u"SECOND", u"BEHINDHUB", u"CLASS8", u"LATE"}));

  // The interface path and the root hub still differ, so the driver key alone decides whether two
  // controllers are one. LATE drops out because its controller counts as already walked.
  machine.controllers[1].driverKey = machine.controllers[0].driverKey;  // the same controller
  EXPECT_EQ(Serials(Walk(machine)), (Serial{u"SECOND", u"BEHINDHUB", u"CLASS8"}));
}

TEST(UsbWalk, ReadsStringsInTheFirstLanguageOfTheList) {
  sim::StickDescription wanted = Described(u"0011AB");
  // Without a manufacturer the descriptor holds index 0, which in USB means no string. Product and
  // serial number keep indexes 2 and 3 and do not move up.
  wanted.manufacturer.clear();
  wanted.languages = {0x0407, 0x0409};
  sim::Machine machine;
  machine.controllers.push_back(ControllerOf(0, HubOf(u"ROOT", {PortOf(wanted)})));
  const std::vector<UsbDeviceEntry> devices = Walk(machine);
  ASSERT_EQ(devices.size(), 1u);
  const UsbDeviceEntry& stick = devices[0];
  EXPECT_EQ(stick.connection.ManufacturerIndex(), 0);
  EXPECT_EQ(stick.connection.ProductIndex(), 2);
  EXPECT_EQ(stick.connection.SerialNumberIndex(), 3);
  // Index 0 is the language list and not a text, and index 1 has no string on this stick. Both
  // give an empty text.
  EXPECT_TRUE(StringText(stick, 0).IsEmpty());
  EXPECT_TRUE(StringText(stick, 1).IsEmpty());
  EXPECT_EQ(StringText(stick, 2), WString(u"Key Stick"));
  EXPECT_EQ(StringText(stick, 3), WString(u"0011AB"));
  // The language list first, then product, serial and interface texts in both languages.
  ASSERT_EQ(stick.strings.size(), 7u);
  // One list and three texts in two languages make the 7 entries: 1 + 3 * 2.
  EXPECT_EQ(stick.strings[0].index, 0);
  EXPECT_EQ(stick.strings[1].language, 0x0407);
  EXPECT_EQ(stick.strings[2].language, 0x0409);
  EXPECT_EQ(StringText(stick, 4), WString(u"Mass Storage"));
}

TEST(UsbWalk, RefusalsLeaveOutOnlyWhatTheyDescribe) {
  const sim::Port stick = PortOf(Described(u"OK"));
  // Each case spoils one thing on a machine that otherwise yields OK from the first root hub,
  // OTHER from behind its external hub and OK from the second controller. What is missing from the
  // expected list shows how far the refusal reaches.
  struct Case {
    const char* name;
    void (*spoil)(sim::Machine&);
    Serial expected;
  } cases[] = {
      {"nothing refused", [](sim::Machine&) {}, {u"OK", u"OTHER", u"OK"}},
      {"driver key", [](sim::Machine& m) { m.controllers[0].driverKey.reset(); }, {u"OK"}},
      {"driver key of six bytes",
       [](sim::Machine& m) { m.controllers[0].driverKey = u""; },
       {u"OK"}},
      {"root hub name", [](sim::Machine& m) { m.controllers[0].rootHub.reset(); }, {u"OK"}},
      {"root hub open", [](sim::Machine& m) { m.controllers[0].rootHub->opens = false; }, {u"OK"}},
      {"node information",
       [](sim::Machine& m) { m.controllers[0].rootHub->answersNodeInformation = false; },
       {u"OK"}},
      {"extended record, older one answers",
       [](sim::Machine& m) {
         // The older record is enough to go on with, so nothing is lost.
         m.controllers[0].rootHub->ports[0].answer = sim::ConnectionAnswer::kOldOnly;
       },
       {u"OK", u"OTHER", u"OK"}},
      {"both records",
       [](sim::Machine& m) {
         // With neither record the port cannot be described, yet the next port and the other
         // controller are still walked.
         m.controllers[0].rootHub->ports[0].answer = sim::ConnectionAnswer::kNone;
       },
       {u"OTHER", u"OK"}},
      {"external hub name",
       [](sim::Machine& m) { m.controllers[0].rootHub->ports[1].nameRefused = true; },
       {u"OK", u"OK"}},
      {"external hub open",
       [](sim::Machine& m) { m.controllers[0].rootHub->ports[1].hub->opens = false; },
       {u"OK", u"OK"}},
      {"language list",
       [](sim::Machine& m) {
         // The first reply is the language list. Without it there is no language to ask for texts
         // in, so the stick stays selected but its serial number reads as empty.
         m.controllers[0].rootHub->ports[0].strings.erase(
             m.controllers[0].rootHub->ports[0].strings.begin());
       },
       {u"", u"OTHER", u"OK"}},
  };
  for (const Case& c : cases) {
    // Hubs are held by shared pointers, so a copied machine would still share them and carry one
    // case's damage into the next. That is why everything is built anew for each case.
    sim::Port external;
    external.status = sim::kDeviceConnected;
    external.deviceDescriptor = sim::DeviceDescriptor(9, 0x05E3, 0x0608, 0, 0, 0);
    external.hub = HubOf(u"HUB-B", {PortOf(Described(u"OTHER"))});
    sim::Machine machine;
    machine.controllers.push_back(ControllerOf(0, HubOf(u"ROOT0", {stick, external})));
    machine.controllers.push_back(ControllerOf(1, HubOf(u"ROOT1", {stick})));
    c.spoil(machine);
    EXPECT_EQ(Serials(Walk(machine)), c.expected) << c.name;
  }
}

TEST(UsbWalk, OlderConnectionRecordGivesTheSpeedFromItsFlag) {
  // The older record tells only low speed from the rest: 0 must come out as low speed and 2 as
  // full speed.
  for (std::uint8_t speed : {0, 2}) {
    sim::Port port = PortOf(Described(u"OLD"));
    port.answer = sim::ConnectionAnswer::kOldOnly;
    port.speed = speed;
    sim::Machine machine;
    machine.controllers.push_back(ControllerOf(0, HubOf(u"ROOT", {port})));
    const std::vector<UsbDeviceEntry> devices = Walk(machine);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].connection.speed, speed == 0 ? kUsbLowSpeed : kUsbFullSpeed);
    // Ports are numbered from 1, so the hub's first port has connection index 1.
    EXPECT_EQ(devices[0].connection.connectionIndex, 1u);
  }
}

TEST(UsbWalk, MalformedDescriptorsAreSkipped) {
  // A class 0 stick is only selected through its configuration descriptor.
  sim::StickDescription wanted = Described(u"SERIAL");
  wanted.deviceClass = 0;
  const sim::Port good = PortOf(wanted);
  auto configuration = [](std::uint16_t total, std::size_t size) {
    sim::Bytes bytes = *PortOf(Described(u"x")).configuration;
    bytes.resize(size, 0);
    EncodeFixed16(&bytes[2], total);
    return bytes;
  };
  auto stringOf = [](sim::Port& port, std::uint8_t index) -> sim::Bytes& {
    for (sim::StringReply& reply : port.strings) {
      if (reply.index == index) return reply.bytes;
    }
    throw std::logic_error("no such string");
  };
  struct Case {
    const char* name;
    std::function<void(sim::Port&)> spoil;
    bool selected;
    const char16_t* serial = u"";
    const char16_t* product = u"";
  } cases[] = {
      {"well formed", [](sim::Port&) {}, true, u"SERIAL", u"Key Stick"},
      {"wTotalLength 8", [&](sim::Port& p) { p.configuration = configuration(8, 9); }, false},
      {"short configuration reply", [&](sim::Port& p) { p.configuration = configuration(55, 40); },
       false},
      {"configuration shorter than 9 bytes",
       [&](sim::Port& p) { p.configuration = configuration(55, 6); }, false},
      {"full read disagrees on wTotalLength",
       [&](sim::Port& p) { p.configurationFullRead = configuration(56, 55); }, false},
      {"bLength 0 before the storage interface", [&](sim::Port& p) { (*p.configuration)[9] = 0; },
       false},
      {"odd serial length",
       [&](sim::Port& p) {
         sim::Bytes& serial = stringOf(p, 3);
         serial.push_back('Z');
         serial[0] = static_cast<std::uint8_t>(serial.size());
       },
       true, u"", u"Key Stick"},
      {"serial bLength beyond the reply", [&](sim::Port& p) { stringOf(p, 3)[0] = 200; }, true, u"",
       u"Key Stick"},
      {"serial of one byte", [&](sim::Port& p) { stringOf(p, 3) = {14}; }, true, u"", u"Key Stick"},
      {"product of the wrong type", [&](sim::Port& p) { stringOf(p, 2)[1] = 4; }, true, u"SERIAL",
       u""},
      {"odd language list",
       [&](sim::Port& p) {
         stringOf(p, 0) = {5, 3, 0x09, 0x04, 0x07};
       },
       true, u"", u""},
  };
  for (const Case& c : cases) {
    sim::Port port = good;
    c.spoil(port);
    sim::Machine machine;
    machine.controllers.push_back(ControllerOf(0, HubOf(u"ROOT", {port})));
    const std::vector<UsbDeviceEntry> devices = Walk(machine);
    ASSERT_EQ(devices.size(), c.selected ? 1u : 0u) << c.name;
    if (!c.selected) continue;
    EXPECT_EQ(StringText(devices[0], 3), WString(c.serial)) << c.name;
    EXPECT_EQ(StringText(devices[0], 2), WString(c.product)) << c.name;
  }
}

TEST(UsbWalk, ClassEightDeviceWithoutConfigurationHasNoStrings) {
  sim::StickDescription wanted = Described(u"NOCONF");
  wanted.deviceClass = 8;
  sim::Port port = PortOf(wanted);
  // Class 8 in the device descriptor is enough to select the stick. The port still offers its
  // strings, but without a configuration the walk keeps none of them.
  port.configuration.reset();
  sim::Machine machine;
  machine.controllers.push_back(ControllerOf(0, HubOf(u"ROOT", {port})));
  const std::vector<UsbDeviceEntry> devices = Walk(machine);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_FALSE(devices[0].configuration);
  EXPECT_TRUE(devices[0].strings.empty());
}

TEST(UsbWalk, MachineWithoutControllersYieldsNothing) {
  EXPECT_TRUE(Walk(sim::Machine{}).empty());
}

// ---- Drive search -------------------------------------------------------------------------

class DriveSearchTest : public ::testing::Test {
 protected:
  // Port and device number come from the position, counted before the stick is added: the first
  // gets 1, the second 2. No two sticks of a test then share a number.
  void Attach(sim::StickDescription wanted) {
    wanted.port = static_cast<int>(sticks_.size()) + 1;
    wanted.deviceNumber = static_cast<std::uint32_t>(sticks_.size()) + 1;
    sticks_.push_back(sim::MakeStick(wanted));
  }

  // Builds a fresh machine from the attached sticks on each call, so spoiling one search does not
  // affect the next. The spoiling has to happen before the machine is moved into the system.
  DeviceInfoList Search(void (*spoil)(sim::Machine&) = nullptr,
                        LocalSearchObserver& observer = NoLocalSearchObserver()) {
    sim::Machine machine = sim::MachineOfSticks(sticks_);
    if (spoil != nullptr) spoil(machine);
    sim::SimulatedSystem system(std::move(machine));
    DeviceInfoList found = SearchDrives(system, observer);
    EXPECT_EQ(system.OpenHandles(), 0);
    return found;
  }

  // Joins the letters in the order found, so one comparison checks which drives were found, how
  // many and in what order.
  static std::u16string Letters(const DeviceInfoList& found) {
    std::u16string letters;
    for (const DeviceInfo& info : found) letters += info.DriveLetter.View();
    return letters;
  }

  std::vector<sim::Stick> sticks_;
};

TEST_F(DriveSearchTest, StickOnDriveFIsDescribedWhole) {
  Attach(Described(u"0123456789ab", u"F"));
  const DeviceInfoList found = Search();
  ASSERT_EQ(found.size(), 1u);
  DeviceInfo expected;
  // The stick was attached with a lower case serial number; both the device ID and the serial
  // number are expected in upper case.
  expected.DeviceID = u"USB\\VID_1234&PID_5678\\0123456789AB";
  expected.ManufacturerID = 0x1234;
  expected.ProductID = 0x5678;
  expected.SerialNumber = u"0123456789AB";
  expected.IsSerialNumberGenerated = 0;
  expected.Manufacturer = u"Tarvimo";
  expected.Product = u"Key Stick";
  expected.Path = u"\\\\.\\F:";
  expected.DriveLetter = u"F";
  expected.guidDeviceInterface = InterfaceClassGuid(InterfaceClass::kDisk);
  EXPECT_EQ(found[0], expected) << DeviceInfoToText(found[0]).Narrow();
}

TEST_F(DriveSearchTest, OneRecordPerVolumeInLetterOrder) {
  // The letters are given in reverse, so the order E, G has to come from the search.
  Attach(Described(u"TWOVOLUMES", u"GE"));
  const DeviceInfoList found = Search();
  ASSERT_EQ(Letters(found), u"EG");
  // Overwrites the two fields that may differ between volumes of one stick, so that comparing the
  // whole records shows that all the others are equal.
  DeviceInfo second = found[1];
  second.Path = found[0].Path;
  second.DriveLetter = found[0].DriveLetter;
  EXPECT_EQ(second, found[0]);
  EXPECT_EQ(found[1].Path, WString(u"\\\\.\\G:"));
}

TEST_F(DriveSearchTest, OnlyUsbSticksWithSerialNumbersOfTheirOwnAreFound) {
  sim::StickDescription internal = Described(u"", u"C");
  internal.internal = true;
  Attach(internal);
  sim::StickDescription noSerial = Described(nullptr, u"D");
  Attach(noSerial);
  sim::StickDescription fixed = Described(u"FIXED", u"H");
  // Being fixed is no reason to leave a stick out: H is found, while the internal drive C and the
  // stick D without a serial number are not.
  fixed.fixed = true;
  Attach(fixed);
  EXPECT_EQ(Letters(Search()), u"H");
}

TEST_F(DriveSearchTest, SticksOfOneModelAreToldApartBySerialNumber) {
  // Attached first but given the later letter, so matching drives to sticks by position would swap
  // the products. Its lower case serial number must also match the upper case one in the instance
  // ID.
  sim::StickDescription first = Described(u"aaa111", u"K");
  first.product = u"First";
  sim::StickDescription second = Described(u"BBB222", u"J");
  second.product = u"Second";
  Attach(first);
  Attach(second);
  const DeviceInfoList found = Search();
  ASSERT_EQ(Letters(found), u"JK");
  EXPECT_EQ(found[0].Product, WString(u"Second"));
  EXPECT_EQ(found[1].Product, WString(u"First"));
  EXPECT_EQ(found[1].SerialNumber, WString(u"AAA111"));  // the instance part, upper case
}

TEST_F(DriveSearchTest, CdRomAndFloppyDrivesUseTheirInterfaceClasses) {
  sim::StickDescription cd = Described(u"CD01", u"R");
  cd.interfaceClass = InterfaceClass::kCdRom;
  sim::StickDescription floppy = Described(u"FD01", u"A");
  floppy.interfaceClass = InterfaceClass::kFloppy;
  Attach(cd);
  Attach(floppy);
  const DeviceInfoList found = Search();
  ASSERT_EQ(Letters(found), u"AR");
  // The floppy drive was attached second but comes first by letter, and each record carries the
  // interface class of its own drive.
  EXPECT_EQ(found[0].guidDeviceInterface, InterfaceClassGuid(InterfaceClass::kFloppy));
  EXPECT_EQ(found[1].guidDeviceInterface, InterfaceClassGuid(InterfaceClass::kCdRom));
}

// Records how far the search took each drive whose volume opened.
struct DriveSteps : LocalSearchObserver {
  // Keeps the last outcome for each letter. A drive that is not reported has no entry, which the
  // test below tells apart from every outcome.
  void DriveExamined(const DriveStep& step) override { outcomes[step.letter] = step.outcome; }
  std::map<char16_t, DriveStep::Outcome> outcomes;
};

// Each failing call drops only its drive, and the search tells where drive E stopped.
TEST_F(DriveSearchTest, AFailingCallDropsOnlyItsDrive) {
  // E is attached first, so index 0 in the volumes, storage devices and ports is E's. F is left
  // alone and shows that the search went on.
  Attach(Described(u"S1", u"E"));
  Attach(Described(u"S2", u"F"));
  using Outcome = DriveStep::Outcome;
  struct Case {
    const char* name;
    void (*spoil)(sim::Machine&);
    std::u16string letters;
    std::optional<Outcome> e;  // none: the volume did not open, so E is not reported
  } cases[] = {
      {"nothing", [](sim::Machine&) {}, u"EF", Outcome::kFound},
      {"volume does not open", [](sim::Machine& m) { m.volumes[0].opens = false; }, u"F", {}},
      {"device number refused", [](sim::Machine& m) { m.volumes[0].deviceNumber.reset(); }, u"F",
       Outcome::kNoDeviceNumber},
      {"no device number", [](sim::Machine& m) { m.volumes[0].deviceNumber = 0xFFFFFFFF; }, u"F",
       Outcome::kNoDeviceNumber},
      {"no DOS device", [](sim::Machine& m) { m.volumes[0].dosDevice.reset(); }, u"F",
       Outcome::kNoDosDevice},
      {"network drive",
       [](sim::Machine& m) { m.volumes[0].driveType = platform::DriveType::kRemote; }, u"F",
       Outcome::kNoStorageClass},
      {"storage device does not open", [](sim::Machine& m) { m.storage[0].opens = false; }, u"F",
       Outcome::kNoStorageDevice},
      {"storage number differs", [](sim::Machine& m) { m.storage[0].deviceNumber = 7; }, u"F",
       Outcome::kNoStorageDevice},
      {"storage detail too long",
       [](sim::Machine& m) { m.storage[0].path += std::u16string(600, u'x'); }, u"F",
       Outcome::kNoStorageDevice},
      {"parent not known", [](sim::Machine& m) { m.storage[0].parentInstanceId.clear(); }, u"F",
       Outcome::kNotUsb},
      {"parent not on USB",
       [](sim::Machine& m) { m.storage[0].parentInstanceId = u"usb\\VID_1234&PID_5678\\S1"; }, u"F",
       Outcome::kNotUsb},
      {"stick not on the bus",
       [](sim::Machine& m) { m.controllers[0].rootHub->ports[0].status = sim::kNoDeviceConnected; },
       u"F", Outcome::kNoUsbDevice},
      {"no USB controller", [](sim::Machine& m) { m.controllers.clear(); }, u"",
       Outcome::kNoUsbDevice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriveSteps steps;
    EXPECT_EQ(Letters(Search(c.spoil, steps)), c.letters);
    const auto e = steps.outcomes.find(u'E');
    // An absent entry becomes an empty optional, so a drive that was not reported compares equal
    // only to a case that expects none.
    EXPECT_EQ(e == steps.outcomes.end() ? std::nullopt : std::optional<Outcome>(e->second), c.e);
    // F is found in every case but the one without controllers, where it too stops for want of a
    // USB device. Indexing would add an entry for a missing letter, which is why E is looked up
    // with find.
    EXPECT_EQ(steps.outcomes[u'F'], c.letters.empty() ? Outcome::kNoUsbDevice : Outcome::kFound);
  }
}

}  // namespace
}  // namespace tarvimo
