// The trace log of network access: each line goes to the debugger output and is appended to
// the trace file. Tracing never fails towards its caller.
#pragma once

#include <cstdarg>

#include "util/wstring.h"

namespace tarvimo {

inline constexpr char16_t kTraceFile[] = u"c:\\users\\public\\trace.txt";

// printf-style: "%s" takes a UTF-16 text, "%d" and "%ld" a 32-bit signed integer.
void Trace(const char16_t* format, ...);
// Writes one formatted line.
void TraceLine(const WString& line);

// Lets a test see each piece sent to the debugger output; null restores the real output.
using DebugSink = void (*)(const char16_t* text, size_t units);
void SetTraceDebugSinkForTesting(DebugSink sink);

}  // namespace tarvimo
