/*
 * Implements the Blowfish block cipher and applies it to buffers in place in cipher-feedback mode.
 * The constructor mixes the key into the subkeys, then fills both tables by running EncipherBlock
 * on the tables as they stand; after that they are only read. The four buffer functions meet in
 * one RunCfb64 loop and differ in direction and in whether they build the key schedule themselves.
 * That loop uses EncipherBlock for both directions and never DecipherBlock.
 */
#include "util/store_cipher.h"

#include <cstring>

#include "util/blowfish_tables.h"

namespace tarvimo {
namespace {

constexpr std::size_t kBlockBytes = 8;

// Assembling by shifts makes the result independent of host byte order and alignment: 01 02 03 04
// gives 0x01020304.
std::uint32_t LoadBigEndian(const std::uint8_t* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

void StoreBigEndian(std::uint32_t value, std::uint8_t* bytes) {
  bytes[0] = static_cast<std::uint8_t>(value >> 24);
  bytes[1] = static_cast<std::uint8_t>(value >> 16);
  bytes[2] = static_cast<std::uint8_t>(value >> 8);
  bytes[3] = static_cast<std::uint8_t>(value);
}

enum class Direction { kEncipher, kDecipher };

void RunCfb64(Direction direction, const Blowfish& cipher, void* buffer, std::size_t byteCount) {
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  std::uint32_t feedLeft = 0;
  std::uint32_t feedRight = 0;
  const std::size_t blocks = byteCount / kBlockBytes;
  for (std::size_t i = 0; i < blocks; ++i, bytes += kBlockBytes) {
    // Both words are read before the buffer is overwritten, since deciphering needs the old
    // ciphertext as its next feed.
    const std::uint32_t inLeft = LoadBigEndian(bytes);
    const std::uint32_t inRight = LoadBigEndian(bytes + 4);
    // The cipher only produces a key stream here; XOR with the same stream undoes itself, so both
    // directions encipher the feed.
    cipher.EncipherBlock(feedLeft, feedRight);
    const std::uint32_t outLeft = inLeft ^ feedLeft;
    const std::uint32_t outRight = inRight ^ feedRight;
    StoreBigEndian(outLeft, bytes);
    StoreBigEndian(outRight, bytes + 4);
    // The ciphertext block feeds the next one in both directions.
    feedLeft = direction == Direction::kEncipher ? outLeft : inLeft;
    feedRight = direction == Direction::kEncipher ? outRight : inRight;
  }
}

bool RunCfb64(Direction direction, const std::uint8_t* key, std::size_t keyLength, void* buffer,
              std::size_t byteCount) {
  // Must precede the constructor: with a length of 0 its key index would never wrap, and it would
  // read 72 bytes from `key`.
  if (key == nullptr || keyLength == 0) return false;
  RunCfb64(direction, Blowfish(key, keyLength), buffer, byteCount);
  return true;
}

}  // namespace

Blowfish::Blowfish(const std::uint8_t* key, std::size_t keyLength) {
  std::memcpy(s_, blowfish::kInitialS, sizeof s_);
  const std::size_t used = keyLength < kMaxKeyBytes ? keyLength : kMaxKeyBytes;
  std::size_t next = 0;
  for (int i = 0; i < 18; ++i) {
    std::uint32_t word = 0;
    for (int b = 0; b < 4; ++b) {
      word = (word << 8) | key[next];
      // The key repeats cyclically: with 5 bytes, the second word takes bytes 4, 0, 1 and 2.
      next = next + 1 == used ? 0 : next + 1;
    }
    p_[i] = blowfish::kInitialP[i] ^ word;
  }
  std::uint32_t left = 0;
  std::uint32_t right = 0;
  // Each result is stored before the next block runs and so changes it; the order is part of the
  // cipher. These 9 blocks and the 512 below make 521.
  for (int i = 0; i < 18; i += 2) {
    EncipherBlock(left, right);
    p_[i] = left;
    p_[i + 1] = right;
  }
  // Treats the four boxes as one run of 1024 words; left and right carry on from the subkeys
  // without a reset.
  std::uint32_t* boxes = &s_[0][0];
  for (int i = 0; i < 4 * 256; i += 2) {
    EncipherBlock(left, right);
    boxes[i] = left;
    boxes[i + 1] = right;
  }
}

inline std::uint32_t Blowfish::Round(std::uint32_t x) const {
  return ((s_[0][x >> 24] + s_[1][(x >> 16) & 0xFF]) ^ s_[2][(x >> 8) & 0xFF]) + s_[3][x & 0xFF];
}

// The rounds are unrolled by hand: the key schedule runs 521 blocks before any data, and
// constant subkey offsets keep it as fast as the peer implementations.
void Blowfish::EncipherBlock(std::uint32_t& left, std::uint32_t& right) const {
  std::uint32_t l = left ^ p_[0];
  std::uint32_t r = right;
// Two rounds per use, with l and r trading roles instead of being swapped; the eight uses consume
// p_[1] to p_[16].
#define TARVIMO_BLOWFISH_ROUNDS(i) \
  r ^= Round(l) ^ p_[i];           \
  l ^= Round(r) ^ p_[i + 1];
  TARVIMO_BLOWFISH_ROUNDS(1)
  TARVIMO_BLOWFISH_ROUNDS(3)
  TARVIMO_BLOWFISH_ROUNDS(5)
  TARVIMO_BLOWFISH_ROUNDS(7)
  TARVIMO_BLOWFISH_ROUNDS(9)
  TARVIMO_BLOWFISH_ROUNDS(11)
  TARVIMO_BLOWFISH_ROUNDS(13)
  TARVIMO_BLOWFISH_ROUNDS(15)
#undef TARVIMO_BLOWFISH_ROUNDS
  left = r ^ p_[17];
  right = l;
}

// The same network with the subkeys taken backwards, from p_[17] to p_[0].
void Blowfish::DecipherBlock(std::uint32_t& left, std::uint32_t& right) const {
  std::uint32_t l = left ^ p_[17];
  std::uint32_t r = right;
  for (int i = 16; i >= 1; i -= 2) {
    r ^= Round(l) ^ p_[i];
    l ^= Round(r) ^ p_[i - 1];
  }
  left = r ^ p_[0];
  right = l;
}

bool EncipherBuffer(const std::uint8_t* key, std::size_t keyLength, void* buffer,
                    std::size_t byteCount) {
  return RunCfb64(Direction::kEncipher, key, keyLength, buffer, byteCount);
}

bool DecipherBuffer(const std::uint8_t* key, std::size_t keyLength, void* buffer,
                    std::size_t byteCount) {
  return RunCfb64(Direction::kDecipher, key, keyLength, buffer, byteCount);
}

// The feedback restarts at zero on each call, so data enciphered in several calls must be
// deciphered with the same split.
void EncipherBuffer(const Blowfish& cipher, void* buffer, std::size_t byteCount) {
  RunCfb64(Direction::kEncipher, cipher, buffer, byteCount);
}

void DecipherBuffer(const Blowfish& cipher, void* buffer, std::size_t byteCount) {
  RunCfb64(Direction::kDecipher, cipher, buffer, byteCount);
}

}  // namespace tarvimo
