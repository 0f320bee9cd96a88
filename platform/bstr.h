// System strings (BSTR): length-counted UTF-16 text that host and module hand to each other
// and that either side may free.
#pragma once

#include <cstdint>

namespace tarvimo::platform {

using Bstr = char16_t*;

// Allocates a system string of `length` units, copied from `text` when it is not null; the
// block always ends with a null unit. Returns null only when memory runs out.
Bstr SysAlloc(const char16_t* text, uint32_t length);
// Frees a system string; null is accepted.
void SysFree(Bstr text);
// The stored length in units; 0 for null.
uint32_t SysLength(const char16_t* text);
// Resizes *text to `length` units, keeping the existing units that fit; new units are
// undefined. Returns false (and leaves *text alone) when memory runs out.
bool SysResize(Bstr* text, uint32_t length);

}  // namespace tarvimo::platform
