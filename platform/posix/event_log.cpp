#include "platform/event_log.h"

namespace tarvimo::platform {

bool HasEventLog() {
  return false;
}

bool AddEventSource(const std::u16string&, std::string& why) {
  why = "this system has no event log";
  return false;
}

bool RemoveEventSource(const std::u16string&, std::string&) {
  return true;
}

std::u16string ProgramDataFolder() {
  return {};
}

EventLog::EventLog(const std::u16string&) {}
EventLog::~EventLog() = default;

bool EventLog::Report(EventKind, const std::u16string&, unsigned long&) {
  return true;
}

}  // namespace tarvimo::platform
