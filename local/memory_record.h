// MemoryRecord: the whole content of a device store, and the working copy of a transaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvimo {

using Units = std::vector<std::uint16_t>;

struct MemoryRecord {
  static constexpr std::uint16_t kMagic = 0xABEF;
  static constexpr std::size_t kHeaderUnits = 6;
  // The most words a store holds: 16 Mi words, a store file of 32 MiB and 220 bytes. Writes
  // that would reach beyond it are refused, so every store that a write makes loads again,
  // also in a 32-bit host.
  static constexpr std::size_t kMaxWords = std::size_t{1} << 24;

  // The header travels unchanged from the file through the working copies and back.
  std::uint16_t magic = kMagic;
  std::uint16_t version = 1;
  std::uint32_t reserved32 = 0;
  std::uint16_t reserved16First = 0;
  std::uint16_t reserved16Second = 0;
  // The device memory.
  Units words;

  // The word at a position; 0 at and beyond the end.
  std::uint16_t WordAt(std::int64_t position) const;
  // Stores a word, first growing the memory with zeros to reach the position.
  void SetWordAt(std::size_t position, std::uint16_t value);

  friend bool operator==(const MemoryRecord& a, const MemoryRecord& b);
};

// The payload: 6 header units (magic, version, reserved32 low half first, the two 16-bit
// reserved fields), then the words.
Units PackRecord(const MemoryRecord& record);

// Resets the record, then reads a payload in either byte order. False, with the record left
// new, when the payload does not start with the magic.
bool UnpackRecord(const Units& payload, MemoryRecord& record);

// True for a payload that holds units but does not start with the magic in either byte
// order: what is left of a damaged record, which reads as an empty memory. No write replaces
// such a payload: the words that the damage left intact stay in the file.
bool HoldsUnitsWithoutRecord(const Units& payload);

}  // namespace tarvimo
