#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvimo {

// Blowfish, 16 rounds, with the key schedule built at construction.
class Blowfish {
 public:
  static constexpr std::size_t kMaxKeyBytes = 56;

  // Only the first 56 key bytes count. keyLength must be at least 1.
  Blowfish(const std::uint8_t* key, std::size_t keyLength);

  void EncipherBlock(std::uint32_t& left, std::uint32_t& right) const;
  void DecipherBlock(std::uint32_t& left, std::uint32_t& right) const;

 private:
  std::uint32_t Round(std::uint32_t x) const;

  std::uint32_t p_[18];
  std::uint32_t s_[4][256];
};

// The store cipher: Blowfish in 64-bit cipher-feedback mode with an all-zero
// initial vector. Whole 8-byte blocks only: the last (byteCount mod 8) bytes
// stay as they are. Each call builds its own key schedule, so calls may run on
// several threads at once. An empty key enciphers nothing and returns false,
// so that a missing key can never leave a buffer in the clear unnoticed.
bool EncipherBuffer(const std::uint8_t* key, std::size_t keyLength, void* buffer,
                    std::size_t byteCount);
bool DecipherBuffer(const std::uint8_t* key, std::size_t keyLength, void* buffer,
                    std::size_t byteCount);

// The same with a key schedule built earlier, for callers that cipher often under one key.
void EncipherBuffer(const Blowfish& cipher, void* buffer, std::size_t byteCount);
void DecipherBuffer(const Blowfish& cipher, void* buffer, std::size_t byteCount);

}  // namespace tarvimo
