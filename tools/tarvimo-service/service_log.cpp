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
  return file_.empty() ? "standard error" : file_.string();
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

void ServiceLog::WriteLocked(const std::string& line) {
  if (file_.empty() || !out_) {
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    return;
  }
  if (size_ > 0 && size_ + line.size() > maxBytes_) Rotate();
  out_ << line << std::flush;
  const std::streamoff at = out_.tellp();
  size_ = at > 0 ? static_cast<std::uint64_t>(at) : size_ + line.size();
}

// Keeps the bound even when the older file cannot be replaced (a reader holding it open on
// Windows): the lines of the full file are then dropped, and the new file says so.
void ServiceLog::Rotate() {
  out_.close();
  std::error_code error;
  std::filesystem::rename(file_, OlderFile(file_), error);
  out_.open(file_, std::ios::out | std::ios::trunc);
  size_ = 0;
  if (error) {
    out_ << Stamp() << " WARN  the full log could not become " << OlderFile(file_).string() << " ("
         << error.message() << "); its lines are lost\n";
  }
}

}  // namespace tarvimo::service
