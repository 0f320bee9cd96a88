// A fresh folder under the system's temporary folder, named so that test processes running
// side by side never share one.
#pragma once

#include <chrono>
#include <filesystem>
#include <random>
#include <string>

namespace tarvimo::testing {

inline std::filesystem::path UniqueTempFolder(const std::string& prefix) {
  std::random_device seed;
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() /
      (prefix + std::to_string(now % 100000000) + "-" + std::to_string(seed() % 1000000));
  std::filesystem::create_directories(folder);
  return folder;
}

}  // namespace tarvimo::testing
