#include "util/store_cipher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "util/random_word.h"

namespace tarvimo {
namespace {

std::vector<std::uint8_t> Bytes(std::initializer_list<int> values) {
  return std::vector<std::uint8_t>(values.begin(), values.end());
}

std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 37);
  return bytes;
}

TEST(Blowfish, MatchesPublishedVectors) {
  struct Vector {
    std::uint64_t key, plain, cipher;
  };
  const Vector vectors[] = {
      {0x0000000000000000, 0x0000000000000000, 0x4EF997456198DD78},
      {0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 0x51866FD5B85ECB8A},
      {0x3000000000000000, 0x1000000000000001, 0x7D856F9A613063F2},
      {0x0123456789ABCDEF, 0x1111111111111111, 0x61F9C3802281B096},
      {0xFEDCBA9876543210, 0x0123456789ABCDEF, 0x0ACEAB0FC6A0A28D},
  };
  for (const Vector& v : vectors) {
    std::uint8_t key[8];
    for (int i = 0; i < 8; ++i) key[i] = static_cast<std::uint8_t>(v.key >> (56 - 8 * i));
    const Blowfish cipher(key, sizeof key);
    auto left = static_cast<std::uint32_t>(v.plain >> 32);
    auto right = static_cast<std::uint32_t>(v.plain);
    cipher.EncipherBlock(left, right);
    EXPECT_EQ((std::uint64_t{left} << 32) | right, v.cipher) << std::hex << v.key;
    cipher.DecipherBlock(left, right);
    EXPECT_EQ((std::uint64_t{left} << 32) | right, v.plain);
  }
}

TEST(StoreCipher, EnciphersWholeBlocksOnlyAndDeciphersBack) {
  const auto key = Bytes({1, 2, 3, 4, 5});
  for (std::size_t n : {0, 5, 8, 12, 16, 300}) {
    const auto plain = Pattern(n);
    auto buffer = plain;
    ASSERT_TRUE(EncipherBuffer(key.data(), key.size(), buffer.data(), n));
    const std::size_t whole = n / 8 * 8;
    for (std::size_t block = 0; block < whole; block += 8) {
      EXPECT_NE(std::memcmp(&buffer[block], &plain[block], 8), 0) << n << " block " << block;
    }
    EXPECT_TRUE(std::equal(buffer.begin() + whole, buffer.end(), plain.begin() + whole)) << n;
    ASSERT_TRUE(DecipherBuffer(key.data(), key.size(), buffer.data(), n));
    EXPECT_EQ(buffer, plain) << n;
  }
}

TEST(StoreCipher, FirstBlockOfZerosIsTheBlockCipherOfZeros) {
  const auto key = Bytes({0, 0, 0, 0, 0, 0, 0, 0});
  std::vector<std::uint8_t> buffer(16, 0);
  ASSERT_TRUE(EncipherBuffer(key.data(), key.size(), buffer.data(), buffer.size()));
  EXPECT_EQ(buffer[0], 0x4E);
  EXPECT_EQ(buffer[7], 0x78);
  EXPECT_EQ(Bytes({0x4E, 0xF9, 0x97, 0x45, 0x61, 0x98, 0xDD, 0x78}),
            std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 8));
}

TEST(StoreCipher, OnlyTheFirst56KeyBytesCount) {
  auto longKey = Pattern(60, 9);
  auto otherTail = longKey;
  otherTail[57] ^= 0xFF;
  auto shortKey = std::vector<std::uint8_t>(longKey.begin(), longKey.begin() + 56);
  auto a = Pattern(64), b = a, c = a;
  EncipherBuffer(longKey.data(), longKey.size(), a.data(), a.size());
  EncipherBuffer(otherTail.data(), otherTail.size(), b.data(), b.size());
  EncipherBuffer(shortKey.data(), shortKey.size(), c.data(), c.size());
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  auto d = Pattern(64);
  otherTail[55] ^= 0xFF;
  EncipherBuffer(otherTail.data(), otherTail.size(), d.data(), d.size());
  EXPECT_NE(a, d);
}

TEST(StoreCipher, EmptyKeyIsRefusedAndLeavesTheBuffer) {
  auto buffer = Pattern(16);
  const auto before = buffer;
  EXPECT_FALSE(EncipherBuffer(nullptr, 0, buffer.data(), buffer.size()));
  EXPECT_FALSE(DecipherBuffer(buffer.data(), 0, buffer.data(), buffer.size()));
  EXPECT_EQ(buffer, before);
}

TEST(StoreCipher, PrebuiltScheduleGivesTheSameCiphertext) {
  const auto key = Pattern(16, 3);
  const Blowfish cipher(key.data(), key.size());
  auto a = Pattern(40), b = a;
  EncipherBuffer(key.data(), key.size(), a.data(), a.size());
  EncipherBuffer(cipher, b.data(), b.size());
  EXPECT_EQ(a, b);
  DecipherBuffer(cipher, b.data(), b.size());
  EXPECT_EQ(b, Pattern(40));
}

TEST(RandomWord, FollowsItsRecurrence) {
  EXPECT_EQ(NextRandomState(1), 1588635695u);
  EXPECT_EQ(RandomValueOf(NextRandomState(1)), 24240u);
  EXPECT_EQ(NextRandomState(2), static_cast<std::uint32_t>(-1117695901));
  EXPECT_EQ(RandomValueOf(NextRandomState(2)), 48481u);
  // The divisor lies below 2^32, so the topmost states reach 65536, never more.
  EXPECT_EQ(RandomValueOf(0xFFFFFFFFu), 65536u);
  EXPECT_EQ(RandomValueOf(4294967290u), 65535u);
}

TEST(RandomWord, StaysInRangeAndVaries) {
  std::uint32_t first = RandomWord();
  bool varied = false;
  for (int i = 0; i < 10000; ++i) {
    const std::uint32_t value = RandomWord();
    ASSERT_LE(value, 65536u);
    varied = varied || value != first;
  }
  EXPECT_TRUE(varied);
}

}  // namespace
}  // namespace tarvimo
