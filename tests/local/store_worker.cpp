// tarvimo-store-worker: a process that works on one device store through CLocalHHLI, for
// the tests that run several processes on one store or kill a process while it writes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/device_info.h"
#include "local/key_source.h"
#include "local/local_hhli.h"

namespace tarvimo {
namespace {

constexpr char kUsage[] =
    "Usage: tarvimo-store-worker COMMAND LETTER ROOT DEVICE-ID COUNT [NUMBER]\n"
    "\n"
    "Opens the store of the device with the instance ID DEVICE-ID at drive LETTER, whose\n"
    "root is the folder ROOT ('-': the drive's own root), and then:\n"
    "  decrement COUNT POSITION  decrements the word at POSITION COUNT times; prints\n"
    "                            'decremented N failed F' and exits 0 when none failed\n"
    "  rewrite COUNT FIRST       writes COUNT words again and again, all equal to the\n"
    "                            round number FIRST, FIRST + 1, ...; prints 'saved R'\n"
    "                            after each round\n"
    "  hold COUNT                holds the store's lock in a transaction for COUNT ms;\n"
    "                            prints 'holding' once it has it\n"
    "Exit codes: 0 success, 1 an operation failed, 2 bad command line, 3 no store opened.\n"
    "\n"
    "With TARVIMO_WORKER_EXIT_AT=K in the environment the process ends at once with exit\n"
    "code 9 just before the Kth call that changes a file of the store (a write, a flush\n"
    "or a cut), as when it is killed there.\n";

// The platform's files, with the process ending before the numbered change call.
class ExitingMedium : public StoreMedium {
 public:
  ExitingMedium(std::unique_ptr<StoreMedium> file, long* changes, long exitAt)
      : file_(std::move(file)), changes_(changes), exitAt_(exitAt) {}
  platform::Status Size(std::uint64_t& bytes) const override { return file_->Size(bytes); }
  platform::Status SeekToStart() override { return file_->SeekToStart(); }
  platform::Status Read(void* buffer, std::size_t bytes, std::size_t& read) override {
    return file_->Read(buffer, bytes, read);
  }
  platform::Status Write(const void* buffer, std::size_t bytes) override {
    Change();
    return file_->Write(buffer, bytes);
  }
  platform::Status TruncateHere() override {
    Change();
    return file_->TruncateHere();
  }
  platform::Status LastWriteTime(std::uint64_t& fileTime) const override {
    return file_->LastWriteTime(fileTime);
  }
  platform::Status Flush() override {
    Change();
    return file_->Flush();
  }
  platform::Status Lock(platform::File::LockKind kind) override { return file_->Lock(kind); }
  platform::Status Unlock() override { return file_->Unlock(); }
  bool IsAt(const platform::FilePath& path) const override { return file_->IsAt(path); }

 private:
  // _Exit runs no destructors and no atexit handlers and does not flush stdio, so output still
  // buffered is lost, as in a kill. The count is 1 at the first change, so an exitAt of 0, which
  // strtol also gives for text without digits, does not match it.
  void Change() {
    if (++*changes_ == exitAt_) std::_Exit(9);
  }
  std::unique_ptr<StoreMedium> file_;
  long* changes_;
  long exitAt_;
};

MediumOpener WorkerOpener() {
  const char* exitAt = std::getenv("TARVIMO_WORKER_EXIT_AT");
  if (exitAt == nullptr) return OpenPlatformFile;
  auto changes = std::make_shared<long>(0);
  const long at = std::strtol(exitAt, nullptr, 10);
  return [changes, at](const platform::FilePath& path, platform::File::Mode mode,
                       platform::Status& status) -> std::unique_ptr<StoreMedium> {
    auto file = OpenPlatformFile(path, mode, status);
    if (!file) return nullptr;
    return std::make_unique<ExitingMedium>(std::move(file), changes.get(), at);
  };
}

// A failed decrement does not stop the loop: 5 calls with 2 failures print 'decremented 3 failed
// 2' and return 1.
int Decrement(CLocalHHLI& access, long count, long position) {
  long failed = 0;
  for (long i = 0; i < count; ++i) {
    if (access.Decrement(static_cast<std::int32_t>(position), nullptr) != kHhliOk) ++failed;
  }
  std::printf("decremented %ld failed %ld\n", count - failed, failed);
  return failed == 0 ? 0 : 1;
}

// Ends only when a write fails or the process is killed. Since a round gives every word the same
// value, a reader can tell a half-written round by its mixed words. The round number has 16 bits,
// so 65535 is followed by 0.
int Rewrite(CLocalHHLI& access, long count, long first) {
  std::vector<std::uint16_t> words(static_cast<std::size_t>(count));
  for (auto round = static_cast<std::uint16_t>(first);; ++round) {
    for (std::uint16_t& word : words) word = round;
    if (access.Write(0, static_cast<std::int32_t>(count), words.data()) != kHhliOk) return 1;
    std::printf("saved %u\n", round);
    // Without the flush a line could stay in the buffer when the process is killed, and the reader
    // would miss a round that was already saved.
    std::fflush(stdout);
  }
}

// Nothing is written in the transaction, so aborting it just gives the lock up. The flush before
// the sleep lets a waiting process start while the lock is still held.
int Hold(CLocalHHLI& access, long milliseconds) {
  if (access.BeginTransaction() != kHhliOk) return 1;
  std::printf("holding\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  return access.AbortTransaction() == kHhliOk ? 0 : 1;
}

int Run(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Six counts the program name and five arguments; only NUMBER may be left out, and then it is 0.
  if (argc < 6 || std::strlen(argv[2]) != 1) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string command = argv[1];
  const long count = std::strtol(argv[5], nullptr, 10);
  const long number = argc > 6 ? std::strtol(argv[6], nullptr, 10) : 0;
  // strtol returns 0 for text that is not a number, so a COUNT such as 'abc' is refused here as
  // less than 1.
  if ((command != "decrement" && command != "rewrite" && command != "hold") || count < 1 ||
      number < 0) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  DeviceInfo device = DescribeUsbInstance(WString(argv[4]));
  // The drive comes from the command line: letter E gives the path \\.\E:.
  device.DriveLetter = WString(static_cast<char16_t>(argv[2][0]));
  device.Path = WString(u"\\\\.\\") + device.DriveLetter + u":";
  DriveRootLocator locator = DriveRootOfLetter;
  if (std::strcmp(argv[3], "-") != 0) {
    // The added backslash ends the folder like a drive root, so that C:\t becomes C:\t\.
    const WString root = WString(argv[3]) + u"\\";
    locator = [root](const DeviceInfo&) { return root; };
  }
  std::string why;
  // The device list is fixed to this one entry, so the store is looked for on the named device and
  // no other.
  auto access = std::make_unique<CLocalHHLI>(
      KeySource::Active(why), [device] { return DeviceInfoList{device}; }, locator, WorkerOpener());
  if (access->Initialize() != kHhliOk) {
    std::fprintf(stderr, "tarvimo-store-worker: the store does not open\n");
    return 3;
  }
  if (command == "hold") return Hold(*access, count);
  return command == "decrement" ? Decrement(*access, count, number)
                                : Rewrite(*access, count, number);
}

}  // namespace
}  // namespace tarvimo

int main(int argc, char** argv) {
  return tarvimo::Run(argc, argv);
}
