// Fixed-width little-endian numbers in byte buffers: the order of the store file, of the
// service's pipe messages and of the system structures that device requests fill.
// EncodeFixed and DecodeFixed write and read in place (the caller sees that the bytes are
// there); PutFixed appends. Header-only and standard library only, so that the platform
// layer, which fills those structures, codes them the same way as the layers above it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvimo {

inline void EncodeFixed16(std::uint8_t* dst, std::uint16_t value) {
  dst[0] = static_cast<std::uint8_t>(value);
  dst[1] = static_cast<std::uint8_t>(value >> 8);
}

inline void EncodeFixed32(std::uint8_t* dst, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) dst[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline void EncodeFixed64(std::uint8_t* dst, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) dst[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline std::uint16_t DecodeFixed16(const std::uint8_t* src) {
  return static_cast<std::uint16_t>(src[0] | (src[1] << 8));
}

inline std::uint32_t DecodeFixed32(const std::uint8_t* src) {
  return std::uint32_t{src[0]} | (std::uint32_t{src[1]} << 8) | (std::uint32_t{src[2]} << 16) |
         (std::uint32_t{src[3]} << 24);
}

inline std::uint64_t DecodeFixed64(const std::uint8_t* src) {
  return std::uint64_t{DecodeFixed32(src)} | (std::uint64_t{DecodeFixed32(src + 4)} << 32);
}

inline void PutFixed16(std::vector<std::uint8_t>& dst, std::uint16_t value) {
  const std::size_t at = dst.size();
  dst.resize(at + 2);
  EncodeFixed16(dst.data() + at, value);
}

inline void PutFixed32(std::vector<std::uint8_t>& dst, std::uint32_t value) {
  const std::size_t at = dst.size();
  dst.resize(at + 4);
  EncodeFixed32(dst.data() + at, value);
}

inline void PutFixed64(std::vector<std::uint8_t>& dst, std::uint64_t value) {
  const std::size_t at = dst.size();
  dst.resize(at + 8);
  EncodeFixed64(dst.data() + at, value);
}

}  // namespace tarvimo
