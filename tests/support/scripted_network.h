// A scripted network for the transport and discovery tests: pipe opens answer from a script,
// the neighbourhood is a tree given by the test, and every call is counted. A counting clock
// records pauses instead of making them. Trace lines are collected whole.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "remote/network_system.h"
#include "remote/trace.h"
#include "util/coding.h"

namespace tarvimo::testing {

// A pipe end whose reads answer from a queue; every write is kept.
class FakePipe : public PipeConnection {
 public:
  struct Log {
    std::vector<std::vector<unsigned char>> writes;
    std::deque<std::vector<unsigned char>> replies;  // read in order; none left: broken pipe
    std::uint32_t writeError = 0;
    int closed = 0;
  };
  explicit FakePipe(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  ~FakePipe() override { ++log_->closed; }

  std::uint32_t Write(const void* data, std::size_t bytes, std::size_t& written) override {
    const auto* begin = static_cast<const unsigned char*>(data);
    log_->writes.emplace_back(begin, begin + bytes);
    written = log_->writeError == 0 ? bytes : 0;
    return log_->writeError;
  }
  std::uint32_t Read(void* buffer, std::size_t capacity, std::size_t& received) override {
    received = 0;
    if (log_->replies.empty()) return platform::kErrorBrokenPipe;
    std::vector<unsigned char> reply = std::move(log_->replies.front());
    log_->replies.pop_front();
    received = std::min(capacity, reply.size());
    std::copy(reply.begin(), reply.begin() + received, static_cast<unsigned char*>(buffer));
    return reply.size() > capacity ? platform::kErrorMoreData : 0;
  }

 private:
  std::shared_ptr<Log> log_;
};

// UTF-16LE bytes of a text and, unless told otherwise, its null unit.
inline std::vector<unsigned char> Utf16Bytes(const std::u16string& text, bool null = true) {
  std::vector<unsigned char> bytes;
  for (char16_t unit : text) PutFixed16(bytes, unit);
  if (null) PutFixed16(bytes, 0);
  return bytes;
}

class ScriptedNetwork : public NetworkSystem {
 public:
  struct Open {
    std::u16string path;
    platform::PipeAccess access;
  };

  // Answers each open in turn; when the script runs out, `rule` answers (by path).
  std::deque<std::uint32_t> openScript;
  std::function<std::uint32_t(const std::u16string& path)> rule = [](const std::u16string&) {
    return platform::kErrorFileNotFound;
  };
  std::shared_ptr<FakePipe::Log> pipeLog = std::make_shared<FakePipe::Log>();
  std::vector<Open> opens;
  int waits = 0;
  bool waitSucceeds = true;
  std::uint32_t nullSessionStatus = 50;
  std::vector<std::u16string> nullSessions;
  std::uint32_t browseStatus = 2184;
  std::vector<std::u16string> browseList;
  // The neighbourhood: children by the parent's remote name, "" for the top. A level not
  // listed fails to open with 1222.
  std::map<std::u16string, std::vector<platform::NetResource>> levels;
  std::vector<std::u16string> enumerated;  // the parents opened, "" for the top
  int closedEnumerations = 0;
  std::u16string computerName = u"PC7";

  std::uint32_t OpenPipe(const WString& path, platform::PipeAccess access,
                         PipeHandle& pipe) override {
    opens.push_back({std::u16string(path.View()), access});
    std::uint32_t error;
    if (!openScript.empty()) {
      error = openScript.front();
      openScript.pop_front();
    } else {
      error = rule(std::u16string(path.View()));
    }
    if (error == 0) pipe = std::make_unique<FakePipe>(pipeLog);
    return error;
  }
  bool WaitPipe(const WString&, std::uint32_t timeoutMs) override {
    EXPECT_EQ(timeoutMs, 1000u);
    ++waits;
    return waitSucceeds;
  }
  std::uint32_t AddNullSession(const WString& remoteName) override {
    nullSessions.emplace_back(remoteName.View());
    return nullSessionStatus;
  }
  std::uint32_t BrowseServers(std::vector<WString>& names) override {
    for (const auto& name : browseList) names.emplace_back(name);
    return browseStatus;
  }
  std::uint32_t OpenEnumeration(const platform::NetResource* parent,
                                std::unique_ptr<platform::NetEnumeration>& out) override {
    const std::u16string key = parent == nullptr ? u"" : parent->remoteName.value_or(u"?");
    enumerated.push_back(key);
    auto level = levels.find(key);
    if (level == levels.end()) return platform::kErrorNoNetwork;
    out = std::make_unique<Enumeration>(level->second, closedEnumerations);
    return 0;
  }
  bool ComputerName(WString& name) override {
    name = WString(computerName);
    return !computerName.empty();
  }

  std::vector<std::u16string> OpenedPaths() const {
    std::vector<std::u16string> paths;
    for (const Open& open : opens) paths.push_back(open.path);
    return paths;
  }

 private:
  class Enumeration : public platform::NetEnumeration {
   public:
    Enumeration(std::vector<platform::NetResource> entries, int& closed)
        : entries_(std::move(entries)), closed_(closed) {}
    std::uint32_t Next(std::uint32_t count, std::vector<platform::NetResource>& entries) override {
      entries.clear();
      if (next_ >= entries_.size()) return platform::kErrorNoMoreItems;
      // Two at a time at most, so that the walks must ask again.
      while (next_ < entries_.size() && entries.size() < std::min<std::uint32_t>(count, 2)) {
        entries.push_back(entries_[next_++]);
      }
      return 0;
    }
    std::uint32_t Close() override {
      ++closed_;
      return 0;
    }

   private:
    std::vector<platform::NetResource> entries_;
    size_t next_ = 0;
    int& closed_;
  };
};

inline platform::NetResource Container(const std::u16string& remoteName) {
  platform::NetResource resource;
  resource.usage = platform::kResourceUsageContainer;
  resource.remoteName = remoteName;
  return resource;
}

inline platform::NetResource Share(const std::u16string& remoteName) {
  platform::NetResource resource;
  resource.usage = 1;  // RESOURCEUSAGE_CONNECTABLE
  resource.remoteName = remoteName;
  return resource;
}

class CountingClock : public Clock {
 public:
  void Sleep(std::uint32_t milliseconds) override {
    ++sleeps;
    total += milliseconds;
  }
  int sleeps = 0;
  std::uint64_t total = 0;
};

// Collects every trace line, as the debugger output receives it, while it lives.
class TraceLines {
 public:
  TraceLines() {
    Lines().clear();
    Partial().clear();
    SetTraceDebugSinkForTesting(&Record);
  }
  ~TraceLines() { SetTraceDebugSinkForTesting(nullptr); }
  std::vector<std::u16string> Take() { return std::exchange(Lines(), {}); }

 private:
  static std::vector<std::u16string>& Lines() {
    static std::vector<std::u16string> lines;
    return lines;
  }
  static std::u16string& Partial() {
    static std::u16string partial;
    return partial;
  }
  static void Record(const char16_t* text, size_t units) {
    std::u16string piece(text, units);
    if (piece == u"\r\n") {
      Lines().push_back(std::exchange(Partial(), {}));
    } else {
      Partial() += piece;
    }
  }
};

inline std::string Narrow(const std::u16string& text) {
  return std::string(text.begin(), text.end());
}

}  // namespace tarvimo::testing
