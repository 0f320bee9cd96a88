#include "local/store_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "tests/support/hang_guard.h"
#include "tests/support/store_fixture.h"
#include "util/coding.h"
#include "util/store_cipher.h"

namespace tarvimo {
namespace {

using testing::ReadBytes;
using testing::RecordOf;
using testing::TestDevice;
using testing::WriteBytes;

class StoreFileTest : public testing::StoreMachine {
 protected:
  const DeviceInfo device_ = TestDevice('E');

  CStoreFile NewStore() { return CStoreFile(keys_, Locator()); }

  // The deciphered file, as its units.
  Units PlainUnits() {
    auto bytes = ReadBytes(StorePath(device_));
    DecipherBuffer(keys_->Cipher(), bytes.data(), bytes.size());
    Units units(bytes.size() / 2);
    for (std::size_t i = 0; i < units.size(); ++i) units[i] = DecodeFixed16(&bytes[2 * i]);
    return units;
  }

  // Enciphers the units, with one more byte when asked, into the device's store file.
  void WritePlain(const Units& units, bool oddByte = false) {
    std::vector<std::uint8_t> bytes;
    for (std::uint16_t unit : units) PutFixed16(bytes, unit);
    EncipherBuffer(keys_->Cipher(), bytes.data(), bytes.size());
    if (oddByte) bytes.push_back(0x42);
    WriteBytes(StorePath(device_), bytes);
  }

  // The payload of the device's store through a fresh store, or nothing when it does not load.
  std::optional<Units> LoadedPayload(CStoreFile::Access access = CStoreFile::Access::kReadWrite) {
    CStoreFile store = NewStore();
    Units payload;
    if (store.Open(&device_, access, &payload) != CStoreFile::OpenOutcome::kOpen) {
      return std::nullopt;
    }
    return payload;
  }
};

TEST_F(StoreFileTest, CreatedStoreOpensAndLoadsItsPayload) {
  MakeStore(device_, RecordOf({1, 2, 3}));
  CStoreFile store = NewStore();
  ASSERT_EQ(store.Open(&device_), CStoreFile::OpenOutcome::kOpen);
  ASSERT_NE(store.Device(), nullptr);
  EXPECT_EQ(*store.Device(), device_);
  Units payload;
  ASSERT_TRUE(store.Load(&payload));
  EXPECT_EQ(payload, PackRecord(RecordOf({1, 2, 3})));
}

TEST_F(StoreFileTest, LayoutHoldsCheckTextStampPayloadAndTrailer) {
  MakeStore(device_, RecordOf({7, 8}));
  const Units units = PlainUnits();
  ASSERT_EQ(units.size(), 112u);  // 110 framing units and 2 words
  EXPECT_EQ(Units(units.begin() + 8, units.begin() + 48), keys_->CheckText());
  for (std::size_t i = 48; i < 64; ++i) {
    const char16_t c = units[i];
    EXPECT_TRUE((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')) << i;
  }
  EXPECT_EQ(Units(units.begin() + 64, units.end() - 40), PackRecord(RecordOf({7, 8})));
  EXPECT_EQ(Units(units.end() - 40, units.end()), keys_->TrailerText(device_));
}

TEST_F(StoreFileTest, SizesFollowTheWordsAndOnlyTheTailStaysInTheClear) {
  MakeStore(device_, RecordOf({}));
  CStoreFile store = NewStore();
  ASSERT_EQ(store.Open(&device_), CStoreFile::OpenOutcome::kOpen);
  // 0 words: 220 bytes, the last 4 in the clear; 2 words: 224 bytes, all enciphered.
  for (std::size_t words = 0; words <= 3; ++words) {
    ASSERT_TRUE(store.Save(PackRecord(RecordOf(Units(words, 0x5151)))));
    const auto raw = ReadBytes(StorePath(device_));
    ASSERT_EQ(raw.size(), 220 + 2 * words);
    auto plain = raw;
    DecipherBuffer(keys_->Cipher(), plain.data(), plain.size());
    const std::size_t clear = raw.size() % 8;
    for (std::size_t block = 0; block + 8 <= raw.size(); block += 8) {
      EXPECT_NE(std::vector<std::uint8_t>(raw.begin() + block, raw.begin() + block + 8),
                std::vector<std::uint8_t>(plain.begin() + block, plain.begin() + block + 8))
          << words << " words, block at " << block;
    }
    EXPECT_TRUE(std::equal(raw.end() - clear, raw.end(), plain.end() - clear)) << words;
    const Units trailer = keys_->TrailerText(device_);
    EXPECT_EQ(plain[raw.size() - 2], trailer[39] & 0xFF) << words;
  }
  ASSERT_TRUE(store.Save(PackRecord(RecordOf({}))));  // a longer old file is cut
  EXPECT_EQ(ReadBytes(StorePath(device_)).size(), 220u);
}

TEST_F(StoreFileTest, EverySaveLooksNewButLoadsTheSame) {
  MakeStore(device_, RecordOf({5}));
  CStoreFile store = NewStore();
  ASSERT_EQ(store.Open(&device_), CStoreFile::OpenOutcome::kOpen);
  ASSERT_TRUE(store.Save(PackRecord(RecordOf({9, 9}))));
  const auto first = ReadBytes(StorePath(device_));
  const Units firstPlain = PlainUnits();
  ASSERT_TRUE(store.Save(PackRecord(RecordOf({9, 9}))));
  const auto second = ReadBytes(StorePath(device_));
  const Units secondPlain = PlainUnits();
  EXPECT_NE(first, second);
  EXPECT_NE(Units(firstPlain.begin(), firstPlain.begin() + 8),
            Units(secondPlain.begin(), secondPlain.begin() + 8))
      << "a new random prefix on every save";
  EXPECT_EQ(Units(firstPlain.begin() + 8, firstPlain.begin() + 48),
            Units(secondPlain.begin() + 8, secondPlain.begin() + 48));
  EXPECT_EQ(LoadedPayload(), PackRecord(RecordOf({9, 9})));
  WriteBytes(StorePath(device_), first);
  EXPECT_EQ(LoadedPayload(), PackRecord(RecordOf({9, 9})));
}

TEST_F(StoreFileTest, StampIsZerosWhenTheLastWriteTimeCannotBeRead) {
  MakeStore(device_, RecordOf({5}));
  auto faults = std::make_shared<testing::MediumFaults>();
  CStoreFile store(keys_, Locator(), testing::FaultyOpener(faults));
  ASSERT_EQ(store.Open(&device_), CStoreFile::OpenOutcome::kOpen);
  const Units before = PlainUnits();
  EXPECT_NE(Units(before.begin() + 48, before.begin() + 64), Units(16, u'0'));
  faults->lastWriteTimeFails = true;
  ASSERT_TRUE(store.Save(PackRecord(RecordOf({6, 7}))));
  const Units units = PlainUnits();
  EXPECT_EQ(Units(units.begin() + 48, units.begin() + 64), Units(16, u'0'));
  EXPECT_EQ(LoadedPayload(), PackRecord(RecordOf({6, 7})));
}

// The stamp is the file's last-write time before each save, whether this object or another
// wrote last. The file's time is moved back by a day, then by two, so that each figure is
// told apart from the time of the save itself.
TEST_F(StoreFileTest, StampIsTheLastWriteTimeBeforeEachSave) {
  using Hours = std::chrono::hours;
  constexpr double kTicksPerHour = 36e9;  // 100-nanosecond intervals
  const testing::fs::path path = StorePath(device_);
  MakeStore(device_, RecordOf({5}));
  auto stampHours = [&] {
    const Units units = PlainUnits();
    std::uint64_t ticks = 0;
    for (std::size_t i = 48; i < 64; ++i) {
      const char16_t c = units[i];
      ticks = ticks * 16 + static_cast<std::uint64_t>(c <= u'9' ? c - u'0' : c - u'a' + 10);
    }
    return static_cast<double>(ticks) / kTicksPerHour;
  };
  CStoreFile store = NewStore();
  ASSERT_EQ(store.Open(&device_), CStoreFile::OpenOutcome::kOpen);
  testing::fs::last_write_time(path, testing::fs::last_write_time(path) - Hours(24));
  ASSERT_TRUE(store.Save(PackRecord(RecordOf({6}))));
  const double dayBack = stampHours();
  ASSERT_TRUE(store.Save(PackRecord(RecordOf({7}))));  // after its own save: about now
  const double now = stampHours();
  EXPECT_NEAR(now - dayBack, 24.0, 0.1);

  CStoreFile other = NewStore();
  ASSERT_EQ(other.Open(&device_), CStoreFile::OpenOutcome::kOpen);
  ASSERT_TRUE(other.Save(PackRecord(RecordOf({8}))));
  testing::fs::last_write_time(path, testing::fs::last_write_time(path) - Hours(48));
  ASSERT_TRUE(store.Save(PackRecord(RecordOf({9}))));  // another wrote last: its time counts
  EXPECT_NEAR(now - stampHours(), 48.0, 0.1);
  EXPECT_EQ(LoadedPayload(), PackRecord(RecordOf({9})));
}

TEST_F(StoreFileTest, OpenReadsOnceAndInspectionOpensForReadingOnly) {
  MakeStore(device_, RecordOf({3, 4}));
  auto faults = std::make_shared<testing::MediumFaults>();
  CStoreFile store(keys_, Locator(), testing::FaultyOpener(faults));
  Units payload;
  ASSERT_EQ(store.Open(&device_, CStoreFile::Access::kReadOnly, &payload),
            CStoreFile::OpenOutcome::kOpen);
  EXPECT_EQ(faults->mode, platform::File::Mode::kReadExisting);
  EXPECT_EQ(faults->reads, 1);
  EXPECT_EQ(faults->copyReads, 1) << "the header of the copy beside it";
  EXPECT_EQ(payload, PackRecord(RecordOf({3, 4})));
  store.Close();
  ASSERT_EQ(store.Open(&device_), CStoreFile::OpenOutcome::kOpen);
  EXPECT_EQ(faults->mode, platform::File::Mode::kOpenExisting);
}

TEST_F(StoreFileTest, MissingFileOrFolderOfThatNameIsNoStore) {
  CStoreFile store = NewStore();
  EXPECT_EQ(store.Open(nullptr), CStoreFile::OpenOutcome::kNoStoreFile);
  EXPECT_EQ(store.Open(&device_), CStoreFile::OpenOutcome::kNoStoreFile);
  testing::fs::create_directories(StorePath(device_));
  EXPECT_EQ(store.Open(&device_), CStoreFile::OpenOutcome::kNoStoreFile);
  EXPECT_FALSE(store.IsOpen());
  EXPECT_FALSE(store.Load(nullptr));
  EXPECT_FALSE(store.Save(PackRecord(RecordOf({1}))));
  EXPECT_EQ(store.Create(device_, PackRecord(RecordOf({}))),
            CStoreFile::CreateOutcome::kAlreadyThere);
}

TEST_F(StoreFileTest, DamagedOrForeignFilesDoNotLoad) {
  MakeStore(device_, RecordOf({1, 2, 3}));
  const auto good = ReadBytes(StorePath(device_));
  auto flipped = good;
  flipped[40] ^= 0x01;  // inside the check text
  const std::vector<std::vector<std::uint8_t>> bad = {
      {},
      std::vector<std::uint8_t>(good.begin(), good.begin() + 95),
      std::vector<std::uint8_t>(300, 0x5A),
      flipped,
  };
  for (const auto& bytes : bad) {
    WriteBytes(StorePath(device_), bytes);
    CStoreFile store = NewStore();
    EXPECT_EQ(store.Open(&device_), CStoreFile::OpenOutcome::kNotLoaded) << bytes.size();
    EXPECT_EQ(store.LastProblem(), CStoreFile::Problem::kCheckText) << bytes.size();
    EXPECT_FALSE(store.IsOpen());
  }
  WriteBytes(StorePath(device_), good);
  // The store of another device, under this device's name: its trailer gives it away.
  const DeviceInfo other = TestDevice('E', "OTHER0000001");
  MakeStore(other, RecordOf({1, 2, 3}));
  WriteBytes(StorePath(device_), ReadBytes(StorePath(other)));
  {
    CStoreFile store = NewStore();
    EXPECT_EQ(store.Open(&device_), CStoreFile::OpenOutcome::kNotLoaded);
    EXPECT_EQ(store.LastProblem(), CStoreFile::Problem::kTrailer);
  }
  WriteBytes(StorePath(device_), good);
  std::string why;
  auto otherKeys = KeySource::FromProfileText(
      "cipher-key = 01020304\ncheck-text = " + std::string(40, 'x') + "\n", why);
  ASSERT_NE(otherKeys, nullptr);
  // Read under another key, through the file name that key gives.
  CStoreFile foreign(otherKeys, Locator());
  testing::fs::create_directories(StorePath(device_).parent_path());
  testing::fs::copy_file(StorePath(device_), StorePath(device_).parent_path() /
                                                 otherKeys->StoreFileName(device_).Narrow());
  EXPECT_EQ(foreign.Open(&device_), CStoreFile::OpenOutcome::kNotLoaded);
  CStoreFile noKeys(nullptr, Locator());
  EXPECT_EQ(noKeys.Open(&device_), CStoreFile::OpenOutcome::kNoStoreFile);
}

TEST_F(StoreFileTest, EveryCutOfAStoreFailsToLoad) {
  MakeStore(device_, RecordOf({1, 2, 3, 4, 5}));
  const auto good = ReadBytes(StorePath(device_));
  for (std::size_t keep = 0; keep < good.size(); ++keep) {
    WriteBytes(StorePath(device_), std::vector<std::uint8_t>(good.begin(), good.begin() + keep));
    CStoreFile store = NewStore();
    ASSERT_EQ(store.Open(&device_), CStoreFile::OpenOutcome::kNotLoaded) << keep;
    // Up to the end of the check text the check text is what is missing.
    EXPECT_EQ(store.LastProblem(),
              keep < 96 ? CStoreFile::Problem::kCheckText : CStoreFile::Problem::kTrailer)
        << keep;
  }
  WriteBytes(StorePath(device_), good);
  EXPECT_EQ(LoadedPayload(), PackRecord(RecordOf({1, 2, 3, 4, 5})));
}

TEST_F(StoreFileTest, ShortPayloadsAndAnOddByteLoadWhenTheTrailerIsIntact) {
  MakeStore(device_, RecordOf({}));
  const Units plain =
      PlainUnits();  // 110 units: prefix, check text, stamp, 6 header units, trailer
  const Units head(plain.begin(), plain.begin() + 48);
  const Units stamp(plain.begin() + 48, plain.begin() + 64);
  const Units trailer = keys_->TrailerText(device_);
  auto frame = [&](const Units& middle) {
    Units units = head;
    units.insert(units.end(), middle.begin(), middle.end());
    units.insert(units.end(), trailer.begin(), trailer.end());
    return units;
  };
  Units stampAndThree = stamp;
  stampAndThree.insert(stampAndThree.end(), {0xABEF, 2, 7});
  struct Case {
    Units middle;  // between the check text and the trailer
    Units payload;
  };
  const Case cases[] = {
      {{}, {}},                                       // 88 units: no stamp at all
      {Units(stamp.begin(), stamp.begin() + 5), {}},  // part of a stamp
      {stamp, {}},
      {stampAndThree, {0xABEF, 2, 7}},
  };
  for (const Case& c : cases) {
    for (bool oddByte : {false, true}) {
      WritePlain(frame(c.middle), oddByte);
      EXPECT_EQ(LoadedPayload(), c.payload) << c.middle.size() << (oddByte ? " and a byte" : "");
    }
  }
}

TEST_F(StoreFileTest, ByteSwappedPayloadLoadsToTheSameRecord) {
  MakeStore(device_, RecordOf({}));
  Units swapped = PackRecord(RecordOf({0x0102, 0xFFFE}));
  for (auto& unit : swapped) unit = static_cast<std::uint16_t>((unit << 8) | (unit >> 8));
  CStoreFile store = NewStore();
  ASSERT_EQ(store.Open(&device_), CStoreFile::OpenOutcome::kOpen);
  ASSERT_TRUE(store.Save(swapped));
  Units payload;
  ASSERT_TRUE(store.Load(&payload));
  MemoryRecord record;
  ASSERT_TRUE(UnpackRecord(payload, record));
  EXPECT_EQ(record, RecordOf({0x0102, 0xFFFE}));
}

// A platform file that does not open says which call failed, the system's code and words for
// it, and the path: nothing at the path, and a folder there, are told apart.
TEST_F(StoreFileTest, APlatformFileThatDoesNotOpenTellsWhy) {
  struct Row {
    const char* what;
    bool folder;
    std::uint32_t code;
  };
#ifdef _WIN32
  const Row rows[] = {{"nothing there", false, 2 /* ERROR_FILE_NOT_FOUND */},
                      {"a folder", true, 5 /* ERROR_ACCESS_DENIED */}};
#else
  const Row rows[] = {{"nothing there", false, ENOENT}, {"a folder", true, EISDIR}};
#endif
  const std::u16string path(CStoreFile(keys_, Locator()).PathFor(device_).View());
  std::string reasons;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    testing::fs::create_directories(StorePath(device_).parent_path());
    if (row.folder) testing::fs::create_directory(StorePath(device_));
    platform::File file;
    const platform::Status status = file.Open(path, platform::File::Mode::kOpenExisting);
    EXPECT_FALSE(status.ok());
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(status.SystemCode(), row.code);
    EXPECT_EQ(status.Path(), path);
    const std::string reason = status.Reason();
    EXPECT_EQ(reason.rfind(std::string(status.Operation()) + ": ", 0), 0u) << reason;
    EXPECT_GT(reason.size(), std::string(status.Operation()).size() + 2) << reason;
    EXPECT_EQ(reason.find_first_of("\r\n"), std::string::npos) << reason;
    EXPECT_EQ(reasons.find(reason), std::string::npos) << "the same words for both: " << reason;
    reasons += reason + "|";
  }
}

// A rewrite that stops part way is reported, and the old content is put back where the
// medium still takes it: the store loads as before, never as a mix of old and new. The write
// stops in a scripted file everywhere, and on Linux also at a real file size limit.
TEST_F(StoreFileTest, FailedWriteIsReportedAndTheOldStoreStays) {
  const Units old = PackRecord(RecordOf({1, 2, 3}));
  const bool realLimits[] = {
      false,
#ifndef _WIN32
      true,
#endif
  };
  for (bool realLimit : realLimits) {
    // Before the payload, inside it, and past the old end of a store that grows.
    for (std::size_t limit : {100, 132, 230}) {
      testing::fs::remove_all(StorePath(device_));
      MakeStore(device_, RecordOf({1, 2, 3}));
      auto faults = std::make_shared<testing::MediumFaults>();
      CStoreFile store(keys_, Locator(), testing::FaultyOpener(faults));
      ASSERT_EQ(store.Open(&device_), CStoreFile::OpenOutcome::kOpen);
      bool saved = true;
      if (realLimit) {
#ifndef _WIN32
        testing::FileSizeLimit cut(limit);
        saved = store.Save(PackRecord(RecordOf(Units(12, 9))));
#endif
      } else {
        faults->writeLimit = limit;
        saved = store.Save(PackRecord(RecordOf(Units(12, 9))));
      }
      EXPECT_FALSE(saved) << limit;
      EXPECT_EQ(ReadBytes(StorePath(device_)).size(), 226u) << limit;
      EXPECT_EQ(LoadedPayload(), old) << limit << (realLimit ? " (real limit)" : "");
    }
  }
}

testing::fs::path CopyPath(const testing::fs::path& store) {
  return store.string() + ".pending";
}

// Every write, flush and truncation of a save fails in turn: once, as a write error does, or
// for good, as when the device is pulled. A save that reports a failure leaves the store
// loading to the memory before it, or, once the device was pulled, before or after it; a save
// that reports success (only the copy's last write failed) leaves the memory after it.
// Inspection sees the same memory before the next load for writing puts a pending save in
// place, and that load leaves no copy waiting.
TEST_F(StoreFileTest, SaveThatFailsAtAnyFileCallLeavesTheMemoryBeforeOrAfter) {
  const Units before = PackRecord(RecordOf({1, 2, 3}));
  const Units after = PackRecord(RecordOf(Units(12, 9)));
  for (bool pulled : {false, true}) {
    int afterSeen = 0;
    for (int k = 1;; ++k) {
      const std::string fault = (pulled ? "pulled at call " : "failed call ") + std::to_string(k);
      testing::fs::remove_all(StorePath(device_).parent_path());
      MakeStore(device_, RecordOf({1, 2, 3}));
      auto faults = std::make_shared<testing::MediumFaults>();
      CStoreFile store(keys_, Locator(), testing::FaultyOpener(faults));
      ASSERT_EQ(store.Open(&device_), CStoreFile::OpenOutcome::kOpen);
      faults->failAt = faults->changes + k;
      faults->pulled = pulled;
      const bool saved = store.Save(after);
      store.Close();
      if (!faults->struck) {
        EXPECT_TRUE(saved);
        EXPECT_EQ(k, 6) << "the copy written and flushed, the store written and flushed, the "
                           "copy's tag zeroed";
        EXPECT_EQ(LoadedPayload(), after);
        EXPECT_FALSE(testing::CopyWaits(StorePath(device_)));
        break;
      }
      const std::optional<Units> seen = LoadedPayload(CStoreFile::Access::kReadOnly);
      const std::optional<Units> loaded = LoadedPayload();
      ASSERT_TRUE(loaded.has_value()) << fault;
      EXPECT_EQ(seen, loaded) << fault;
      if (saved) {
        EXPECT_EQ(*loaded, after) << fault;
      } else if (pulled) {
        EXPECT_TRUE(*loaded == before || *loaded == after) << fault;
        afterSeen += *loaded == after ? 1 : 0;
      } else {
        EXPECT_EQ(*loaded, before) << fault;
      }
      EXPECT_FALSE(testing::CopyWaits(StorePath(device_))) << fault;
      EXPECT_EQ(LoadedPayload(), loaded) << fault;
    }
    if (pulled) {
      EXPECT_GT(afterSeen, 0) << "a device pulled in the rewrite in place";
    }
  }
}

// A copy is applied only when it is whole and a store of this device: one cut short at any
// length, damaged anywhere, or another device's is removed, and the store keeps its memory.
// An applied copy stays, its tag zeroed, for the next save.
TEST_F(StoreFileTest, OnlyACompleteCopyIsAppliedAndEveryOtherIsRemoved) {
  // A complete copy, left by a device pulled once the rewrite in place began.
  auto pendingCopy = [&](const DeviceInfo& device, const Units& payload) {
    MakeStore(device, RecordOf({1, 2, 3}));
    auto faults = std::make_shared<testing::MediumFaults>();
    CStoreFile store(keys_, Locator(), testing::FaultyOpener(faults));
    EXPECT_EQ(store.Open(&device), CStoreFile::OpenOutcome::kOpen);
    faults->failAt = faults->changes + 4;
    faults->pulled = true;
    EXPECT_FALSE(store.Save(payload));
    return ReadBytes(CopyPath(StorePath(device)));
  };
  const Units before = PackRecord(RecordOf({1, 2, 3}));
  const Units after = PackRecord(RecordOf({4, 5, 6, 7}));
  const auto foreign = pendingCopy(TestDevice('E', "OTHER0000001"), after);
  const auto copy = pendingCopy(device_, after);
  ASSERT_EQ(copy.size(), 20u + 2 * (110 + 4));  // tag, length, CRC-32, then the store
  const auto torn = ReadBytes(StorePath(device_));
  testing::fs::remove(StorePath(device_));
  MakeStore(device_, RecordOf({1, 2, 3}));
  const auto good = ReadBytes(StorePath(device_));

  std::vector<std::vector<std::uint8_t>> bad = {foreign};
  for (std::size_t keep = 0; keep < copy.size(); ++keep) {
    bad.emplace_back(copy.begin(), copy.begin() + keep);
  }
  for (std::size_t at : {0, 8, 16, 19, 20, 50, 130, 247}) {
    bad.push_back(copy);
    bad.back()[at] ^= 0x10;
  }
  for (const auto& bytes : bad) {
    WriteBytes(StorePath(device_), good);
    WriteBytes(CopyPath(StorePath(device_)), bytes);
    EXPECT_EQ(LoadedPayload(CStoreFile::Access::kReadOnly), before) << bytes.size();
    EXPECT_TRUE(testing::fs::exists(CopyPath(StorePath(device_)))) << "inspection only reads";
    EXPECT_EQ(LoadedPayload(), before) << bytes.size();
    EXPECT_FALSE(testing::fs::exists(CopyPath(StorePath(device_)))) << bytes.size();
    EXPECT_EQ(ReadBytes(StorePath(device_)), good) << bytes.size();
  }
  // The complete copy over the store that its save left half rewritten.
  WriteBytes(StorePath(device_), torn);
  WriteBytes(CopyPath(StorePath(device_)), copy);
  EXPECT_EQ(LoadedPayload(), after);
  EXPECT_EQ(ReadBytes(StorePath(device_)),
            std::vector<std::uint8_t>(copy.begin() + 20, copy.end()));
  EXPECT_TRUE(testing::fs::exists(CopyPath(StorePath(device_))));
  EXPECT_FALSE(testing::CopyWaits(StorePath(device_)));
  EXPECT_EQ(LoadedPayload(), after);
}

#ifndef _WIN32
TEST_F(StoreFileTest, OpenOfTheOpenDeviceOnlyVerifiesThroughTheOpenFile) {
  MakeStore(device_, RecordOf({4}));
  auto faults = std::make_shared<testing::MediumFaults>();
  int opens = 0;
  MediumOpener counting = [&, inner = testing::FaultyOpener(faults)](const platform::FilePath& path,
                                                                     platform::File::Mode mode,
                                                                     platform::Status& status) {
    opens += testing::IsCopyPath(path.Text()) ? 0 : 1;
    return inner(path, mode, status);
  };
  CStoreFile store(keys_, Locator(), counting);
  ASSERT_EQ(store.Open(&device_), CStoreFile::OpenOutcome::kOpen);
  ASSERT_EQ(opens, 1);
  EXPECT_EQ(store.Open(&device_), CStoreFile::OpenOutcome::kOpen);
  EXPECT_EQ(opens, 1) << "the open file is verified again, not reopened";
  DeviceInfo renamed = device_;
  renamed.Product = u"Other";  // not equal: opened afresh
  EXPECT_EQ(store.Open(&renamed), CStoreFile::OpenOutcome::kOpen);
  EXPECT_EQ(opens, 2);
}

// A store file replaced by another (a backup put back) or removed while a store holds it
// open: a load reads the file at the path, a save never writes to a file that is gone, and
// nothing succeeds once no file is there.
TEST_F(StoreFileTest, AStoreReplacedOrRemovedWhileOpenIsReopenedOrFails) {
  const testing::fs::path path = StorePath(device_);
  const testing::fs::path backup = path.string() + ".backup";
  MakeStore(device_, RecordOf({4}));
  testing::fs::copy_file(path, backup);
  CStoreFile store = NewStore();
  ASSERT_EQ(store.Open(&device_), CStoreFile::OpenOutcome::kOpen);
  ASSERT_TRUE(store.Save(PackRecord(RecordOf({5}))));

  testing::fs::rename(backup, path);  // the backup of {4} takes the store's place
  Units payload;
  ASSERT_TRUE(store.Load(&payload));
  EXPECT_EQ(payload, PackRecord(RecordOf({4})));
  ASSERT_TRUE(store.Save(PackRecord(RecordOf({6}))));
  EXPECT_EQ(LoadedPayload(), PackRecord(RecordOf({6})));

  // Replaced between a load and a save: the save's memory came from the file that is gone.
  ASSERT_TRUE(store.Lock());
  ASSERT_TRUE(store.Load(&payload));
  testing::fs::copy_file(path, backup);
  testing::fs::rename(backup, path);
  EXPECT_FALSE(store.Save(PackRecord(RecordOf({7}))));
  store.Unlock();
  EXPECT_EQ(LoadedPayload(), PackRecord(RecordOf({6})));
  EXPECT_FALSE(testing::CopyWaits(path));

  testing::fs::remove(path);
  EXPECT_FALSE(store.Load(&payload));
  EXPECT_EQ(store.LastProblem(), CStoreFile::Problem::kNotOpened);
  EXPECT_FALSE(store.Save(PackRecord(RecordOf({8}))));
  EXPECT_FALSE(testing::fs::exists(path));
  EXPECT_FALSE(testing::CopyWaits(path));
}

// What stands at the copy's path and is no copy a save wrote is never read: a FIFO (whose
// opening for reading would wait for a writer, with the store locked) and a file larger than
// the largest store's copy. A load for writing removes it; inspection leaves it.
TEST_F(StoreFileTest, ACopyThatIsNoFileOrTooLargeIsRemovedUnread) {
  const testing::fs::path copy = CopyPath(StorePath(device_));
  const std::uint64_t largestCopy =
      20 + 2 * std::uint64_t{CStoreFile::kFramingUnits + CStoreFile::kMaxPayloadUnits};
  const std::function<void()> makers[] = {
      [&] { ASSERT_EQ(::mkfifo(copy.c_str(), 0600), 0); },
      [&] {
        WriteBytes(copy, {});
        testing::fs::resize_file(copy, largestCopy + 1);  // sparse
      },
  };
  for (const auto& make : makers) {
    testing::fs::remove_all(StorePath(device_).parent_path());
    MakeStore(device_, RecordOf({3}));
    testing::fs::remove(copy);
    make();
    const bool fifo = testing::fs::is_fifo(copy);
    // Whatever a load waits on, a writer at the FIFO's other end ends the wait in seconds.
    testing::BackgroundThread guard([&](const std::atomic<bool>& loaded) {
      for (int i = 0; i < 500 && !loaded; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!loaded && fifo) {
        ADD_FAILURE() << "the load waits at the FIFO";
        const int end = ::open(copy.c_str(), O_WRONLY | O_NONBLOCK);
        if (end >= 0) ::close(end);
      }
    });
    for (auto access : {CStoreFile::Access::kReadOnly, CStoreFile::Access::kReadWrite}) {
      auto faults = std::make_shared<testing::MediumFaults>();
      CStoreFile store(keys_, Locator(), testing::FaultyOpener(faults));
      Units payload;
      EXPECT_EQ(store.Open(&device_, access, &payload), CStoreFile::OpenOutcome::kOpen) << fifo;
      EXPECT_EQ(payload, PackRecord(RecordOf({3}))) << fifo;
      EXPECT_EQ(faults->reads, 1) << "FIFO: " << fifo;
      EXPECT_EQ(faults->copyReads, 0) << "FIFO: " << fifo;
      EXPECT_EQ(testing::fs::exists(copy), access == CStoreFile::Access::kReadOnly) << fifo;
    }
  }
}

// A FIFO put in place of a store held open for reading: the next load reopens the path,
// and must not wait there for a writer.
TEST_F(StoreFileTest, AFifoInPlaceOfAnOpenStoreFailsTheLoadAtOnce) {
  MakeStore(device_, RecordOf({4}));
  CStoreFile store = NewStore();
  Units payload;
  ASSERT_EQ(store.Open(&device_, CStoreFile::Access::kReadOnly, &payload),
            CStoreFile::OpenOutcome::kOpen);
  const testing::fs::path path = StorePath(device_);
  testing::fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const auto guard = testing::HangGuard("a load waits at a FIFO at the store's path", 10);
  EXPECT_FALSE(store.Load(&payload));
  EXPECT_EQ(store.LastProblem(), CStoreFile::Problem::kNotOpened);
  EXPECT_TRUE(testing::fs::is_fifo(path));
}

// A problem that a failed file call caused keeps the call's reason and path; a store that
// loads, or one that fails on its content, has none.
TEST_F(StoreFileTest, AProblemOfAFileCallKeepsItsReason) {
  MakeStore(device_, RecordOf({4}));
  auto faults = std::make_shared<testing::MediumFaults>();
  CStoreFile store(keys_, Locator(), testing::FaultyOpener(faults));
  ASSERT_EQ(store.Open(&device_, CStoreFile::Access::kReadOnly), CStoreFile::OpenOutcome::kOpen);
  EXPECT_TRUE(store.LastReason().ok());

  faults->readsFail = true;
  EXPECT_FALSE(store.Load(nullptr));
  EXPECT_EQ(store.LastProblem(), CStoreFile::Problem::kUnreadable);
  EXPECT_EQ(store.LastReason().Reason(), "read: a scripted fault");
  faults->readsFail = false;
  EXPECT_TRUE(store.Load(nullptr));
  EXPECT_TRUE(store.LastReason().ok());

  const auto bytes = testing::ReadBytes(StorePath(device_));
  testing::fs::remove(StorePath(device_));
  EXPECT_FALSE(store.Load(nullptr));
  EXPECT_EQ(store.LastProblem(), CStoreFile::Problem::kNotOpened);
  EXPECT_EQ(store.LastReason().Operation(), std::string("open"));
  EXPECT_EQ(store.LastReason().SystemCode(), static_cast<std::uint32_t>(ENOENT));
  EXPECT_EQ(store.LastReason().Path(), std::u16string(store.PathFor(device_).View()));

  ASSERT_EQ(::mkfifo(StorePath(device_).c_str(), 0600), 0);
  EXPECT_FALSE(store.Load(nullptr));
  EXPECT_EQ(store.LastReason().Reason(), "open: not a plain file");
  testing::fs::remove(StorePath(device_));

  auto damaged = bytes;
  damaged.at(20) ^= 0x5A;
  testing::WriteBytes(StorePath(device_), damaged);
  EXPECT_EQ(store.Open(&device_), CStoreFile::OpenOutcome::kNotLoaded);
  EXPECT_EQ(store.LastProblem(), CStoreFile::Problem::kCheckText);
  EXPECT_TRUE(store.LastReason().ok());
}

TEST_F(StoreFileTest, HugeFileFailsWithoutReadingIt) {
  MakeStore(device_, RecordOf({}));
  testing::fs::resize_file(StorePath(device_), std::uint64_t{5} << 30);  // sparse
  CStoreFile store = NewStore();
  EXPECT_EQ(store.Open(&device_), CStoreFile::OpenOutcome::kNotLoaded);
  EXPECT_EQ(store.LastProblem(), CStoreFile::Problem::kTooLarge);
}
#endif

}  // namespace
}  // namespace tarvimo
