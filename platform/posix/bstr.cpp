// A system string is the block that the public header describes and makes: a little-endian
// uint32 byte length, the units, one null unit, the string pointing just past the length.
// The module makes and frees its strings with the header's own functions, so that host and
// module cannot come to disagree on the layout.
#include "platform/bstr.h"

#include <cstdlib>

#include "include/tarvimo.h"

namespace tarvimo::platform {
namespace {

constexpr size_t kHeader = TARVIMO_BSTR_HEADER_SIZE;
constexpr uint32_t kMaxUnits = (UINT32_MAX - kHeader - 2) / 4;  // as tarvimo_bstr_alloc

unsigned char* BlockOf(char16_t* text) {
  return reinterpret_cast<unsigned char*>(text) - kHeader;
}

}  // namespace

Bstr SysAlloc(const char16_t* text, uint32_t length) {
  return tarvimo_bstr_alloc(text, length);
}

void SysFree(Bstr text) {
  tarvimo_bstr_free(text);
}

uint32_t SysLength(const char16_t* text) {
  return tarvimo_bstr_length(text);
}

bool SysResize(Bstr* text, uint32_t length) {
  if (length > kMaxUnits) return false;
  unsigned char* old = *text == nullptr ? nullptr : BlockOf(*text);
  auto* block = static_cast<unsigned char*>(std::realloc(old, kHeader + (size_t{length} + 1) * 2));
  if (block == nullptr) return false;
  tarvimo_put_le32(block, length * 2);
  auto* units = reinterpret_cast<char16_t*>(block + kHeader);
  units[length] = 0;
  *text = units;
  return true;
}

}  // namespace tarvimo::platform
