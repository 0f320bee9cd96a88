#include "local/store_file.h"

#include <gtest/gtest.h>

#include "store_fixture.h"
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
    for (std::size_t i = 0; i < units.size(); ++i)
      units[i] = bytes[2 * i] | (bytes[2 * i + 1] << 8);
    return units;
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

TEST_F(StoreFileTest, SizesFollowTheWordsAndTheTailStaysInTheClear) {
  MakeStore(device_, RecordOf({}));
  auto bytes = ReadBytes(StorePath(device_));
  ASSERT_EQ(bytes.size(), 220u);
  const Units trailer = keys_->TrailerText(device_);
  EXPECT_EQ(bytes[216], trailer[38] & 0xFF);
  EXPECT_EQ(bytes[218], trailer[39] & 0xFF);
  EXPECT_EQ(bytes[219], 0);

  CStoreFile store = NewStore();
  ASSERT_EQ(store.Open(&device_), CStoreFile::OpenOutcome::kOpen);
  ASSERT_TRUE(store.Save(PackRecord(RecordOf({1, 2}))));
  EXPECT_EQ(ReadBytes(StorePath(device_)).size(), 224u);
  ASSERT_TRUE(store.Save(PackRecord(RecordOf({}))));  // a longer old file is cut
  EXPECT_EQ(ReadBytes(StorePath(device_)).size(), 220u);
}

TEST_F(StoreFileTest, EverySaveLooksNewButLoadsTheSame) {
  MakeStore(device_, RecordOf({5}));
  CStoreFile store = NewStore();
  ASSERT_EQ(store.Open(&device_), CStoreFile::OpenOutcome::kOpen);
  ASSERT_TRUE(store.Save(PackRecord(RecordOf({9, 9}))));
  const auto first = ReadBytes(StorePath(device_));
  ASSERT_TRUE(store.Save(PackRecord(RecordOf({9, 9}))));
  const auto second = ReadBytes(StorePath(device_));
  EXPECT_NE(first, second);
  Units payload;
  ASSERT_TRUE(store.Load(&payload));
  EXPECT_EQ(payload, PackRecord(RecordOf({9, 9})));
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
    EXPECT_FALSE(store.IsOpen());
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

TEST_F(StoreFileTest, ShortStoresLoadWithWhatTheyHold) {
  MakeStore(device_, RecordOf({}));
  const auto good = ReadBytes(StorePath(device_));
  struct Case {
    std::size_t keep;
    std::size_t payloadUnits;
  };
  // 96 bytes end after the check text; 128 after the stamp; the trailer is not checked.
  for (const Case c : {Case{96, 0}, Case{128, 0}, Case{208, 0}, Case{210, 1}, Case{221, 6}}) {
    auto bytes = good;
    bytes.resize(c.keep, 0x77);
    WriteBytes(StorePath(device_), bytes);
    CStoreFile store = NewStore();
    ASSERT_EQ(store.Open(&device_), CStoreFile::OpenOutcome::kOpen) << c.keep;
    Units payload;
    ASSERT_TRUE(store.Load(&payload));
    EXPECT_EQ(payload.size(), c.payloadUnits) << c.keep;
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

#ifndef _WIN32
TEST_F(StoreFileTest, OpenOfTheOpenDeviceOnlyVerifiesThroughTheOpenFile) {
  MakeStore(device_, RecordOf({4}));
  CStoreFile store = NewStore();
  ASSERT_EQ(store.Open(&device_), CStoreFile::OpenOutcome::kOpen);
  testing::fs::remove(StorePath(device_));  // the open file lives on
  EXPECT_EQ(store.Open(&device_), CStoreFile::OpenOutcome::kOpen);
  DeviceInfo renamed = device_;
  renamed.Product = u"Other";  // not equal: searched afresh
  EXPECT_EQ(store.Open(&renamed), CStoreFile::OpenOutcome::kNoStoreFile);
}

TEST_F(StoreFileTest, HugeFileFailsWithoutReadingIt) {
  MakeStore(device_, RecordOf({}));
  testing::fs::resize_file(StorePath(device_), std::uint64_t{5} << 30);  // sparse
  CStoreFile store = NewStore();
  EXPECT_EQ(store.Open(&device_), CStoreFile::OpenOutcome::kNotLoaded);
}

TEST_F(StoreFileTest, FailedWriteIsReported) {
  MakeStore(device_, RecordOf({}));
  CStoreFile store = NewStore();
  ASSERT_EQ(store.Open(&device_), CStoreFile::OpenOutcome::kOpen);
  testing::FileSizeLimit limit(100);
  EXPECT_FALSE(store.Save(PackRecord(RecordOf({1, 2, 3}))));
}
#endif

}  // namespace
}  // namespace tarvimo
