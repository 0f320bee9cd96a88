// The six exports as the host sees them. WCHAR is wchar_t on Windows and char16_t on Linux;
// both are UTF-16 units.
#pragma once

#include <cstdint>

#if defined(_WIN32) && !defined(_WIN64)
#define TARVIMO_CALL __stdcall
#else
#define TARVIMO_CALL
#endif

#if defined(_WIN32)
#define TARVIMO_EXPORT
using TarvimoChar = wchar_t;
#else
#define TARVIMO_EXPORT __attribute__((visibility("default")))
using TarvimoChar = char16_t;
#endif
using TarvimoBstr = TarvimoChar*;

using TarvimoGetFn = int32_t(TARVIMO_CALL*)(const TarvimoChar* name, TarvimoBstr* value);
using TarvimoSetFn = int32_t(TARVIMO_CALL*)(const TarvimoChar* name, TarvimoBstr value);
using TarvimoAliasFn = int32_t(TARVIMO_CALL*)(const TarvimoChar* alias);
using TarvimoDispatchFn = int32_t(TARVIMO_CALL*)(TarvimoBstr command);
using TarvimoDispatchSyncFn = int32_t(TARVIMO_CALL*)(TarvimoBstr command, TarvimoBstr* result);
