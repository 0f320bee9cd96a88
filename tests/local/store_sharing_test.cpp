// Several processes, and several access objects of one process, on one device store.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "local/local_hhli.h"
#include "platform/file.h"
#include "tests/support/hang_guard.h"
#include "tests/support/service_process.h"
#include "tests/support/store_fixture.h"

namespace tarvimo {
namespace {

using testing::RecordOf;
using testing::ServiceProcess;

constexpr char kDeviceId[] = "USB\\VID_1234&PID_5678\\0123456789AB";

class StoreSharingTest : public testing::StoreMachine {
 protected:
  std::unique_ptr<CLocalHHLI> NewAccess() {
    return std::make_unique<CLocalHHLI>(
        keys_, [this] { return DeviceInfoList{device_}; }, Locator());
  }

  // The words as the store holds them, through a fresh store.
  Units StoredWords(CStoreFile::Access access = CStoreFile::Access::kReadWrite) {
    CStoreFile store(keys_, Locator());
    Units payload;
    if (store.Open(&device_, access, &payload) != CStoreFile::OpenOutcome::kOpen) {
      return {};
    }
    MemoryRecord record;
    UnpackRecord(payload, record);
    return record.words;
  }

  // A worker process on the device's store; its output goes to a file of its own.
  std::unique_ptr<ServiceProcess> StartWorker(const std::vector<std::string>& arguments) {
#ifdef _WIN32
    const std::string root = DriveFolder('E').string();
#else
    const std::string root = "-";
#endif
    std::vector<std::string> all = {arguments[0], "E", root, kDeviceId};
    all.insert(all.end(), arguments.begin() + 1, arguments.end());
    const auto output = root_ / ("worker-" + std::to_string(++workers_) + ".txt");
    return std::make_unique<ServiceProcess>(all, output, "tarvimo-store-worker");
  }

  const DeviceInfo device_ = testing::TestDevice('E');
  int workers_ = 0;
};

constexpr int kRounds = 500;
constexpr int kParties = 4;
constexpr std::uint16_t kStart = 2500;

TEST_F(StoreSharingTest, ProcessesDecrementingOneWordLoseNothing) {
  MakeStore(device_, RecordOf({111, kStart, 222}));
  std::vector<std::unique_ptr<ServiceProcess>> workers;
  for (int i = 0; i < kParties; ++i) {
    workers.push_back(StartWorker({"decrement", std::to_string(kRounds), "1"}));
    ASSERT_TRUE(workers.back()->Started());
  }
  for (auto& worker : workers) {
    EXPECT_EQ(worker->Wait(std::chrono::minutes(4)), 0) << worker->Output();
  }
  EXPECT_EQ(StoredWords(), (Units{111, kStart - kParties * kRounds, 222}));
}

TEST_F(StoreSharingTest, AccessObjectsOfOneProcessDecrementingOneWordLoseNothing) {
  MakeStore(device_, RecordOf({111, kStart, 222}));
  std::vector<std::unique_ptr<CLocalHHLI>> objects;
  for (int i = 0; i < kParties; ++i) {
    objects.push_back(NewAccess());
    ASSERT_EQ(objects.back()->Initialize(), kHhliOk);
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (auto& object : objects) {
    threads.emplace_back([&failures, access = object.get()] {
      for (int i = 0; i < kRounds; ++i) {
        if (access->Decrement(1, nullptr) != kHhliOk) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(StoredWords(), (Units{111, kStart - kParties * kRounds, 222}));
}

// While a transaction holds the store, a plain reader still reads the file, and inspection
// waits for the commit, then shows what it wrote.
TEST_F(StoreSharingTest, InspectionWaitsForATransactionButPlainReadersDoNot) {
  MakeStore(device_, RecordOf({1, 2}));
  auto access = NewAccess();
  ASSERT_EQ(access->Initialize(), kHhliOk);
  ASSERT_EQ(access->BeginTransaction(), kHhliOk);
  const std::uint16_t nine = 9;
  ASSERT_EQ(access->Write(0, 1, &nine), kHhliOk);
  EXPECT_EQ(testing::ReadBytes(StorePath(device_)).size(), 224u);
#ifdef _WIN32
  const std::vector<std::string> where = {"--root", DriveFolder('E').string()};
#else
  const std::vector<std::string> where = {"--drive", "E"};
#endif
  std::vector<std::string> arguments = {"dump", "--device-id", kDeviceId};
  arguments.insert(arguments.end(), where.begin(), where.end());
  ServiceProcess dump(arguments, root_ / "dump.txt", "tarvimo-store");
  ASSERT_TRUE(dump.Started());
  EXPECT_EQ(dump.Wait(std::chrono::milliseconds(500)), -1) << "inside the transaction\n"
                                                           << dump.Output();
  ASSERT_EQ(access->CommitTransaction(), kHhliOk);
  EXPECT_EQ(dump.Wait(), 0) << dump.Output();
  EXPECT_NE(dump.Output().find("    9     2"), std::string::npos) << dump.Output();
}

// Sets an environment variable for the processes started while it lives.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
#ifdef _WIN32
    SetEnvironmentVariableA(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
  }
  ~ScopedVariable() {
#ifdef _WIN32
    SetEnvironmentVariableA(name_, nullptr);
#else
    unsetenv(name_);
#endif
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
};

// A process making two decrements ends just before each call of its saves that changes a file
// in turn, as when it is killed between two calls: the store then loads to the decrements it
// completed, or to the one after, and the next load for writing leaves no copy waiting.
TEST_F(StoreSharingTest, AWriterEndedBetweenAnyTwoCallsOfASaveLosesNoDecrement) {
  int ended = 0;
  for (int k = 1;; ++k) {
    const std::string at = "ended before call " + std::to_string(k);
    testing::fs::remove_all(StorePath(device_).parent_path());
    MakeStore(device_, RecordOf({0, kStart}));
    int code = 0;
    {
      ScopedVariable exitAt("TARVIMO_WORKER_EXIT_AT", std::to_string(k));
      auto worker = StartWorker({"decrement", "2", "1"});
      ASSERT_TRUE(worker->Started());
      code = worker->Wait();
    }
    if (code == 0) {
      EXPECT_EQ(StoredWords(), (Units{0, kStart - 2}));
      EXPECT_GE(k, 11) << "two saves of five calls each";
      break;
    }
    ASSERT_EQ(code, 9) << at;
    ++ended;
    const Units seen = StoredWords(CStoreFile::Access::kReadOnly);
    const Units words = StoredWords();
    ASSERT_EQ(words.size(), 2u) << at;
    // Calls 1 to 5 belong to the first decrement's save, 6 to 10 to the second's.
    const int completed = k <= 5 ? 0 : 1;
    EXPECT_TRUE(words[1] == kStart - completed || words[1] == kStart - completed - 1)
        << at << ": " << words[1];
    EXPECT_EQ(seen, words) << at;
    EXPECT_FALSE(testing::CopyWaits(StorePath(device_))) << at;
  }
  EXPECT_GE(ended, 10);
}

// Another process holds the store's lock far longer than any save takes: opening the store,
// reading and decrementing fail within the patience, with the codes for a store that cannot
// be opened or loaded, and change nothing; the holder goes on undisturbed, and once it is
// gone the store works. A wait that EndLockWaits ends (an unload, a stop) fails at once.
TEST_F(StoreSharingTest, AStoreLockHeldByAnotherProcessFailsCommandsWithinThePatience) {
  const auto guard = testing::HangGuard("a wait for the store's lock does not end", 30);
  MakeStore(device_, RecordOf({5, 5}));
  auto access = NewAccess();
  ASSERT_EQ(access->Initialize(), kHhliOk);
  const auto before = testing::ReadBytes(StorePath(device_));
  auto holder = StartWorker({"hold", "60000"});
  ASSERT_TRUE(holder->Started());
  ASSERT_TRUE(holder->AwaitOutput("holding")) << holder->Output();
  using Clock = std::chrono::steady_clock;
  const auto patience = std::chrono::milliseconds(CStoreFile::kLockPatienceMs);
  auto start = Clock::now();
  EXPECT_EQ(NewAccess()->Initialize(), kHhliStoreNotLoaded);
  EXPECT_GE(Clock::now() - start, patience);
  std::uint16_t words[2] = {};
  EXPECT_EQ(access->Read(0, 2, words), kHhliBadArgument);
  EXPECT_EQ(access->Decrement(0, nullptr), kHhliBadArgument);
  EXPECT_EQ(testing::ReadBytes(StorePath(device_)), before);

  std::thread ender([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    platform::EndLockWaits();
  });
  start = Clock::now();
  EXPECT_EQ(access->Decrement(0, nullptr), kHhliBadArgument);
  const auto waited = Clock::now() - start;
  ender.join();
  EXPECT_LT(waited, patience) << "the wait was ended early";

  EXPECT_EQ(holder->Wait(std::chrono::milliseconds(10)), -1) << "the holder still runs";
  holder->Kill();
  EXPECT_EQ(access->Decrement(0, nullptr), kHhliOk);
  EXPECT_EQ(StoredWords(), (Units{4, 5}));
}

#ifndef _WIN32
// What a neighbour on the drive puts at the path of the copy that saves write beside the store:
// a link that leads nowhere, or into a folder that is not there, or to a file of its own, or
// to a folder; a second name of a file; a folder. No decrement writes through it or fails for
// a link, nothing outside the store's folder changes, and a folder there stops reads of nothing.
TEST_F(StoreSharingTest, NothingAtTheCopysPathIsFollowedAndOnlyAFolderStopsWrites) {
  namespace fs = testing::fs;
  const fs::path copy = StorePath(device_).string() + ".pending";
  const fs::path outside = root_ / "outside";
  const fs::path victim = outside / "victim.txt";
  const std::vector<std::uint8_t> victimBytes(5000, 'v');
  struct Case {
    const char* what;
    std::function<void()> plant;
    bool writes;  // decrements go on
  };
  const Case cases[] = {
      {"a link that leads nowhere", [&] { fs::create_symlink(outside / "made.bin", copy); }, true},
      {"a link into a missing folder",
       [&] { fs::create_symlink(outside / "missing" / "made.bin", copy); }, true},
      {"a link to a file", [&] { fs::create_symlink(victim, copy); }, true},
      {"a second name of a file", [&] { fs::create_hard_link(victim, copy); }, true},
      {"a link to a folder", [&] { fs::create_directory_symlink(outside, copy); }, true},
      {"a folder", [&] { fs::create_directory(copy); }, false},
  };
  for (const Case& c : cases) {
    fs::remove_all(StorePath(device_).parent_path());
    fs::remove_all(outside);
    fs::create_directories(outside);
    testing::WriteBytes(victim, victimBytes);
    MakeStore(device_, RecordOf({5, 5}));
    fs::remove(copy);
    c.plant();
    auto access = NewAccess();
    ASSERT_EQ(access->Initialize(), kHhliOk) << c.what;
    std::uint16_t words[2] = {};
    EXPECT_EQ(access->Read(0, 2, words), kHhliOk) << c.what;
    EXPECT_EQ(Units(words, words + 2), (Units{5, 5})) << c.what;
    const auto before = testing::ReadBytes(StorePath(device_));
    EXPECT_EQ(access->Decrement(1, nullptr), c.writes ? kHhliOk : kHhliBadArgument) << c.what;
    EXPECT_EQ(access->Decrement(1, nullptr), c.writes ? kHhliOk : kHhliBadArgument) << c.what;
    if (c.writes) {
      EXPECT_EQ(StoredWords(), (Units{5, 3})) << c.what;
      EXPECT_FALSE(fs::is_symlink(copy)) << c.what;
    } else {
      EXPECT_EQ(testing::ReadBytes(StorePath(device_)), before) << c.what;
      EXPECT_TRUE(fs::is_directory(copy)) << c.what;
      EXPECT_EQ(StoredWords(CStoreFile::Access::kReadOnly), (Units{5, 5})) << c.what;
    }
    EXPECT_EQ(testing::ReadBytes(victim), victimBytes) << c.what;
    std::vector<fs::path> outsideNow;
    for (const auto& entry : fs::recursive_directory_iterator(outside)) {
      outsideNow.push_back(entry.path());
    }
    EXPECT_EQ(outsideNow, std::vector<fs::path>{victim}) << c.what << ": nothing made outside";
  }
}

// A complete save copy reached through a link is never read: the store loads as it is.
TEST_F(StoreSharingTest, ACopyBehindALinkIsNeverApplied) {
  namespace fs = testing::fs;
  const fs::path copy = StorePath(device_).string() + ".pending";
  MakeStore(device_, RecordOf({1}));
  const auto good = testing::ReadBytes(StorePath(device_));
  {
    // A save cut short after its copy was flushed: the copy of {7} waits beside the store.
    auto faults = std::make_shared<testing::MediumFaults>();
    CStoreFile store(keys_, Locator(), testing::FaultyOpener(faults));
    ASSERT_EQ(store.Open(&device_), CStoreFile::OpenOutcome::kOpen);
    faults->failAt = faults->changes + 3;
    faults->pulled = true;
    ASSERT_FALSE(store.Save(PackRecord(RecordOf({7}))));
  }
  ASSERT_TRUE(testing::CopyWaits(StorePath(device_)));
  const fs::path elsewhere = root_ / "elsewhere.bin";
  fs::rename(copy, elsewhere);
  const auto waiting = testing::ReadBytes(elsewhere);
  fs::create_symlink(elsewhere, copy);
  testing::WriteBytes(StorePath(device_), good);
  EXPECT_EQ(StoredWords(CStoreFile::Access::kReadOnly), (Units{1}));
  EXPECT_EQ(StoredWords(), (Units{1}));
  EXPECT_EQ(testing::ReadBytes(elsewhere), waiting);
}

// A neighbour plants a link to a file of its own at the copy's path again and again while a
// process decrements: the file is never written, and every decrement reported done is kept.
TEST_F(StoreSharingTest, ALinkReplantedDuringDecrementsChangesNothing) {
  namespace fs = testing::fs;
  constexpr long kDecrements = 300;
  const fs::path copy = StorePath(device_).string() + ".pending";
  const fs::path victim = root_ / "victim.txt";
  const std::vector<std::uint8_t> victimBytes(5000, 'v');
  testing::WriteBytes(victim, victimBytes);
  MakeStore(device_, RecordOf({0, kStart}));
  auto worker = StartWorker({"decrement", std::to_string(kDecrements), "1"});
  ASSERT_TRUE(worker->Started());
  std::atomic<bool> finished{false};
  int planted = 0;
  std::thread neighbour([&] {
    const fs::path temporary = copy.string() + ".link";
    while (!finished) {
      std::error_code failed;
      fs::create_symlink(victim, temporary, failed);
      if (!failed) fs::rename(temporary, copy, failed);  // replaces whatever is there, at once
      planted += failed ? 0 : 1;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // A decrement may fail, cleanly, when a link takes the path between the removal of the last
  // one and the making of the copy; none that was reported done is lost.
  worker->Wait();
  finished = true;
  neighbour.join();
  const std::string output = worker->Output();
  const auto at = output.find("decremented ");
  ASSERT_NE(at, std::string::npos) << output;
  const long done = std::strtol(output.c_str() + at + 12, nullptr, 10);
  EXPECT_GT(done, kDecrements / 2) << output;
  EXPECT_GT(planted, 10);
  EXPECT_EQ(testing::ReadBytes(victim), victimBytes);
  EXPECT_EQ(StoredWords(), (Units{0, static_cast<std::uint16_t>(kStart - done)}));
}
#endif

// The last round a rewriting worker reported; `before` when it reported none.
long LastRound(const std::string& output, long before) {
  long round = before;
  for (std::size_t at = output.find("saved "); at != std::string::npos;
       at = output.find("saved ", at + 1)) {
    round = std::strtol(output.c_str() + at + 6, nullptr, 10);
  }
  return round;
}

// A process that rewrites a store of 1,000,000 words, each round all words one number, is
// killed at random moments: in its first load, in the copy, in the rewrite in place, in
// completing the save that the previous process left. The store always loads to one whole
// round, the last one the process reported or the one after it, and inspection sees the
// same round before the next load for writing completes a pending save.
TEST_F(StoreSharingTest, StoreOfAKilledWriterLoadsToTheRoundBeforeOrAfter) {
#ifdef _WIN32
  // Under Wine the handle of a terminated process can signal while its last write is still
  // landing, so what the test reads after the kill is not what the kill left.
  GTEST_SKIP() << "a kill is not a settled moment under Wine";
#endif
  constexpr std::size_t kWords = 1000000;
#ifdef __SANITIZE_THREAD__
  constexpr int kKills = 8;  // rounds take ten times as long; this test has no threads
#else
  constexpr int kKills = 24;
#endif
  MakeStore(device_, RecordOf(Units(kWords, 0)));
  const unsigned seed = std::random_device()();
  std::mt19937 random(seed);
  // The kills fall anywhere in the worker's start and its first three rounds, as long as
  // those take on this machine: the first worker, killed after two rounds, measures them.
  std::uniform_int_distribution<long> delay(0, 0);
  long round = 0;
  int copiesLeft = 0;
  int completed = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    const auto start = std::chrono::steady_clock::now();
    auto worker = StartWorker({"rewrite", std::to_string(kWords), std::to_string(round + 1)});
    ASSERT_TRUE(worker->Started());
    if (kill == 0) {
      ASSERT_TRUE(worker->AwaitOutput("saved ")) << worker->Output();
      const auto first = std::chrono::steady_clock::now();
      ASSERT_TRUE(worker->AwaitOutput("saved ", 2)) << worker->Output();
      const auto second = std::chrono::steady_clock::now();
      using std::chrono::duration_cast;
      using std::chrono::milliseconds;
      delay = std::uniform_int_distribution<long>(
          0, duration_cast<milliseconds>(first - start + 2 * (second - first)).count());
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay(random)));
    }
    worker->Kill();
    const long reported = LastRound(worker->Output(), round);
    copiesLeft += testing::CopyWaits(StorePath(device_)) ? 1 : 0;
    const Units seen = StoredWords(CStoreFile::Access::kReadOnly);
    const Units words = StoredWords();
    ASSERT_EQ(words.size(), kWords) << "kill " << kill << ", seed " << seed;
    const long stored = words[0];
    EXPECT_TRUE(stored == reported || stored == reported + 1)
        << "kill " << kill << ": reported " << reported << ", stored " << stored;
    EXPECT_EQ(words, Units(kWords, static_cast<std::uint16_t>(stored))) << "kill " << kill;
    EXPECT_EQ(seen, words) << "kill " << kill;
    EXPECT_FALSE(testing::CopyWaits(StorePath(device_))) << "kill " << kill;
    completed += stored > reported ? 1 : 0;
    round = stored;
  }
  std::printf(
      "%d kills within %ld ms of a start, %ld rounds saved, %d left a copy, %d saves completed "
      "after the kill\n",
      kKills, delay.max(), round, copiesLeft, completed);
}

}  // namespace
}  // namespace tarvimo
