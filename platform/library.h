// Loading a module by path and finding its exports (used by the host stand-in and tests).
#pragma once

#include <memory>
#include <string>

namespace tarvimo::platform {

class Library {
 public:
  // Loads the module at `path` (UTF-8). Check IsLoaded(); Error() tells why it failed.
  explicit Library(const std::string& path);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  bool IsLoaded() const { return handle_ != nullptr; }
  const std::string& Error() const { return error_; }
  void* Symbol(const char* name) const;
  // Unloads now (also done by the destructor).
  void Unload();

 private:
  void* handle_ = nullptr;
  [[maybe_unused]] bool first_load_ = true;  // Windows: the module was not loaded here before
  std::string error_;
};

// The folder of the running executable, with a trailing separator.
std::string ExecutableDir();
// The module file name of this platform: "Tarvimo.dll" or "libtarvimo.so".
std::string ModuleFileName();

}  // namespace tarvimo::platform
