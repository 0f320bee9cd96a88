// The simulated machine of a test, benchmark or fuzz target: a fresh folder of its own that,
// on Linux, is $TARVIMO_MACHINE while the object lives. At the end the variable is given back
// its earlier value (or none) and the folder is removed with everything in it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "tests/support/temp_folder.h"

namespace tarvimo::testing {

class MachineFolder {
 public:
  explicit MachineFolder(const std::string& prefix) : path_(UniqueTempFolder(prefix)) {
#ifndef _WIN32
    if (const char* earlier = std::getenv("TARVIMO_MACHINE")) earlier_ = earlier;
    setenv("TARVIMO_MACHINE", path_.c_str(), 1);
#endif
  }
  ~MachineFolder() {
#ifndef _WIN32
    if (earlier_) {
      setenv("TARVIMO_MACHINE", earlier_->c_str(), 1);
    } else {
      unsetenv("TARVIMO_MACHINE");
    }
#endif
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  MachineFolder(const MachineFolder&) = delete;
  MachineFolder& operator=(const MachineFolder&) = delete;

  const std::filesystem::path& path() const {
    return path_;
  }

  // Names this simulated computer (its file "computer-name").
  void NameComputer(const std::string& name) const {
    std::ofstream(path_ / "computer-name", std::ios::binary | std::ios::trunc) << name << "\n";
  }

  // The folder that is the root of drive `letter`, made on first use like attaching the
  // drive: on Linux where the platform layer maps the letter, on Windows a folder that the
  // store's locator names.
  std::filesystem::path DriveFolder(char letter) const {
#ifdef _WIN32
    std::filesystem::path folder = path_ / std::string(1, letter);
#else
    std::filesystem::path folder = path_ / "drives" / std::string(1, letter);
#endif
    std::filesystem::create_directories(folder);
    return folder;
  }

 private:
  std::filesystem::path path_;
  std::optional<std::string> earlier_;
};

}  // namespace tarvimo::testing
