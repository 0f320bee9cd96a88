// The lines that the code under test logs, collected from any of its threads.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tarvimo::testing {

class LogLines {
 public:
  // The sink to give the code under test; it must not be called after this object ends.
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& line) { Add(line); };
  }

  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  // How many lines hold `part`.
  std::size_t CountWith(const std::string& part) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t count = 0;
    for (const std::string& line : lines_) count += line.find(part) != std::string::npos ? 1 : 0;
    return count;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace tarvimo::testing
