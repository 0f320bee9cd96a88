// tarvimo-store: provisioning and inspection of device stores.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "device/device_info.h"
#include "doctor.h"
#include "local/key_source.h"
#include "local/local_hhli.h"
#include "local/memory_record.h"
#include "local/store_file.h"
#include "platform/file.h"
#include "sticks.h"
#include "store_paths.h"
#include "store_report.h"
#include "tarvimo_version.h"
#include "tools/common/options.h"
#include "util/wstring.h"

namespace tarvimo {
namespace {

// Turns a command line into one operation on a device's store and an exit code. Run picks the
// command, ParseOptions checks which options go together, and DeviceFor and LocatorFor turn the
// options into the device and the drive root that the store classes expect. Create, dump and
// verify share the CStoreFile built at the end of Run, while write goes through CLocalHHLI in one
// transaction. The device must have a serial number of its own before the key source is fetched,
// and the key source must exist before a store object is made. Errors in the command line leave
// through UsageError, failures of the work through Failure.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr char kUsage[] =
    "Usage: tarvimo-store COMMAND (--drive LETTER | --root FOLDER) --device-id ID [options]\n"
    "\n"
    "Provisions and inspects the enciphered memory store of a USB security device. The\n"
    "store lives in the folder Security at the root of the device's drive; its name and\n"
    "its cipher key come from the key profile of the build.\n"
    "\n"
    "Commands:\n"
    "  create   make the Security folder and a new store for the device\n"
    "  dump     show the store's header fields and words; with --by-address, each word that\n"
    "           scripts reach as 'word P (address A): V' or 'word P (user address U): V'\n"
    "  verify   exit with 0 when the store loads, 1 (saying why) when it does not\n"
    "  write    set words of an existing store, under its lock, as the module does:\n"
    "           --address N --value V, or --address N --words LIST for the words at N,\n"
    "           N+1, ... (script addresses: 0-40 and up; --user for the user space 0-4);\n"
    "           a write that grows the store past 2048 words needs --grow\n"
    "  doctor   diagnose the module's device search (see below)\n"
    "\n"
    "dump and verify only read the store and change nothing on the drive; a store on a\n"
    "read-only medium is not damaged. They wait while a program has the store in a\n"
    "transaction. A save that was cut short leaves a copy beside the store (its name with\n"
    ".pending): they say so, show what a complete copy holds, and the next program that\n"
    "uses the device puts it in place (or removes an incomplete one). A store whose record\n"
    "is damaged, or a folder, link or other non-file at the copy's path, fails verify.\n"
    "\n"
    "Options:\n"
    "  --drive LETTER    the device's drive letter (on Linux: $TARVIMO_MACHINE/drives/LETTER)\n"
    "  --root FOLDER     a folder that stands for the root of the device's drive\n"
    "  --device-id ID    the device's instance ID, e.g. USB\\VID_1234&PID_5678\\0123456789AB;\n"
    "                    with --drive, by default that of the USB stick at the drive\n"
    "  --words LIST      create: initial words; write: the words to set; comma-separated,\n"
    "                    decimal or 0x hex (at most 16777216 words)\n"
    "  --address N       write: the script address of the first word\n"
    "  --value V         write: one word, 0-65535, decimal or 0x hex\n"
    "  --user            write: the address is one of the user space (0-4)\n"
    "  --grow            write: let the write grow the store past 2048 words (4 KiB)\n"
    "  --by-address      dump: the words by script address (see dump)\n"
    "  --version         show the version\n"
    "  --help            show this text\n"
    "\n"
    "Exit codes: 0 success, 1 failure, 2 bad command line.\n";

struct Options {
  std::string command;
  std::string drive;
  std::string root;
  std::string deviceId;
  std::optional<std::string> words;
  std::optional<std::string> address;
  std::optional<std::string> value;
  bool user = false;
  bool grow = false;
  bool byAddress = false;
};

// A write may grow the store up to this many words without --grow: a few KB of file.
constexpr std::size_t kWordsWithoutGrow = 2048;

int UsageError(const std::string& why) {
  std::fprintf(stderr, "tarvimo-store: %s\nTry 'tarvimo-store --help'.\n", why.c_str());
  return kExitUsage;
}

// Returns the exit code so that a caller can report and leave in one statement. LookAtCopy and
// OpenStore use it for the message alone and leave the exit code to their callers.
int Failure(const std::string& why) {
  std::fprintf(stderr, "tarvimo-store: %s\n", why.c_str());
  return kExitFailed;
}

// Parses "--name value" pairs after the command; false with `why` on anything else.
bool ParseOptions(int argc, char** argv, Options& options, std::string& why) {
  static const tools::OptionTable table(
      {"--user", "--grow", "--by-address"},
      {"--drive", "--root", "--device-id", "--words", "--address", "--value"});
  options.command = argv[1];
  std::vector<tools::Option> given;
  if (!table.Read(tools::Arguments(argc, argv, 2), given, why)) return false;
  for (const tools::Option& option : given) {
    const std::string& name = option.name;
    if (name == "--user") options.user = true;
    if (name == "--grow") options.grow = true;
    if (name == "--by-address") options.byAddress = true;
    if (name == "--drive") options.drive = option.value;
    if (name == "--root") options.root = option.value;
    if (name == "--device-id") options.deviceId = option.value;
    if (name == "--words") options.words = option.value;
    if (name == "--address") options.address = option.value;
    if (name == "--value") options.value = option.value;
  }
  if (options.drive.empty() == options.root.empty()) {
    return why = "give exactly one of --drive and --root", false;
  }
  const char letter = options.drive.empty() ? 'A' : options.drive[0];
  const bool isLetter = (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
  if (!options.drive.empty() && (options.drive.size() != 1 || !isLetter)) {
    return why = "--drive takes one letter, A to Z", false;
  }
  const bool fromStick = !options.drive.empty();
  if (options.deviceId.empty() && !fromStick) return why = "--device-id is required", false;
  const bool write = options.command == "write";
  if (options.words && options.command != "create" && !write)
    return why = "--words is for create and write only", false;
  if (options.byAddress && options.command != "dump")
    return why = "--by-address is for dump only", false;
  if ((options.address || options.value || options.user || options.grow) && !write)
    return why = "--address, --value, --user and --grow are for write only", false;
  if (write && (!options.address || options.words.has_value() == options.value.has_value()))
    return why = "write needs --address and exactly one of --value and --words", false;
  return true;
}

// Appends the items of a comma-separated list to `words`; `option` merely names the culprit in
// messages. On failure the items before the bad one stay in `words`, so callers must drop it. A
// list that is accepted yields at least one word, which Write relies on.
bool ParseWords(const std::string& list, Units& words, std::string& why,
                const std::string& option = "--words") {
  std::size_t start = 0;
  // The <= lets the loop see an empty item after a trailing comma: for "1," the second pass starts
  // at 2, the length of the list, finds nothing there and refuses the list. After a good last
  // item, start becomes size + 1 and the loop ends.
  while (start <= list.size()) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    const std::string item = list.substr(start, comma - start);
    char* end = nullptr;
    // Base 0 lets the prefix choose the base: 0x10 is 16, and 010 is 8.
    const unsigned long value = std::strtoul(item.c_str(), &end, 0);
    // strtoul accepts a minus sign and wraps the value round, hence the test of the first
    // character. *end catches trailing text such as "12x", and a number too big for the type comes
    // back as its maximum, which the last test refuses.
    if (item.empty() || item[0] == '-' || *end != '\0' || value > 0xFFFF) {
      return why = option + ": '" + item + "' is not a word from 0 to 65535", false;
    }
    // Tested before the push, so a list of exactly kMaxWords words still passes.
    if (words.size() == MemoryRecord::kMaxWords) {
      return why = option + ": a store holds at most " + std::to_string(MemoryRecord::kMaxWords) +
                   " words",
             false;
    }
    words.push_back(static_cast<std::uint16_t>(value));
    start = comma + 1;
  }
  return true;
}

// Builds the device from its instance ID, without asking the system for it. With --drive the
// letter and path are added, so e gives the letter E and the path \\.\E:, while with --root both
// stay as DescribeUsbInstance left them.
DeviceInfo DeviceFor(const Options& options) {
  DeviceInfo device = DescribeUsbInstance(WString(options.deviceId.c_str()));
  if (!options.drive.empty()) {
    // Clearing bit 0x20 upper-cases an ASCII letter: 'e' (0x65) becomes 'E' (0x45). This is right
    // for letters alone, which ParseOptions has made sure of.
    const char letter = static_cast<char>(options.drive[0] & ~0x20);
    device.DriveLetter = WString(static_cast<char16_t>(letter));
    device.Path = WString(u"\\\\.\\") + device.DriveLetter + u":";
  }
  return device;
}

// Yields the function that maps a device to the root of its drive. For --root it ignores the
// device and returns the folder, captured by value so that the locator does not depend on the
// lifetime of `options`.
DriveRootLocator LocatorFor(const Options& options) {
  if (options.root.empty()) return DriveRootOfLetter;
  WString root(options.root.c_str());
  // The root is not empty here, so the index is valid. A separator is added when the folder does
  // not end in one, because the result is used as a root to which names are appended.
  const char16_t last = root.GetAt(root.Length() - 1);
  if (last != u'\\' && last != u'/') root += u'\\';
  return [root](const DeviceInfo&) { return root; };
}

// Takes away what a failed create made: the store file it made (none when `madeFile` is
// empty) with the copy its save may have left beside it, and the Security folder when the
// create made it and it is empty.
void RemoveLeftovers(const WString& madeFile, const WString& folder, bool folderWasThere) {
  // Errors of the clean-up are dropped; Create reports its own failure either way.
  std::error_code ignored;
  if (!madeFile.IsEmpty()) {
    std::filesystem::remove(store_tool::FileSystemPath(madeFile), ignored);
    std::filesystem::remove(store_tool::FileSystemPath(madeFile + CStoreFile::kCopySuffix),
                            ignored);
  }
  // remove() deletes a directory only when it is empty, so a folder that meanwhile holds something
  // else stays.
  if (!folderWasThere) std::filesystem::remove(store_tool::FileSystemPath(folder), ignored);
}

// The words are parsed first, so a bad list is refused before the drive is touched.
int Create(CStoreFile& store, const DeviceInfo& device, const Options& options) {
  MemoryRecord record;
  std::string why;
  if (options.words && !ParseWords(*options.words, record.words, why)) return UsageError(why);
  const WString path = store.PathFor(device);
  // Cuts the path before its last backslash: E:\Security\x gives E:\Security.
  const WString folder = path.Left(path.ReverseFind(u'\\'));
  // Must be asked before store.Create, which can make the folder; afterwards nothing would tell a
  // new folder from an old one, and RemoveLeftovers could take away the wrong one.
  const bool folderWasThere =
      platform::FindPathEntry(std::u16string(folder.View())) != platform::PathEntry::kNone;
  switch (store.Create(device, PackRecord(record))) {
    case CStoreFile::CreateOutcome::kCreated:
      std::printf("created %s with %zu words\n", store.PathFor(device).Narrow(),
                  record.words.size());
      return kExitOk;
    // Nothing is cleaned up here, because what lies at that name is not this command's work.
    case CStoreFile::CreateOutcome::kAlreadyThere:
      return Failure("a store or folder of that name is already there: " +
                     std::string(store.PathFor(device).Narrow()) +
                     " ('write' sets words of it, 'dump' shows them)");
    // The store file is one that this call made, so it goes together with its save copy.
    case CStoreFile::CreateOutcome::kNotWritten:
      RemoveLeftovers(path, folder, folderWasThere);
      break;
    // The empty path makes RemoveLeftovers leave a file at the store's name alone and consider the
    // folder alone.
    case CStoreFile::CreateOutcome::kFailed:
      RemoveLeftovers(WString(), folder, folderWasThere);
      break;
  }
  return Failure("cannot create " + std::string(store.PathFor(device).Narrow()) +
                 " (is the drive folder there and writable?)");
}

// Opens the store for reading only and reads its payload once; prints why not and returns
// false on failure.
bool OpenStore(const KeySource& keys, CStoreFile& store, const DeviceInfo& device, Units& payload) {
  const WString path = store.PathFor(device);
  const CStoreFile::OpenOutcome outcome =
      store.Open(&device, CStoreFile::Access::kReadOnly, &payload);
  if (outcome == CStoreFile::OpenOutcome::kOpen) return true;
  const store_tool::Finding why = store_tool::DiagnoseStore(
      keys, device, path, outcome, store.LastProblem(), store.LastReason());
  Failure((outcome == CStoreFile::OpenOutcome::kNoStoreFile ? "" : "store does not load: ") +
          why.text + ": " + path.Narrow());
  return false;
}

// What dump and verify find before they read the store: what lies at its copy's path. One
// that stops every save is reported at once, as a failure.
store_tool::CopyFinding LookAtCopy(std::shared_ptr<const KeySource> keys, const Options& options,
                                   const DeviceInfo& device, const WString& path) {
  const store_tool::CopyFinding copy =
      store_tool::InspectCopy(std::move(keys), LocatorFor(options), device, path);
  // Printed without stopping: the caller still reads the store and later turns the same finding
  // into exit code 1, so the user learns about both the copy and the store.
  if (store_tool::BlocksSaves(copy)) Failure(store_tool::CopyFindingAsFound(copy, path).text);
  return copy;
}

// Prints eight units to a row, each row led by the index of its first unit. Ten units give a row
// at 0 with eight values and a row at 8 with two; an empty list prints nothing.
void PrintUnits(const Units& units) {
  for (std::size_t i = 0; i < units.size(); i += 8) {
    std::printf("%8zu:", i);
    for (std::size_t j = i; j < units.size() && j < i + 8; ++j) std::printf(" %5u", units[j]);
    std::printf("\n");
  }
}

// The words that scripts reach, each with its position and its script address: the general
// addresses first, then the user space.
void PrintByAddress(const Units& words) {
  const auto size = static_cast<std::int32_t>(words.size());
  for (std::int32_t address = 0; address < AddressesInUse(size); ++address) {
    const std::int32_t at = *GeneralPosition(WString(std::to_string(address).c_str()));
    std::printf("word %d (address %d): %u\n", at, address, words[at]);
  }
  for (std::int32_t address = 0;; ++address) {
    const std::optional<std::int32_t> at = UserPosition(WString(std::to_string(address).c_str()));
    if (!at || *at >= size) break;
    std::printf("word %d (user address %d): %u\n", *at, address, words[*at]);
  }
}

int Dump(std::shared_ptr<const KeySource> keys, CStoreFile& store, const DeviceInfo& device,
         const Options& options) {
  const WString path = store.PathFor(device);
  const store_tool::CopyFinding copy = LookAtCopy(keys, options, device, path);
  Units payload;
  if (!OpenStore(*keys, store, device, payload)) return kExitFailed;
  MemoryRecord record;
  const bool unpacked = UnpackRecord(payload, record);
  std::printf("path: %s\n", path.Narrow());
  if (const store_tool::Finding found = store_tool::CopyFindingAsFound(copy, path); found.Found())
    std::printf("save copy: %s\n", found.text.c_str());
  std::printf("payload units: %zu\n", payload.size());
  if (const store_tool::Finding damaged = store_tool::DiagnosePayload(payload); damaged.Found()) {
    std::printf("payload units as they are:\n");
    PrintUnits(payload);
    Failure(damaged.text + ": " + path.Narrow());
    return kExitFailed;
  }
  if (!unpacked) {
    std::printf("payload is empty: the memory reads as empty\n");
    return store_tool::BlocksSaves(copy) ? kExitFailed : kExitOk;
  }
  std::printf("magic: 0x%04X\nversion: %u\n", record.magic, record.version);
  std::printf("reserved: 0x%08lX 0x%04X 0x%04X\n", static_cast<unsigned long>(record.reserved32),
              record.reserved16First, record.reserved16Second);
  std::printf("words: %zu\n", record.words.size());
  if (options.byAddress) {
    PrintByAddress(record.words);
  } else {
    PrintUnits(record.words);
  }
  return store_tool::BlocksSaves(copy) ? kExitFailed : kExitOk;
}

// Tells why the store of a write did not open.
class WriteObserver : public LocalSearchObserver {
 public:
  explicit WriteObserver(const KeySource& keys) : keys_(keys) {}
  void StoreTried(const DeviceInfo& device, const WString& path, CStoreFile::OpenOutcome outcome,
                  CStoreFile::Problem problem, const platform::Status& reason) override {
    if (outcome == CStoreFile::OpenOutcome::kOpen) return;
    why = (outcome == CStoreFile::OpenOutcome::kNoStoreFile ? "" : "store does not load: ") +
          store_tool::DiagnoseStore(keys_, device, path, outcome, problem, reason).text + ": " +
          path.Narrow();
  }
  std::string why = "the store cannot be opened";

 private:
  const KeySource& keys_;
};

// The size of a store file holding `words` words.
std::uint64_t StoreFileBytes(std::size_t words) {
  // Framing, record header and words are all counted in 16-bit units, so twice their sum is the
  // size in bytes and each further word adds 2.
  return 2 * std::uint64_t{CStoreFile::kFramingUnits + MemoryRecord::kHeaderUnits + words};
}

// The word positions of the script addresses from `first` on, `count` of them.
bool WritePositions(const Options& options, std::size_t count, std::vector<std::int32_t>& positions,
                    std::string& why) {
  // Base 10 means that an address like 0x10 stops at the x and is refused by the *end test, unlike
  // a word, whose prefix chooses the base.
  char* end = nullptr;
  const long long first = std::strtoll(options.address->c_str(), &end, 10);
  if (options.address->empty() || *end != '\0' || first < 0) {
    return why = "--address takes a script address, a decimal number from 0", false;
  }
  for (std::size_t i = 0; i < count; ++i) {
    // UserPosition and GeneralPosition take the address as text, so the number goes back into a
    // string.
    const WString address(std::to_string(first + static_cast<long long>(i)).c_str());
    const std::optional<std::int32_t> position =
        options.user ? UserPosition(address) : GeneralPosition(address);
    // Each address of the run is checked, so a list is refused whole when it leaves the range:
    // --user --address 3 with three words needs 3, 4 and 5, and 5 is too high.
    if (!position || (options.user && first + static_cast<long long>(i) > 4)) {
      return why =
                 "--address: " + std::to_string(first + static_cast<long long>(i)) +
                 (options.user ? " is not a user-space address (0-4)" : " is not a script address"),
             false;
    }
    positions.push_back(*position);
  }
  return true;
}

// Sets words of an existing store through the module's own local access: one transaction,
// which holds the store's lock from its load to its commit.
int Write(std::shared_ptr<const KeySource> keys, const DeviceInfo& device, const Options& options) {
  Units words;
  std::string why;
  const bool one = options.value.has_value();
  // ParseWords would accept "1,2" as two words, so a list has to be caught before it.
  if (one && options.value->find(',') != std::string::npos) {
    return UsageError("--value takes one word; --words takes a list");
  }
  // ParseOptions has made sure that exactly one of the two is set, so the one dereferenced here
  // exists.
  if (!ParseWords(one ? *options.value : *options.words, words, why, one ? "--value" : "--words")) {
    return UsageError(why);
  }
  std::vector<std::int32_t> positions;
  if (!WritePositions(options, words.size(), positions, why)) return UsageError(why);
  // A store whose record is damaged takes no writes: say why before the module refuses them.
  {
    // The block ends this read-only store object before CLocalHHLI opens the same store below.
    CStoreFile store(keys, LocatorFor(options));
    Units payload;
    // A failed open is passed over here; Initialize meets it again, and the observer then supplies
    // the reason.
    if (store.Open(&device, CStoreFile::Access::kReadOnly, &payload) ==
        CStoreFile::OpenOutcome::kOpen) {
      if (const store_tool::Finding damaged = store_tool::DiagnosePayload(payload);
          damaged.Found()) {
        return Failure(damaged.text + "; nothing was written: " + store.PathFor(device).Narrow());
      }
    }
  }
  WriteObserver observer(*keys);
  // The device list holds just the device asked for, captured by value, so the search cannot
  // settle on another attached stick. The move empties this function's `keys`, which must not be
  // used from here on.
  CLocalHHLI local(
      std::move(keys), [device] { return DeviceInfoList{device}; }, LocatorFor(options),
      OpenPlatformFile, observer);
  if (local.Initialize() != kHhliOk) return Failure(observer.why);
  // Once the transaction has begun, each exit before the commit has to abort it.
  if (local.BeginTransaction() != kHhliOk) return Failure("the store does not load");
  // Receives what is taken below as the number of words the store holds before the write.
  std::int32_t held = 0;
  if (local.GetUserSpaceSize(&held) != kHhliOk) {
    local.AbortTransaction();
    return Failure("the store does not load");
  }
  const std::size_t before = static_cast<std::size_t>(held);
  // The new size is one past the highest position written, but not less than the present size.
  // With 41 words held, a highest position of 50 gives 51, and one of 10 leaves 41. ParseWords
  // gave at least one word, so `positions` is not empty and max_element has something to point to.
  const std::size_t after = std::max(
      before, static_cast<std::size_t>(*std::max_element(positions.begin(), positions.end()) + 1));
  // A store that already holds 3000 words can be changed in place without --grow, and one of 100
  // words may grow to 2048; growing to 2049 needs the flag.
  if (after > before && after > kWordsWithoutGrow && !options.grow) {
    local.AbortTransaction();
    return Failure("--address " + *options.address + " would grow the store from " +
                   std::to_string(before) + " to " + std::to_string(after) + " words (" +
                   std::to_string(StoreFileBytes(after)) +
                   " bytes); nothing was written: give --grow to grow it");
  }
  std::int32_t result = kHhliOk;
  // Each word goes to its own position with a count of 1, and the loop stops at the first refusal.
  for (std::size_t i = 0; i < words.size() && result == kHhliOk; ++i) {
    result = local.Write(positions[i], 1, &words[i]);
  }
  // The abort drops the words already handed over, so a list is written whole or not at all.
  if (result != kHhliOk) {
    local.AbortTransaction();
    return Failure("the words do not fit the store; nothing was written");
  }
  // The messages below come after the commit, so they are not printed for a write that was not
  // saved.
  if (local.CommitTransaction() != kHhliOk) return Failure("the store cannot be written");
  std::printf("wrote %zu word(s) from %saddress %s\n", words.size(), options.user ? "user " : "",
              options.address->c_str());
  // Growth is a warning on stderr and leaves the exit code at 0.
  if (after > before) {
    std::fprintf(stderr,
                 "tarvimo-store: warning: the store grew from %zu to %zu words (%s bytes)\n",
                 before, after, std::to_string(StoreFileBytes(after)).c_str());
  }
  return kExitOk;
}

// Tests in order whether the store opens, whether its record is sound and whether its copy path
// allows saves; the first that fails decides the message.
int Verify(std::shared_ptr<const KeySource> keys, CStoreFile& store, const DeviceInfo& device,
           const Options& options) {
  const WString path = store.PathFor(device);
  const store_tool::CopyFinding copy = LookAtCopy(keys, options, device, path);
  Units payload;
  if (!OpenStore(*keys, store, device, payload)) return kExitFailed;
  if (const store_tool::Finding damaged = store_tool::DiagnosePayload(payload); damaged.Found())
    return Failure(damaged.text + ": " + path.Narrow());
  // LookAtCopy has already printed what blocks the saves. This line adds that the store is
  // readable, yet the result is 1.
  if (store_tool::BlocksSaves(copy))
    return Failure(std::string("the store itself loads: ") + path.Narrow());
  std::printf("store loads: %s\n", path.Narrow());
  // A copy that does not block saves is mentioned on stdout and does not change the success.
  if (const store_tool::Finding found = store_tool::CopyFindingAsFound(copy, path); found.Found())
    std::printf("save copy: %s\n", found.text.c_str());
  return kExitOk;
}

int Run(int argc, char** argv) {
  if (argc < 2) return UsageError("no command given");
  // Searched over the whole line before anything is parsed, so "write --help" shows the text
  // instead of complaining about a missing --address.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      std::fputs(store_tool::kStickUsage, stdout);
      std::fputs(store_tool::kDoctorUsage, stdout);
      return kExitOk;
    }
  }
  Options options;
  std::string why;
  const std::string command = argv[1];
  // The stick commands and doctor read argv themselves, with options that ParseOptions would
  // refuse, so they branch off before it.
  if (store_tool::IsStickCommand(command)) return store_tool::RunStickCommand(argc, argv);
  if (command == "doctor") return store_tool::RunDoctor(argc, argv);
  if (command != "create" && command != "dump" && command != "verify" && command != "write") {
    return UsageError("unknown command '" + command + "'");
  }
  if (!ParseOptions(argc, argv, options, why)) return UsageError(why);
  // ParseOptions lets an empty ID through with --drive alone, so drive[0] exists.
  if (options.deviceId.empty()) {
    options.deviceId = store_tool::AttachedDeviceId(options.drive[0]);
    if (options.deviceId.empty()) {
      return UsageError("no USB stick with a serial number of its own is at drive " +
                        options.drive +
                        "; 'tarvimo-store list' shows the USB drives (on Linux 'tarvimo-store "
                        "attach' attaches a simulated one), or give --device-id");
    }
  }
  const DeviceInfo device = DeviceFor(options);
  // Applies to typed and looked-up IDs alike, and comes before any key or store is used.
  if (device.SerialNumber.IsEmpty() || device.IsSerialNumberGenerated != 0) {
    return UsageError(
        "--device-id needs the form USB\\VID_xxxx&PID_xxxx\\SERIAL with a serial "
        "number of the device's own (no '&')");
  }
  // When no key source comes back, `why` holds the reason.
  std::shared_ptr<const KeySource> keys = KeySource::Active(why);
  if (!keys) return Failure(why);
  CStoreFile store(keys, LocatorFor(options));
  if (command == "create") return Create(store, device, options);
  if (command == "dump") return Dump(keys, store, device, options);
  if (command == "write") return Write(keys, device, options);
  // The command names were checked above, so verify is the one left.
  return Verify(keys, store, device, options);
}

}  // namespace
}  // namespace tarvimo

int main(int argc, char** argv) {
  // Honoured only as the sole argument. The comma discards printf's character count and returns 0.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    return std::printf("tarvimo-store %s\n", TARVIMO_VERSION), 0;
  }
  return tarvimo::Run(argc, argv);
}
