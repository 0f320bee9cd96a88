#include "local/memory_record.h"

#include <gtest/gtest.h>

namespace tarvimo {
namespace {

MemoryRecord Sample() {
  MemoryRecord record;
  record.version = 7;
  record.reserved32 = 0x12345678;
  record.reserved16First = 0xAAAA;
  record.reserved16Second = 0x5555;
  record.words = {1, 0xFFFF, 0, 42};
  return record;
}

TEST(MemoryRecord, PacksHeaderLowHalfFirstThenWords) {
  EXPECT_EQ(PackRecord(Sample()),
            (Units{0xABEF, 7, 0x5678, 0x1234, 0xAAAA, 0x5555, 1, 0xFFFF, 0, 42}));
  EXPECT_EQ(PackRecord(MemoryRecord{}), (Units{0xABEF, 1, 0, 0, 0, 0}));
}

TEST(MemoryRecord, UnpacksEitherByteOrder) {
  Units swapped = PackRecord(Sample());
  for (auto& unit : swapped) unit = static_cast<std::uint16_t>((unit << 8) | (unit >> 8));
  for (const Units& payload : {PackRecord(Sample()), swapped}) {
    MemoryRecord record;
    record.words = {9, 9, 9, 9, 9, 9, 9, 9};
    ASSERT_TRUE(UnpackRecord(payload, record));
    EXPECT_EQ(record, Sample());
  }
}

TEST(MemoryRecord, PayloadWithoutMagicUnpacksToANewRecord) {
  for (const Units& payload : {Units{}, Units{0x1234, 1, 2, 3}, Units{0xABEE}}) {
    MemoryRecord record = Sample();
    EXPECT_FALSE(UnpackRecord(payload, record));
    EXPECT_EQ(record, MemoryRecord{});
    EXPECT_EQ(HoldsUnitsWithoutRecord(payload), !payload.empty());
  }
  EXPECT_FALSE(HoldsUnitsWithoutRecord(Units{0xEFAB, 0x0100}));
}

TEST(MemoryRecord, ShortPayloadSetsOnlyTheFieldsItHolds) {
  MemoryRecord record;
  ASSERT_TRUE(UnpackRecord(Units{0xABEF, 9, 0x4321}, record));
  EXPECT_EQ(record.version, 9);
  EXPECT_EQ(record.reserved32, 0x4321u);
  EXPECT_EQ(record.reserved16First, 0);
  EXPECT_TRUE(record.words.empty());
  ASSERT_TRUE(UnpackRecord(Units{0xABEF}, record));
  EXPECT_EQ(record, MemoryRecord{});  // the version stays that of a new record
}

TEST(MemoryRecord, WordsReadZeroBeyondTheEndAndGrowWithZeros) {
  MemoryRecord record;
  record.words = {5, 6};
  EXPECT_EQ(record.WordAt(1), 6);
  EXPECT_EQ(record.WordAt(2), 0);
  EXPECT_EQ(record.WordAt(-1), 0);
  record.SetWordAt(5, 9);
  EXPECT_EQ(record.words, (Units{5, 6, 0, 0, 0, 9}));
}

}  // namespace
}  // namespace tarvimo
