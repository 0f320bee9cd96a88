/*
 * Cuts each line to its limit, sends it in pieces to the debugger output or a test's sink, then
 * appends it to the trace file, and swallows every exception on the way.
 */
#include "remote/trace.h"

#include <algorithm>
#include <atomic>

#include "platform/debug_output.h"

namespace tarvimo {
namespace {

constexpr int32_t kLineUnits = 4095;  // a 4096-unit buffer with its terminating unit
constexpr int32_t kPieceUnits = 1024;
std::atomic<DebugSink> debug_sink{nullptr};

void Debug(const char16_t* text, size_t units) {
  // Loaded once, so that the pointer tested is the one called even if another thread changes the
  // sink in between.
  DebugSink sink = debug_sink.load();
  if (sink != nullptr) {
    sink(text, units);
  } else {
    platform::OutputDebugText(text, units);
  }
}

}  // namespace

void TraceLine(const WString& formatted) {
  try {
    WString line = formatted.Left(kLineUnits);
    // A full line of 4095 units goes out as three pieces of 1024 and one of 1023.
    for (int32_t at = 0; at < line.Length(); at += kPieceUnits) {
      int32_t n = std::min(kPieceUnits, line.Length() - at);
      Debug(line.Data() + at, static_cast<size_t>(n));
    }
    Debug(u"\r\n", 2);
    std::string bytes(line.Narrow(), static_cast<size_t>(line.NarrowLength()));
    platform::AppendTextToFile(kTraceFile, bytes + "\n");
  } catch (...) {
    // A line that cannot be written is lost; the caller never learns of it.
  }
}

void SetTraceDebugSinkForTesting(DebugSink sink) {
  debug_sink = sink;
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
