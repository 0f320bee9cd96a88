#include "platform/bstr.h"

#include <windows.h>
// after windows.h
#include <oleauto.h>

namespace tarvimo::platform {
namespace {

const OLECHAR* Ole(const char16_t* text) {
  return reinterpret_cast<const OLECHAR*>(text);
}

}  // namespace

Bstr SysAlloc(const char16_t* text, uint32_t length) {
  return reinterpret_cast<Bstr>(SysAllocStringLen(Ole(text), length));
}

void SysFree(Bstr text) {
  SysFreeString(reinterpret_cast<BSTR>(text));
}

uint32_t SysLength(const char16_t* text) {
  return text == nullptr ? 0 : SysStringLen(reinterpret_cast<BSTR>(const_cast<char16_t*>(text)));
}

bool SysResize(Bstr* text, uint32_t length) {
  // SysReAllocStringLen copies from the old text itself when given it, and frees the old
  // string; passing it as the source keeps the units that fit.
  uint32_t old_length = SysLength(*text);
  if (length <= old_length) {
    BSTR resized = reinterpret_cast<BSTR>(*text);
    if (!SysReAllocStringLen(&resized, resized, length)) return false;
    *text = reinterpret_cast<Bstr>(resized);
    return true;
  }
  Bstr grown = SysAlloc(nullptr, length);
  if (grown == nullptr) return false;
  for (uint32_t i = 0; i < old_length; ++i) grown[i] = (*text)[i];
  SysFree(*text);
  *text = grown;
  return true;
}

}  // namespace tarvimo::platform
