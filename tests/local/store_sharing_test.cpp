// Several processes, and several access objects of one process, on one device store.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "local/local_hhli.h"
#include "store_fixture.h"
#include "tests/service/service_process.h"

namespace tarvimo {
namespace {

using testing::RecordOf;
using testing::ServiceProcess;

constexpr char kDeviceId[] = "USB\\VID_1234&PID_5678\\0123456789AB";

class StoreSharingTest : public testing::StoreMachine {
 protected:
  std::unique_ptr<CLocalHHLI> NewAccess() {
    return std::make_unique<CLocalHHLI>(
        keys_, [this] { return DeviceInfoList{device_}; }, Locator());
  }

  // The words as the store holds them, through a fresh store.
  Units StoredWords() {
    CStoreFile store(keys_, Locator());
    Units payload;
    if (store.Open(&device_, CStoreFile::Access::kReadWrite, &payload) !=
        CStoreFile::OpenOutcome::kOpen) {
      return {};
    }
    MemoryRecord record;
    UnpackRecord(payload, record);
    return record.words;
  }

  // A worker process on the device's store; its output goes to a file of its own.
  std::unique_ptr<ServiceProcess> StartWorker(const std::vector<std::string>& arguments) {
#ifdef _WIN32
    const std::string root = DriveFolder('E').string();
#else
    const std::string root = "-";
#endif
    std::vector<std::string> all = {arguments[0], "E", root, kDeviceId};
    all.insert(all.end(), arguments.begin() + 1, arguments.end());
    const auto output = root_ / ("worker-" + std::to_string(++workers_) + ".txt");
    return std::make_unique<ServiceProcess>(all, output, "tarvimo-store-worker");
  }

  const DeviceInfo device_ = testing::TestDevice('E');
  int workers_ = 0;
};

constexpr int kRounds = 500;
constexpr int kParties = 4;
constexpr std::uint16_t kStart = 2500;

TEST_F(StoreSharingTest, ProcessesDecrementingOneWordLoseNothing) {
  MakeStore(device_, RecordOf({111, kStart, 222}));
  std::vector<std::unique_ptr<ServiceProcess>> workers;
  for (int i = 0; i < kParties; ++i) {
    workers.push_back(StartWorker({"decrement", std::to_string(kRounds), "1"}));
    ASSERT_TRUE(workers.back()->Started());
  }
  for (auto& worker : workers) {
    EXPECT_EQ(worker->Wait(std::chrono::minutes(4)), 0) << worker->Output();
  }
  EXPECT_EQ(StoredWords(), (Units{111, kStart - kParties * kRounds, 222}));
}

TEST_F(StoreSharingTest, AccessObjectsOfOneProcessDecrementingOneWordLoseNothing) {
  MakeStore(device_, RecordOf({111, kStart, 222}));
  std::vector<std::unique_ptr<CLocalHHLI>> objects;
  for (int i = 0; i < kParties; ++i) {
    objects.push_back(NewAccess());
    ASSERT_EQ(objects.back()->Initialize(), kHhliOk);
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (auto& object : objects) {
    threads.emplace_back([&failures, access = object.get()] {
      for (int i = 0; i < kRounds; ++i) {
        if (access->Decrement(1, nullptr) != kHhliOk) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(StoredWords(), (Units{111, kStart - kParties * kRounds, 222}));
}

}  // namespace
}  // namespace tarvimo
