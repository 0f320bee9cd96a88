// A system string is a malloc block: little-endian uint32 byte length, the units, one null
// unit. The string pointer points just past the length.
#include "platform/bstr.h"

#include <cstdlib>
#include <cstring>

namespace tarvimo::platform {
namespace {

constexpr size_t kHeader = sizeof(uint32_t);
// Comes to 1073741822 units, whose 2147483644 bytes still fit the uint32 length field, so
// StoreLength cannot overflow once a length has passed this check.
constexpr uint32_t kMaxUnits = (UINT32_MAX - kHeader - 2) / 2 / 2;

unsigned char* BlockOf(const char16_t* text) {
  return reinterpret_cast<unsigned char*>(const_cast<char16_t*>(text)) - kHeader;
}

void StoreLength(unsigned char* block, uint32_t units) {
  uint32_t bytes = units * 2;
  for (int i = 0; i < 4; ++i) block[i] = static_cast<unsigned char>(bytes >> (8 * i));
}

}  // namespace

Bstr SysAlloc(const char16_t* text, uint32_t length) {
  if (length > kMaxUnits) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(kHeader + (size_t{length} + 1) * 2));
  if (block == nullptr) return nullptr;
  StoreLength(block, length);
  auto* units = reinterpret_cast<char16_t*>(block + kHeader);
  // With a null text the units stay uninitialised for the caller to fill; only the closing null is
  // set.
  if (text != nullptr && length > 0) std::memcpy(units, text, size_t{length} * 2);
  units[length] = 0;
  return units;
}

void SysFree(Bstr text) {
  if (text != nullptr) std::free(BlockOf(text));
}

uint32_t SysLength(const char16_t* text) {
  // A null string counts as empty. Otherwise the count comes from the header, so nulls inside the
  // text do not end it.
  if (text == nullptr) return 0;
  const unsigned char* block = BlockOf(text);
  uint32_t bytes = 0;
  for (int i = 0; i < 4; ++i) bytes |= uint32_t{block[i]} << (8 * i);
  return bytes / 2;
}

bool SysResize(Bstr* text, uint32_t length) {
  if (length > kMaxUnits) return false;
  unsigned char* old = *text == nullptr ? nullptr : BlockOf(*text);
  // On failure realloc leaves the old block alone and *text still points to it. On success the old
  // pointer is dead, and units beyond the old length are uninitialised.
  auto* block = static_cast<unsigned char*>(std::realloc(old, kHeader + (size_t{length} + 1) * 2));
  if (block == nullptr) return false;
  StoreLength(block, length);
  auto* units = reinterpret_cast<char16_t*>(block + kHeader);
  units[length] = 0;
  *text = units;
  return true;
}

}  // namespace tarvimo::platform
