#include "tools/tarvimo-service/service_log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "util/wstring.h"

namespace tarvimo::service {
namespace {

const char* LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kWarning:
      return "WARN ";
    case LogLevel::kError:
      return "ERROR";
    default:
      return "INFO ";
  }
}

platform::EventKind KindOf(LogLevel level) {
  switch (level) {
    case LogLevel::kWarning:
      return platform::EventKind::kWarning;
    case LogLevel::kError:
      return platform::EventKind::kError;
    default:
      return platform::EventKind::kInformation;
  }
}

std::string Stamp() {
  return UtcText(std::chrono::system_clock::now(), true);
}

std::filesystem::path OlderFile(const std::filesystem::path& file) {
  std::filesystem::path older = file;
  older += ".1";
  return older;
}

}  // namespace

std::string UtcText(std::chrono::system_clock::time_point at, bool millis) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  const auto thousandths =
      std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() % 1000;
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &seconds);
#else
  gmtime_r(&seconds, &utc);
#endif
  char text[40] = {};
  std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  if (millis) {
    length += static_cast<std::size_t>(
        std::snprintf(text + length, sizeof text - length, ".%03d", static_cast<int>(thousandths)));
  }
  std::snprintf(text + length, sizeof text - length, "Z");
  return text;
}

ServiceLog::ServiceLog() = default;
ServiceLog::~ServiceLog() = default;

bool ServiceLog::ToFile(const std::filesystem::path& file, std::uint64_t maxBytes,
                        std::string& why) {
  std::error_code error;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), error);
  std::ofstream out(file, std::ios::out | std::ios::app);
  if (!out) return why = "cannot open the log file " + file.string(), false;
  out.seekp(0, std::ios::end);
  std::lock_guard<std::mutex> lock(mutex_);
  file_ = file;
  fileFailed_ = false;
  maxBytes_ = maxBytes;
  size_ = static_cast<std::uint64_t>(std::max<std::streamoff>(out.tellp(), 0));
  out_ = std::move(out);
  return true;
}

void ServiceLog::ToEventLog(const std::u16string& source) {
  std::lock_guard<std::mutex> lock(mutex_);
  eventLog_ = std::make_unique<platform::EventLog>(source);
}

std::string ServiceLog::Where() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return WhereLocked();
}

std::string ServiceLog::Heading() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return HeadingLocked();
}

std::string ServiceLog::WhereLocked() const {
  if (file_.empty()) return "standard error";
  if (fileFailed_) return "standard error (" + file_.string() + " cannot be written)";
  return file_.string();
}

std::string ServiceLog::HeadingLocked() const {
  std::string heading = "log: " + WhereLocked();
  if (!file_.empty() && !fileFailed_) {
    heading += " (at most " + std::to_string(maxBytes_ / 1024) + " KiB, the older lines in " +
               OlderFile(file_).string() + ")";
  }
  return heading;
}

bool ServiceLog::ToStandardError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_.empty();
}

void ServiceLog::Line(LogLevel level, const std::string& text) {
  const std::string line = Stamp() + " " + LevelName(level) + " " + text + "\n";
  std::lock_guard<std::mutex> lock(mutex_);
  WriteLocked(line);
}

void ServiceLog::Event(LogLevel level, const std::string& text) {
  Line(level, text);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!eventLog_ || eventLogFailed_) return;
  unsigned long error = 0;
  if (!eventLog_->Report(KindOf(level), std::u16string(WString(text.c_str()).View()), error)) {
    // Said once: a log that refuses one entry refuses the next ones too.
    eventLogFailed_ = true;
    WriteLocked(Stamp() + " WARN  the event log refused an entry: error " + std::to_string(error) +
                "\n");
  }
}

void ServiceLog::ToStandardErrorLocked(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// The open file is still the one at the path: a file whose folder was removed takes lines
// that nobody will ever read.
bool ServiceLog::FileUsable() {
  if (fileFailed_ || !out_) return false;
  std::error_code error;
  return std::filesystem::exists(file_, error);
}

// Opens the log file anew at its path, its folder created again; says why on standard error
// and, when it opens, in the new file.
bool ServiceLog::Reopen(const std::string& why) {
  const auto now = std::chrono::steady_clock::now();
  if (fileFailed_ && now - lastTry_ < std::chrono::seconds(1)) return false;
  lastTry_ = now;
  out_.close();
  std::error_code error;
  if (file_.has_parent_path()) std::filesystem::create_directories(file_.parent_path(), error);
  out_.open(file_, std::ios::out | std::ios::app);
  const bool wasFailed = fileFailed_;
  fileFailed_ = !out_;
  if (fileFailed_) {
    if (!wasFailed) {
      ToStandardErrorLocked(Stamp() + " WARN  " + why + "; " + file_.string() +
                            " cannot be opened again: logging to standard error\n");
    }
    return false;
  }
  out_.seekp(0, std::ios::end);
  const std::streamoff at = out_.tellp();
  size_ = at > 0 ? static_cast<std::uint64_t>(at) : 0;
  const std::string notice =
      Stamp() + " WARN  " + why + "; opened it anew: " + HeadingLocked() + "\n";
  ToStandardErrorLocked(notice);
  out_ << notice << std::flush;
  size_ += notice.size();
  return true;
}

void ServiceLog::WriteLocked(const std::string& line) {
  if (file_.empty()) return ToStandardErrorLocked(line);
  if (!FileUsable()) {
    const std::string why =
        fileFailed_ ? "the log file " + file_.string() + " could not be written"
        : !out_     ? "writing to the log file " + file_.string() + " failed"
                    : "the log file " + file_.string() + " disappeared (its folder removed?)";
    if (!Reopen(why)) return ToStandardErrorLocked(line);
  }
  if (size_ > 0 && size_ + line.size() > maxBytes_) Rotate();
  if (fileFailed_) return ToStandardErrorLocked(line);
  out_ << line << std::flush;
  if (!out_) {
    // Not written: said on standard error, with the line, and tried again with the next one.
    fileFailed_ = true;
    ToStandardErrorLocked(Stamp() + " WARN  writing to the log file " + file_.string() +
                          " failed: logging to standard error\n" + line);
    return;
  }
  const std::streamoff at = out_.tellp();
  size_ = at > 0 ? static_cast<std::uint64_t>(at) : size_ + line.size();
}

// Keeps the bound even when the older file cannot be replaced (a reader holding it open on
// Windows): the lines of the full file are then dropped, and the new file says so. The new
// file starts with where the log goes; a new file that cannot be opened leaves the log on
// standard error, which says so.
void ServiceLog::Rotate() {
  out_.close();
  std::error_code error;
  std::filesystem::rename(file_, OlderFile(file_), error);
  out_.open(file_, std::ios::out | std::ios::trunc);
  size_ = 0;
  if (!out_) {
    fileFailed_ = true;
    lastTry_ = std::chrono::steady_clock::now();
    ToStandardErrorLocked(Stamp() + " WARN  the full log " + file_.string() +
                          " could not be started anew: logging to standard error\n");
    return;
  }
  std::string opening = Stamp() + " INFO  " + HeadingLocked() + "\n";
  if (error) {
    opening += Stamp() + " WARN  the full log could not become " + OlderFile(file_).string() +
               " (" + error.message() + "); its lines are lost\n";
  }
  out_ << opening << std::flush;
  size_ = opening.size();
}

}  // namespace tarvimo::service
