// Loads the built module from beside the test program and calls its exports as a host does.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/host_window.h"
#include "platform/library.h"
#include "plugin/plugin_exports.h"
#include "tests/module/test_module_name.h"
#include "util/wstring.h"

namespace tarvimo::testing {

struct GetResult {
  int32_t rc;
  std::u16string text;
};

class LoadedModule : public PluginExports {
 public:
  explicit LoadedModule(const std::string& file = platform::ModuleFileName());
  bool ok() const { return library_.IsLoaded(); }
  const std::string& error() const { return library_.Error(); }

  GetResult Get(const std::u16string& name) const;
  int32_t Set(const std::u16string& name, const std::u16string& value) const;
  int32_t OnLoad(const std::u16string& alias) const;
  int32_t OnUnload(const std::u16string& alias) const;
  int32_t Dispatch(const std::u16string& command) const;
  // Returns the code and the result text; `*result` starts as a null string.
  std::pair<int32_t, std::u16string> DispatchSync(const std::u16string& command) const;

 private:
  platform::Library library_;
};

// A host window that records every variable assignment it receives, in arrival order.
class RecordingWindow {
 public:
  RecordingWindow();
  int32_t Handle() const { return window_->Handle(); }
  // Waits (at most 20 s, a guard against hangs) until `count` assignments have arrived.
  std::vector<std::pair<std::u16string, std::u16string>> WaitFor(size_t count);
  std::vector<std::pair<std::u16string, std::u16string>> Received();
  // From now on each message is recorded and then held in the window, its sender waiting,
  // until Let() (or 20 s, a guard against hangs).
  void HoldNext();
  void Let();

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  bool hold_ = false;
  std::vector<std::pair<std::u16string, std::u16string>> received_;
  std::unique_ptr<platform::HostWindow> window_;
};

// A fresh module per test: loading runs start-up, unloading runs shut-down.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override;
  std::unique_ptr<LoadedModule> module_;
};

// The lines of a text that ends with a line feed; a text that does not fails the test.
inline std::vector<std::u16string> Lines(const std::u16string& text) {
  std::vector<std::u16string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find(u'\n', start)) != std::u16string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "the text ends with a line feed";
  return lines;
}

inline const TarvimoChar* Host(const std::u16string& text) {
  return reinterpret_cast<const TarvimoChar*>(text.c_str());
}

}  // namespace tarvimo::testing
