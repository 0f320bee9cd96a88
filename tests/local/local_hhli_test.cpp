#include "local/local_hhli.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "tests/support/hang_guard.h"
#include "tests/support/store_fixture.h"

namespace tarvimo {
namespace {

using testing::ReadBytes;
using testing::RecordOf;
using testing::TestDevice;
using testing::WriteBytes;

// Runs the call on a thread of its own and waits for it. A call that has not returned after
// a minute hangs: the hang guard then ends the test program with a message.
void ReturnsAtAll(const std::function<void()>& call) {
  const auto guard = testing::HangGuard("a call did not return: it hangs", 60);
  std::thread(call).join();
}

constexpr std::int32_t kMaxWords = static_cast<std::int32_t>(MemoryRecord::kMaxWords);

class LocalHhliTest : public testing::StoreMachine {
 protected:
  void SetUp() override {
    StoreMachine::SetUp();
    devices_ = {device_};
  }

  std::unique_ptr<CLocalHHLI> NewAccess() {
    return std::make_unique<CLocalHHLI>(
        keys_, [this] { return devices_; }, Locator());
  }

  // A store with the words, opened by a new access object.
  std::unique_ptr<CLocalHHLI> OpenWith(std::vector<std::uint16_t> words) {
    MakeStore(device_, RecordOf(std::move(words)));
    auto access = NewAccess();
    EXPECT_EQ(access->Initialize(), kHhliOk);
    return access;
  }

  std::vector<std::uint8_t> FileBytes() { return ReadBytes(StorePath(device_)); }

  // The words as the store file holds them, read through a fresh store.
  const DeviceInfo device_ = TestDevice('E');
  DeviceInfoList devices_;
};

TEST_F(LocalHhliTest, BeforeInitializeOnlyReadsWorkAndSeeAnEmptyMemory) {
  MakeStore(device_, RecordOf({1, 2}));
  auto access = NewAccess();
  const std::uint16_t word = 1;
  std::uint16_t out[2] = {9, 9};
  std::int32_t size = -1;
  DeviceInfo info;
  EXPECT_EQ(access->Write(0, 1, &word), kHhliNotOpenForWriting);
  EXPECT_EQ(access->Increment(0, nullptr), kHhliNotOpenForWriting);
  EXPECT_EQ(access->Decrement(0, nullptr), kHhliNotOpenForWriting);
  EXPECT_EQ(access->Read(0, 2, out), kHhliOk);
  EXPECT_EQ(out[0] + out[1], 0);
  EXPECT_EQ(access->GetUserSpaceSize(&size), kHhliOk);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(access->GetDriveInfo(info), kHhliNoDevice);
  EXPECT_EQ(info, DeviceInfo{});
}

TEST_F(LocalHhliTest, InitializeTakesTheFirstCandidateWhoseStoreLoads) {
  const DeviceInfo bare = TestDevice('D', "NOSTORE1");
  const DeviceInfo broken = TestDevice('F', "BROKEN01");
  const DeviceInfo generated = TestDevice('C', "6&ABC&0");
  MakeStore(device_, RecordOf({}));
  MakeStore(broken, RecordOf({}));
  WriteBytes(StorePath(broken), std::vector<std::uint8_t>(220, 1));
  MakeStore(generated, RecordOf({}));
  struct Case {
    DeviceInfoList candidates;
    std::int32_t result;
  };
  const Case cases[] = {
      {{}, kHhliNoDevice},
      {{bare}, kHhliNoDevice},
      {{generated}, kHhliNoDevice},  // never a candidate: its serial number is made up
      {{broken}, kHhliStoreNotLoaded},
      {{broken, bare}, kHhliStoreNotLoaded},
      {{bare, device_}, kHhliOk},
      {{broken, device_}, kHhliOk},
  };
  for (const Case& c : cases) {
    devices_ = c.candidates;
    auto access = NewAccess();
    EXPECT_EQ(access->Initialize(), c.result) << c.candidates.size();
    DeviceInfo info;
    EXPECT_EQ(access->GetDriveInfo(info), c.result == kHhliOk ? kHhliOk : kHhliNoDevice);
    if (c.result == kHhliOk) {
      EXPECT_EQ(info, device_);
    }
  }
}

TEST_F(LocalHhliTest, DongleListAppendsAfterWhatTheListHolds) {
  devices_ = {TestDevice('F', "S1"), TestDevice('G', "6&1&0"), TestDevice('H', "S3")};
  auto access = NewAccess();
  DeviceInfoList list = {TestDevice('X', "A"), TestDevice('Y', "B")};
  EXPECT_EQ(access->GetPossibleDongleList(list), kHhliOk);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].DriveLetter, WString(u"X"));
  EXPECT_EQ(list[1].DriveLetter, WString(u"Y"));
  EXPECT_EQ(list[2].DriveLetter, WString(u"F"));
  EXPECT_EQ(list[3].DriveLetter, WString(u"H"));
}

TEST_F(LocalHhliTest, IncrementAndDecrementStopAtTheirLimitsWithoutRewriting) {
  auto access = OpenWith({65535, 1});
  const auto before = FileBytes();
  std::uint16_t value = 0;
  EXPECT_EQ(access->Increment(0, &value), kHhliAlreadyMaximum);
  EXPECT_EQ(value, 65535);
  EXPECT_EQ(access->Decrement(5, &value), kHhliAlreadyZero);
  EXPECT_EQ(FileBytes(), before);
  EXPECT_EQ(access->Decrement(1, &value), kHhliOk);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(access->Decrement(1, &value), kHhliAlreadyZero);
  EXPECT_EQ(StoredWords(device_), (Units{65535, 0}));
}

TEST_F(LocalHhliTest, IncrementBeyondTheEndGrowsWithZeros) {
  auto access = OpenWith({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  std::uint16_t value = 0;
  EXPECT_EQ(access->Increment(12, &value), kHhliOk);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(access->Increment(12, nullptr), kHhliOk);
  std::int32_t size = 0;
  EXPECT_EQ(access->GetUserSpaceSize(&size), kHhliOk);
  EXPECT_EQ(size, 13);
  EXPECT_EQ(StoredWords(device_), (Units{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0, 2}));
}

TEST_F(LocalHhliTest, ReadsPastTheEndGiveZerosAndWritesGrowTheMemory) {
  auto access = OpenWith({});
  const std::uint16_t word = 77;
  EXPECT_EQ(access->Write(10, 1, &word), kHhliOk);
  std::int32_t size = 0;
  EXPECT_EQ(access->GetUserSpaceSize(&size), kHhliOk);
  EXPECT_EQ(size, 11);
  const std::uint16_t pair[2] = {5, 6};
  EXPECT_EQ(access->Write(7, 2, pair), kHhliOk);
  std::uint16_t out[4] = {1, 1, 1, 1};
  EXPECT_EQ(access->Read(9, 4, out), kHhliOk);
  EXPECT_EQ(Units(out, out + 4), (Units{0, 77, 0, 0}));
  EXPECT_EQ(access->Read(0, 0, out), kHhliOk);
  EXPECT_EQ(StoredWords(device_), (Units{0, 0, 0, 0, 0, 0, 0, 5, 6, 0, 77}));
}

TEST_F(LocalHhliTest, BadArgumentsAndNegativePositionsChangeNothing) {
  auto access = OpenWith({3, 3});
  const auto before = FileBytes();
  std::uint16_t words[2] = {1, 1};
  std::int32_t size = 0;
  EXPECT_EQ(access->Increment(-1, nullptr), kHhliBadArgument);
  EXPECT_EQ(access->Decrement(-1, nullptr), kHhliBadArgument);
  EXPECT_EQ(access->Write(-1, 1, words), kHhliBadArgument);
  EXPECT_EQ(access->Write(0, 0, words), kHhliBadArgument);
  EXPECT_EQ(access->Write(0, 1, nullptr), kHhliBadArgument);
  // Nothing may reach beyond the largest memory a store holds.
  EXPECT_EQ(access->Write(0x7FFFFFFF, 2, words), kHhliBadArgument);
  EXPECT_EQ(access->Write(0x7FFFFFFF, 1, words), kHhliBadArgument);
  EXPECT_EQ(access->Write(2147483600, 1, words), kHhliBadArgument);
  EXPECT_EQ(access->Write(kMaxWords, 1, words), kHhliBadArgument);
  EXPECT_EQ(access->Write(kMaxWords - 1, 2, words), kHhliBadArgument);
  EXPECT_EQ(access->Increment(kMaxWords, nullptr), kHhliBadArgument);
  // A decrement never grows the memory: beyond the limit, as beyond the end, the word is 0.
  std::uint16_t newValue = 9;
  EXPECT_EQ(access->Decrement(kMaxWords, &newValue), kHhliAlreadyZero);
  EXPECT_EQ(newValue, 0);
  EXPECT_EQ(access->Decrement(0x7FFFFFFF, nullptr), kHhliAlreadyZero);
  EXPECT_EQ(access->Read(-1, 1, words), kHhliBadArgument);
  EXPECT_EQ(access->Read(0, -1, words), kHhliBadArgument);
  EXPECT_EQ(access->Read(0, 1, nullptr), kHhliBadArgument);
  EXPECT_EQ(access->GetUserSpaceSize(nullptr), kHhliBadArgument);
  EXPECT_EQ(access->CommitTransaction(), kHhliBadArgument);
  EXPECT_EQ(access->AbortTransaction(), kHhliBadArgument);
  EXPECT_EQ(FileBytes(), before);
  EXPECT_EQ(access->GetUserSpaceSize(&size), kHhliOk);  // the object is still usable
  EXPECT_EQ(size, 2);
}

TEST_F(LocalHhliTest, NestedTransactionsReachTheFileOnlyAtTheOutermostCommit) {
  for (bool commit : {true, false}) {
    testing::fs::remove_all(StorePath(device_));
    auto access = OpenWith({1, 1, 1});
    const auto before = FileBytes();
    const std::uint16_t two = 2, three = 3;
    ASSERT_EQ(access->BeginTransaction(), kHhliOk);
    EXPECT_EQ(access->Write(0, 1, &two), kHhliOk);
    ASSERT_EQ(access->BeginTransaction(), kHhliOk);
    EXPECT_EQ(access->Write(2, 1, &three), kHhliOk);
    EXPECT_EQ(access->CommitTransaction(), kHhliOk);
    EXPECT_EQ(FileBytes(), before);
    std::uint16_t seen[3] = {};
    EXPECT_EQ(access->Read(0, 3, seen), kHhliOk);  // the working copy, not the file
    EXPECT_EQ(Units(seen, seen + 3), (Units{2, 1, 3}));
    if (commit) {
      EXPECT_EQ(access->CommitTransaction(), kHhliOk);
      EXPECT_EQ(StoredWords(device_), (Units{2, 1, 3}));
    } else {
      EXPECT_EQ(access->AbortTransaction(), kHhliOk);
      EXPECT_EQ(FileBytes(), before);
    }
  }
}

TEST_F(LocalHhliTest, DestroyingWithOpenTransactionsWritesNothing) {
  auto access = OpenWith({4});
  const auto before = FileBytes();
  const std::uint16_t word = 5;
  ASSERT_EQ(access->BeginTransaction(), kHhliOk);
  ASSERT_EQ(access->BeginTransaction(), kHhliOk);
  EXPECT_EQ(access->Write(0, 1, &word), kHhliOk);
  access.reset();
  EXPECT_EQ(FileBytes(), before);
}

TEST_F(LocalHhliTest, HeaderFieldsTravelUnchanged) {
  MemoryRecord record = RecordOf({1});
  record.version = 3;
  record.reserved32 = 0xDEADBEEF;
  record.reserved16Second = 0x1234;
  MakeStore(device_, record);
  auto access = NewAccess();
  ASSERT_EQ(access->Initialize(), kHhliOk);
  ASSERT_EQ(access->Increment(0, nullptr), kHhliOk);
  CStoreFile store(keys_, Locator());
  Units payload;
  ASSERT_EQ(store.Open(&device_), CStoreFile::OpenOutcome::kOpen);
  ASSERT_TRUE(store.Load(&payload));
  record.words = {2};
  EXPECT_EQ(payload, PackRecord(record));
}

// A payload that holds units but no record reads as an empty memory, and no write replaces
// what is left of it: damage where the record begins (two bytes at offset 120, found in the
// field) or a payload that never held a record. A payload with no units still takes writes.
TEST_F(LocalHhliTest, PayloadWithoutMagicReadsAsEmptyMemoryAndIsNeverOverwritten) {
  const Units six = {1, 2, 3, 4, 5, 6};
  auto access = OpenWith(six);
  const std::function<void()> damages[] = {
      [&] {
        auto bytes = FileBytes();
        bytes[120] ^= 0x5A;
        bytes[121] ^= 0xA5;
        WriteBytes(StorePath(device_), bytes);
      },
      [&] {
        CStoreFile store(keys_, Locator());
        ASSERT_EQ(store.Open(&device_), CStoreFile::OpenOutcome::kOpen);
        ASSERT_TRUE(store.Save(Units{0x1111, 1, 0, 0, 0, 0, 8, 8}));
      },
  };
  const auto good = FileBytes();
  for (const auto& damage : damages) {
    WriteBytes(StorePath(device_), good);  // the open store is never removed: Windows keeps it
    damage();
    const auto damaged = FileBytes();
    {
      CStoreFile store(keys_, Locator());
      Units payload;
      ASSERT_EQ(store.Open(&device_, CStoreFile::Access::kReadWrite, &payload),
                CStoreFile::OpenOutcome::kOpen);
      ASSERT_TRUE(HoldsUnitsWithoutRecord(payload));
    }
    std::int32_t size = -1;
    std::uint16_t out[2] = {7, 7};
    EXPECT_EQ(access->GetUserSpaceSize(&size), kHhliOk);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(access->Read(2, 2, out), kHhliOk);
    EXPECT_EQ(Units(out, out + 2), (Units{0, 0}));
    const std::uint16_t word = 99;
    EXPECT_EQ(access->Write(3, 1, &word), kHhliBadArgument);
    EXPECT_EQ(access->Increment(0, nullptr), kHhliBadArgument);
    EXPECT_EQ(access->Decrement(0, nullptr), kHhliAlreadyZero);
    ASSERT_EQ(access->BeginTransaction(), kHhliOk);
    EXPECT_EQ(access->Write(0, 1, &word), kHhliOk);
    EXPECT_EQ(access->CommitTransaction(), kHhliBadArgument);
    EXPECT_EQ(FileBytes(), damaged) << "the intact words are still in the file";
  }
  // No units at all: an empty memory that takes writes.
  {
    CStoreFile store(keys_, Locator());
    ASSERT_EQ(store.Open(&device_), CStoreFile::OpenOutcome::kOpen);
    ASSERT_TRUE(store.Save(Units{}));
  }
  const std::uint16_t word = 42;
  EXPECT_EQ(access->Write(1, 1, &word), kHhliOk);
  EXPECT_EQ(StoredWords(device_), (Units{0, 42}));
}

TEST_F(LocalHhliTest, LargestMemoryAWriteMakesLoadsAgain) {
  auto access = OpenWith({1});
  const std::uint16_t word = 0xBEEF;
  ASSERT_EQ(access->Write(kMaxWords - 1, 1, &word), kHhliOk);
  access = NewAccess();
  ASSERT_EQ(access->Initialize(), kHhliOk);
  std::uint16_t out[3] = {};
  ASSERT_EQ(access->Read(kMaxWords - 2, 3, out), kHhliOk);
  EXPECT_EQ(Units(out, out + 3), (Units{0, 0xBEEF, 0}));
}

// A cut store never loads as fewer words, so no change can make the loss permanent.
TEST_F(LocalHhliTest, CutStoreIsNeverOpenedNorOverwritten) {
  Units words(100);
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = static_cast<std::uint16_t>(i + 1);
  auto open = OpenWith(words);
  const auto good = FileBytes();
  for (std::size_t keep = 0; keep < good.size(); ++keep) {
    const std::vector<std::uint8_t> cut(good.begin(), good.begin() + keep);
    WriteBytes(StorePath(device_), cut);
    EXPECT_EQ(NewAccess()->Initialize(), kHhliStoreNotLoaded) << keep;
    EXPECT_EQ(open->Increment(0, nullptr), kHhliBadArgument) << keep;
    EXPECT_EQ(FileBytes(), cut) << keep;
  }
  WriteBytes(StorePath(device_), good);
  EXPECT_EQ(open->Increment(0, nullptr), kHhliOk);
  words[0] = 2;
  EXPECT_EQ(StoredWords(device_), words);
}

TEST_F(LocalHhliTest, StoreThatStopsLoadingIsNeverOverwritten) {
  auto access = OpenWith({5, 5});
  WriteBytes(StorePath(device_), std::vector<std::uint8_t>(230, 0xEE));  // damaged
  const auto before = FileBytes();
  const std::uint16_t word = 1;
  std::uint16_t out[2] = {};
  std::int32_t size = 0;
  EXPECT_EQ(access->Increment(0, nullptr), kHhliBadArgument);
  EXPECT_EQ(access->Decrement(0, nullptr), kHhliBadArgument);
  EXPECT_EQ(access->Write(0, 1, &word), kHhliBadArgument);
  EXPECT_EQ(access->Read(0, 2, out), kHhliBadArgument);
  EXPECT_EQ(access->GetUserSpaceSize(&size), kHhliBadArgument);
  // A caller's transaction over the failed load can not be committed either.
  EXPECT_EQ(access->BeginTransaction(), kHhliBadArgument);
  EXPECT_EQ(access->Write(0, 1, &word), kHhliBadArgument);
  EXPECT_EQ(access->CommitTransaction(), kHhliBadArgument);
  EXPECT_EQ(FileBytes(), before);
}

#ifndef _WIN32
// The write stops inside the payload: each operation reports it, and the store keeps the
// words it had, so the next operation works on them.
TEST_F(LocalHhliTest, FailedSaveIsReportedAndKeepsTheWords) {
  auto access = OpenWith({5, 6, 7});
  std::int32_t write = 0, increment = 0, commit = 0;
  {
    testing::FileSizeLimit limit(134);
    const std::uint16_t word = 9;
    write = access->Write(0, 1, &word);
    increment = access->Increment(1, nullptr);
    access->BeginTransaction();
    access->Write(2, 1, &word);
    commit = access->CommitTransaction();
  }
  EXPECT_EQ(write, kHhliBadArgument);
  EXPECT_EQ(increment, kHhliBadArgument);
  EXPECT_EQ(commit, kHhliBadArgument);
  EXPECT_EQ(StoredWords(device_), (Units{5, 6, 7}));
  EXPECT_EQ(access->Increment(1, nullptr), kHhliOk);
  EXPECT_EQ(StoredWords(device_), (Units{5, 7, 7}));
}

// The store file replaced by a backup, then removed, under an open access object (as under a
// running service): every decrement it reports is one that the file at the path keeps.
TEST_F(LocalHhliTest, DecrementsReachTheStoreAtThePathAfterItIsReplaced) {
  auto access = OpenWith({10});
  const testing::fs::path backup = StorePath(device_).string() + ".backup";
  testing::fs::copy_file(StorePath(device_), backup);
  std::uint16_t value = 0;
  ASSERT_EQ(access->Decrement(0, &value), kHhliOk);
  ASSERT_EQ(value, 9);
  testing::fs::rename(backup, StorePath(device_));
  for (std::uint16_t expected : {9, 8, 7}) {
    ASSERT_EQ(access->Decrement(0, &value), kHhliOk);
    EXPECT_EQ(value, expected);
    EXPECT_EQ(StoredWords(device_), Units{expected});
  }
  testing::fs::remove(StorePath(device_));
  EXPECT_EQ(access->Decrement(0, &value), kHhliBadArgument);
  EXPECT_EQ(access->Read(0, 1, &value), kHhliBadArgument);
  EXPECT_FALSE(testing::fs::exists(StorePath(device_)));
}
#endif

// A transaction belongs to the thread that began it: others can neither end it nor slip
// their own calls into it.
TEST_F(LocalHhliTest, OnlyTheOwningThreadEndsATransaction) {
  auto access = OpenWith({1, 1});
  const std::uint16_t two = 2;
  ASSERT_EQ(access->BeginTransaction(), kHhliOk);
  ASSERT_EQ(access->Write(0, 1, &two), kHhliOk);
  std::int32_t commit = -1, abort = -1;
  ReturnsAtAll([&] {
    commit = access->CommitTransaction();
    abort = access->AbortTransaction();
  });
  EXPECT_EQ(commit, kHhliBadArgument);
  EXPECT_EQ(abort, kHhliBadArgument);

  // Another thread's call waits until the transaction ends, then sees what it committed.
  std::atomic<bool> readDone{false};
  std::uint16_t seen[2] = {};
  std::thread reader([&] {
    access->Read(0, 2, seen);
    readDone = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(readDone.load()) << "a read ran inside another thread's transaction";
  std::uint16_t mine[2] = {};
  ASSERT_EQ(access->Read(0, 2, mine), kHhliOk);
  EXPECT_EQ(Units(mine, mine + 2), (Units{2, 1})) << "the transaction is still whole";
  EXPECT_EQ(access->CommitTransaction(), kHhliOk);
  reader.join();
  EXPECT_EQ(Units(seen, seen + 2), (Units{2, 1}));
  EXPECT_EQ(StoredWords(device_), (Units{2, 1}));
  EXPECT_EQ(access->CommitTransaction(), kHhliBadArgument);  // none open any more
}

// A thread that ends with transactions open gives the object up: its working copies are
// discarded unwritten, and everyone else goes on with the store as it is.
TEST_F(LocalHhliTest, ThreadThatEndsInATransactionDoesNotWedgeTheObject) {
  auto access = OpenWith({1, 1});
  std::thread([&] {
    const std::uint16_t nine = 9;
    access->BeginTransaction();
    access->Write(0, 1, &nine);
    access->BeginTransaction();
  }).join();
  std::uint16_t seen[2] = {};
  std::int32_t read = -1, write = -1;
  const std::uint16_t three = 3;
  ReturnsAtAll([&] {
    read = access->Read(0, 2, seen);
    write = access->Write(1, 1, &three);
  });
  EXPECT_EQ(read, kHhliOk);
  EXPECT_EQ(Units(seen, seen + 2), (Units{1, 1}));
  EXPECT_EQ(write, kHhliOk);
  EXPECT_EQ(StoredWords(device_), (Units{1, 3}));
  EXPECT_EQ(access->CommitTransaction(), kHhliBadArgument);  // nothing is left open

  // The store's lock goes with the thread too: another object need not wait for this one.
  std::thread([&] { access->BeginTransaction(); }).join();
  std::int32_t other = -1;
  ReturnsAtAll([&] {
    auto second = NewAccess();
    other = second->Initialize() == kHhliOk ? second->Write(0, 1, &three) : -1;
  });
  EXPECT_EQ(other, kHhliOk);
  EXPECT_EQ(StoredWords(device_), (Units{3, 3}));
}

// Destruction neither waits for nor writes the transaction of a thread that is still alive.
TEST_F(LocalHhliTest, DestroyingDiscardsAnotherThreadsTransaction) {
  auto access = OpenWith({4});
  const auto before = FileBytes();
  std::promise<void> begun, destroyed;
  std::thread holder([&] {
    const std::uint16_t five = 5;
    access->BeginTransaction();
    access->Write(0, 1, &five);
    begun.set_value();
    destroyed.get_future().wait();  // ends without touching the object again
  });
  begun.get_future().wait();
  ReturnsAtAll([&] { access.reset(); });
  destroyed.set_value();
  holder.join();
  EXPECT_EQ(FileBytes(), before);
}

TEST_F(LocalHhliTest, ConcurrentCallersNeverInterleave) {
  auto access = OpenWith({0, 0});
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if (t % 2 == 0) {
          if (access->Increment(0, nullptr) != kHhliOk) ++failures;
          continue;
        }
        // A caller's own transaction: read, then write back one more, on both words.
        std::uint16_t words[2] = {};
        if (access->BeginTransaction() != kHhliOk) ++failures;
        access->Read(0, 2, words);
        words[0]++;
        words[1]++;
        if (access->Write(0, 2, words) != kHhliOk) ++failures;
        if (access->CommitTransaction() != kHhliOk) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(StoredWords(device_), (Units{kThreads * kRounds, kThreads / 2 * kRounds}));
}

}  // namespace
}  // namespace tarvimo
