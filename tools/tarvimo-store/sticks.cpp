// Simulated USB sticks of the Linux machine folder: one "N.stick" file each in
// $TARVIMO_MACHINE/usb, holding the descriptors, strings, instance ID and volumes that the
// platform layer serves to the USB walk and the drive search.
#include "sticks.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "local/drive_search.h"
#include "platform/codepage.h"
#include "platform/simulated_devices.h"
#include "tools/common/options.h"

#ifndef _WIN32
#include "platform/posix/machine.h"
#endif

namespace tarvimo::store_tool {
namespace {

namespace fs = std::filesystem;
namespace sim = platform::sim;

// Keeps simulated USB sticks as text files that outlast the command, and on Windows lists the real
// USB drives instead. The folder of stick files is the state that the Linux commands share:
// Attach, Detach and List each read it anew through ReadAttached. Attach checks its options in
// full, compares them with the sticks already there, and then puts a new file in place by a
// rename. AttachedDeviceId serves the store commands and asks the module's drive search, not the
// stick files.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// A string descriptor holds at most 126 UTF-16 units.
constexpr std::size_t kMaxStringUnits = 126;

int UsageError(const std::string& why) {
  std::fprintf(stderr, "tarvimo-store: %s\nTry 'tarvimo-store --help'.\n", why.c_str());
  return kExitUsage;
}

#ifndef _WIN32

int Failure(const std::string& why) {
  std::fprintf(stderr, "tarvimo-store: %s\n", why.c_str());
  return kExitFailed;
}

// Takes 1 to 4 hexadecimal digits and nothing else: "409" gives 0x0409, while "0x12" is refused at
// the x. The checks come first because strtoul alone would also accept spaces, a sign or a prefix;
// with four digits at most, the value fits 16 bits.
bool ParseHex16(const std::string& text, std::uint16_t& value) {
  if (text.empty() || text.size() > 4) return false;
  for (char c : text) {
    // isxdigit is undefined for negative values, which a plain char can have, hence the cast.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  value = static_cast<std::uint16_t>(std::strtoul(text.c_str(), nullptr, 16));
  return true;
}

// The ranges are spelled out, so the locale has no say. Backslash and '&' are not in the set: the
// first separates the parts of an instance ID, and the second is refused by main.cpp in a serial
// number of the device's own.
bool IsSerialCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// Letters A to Z, separated by commas or not, each once; upper-cased.
bool ParseLetters(const std::string& text, std::u16string& letters, std::string& why) {
  // Commas are skipped wherever they stand, so "E,G", "EG" and ",e,,g" all give EG.
  for (char c : text) {
    if (c == ',') continue;
    // Only letters land in A to Z after bit 0x20 is cleared; '5' (0x35) becomes 0x15 and fails the
    // range test.
    const char upper = static_cast<char>(c & ~0x20);
    if (upper < 'A' || upper > 'Z')
      return why = "--drive takes letters A to Z, e.g. E or E,G", false;
    // Compared after upper-casing, so "e,E" counts as a repeat.
    if (letters.find(static_cast<char16_t>(upper)) != std::u16string::npos)
      return why = std::string("--drive names ") + upper + " twice", false;
    letters += static_cast<char16_t>(upper);
  }
  // Catches an empty text and one made of commas alone.
  if (letters.empty()) return why = "--drive takes letters A to Z, e.g. E or E,G", false;
  return true;
}

fs::path StickFolder() {
  return fs::path(platform::MachineDirectory()) / "usb";
}

// Pairs a stick with the file it was read from, so that Detach can remove exactly that file.
struct AttachedStick {
  fs::path file;
  sim::Stick stick;
};

// Files whose text does not parse are left out without a message. A folder that does not exist
// yields an empty list, because the iterator is then given an error code instead of throwing.
std::vector<AttachedStick> ReadAttached() {
  std::vector<AttachedStick> attached;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(StickFolder(), error)) {
    // Also passes over the ".stick.new" files that Attach writes before its rename, since their
    // extension is ".new".
    if (entry.path().extension() != ".stick") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    AttachedStick stick{entry.path(), {}};
    std::string why;
    if (sim::StickFromText(text.str(), stick.stick, why)) attached.push_back(std::move(stick));
  }
  // Directory order is unspecified; sorting by device number gives List a stable order and Detach
  // a defined first match.
  std::sort(attached.begin(), attached.end(), [](const AttachedStick& a, const AttachedStick& b) {
    return a.stick.deviceNumber < b.stick.deviceNumber;
  });
  return attached;
}

// The letters come in the order of the stick's drives, and Attach, Detach and List all compare or
// print this string.
std::u16string LettersOf(const sim::Stick& stick) {
  std::u16string letters;
  for (const sim::Stick::Drive& drive : stick.drives) letters += drive.letter;
  return letters;
}

// "--name value" pairs and the two flags; false with `why` on anything else.
bool ParseAttachOptions(int argc, char** argv, sim::StickDescription& wanted, std::string& why) {
  static const tools::OptionTable table(
      {"--no-serial", "--internal"},
      {"--drive", "--vid", "--pid", "--serial", "--manufacturer", "--product", "--languages",
       "--class", "--interface", "--kind"});
  std::vector<tools::Option> given;
  if (!table.Read(tools::Arguments(argc, argv, 2), given, why)) return false;
  std::map<std::string, std::string> values;
  bool noSerial = false;
  for (const tools::Option& option : given) {
    if (option.name == "--no-serial") {
      noSerial = true;
    } else if (option.name == "--internal") {
      wanted.internal = true;
    } else {
      values[option.name] = option.value;
    }
  }
  auto value = [&](const char* name, const char* fallback) {
    const auto found = values.find(name);
    return found != values.end() ? found->second : std::string(fallback);
  };
  if (!values.count("--drive")) return why = "attach needs --drive", false;
  if (!ParseLetters(values["--drive"], wanted.letters, why)) return false;
  if (!ParseHex16(value("--vid", "1234"), wanted.vendorId))
    return why = "--vid takes 1 to 4 hexadecimal digits", false;
  if (!ParseHex16(value("--pid", "5678"), wanted.productId))
    return why = "--pid takes 1 to 4 hexadecimal digits", false;
  const std::string kind = value("--kind", "disk");
  if (kind == "cdrom") {
    wanted.interfaceClass = platform::InterfaceClass::kCdRom;
  } else if (kind == "floppy") {
    wanted.interfaceClass = platform::InterfaceClass::kFloppy;
  } else if (kind == "fixed") {
    wanted.fixed = true;
  } else if (kind != "disk") {
    return why = "--kind takes disk, fixed, cdrom or floppy", false;
  }
  if (wanted.interfaceClass != platform::InterfaceClass::kDisk && wanted.letters.size() != 1)
    return why = "a " + kind + " drive has one drive letter", false;
  if (wanted.internal) {
    if (values.count("--serial") || noSerial)
      return why = "--internal describes a disk off the USB bus: no --serial or --no-serial", false;
    if (wanted.interfaceClass != platform::InterfaceClass::kDisk)
      return why = "--internal is a disk", false;
    return true;
  }
  if (values.count("--serial") == noSerial)
    return why = "give exactly one of --serial and --no-serial", false;
  if (!noSerial) {
    const std::string serial = values["--serial"];
    if (serial.empty() || serial.size() > kMaxStringUnits ||
        !std::all_of(serial.begin(), serial.end(), IsSerialCharacter))
      return why = "--serial takes 1 to 126 characters of A-Z, a-z, 0-9, '-', '_' and '.'", false;
    wanted.serialNumber = platform::Widen(serial);
  }
  wanted.manufacturer = platform::Widen(value("--manufacturer", "Tarvimo"));
  wanted.product = platform::Widen(value("--product", "Security Stick"));
  if (wanted.manufacturer.size() > kMaxStringUnits || wanted.product.size() > kMaxStringUnits)
    return why = "--manufacturer and --product hold at most 126 characters", false;
  wanted.languages.clear();
  std::stringstream languages(value("--languages", "0409"));
  for (std::string item; std::getline(languages, item, ',');) {
    std::uint16_t language = 0;
    if (!ParseHex16(item, language) || language == 0 ||
        std::find(wanted.languages.begin(), wanted.languages.end(), language) !=
            wanted.languages.end())
      return why = "--languages takes one or two different language IDs in hexadecimal", false;
    wanted.languages.push_back(language);
  }
  if (wanted.languages.empty() || wanted.languages.size() > 2)
    return why = "--languages takes one or two different language IDs in hexadecimal", false;
  const std::string deviceClass = value("--class", "0");
  if (deviceClass != "0" && deviceClass != "8") return why = "--class takes 0 or 8", false;
  wanted.deviceClass = static_cast<std::uint8_t>(deviceClass == "8" ? 8 : 0);
  const std::string interface = value("--interface", "first");
  if (interface != "first" && interface != "second")
    return why = "--interface takes first or second", false;
  wanted.massStorageSecond = interface == "second";
  return true;
}

int Attach(int argc, char** argv) {
  sim::StickDescription wanted;
  std::string why;
  if (!ParseAttachOptions(argc, argv, wanted, why)) return UsageError(why);
  const std::vector<AttachedStick> attached = ReadAttached();
  std::vector<int> ports;
  std::vector<std::uint32_t> numbers;
  for (const AttachedStick& other : attached) {
    for (char16_t letter : LettersOf(other.stick)) {
      if (wanted.letters.find(letter) != std::u16string::npos)
        return UsageError("drive " + platform::Narrow(std::u16string(1, letter)) +
                          ": is already on an attached stick");
    }
    if (!other.stick.internal) ports.push_back(other.stick.port);
    numbers.push_back(other.stick.deviceNumber);
  }
  // The lowest free port of the root hub and the lowest free device number.
  wanted.port = 1;
  while (std::find(ports.begin(), ports.end(), wanted.port) != ports.end()) ++wanted.port;
  if (wanted.port > 255) return Failure("every port of the simulated root hub is taken");
  wanted.deviceNumber = 1;
  while (std::find(numbers.begin(), numbers.end(), wanted.deviceNumber) != numbers.end())
    ++wanted.deviceNumber;
  const sim::Stick stick = sim::MakeStick(wanted);

  std::error_code error;
  fs::create_directories(StickFolder(), error);
  for (char16_t letter : wanted.letters) {
    fs::create_directories(fs::path(platform::MachineDirectory()) / "drives" /
                               platform::Narrow(std::u16string(1, letter)),
                           error);
  }
  const fs::path file = StickFolder() / (std::to_string(wanted.deviceNumber) + ".stick");
  const fs::path partial = fs::path(file).concat(".new");
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << sim::StickToText(stick);
    if (!out.flush()) return Failure("cannot write " + partial.string());
  }
  fs::rename(partial, file, error);
  if (error) {
    fs::remove(partial, error);
    return Failure("cannot write " + file.string());
  }
  std::printf("attached %s at %s (%s)\n", platform::Narrow(stick.instanceId).c_str(),
              platform::Narrow(LettersOf(stick)).c_str(),
              wanted.internal ? "internal disk" : ("port " + std::to_string(wanted.port)).c_str());
  return kExitOk;
}

int Detach(int argc, char** argv) {
  if (argc != 4 || std::string(argv[2]) != "--drive")
    return UsageError("detach takes --drive LETTER");
  std::u16string letters;
  std::string why;
  if (!ParseLetters(argv[3], letters, why)) return UsageError(why);
  if (letters.size() != 1) return UsageError("detach takes one drive letter");
  for (const AttachedStick& attached : ReadAttached()) {
    if (LettersOf(attached.stick).find(letters[0]) == std::u16string::npos) continue;
    std::error_code error;
    if (!fs::remove(attached.file, error))
      return Failure("cannot remove " + attached.file.string());
    std::printf("detached %s from %s (its drive folders stay)\n",
                platform::Narrow(attached.stick.instanceId).c_str(),
                platform::Narrow(LettersOf(attached.stick)).c_str());
    return kExitOk;
  }
  return Failure("no stick is attached at drive " + platform::Narrow(letters));
}

int List(int argc) {
  if (argc != 2) return UsageError("list takes no options");
  for (const AttachedStick& attached : ReadAttached()) {
    const sim::Stick& stick = attached.stick;
    const char* kind = stick.interfaceClass == platform::InterfaceClass::kCdRom    ? "cdrom"
                       : stick.interfaceClass == platform::InterfaceClass::kFloppy ? "floppy"
                       : stick.driveType == platform::DriveType::kFixed            ? "fixed"
                                                                                   : "disk";
    const std::string where =
        stick.internal ? std::string("internal") : "port " + std::to_string(stick.port);
    std::printf("%-8s %-7s %-8s %s\n", platform::Narrow(LettersOf(stick)).c_str(), kind,
                where.c_str(), platform::Narrow(stick.instanceId).c_str());
  }
  return kExitOk;
}

#endif

#ifdef _WIN32
// The USB drives of this machine as the module's drive search finds them.
class UsbDriveLister : public LocalSearchObserver {
 public:
  void DriveExamined(const DriveStep& step) override {
    if (step.record.DeviceID.View().substr(0, 4) != u"USB\\") return;
    const bool own =
        step.outcome == DriveStep::Outcome::kFound && step.record.IsSerialNumberGenerated == 0;
    std::printf(
        "%c        %-9s %s  %s\n", static_cast<char>(step.letter),
        step.type == platform::DriveType::kFixed   ? "fixed"
        : step.type == platform::DriveType::kCdRom ? "cdrom"
                                                   : "removable",
        step.record.DeviceID.Narrow(),
        own ? (std::string(step.record.Manufacturer.Narrow()) + " " + step.record.Product.Narrow())
                  .c_str()
            : "(no serial number of its own: it can hold no store)");
    ++listed;
  }
  int listed = 0;
};

int List(int argc) {
  if (argc != 2) return UsageError("list takes no options");
  UsbDriveLister lister;
  // The lines are printed while the search runs, through the observer, so its returned list is not
  // needed.
  SearchMachineDrives(lister);
  if (lister.listed == 0) std::printf("no USB drive is attached\n");
  return kExitOk;
}
#endif

}  // namespace

// Printed straight after the main usage text, hence the leading blank line. The defaults named
// here have to match the fallbacks in ParseAttachOptions.
const char kStickUsage[] =
    "\n"
    "Simulated USB sticks (Linux, in $TARVIMO_MACHINE/usb):\n"
    "  tarvimo-store attach --drive LETTERS (--serial TEXT | --no-serial | --internal) [options]\n"
    "      --drive LETTERS      its drive letters, e.g. E or E,G (one for cdrom and floppy)\n"
    "      --serial TEXT        its serial-number string (A-Z a-z 0-9 - _ .)\n"
    "      --no-serial          no serial number: the system makes up the instance ID\n"
    "      --internal           an internal disk, not on the USB bus\n"
    "      --vid HEX, --pid HEX vendor and product numbers (default 1234 and 5678)\n"
    "      --manufacturer TEXT  manufacturer string (default Tarvimo; empty for none)\n"
    "      --product TEXT       product string (default Security Stick; empty for none)\n"
    "      --languages LIST     one or two language IDs in hexadecimal (default 0409)\n"
    "      --class 0|8          device class (default 0: the interface tells mass storage)\n"
    "      --interface first|second  place of the mass-storage interface (default first)\n"
    "      --kind disk|fixed|cdrom|floppy  the drive it shows (default disk, removable)\n"
    "  tarvimo-store detach --drive LETTER   removes the stick at the drive; files stay\n"
    "  tarvimo-store list                    shows the attached sticks; on Windows the USB\n"
    "                                        drives with their device IDs, for create --drive\n";

// Run asks this before it calls RunStickCommand. A name added here needs a branch there as well,
// since the last branch takes whatever is left as list.
bool IsStickCommand(const std::string& command) {
  return command == "attach" || command == "detach" || command == "list";
}

// Expects argv[1] to be a name that IsStickCommand accepted.
int RunStickCommand(int argc, char** argv) {
#ifdef _WIN32
  if (std::string(argv[1]) == "list") return List(argc);
  return UsageError("simulated sticks exist on Linux only; Windows has its own USB drives");
#else
  const std::string command = argv[1];
  if (command == "attach") return Attach(argc, argv);
  if (command == "detach") return Detach(argc, argv);
  return List(argc);
#endif
}

// Returns the instance ID of the first device that the drive search finds at the letter, or an
// empty string when there is none; Run turns the empty result into a usage error. The letter may
// be in either case but must be a letter, because it is upper-cased by clearing a bit.
std::string AttachedDeviceId(char letter) {
  const WString drive(static_cast<char16_t>(letter & ~0x20));
  for (const DeviceInfo& device : SearchMachineDrives()) {
    if (device.DriveLetter == drive) return device.DeviceID.Narrow();
  }
  return {};
}

}  // namespace tarvimo::store_tool
