#include "remote/trace.h"

#include <algorithm>

#include "platform/debug_output.h"

namespace tarvimo {
namespace {

constexpr int32_t kLineUnits = 4095;  // a 4096-unit buffer with its terminating unit
constexpr int32_t kPieceUnits = 1024;

}  // namespace

void TraceLine(const WString& formatted) {
  try {
    WString line = formatted.Left(kLineUnits);
    for (int32_t at = 0; at < line.Length(); at += kPieceUnits) {
      int32_t n = std::min(kPieceUnits, line.Length() - at);
      platform::OutputDebugText(line.Data() + at, static_cast<size_t>(n));
    }
    platform::OutputDebugText(u"\r\n", 2);
    std::string bytes(line.Narrow(), static_cast<size_t>(line.NarrowLength()));
    platform::AppendTextToFile(kTraceFile, bytes + "\n");
  } catch (...) {
    // A line that cannot be written is lost; the caller never learns of it.
  }
}

void Trace(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  try {
    WString line;
    line.FormatV(format, args);
    TraceLine(line);
  } catch (...) {
  }
  va_end(args);
}

}  // namespace tarvimo
