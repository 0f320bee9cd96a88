#include "util/coding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tarvimo {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The least significant byte comes first, whatever the machine's own order.
TEST(Coding, FixedWidthsAreLittleEndian) {
  std::uint8_t buffer[8] = {};
  EncodeFixed16(buffer, 0xA1B2);
  EXPECT_EQ(Bytes(buffer, buffer + 2), (Bytes{0xB2, 0xA1}));
  EncodeFixed32(buffer, 0xA1B2C3D4u);
  EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{0xD4, 0xC3, 0xB2, 0xA1}));
  EncodeFixed64(buffer, 0x0102030405060708ull);
  EXPECT_EQ(Bytes(buffer, buffer + 8), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));

  const std::uint8_t high[8] = {0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87};
  EXPECT_EQ(DecodeFixed16(high), 0xE1F0);
  EXPECT_EQ(DecodeFixed32(high), 0xC3D2E1F0u) << "bytes of 0x80 and above do not sign-extend";
  EXPECT_EQ(DecodeFixed64(high), 0x8796A5B4C3D2E1F0ull);
}

TEST(Coding, EncodedValuesDecodeToThemselvesAtTheLimits) {
  std::uint8_t buffer[8];
  for (std::uint64_t value : {0ull, 1ull, 0x7FFFFFFFull, 0xFFFFFFFFull, 0x100000000ull, ~0ull}) {
    EncodeFixed64(buffer, value);
    EXPECT_EQ(DecodeFixed64(buffer), value);
    EncodeFixed32(buffer, static_cast<std::uint32_t>(value));
    EXPECT_EQ(DecodeFixed32(buffer), static_cast<std::uint32_t>(value));
    EncodeFixed16(buffer, static_cast<std::uint16_t>(value));
    EXPECT_EQ(DecodeFixed16(buffer), static_cast<std::uint16_t>(value));
  }
}

TEST(Coding, PutAppendsAfterWhatTheBufferHolds) {
  Bytes bytes = {0xEE};
  PutFixed16(bytes, 0x0102);
  PutFixed32(bytes, 0x03040506u);
  PutFixed64(bytes, 0x0708090A0B0C0D0Eull);
  EXPECT_EQ(bytes, (Bytes{0xEE, 2, 1, 6, 5, 4, 3, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A, 9, 8, 7}));
}

}  // namespace
}  // namespace tarvimo
