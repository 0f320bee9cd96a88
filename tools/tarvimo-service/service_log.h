// The service's log: one line per event, each with its time (UTC, to the millisecond) and
// its level. Lines go to standard error, or to a file bounded in size: when a line would
// take the file past its bound, the file is renamed to the same name with ".1" added
// (replacing the older one kept there) and a new file is started. Where an event log is
// attached (the installed service on Windows), start, stop and failures to serve also go
// there. Never give it a key, a check text or a word of the memory.
//
// A log file that disappears while the service runs (its folder removed) or can no longer be
// written is opened anew where it must be, its folder created again; the new file and
// standard error say so. Until that succeeds the lines go to standard error, and it is tried
// again at most once a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "platform/event_log.h"

namespace tarvimo::service {

enum class LogLevel { kInfo, kWarning, kError };

// "2026-01-31 12:34:56.789Z" (UTC, so that the logs of computers in other zones line up);
// without the milliseconds when `millis` is false.
std::string UtcText(std::chrono::system_clock::time_point at, bool millis = false);

// The bound of a log file unless the command line gives another.
constexpr std::uint64_t kDefaultLogBytes = 10 * 1024 * 1024;

class ServiceLog {
 public:
  ServiceLog();  // to standard error
  ~ServiceLog();
  ServiceLog(const ServiceLog&) = delete;
  ServiceLog& operator=(const ServiceLog&) = delete;

  // From now on to `file` (its folder created when missing), at most `maxBytes` in it;
  // false with `why` when it cannot be opened, and the log stays where it was.
  bool ToFile(const std::filesystem::path& file, std::uint64_t maxBytes, std::string& why);
  // Start, stop and failures to serve also go to the event log of this source.
  void ToEventLog(const std::u16string& source);
  // Where the lines go now: the file, "standard error", or, while the file cannot be
  // written, "standard error (FILE cannot be written)".
  std::string Where() const;
  // "log: WHERE", with the file's bound and where its older lines are when it is a file:
  // the first line of the log and of each new file says it.
  std::string Heading() const;
  // True when no file was asked for.
  bool ToStandardError() const;

  void Line(LogLevel level, const std::string& text);
  void Info(const std::string& text) { Line(LogLevel::kInfo, text); }
  // A line that also goes to the event log: start, stop, and failures to serve.
  void Event(LogLevel level, const std::string& text);

 private:
  void WriteLocked(const std::string& line);
  void Rotate();
  bool FileUsable();
  bool Reopen(const std::string& why);
  std::string WhereLocked() const;
  std::string HeadingLocked() const;
  void ToStandardErrorLocked(const std::string& line);

  mutable std::mutex mutex_;
  std::filesystem::path file_;  // empty: standard error
  std::uint64_t maxBytes_ = kDefaultLogBytes;
  std::ofstream out_;
  std::uint64_t size_ = 0;
  bool fileFailed_ = false;  // the lines go to standard error until the file opens again
  std::chrono::steady_clock::time_point lastTry_{};
  std::unique_ptr<platform::EventLog> eventLog_;
  bool eventLogFailed_ = false;
};

}  // namespace tarvimo::service
