/*
 * Converts between a store's flat run of 16-bit units and the record that transactions work on.
 * Unpacking accepts either byte order and yields native values, magic included, so packing a
 * record read from a swapped payload writes it back in native order. Neither direction checks the
 * word limit; that is left to the callers.
 */
#include "local/memory_record.h"

#include <algorithm>

namespace tarvimo {
namespace {

constexpr std::uint16_t kSwappedMagic = 0xEFAB;

// The shift works on a promoted int, so the cast must drop the bits above 16: 0xEFAB becomes
// 0xEFAB00 | 0xEF, cut to 0xABEF.
std::uint16_t SwapBytes(std::uint16_t unit) {
  return static_cast<std::uint16_t>((unit << 8) | (unit >> 8));
}

}  // namespace

std::uint16_t MemoryRecord::WordAt(std::int64_t position) const {
  if (position < 0 || static_cast<std::uint64_t>(position) >= words.size()) return 0;
  return words[static_cast<std::size_t>(position)];
}

// Callers bound the position first, since one large value allocates everything below it. If growth
// throws, the words stay as they were.
void MemoryRecord::SetWordAt(std::size_t position, std::uint16_t value) {
  if (position >= words.size()) words.resize(position + 1, 0);
  words[position] = value;
}

bool operator==(const MemoryRecord& a, const MemoryRecord& b) {
  return a.magic == b.magic && a.version == b.version && a.reserved32 == b.reserved32 &&
         a.reserved16First == b.reserved16First && a.reserved16Second == b.reserved16Second &&
         a.words == b.words;
}

Units PackRecord(const MemoryRecord& record) {
  Units payload;
  payload.reserve(MemoryRecord::kHeaderUnits + record.words.size());
  payload.push_back(record.magic);
  payload.push_back(record.version);
  payload.push_back(static_cast<std::uint16_t>(record.reserved32));
  payload.push_back(static_cast<std::uint16_t>(record.reserved32 >> 16));
  payload.push_back(record.reserved16First);
  payload.push_back(record.reserved16Second);
  payload.insert(payload.end(), record.words.begin(), record.words.end());
  return payload;
}

bool UnpackRecord(const Units& payload, MemoryRecord& record) {
  record = MemoryRecord{};
  if (payload.empty()) return false;
  const bool swapped = payload[0] == kSwappedMagic;
  if (!swapped && payload[0] != MemoryRecord::kMagic) return false;
  auto unit = [&](std::size_t i) { return swapped ? SwapBytes(payload[i]) : payload[i]; };
  // A short payload sets only the header fields it holds; the others stay as in a new record.
  std::uint16_t* const fields16[] = {
      &record.magic, &record.version,         nullptr,
      nullptr,       &record.reserved16First, &record.reserved16Second};
  // A payload of 4 units gives a header of 4 and no words.
  const std::size_t header = std::min(payload.size(), MemoryRecord::kHeaderUnits);
  for (std::size_t i = 0; i < header; ++i) {
    if (fields16[i] != nullptr) *fields16[i] = unit(i);
  }
  if (header > 2) record.reserved32 = unit(2);
  // Widened before the shift, which could overflow a signed int otherwise. Units 0x5678, 0x1234
  // give 0x12345678.
  if (header > 3) record.reserved32 |= std::uint32_t{unit(3)} << 16;
  record.words.reserve(payload.size() - header);
  for (std::size_t i = header; i < payload.size(); ++i) record.words.push_back(unit(i));
  return true;
}

// An empty payload gives false, so a store without content stays writable.
bool HoldsUnitsWithoutRecord(const Units& payload) {
  return !payload.empty() && payload[0] != MemoryRecord::kMagic && payload[0] != kSwappedMagic;
}

}  // namespace tarvimo
