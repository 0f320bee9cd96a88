// The system's event log (Windows): a source registered under the Application log, and
// entries written under it. Elsewhere there is no event log: adding a source fails and
// entries go nowhere.
#pragma once

#include <memory>
#include <string>

namespace tarvimo::platform {

enum class EventKind { kInformation, kWarning, kError };

bool HasEventLog();
// Registers `source` under the Application log, its entries' texts read from this program.
// False with `why` on failure.
bool AddEventSource(const std::u16string& source, std::string& why);
// Removes what AddEventSource registered; true when nothing is left of it.
bool RemoveEventSource(const std::u16string& source, std::string& why);
// The folder where programs of the machine keep their data (Windows: ProgramData); empty
// where there is none.
std::u16string ProgramDataFolder();

class EventLog {
 public:
  explicit EventLog(const std::u16string& source);
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Writes one entry; false with the system's error code when the log refused it.
  bool Report(EventKind kind, const std::u16string& text, unsigned long& error);

 private:
  [[maybe_unused]] void* handle_ = nullptr;  // the event source, on Windows
};

}  // namespace tarvimo::platform
