// Shared by the network access tests: a simulated machine folder of its own on Linux (pipes,
// network and computer-name files live there), names that no other test process uses, and a
// guard against hangs.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include "platform/network.h"
#include "tests/support/hang_guard.h"
#include "tests/support/machine_folder.h"

namespace tarvimo::testing {

// Unique within the process and across processes running side by side.
inline std::u16string UniqueSuffix() {
  static std::atomic<int> counter{0};
  static const unsigned seed = std::random_device{}() % 1000000;
  const std::string text = std::to_string(seed) + "-" + std::to_string(++counter);
  return std::u16string(text.begin(), text.end());
}

class MachineFixture : public ::testing::Test {
 protected:
  // The tests read and accept on real pipes, which would wait for ever for what never comes:
  // a hang fails the test in seconds instead.
  BackgroundThread hangGuard_ = HangGuard("a pipe operation of the test did not return", 20);

  void SetUp() override {
#ifndef _WIN32
    machineFolder_.emplace("tvm-r-");
    machine_ = machineFolder_->path();
    WriteMachineFile("computer-name", "TESTPC\n");
#endif
  }
  void TearDown() override {
    machineFolder_.reset();
  }

  void WriteMachineFile(const std::string& name, const std::string& content) {
    std::ofstream(machine_ / name, std::ios::binary | std::ios::trunc) << content;
  }
  void RemoveMachineFile(const std::string& name) {
    std::filesystem::remove(machine_ / name);
  }

  static std::string ComputerName() {
    std::u16string name;
    platform::GetThisComputerName(name);
    return std::string(name.begin(), name.end());
  }

  std::optional<MachineFolder> machineFolder_;
  std::filesystem::path machine_;
};

}  // namespace tarvimo::testing
