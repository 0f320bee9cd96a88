// The module's own remote access to the real tarvimo-service process: the local pipe on a
// machine without a network, and one object shared by two threads.
#include <gtest/gtest.h>

#include "tests/tools/tarvimo-service/service_process_fixture.h"

namespace tarvimo::service {
namespace {

// The module's own network access, on a machine without a network: the local pipe.
TEST_F(ServiceProcessTest, ServesTheModulesNetworkAccess) {
  auto service = LaunchService();
  {
    CRemoteHHLI remote;
    ASSERT_EQ(remote.Initialize(), kHhliOk) << service->Output();
    const std::uint16_t words[] = {10, 11};
    EXPECT_EQ(remote.Write(3, 2, words), kHhliOk);
    std::uint16_t value = 0;
    EXPECT_EQ(remote.Increment(0, &value), kHhliOk);
    EXPECT_EQ(value, 2);
    EXPECT_EQ(remote.Decrement(10, &value), kHhliAlreadyZero);
    std::int32_t size = 0;
    EXPECT_EQ(remote.GetUserSpaceSize(&size), kHhliOk);
    EXPECT_EQ(size, 5);
    EXPECT_EQ(remote.BeginTransaction(), kHhliOk);
    EXPECT_EQ(remote.Increment(1, &value), kHhliOk);
    EXPECT_EQ(remote.AbortTransaction(), kHhliOk);
    std::uint16_t read[6] = {};
    EXPECT_EQ(remote.Read(0, 6, read), kHhliOk);
    EXPECT_EQ(std::vector<std::uint16_t>(read, read + 6),
              (std::vector<std::uint16_t>{2, 2, 3, 10, 11, 0}));
    DeviceInfo info;
    EXPECT_EQ(remote.GetDriveInfo(info), kHhliOk);
    EXPECT_EQ(info.SerialNumber, device_.SerialNumber);
    DeviceInfoList list;
    EXPECT_EQ(remote.GetPossibleDongleList(list), kHhliOk);
    EXPECT_EQ(list.size(), 1u);
  }
  ExpectStopsCleanly(*service);
  EXPECT_EQ(StoredWords(device_), (std::vector<std::uint16_t>{2, 2, 3, 10, 11}));
}

// Two threads on one object each get their own responses; a second Initialize keeps the
// pipe; once the service has vanished, an operation fails and the next one sends nothing.
TEST_F(ServiceProcessTest, OneRemoteObjectSharedByTwoThreadsThenAVanishedService) {
  auto service = LaunchService();
  CRemoteHHLI remote;
  ASSERT_EQ(remote.Initialize(), kHhliOk) << service->Output();
  constexpr int kEach = 100;
  auto count = [&remote](std::int32_t position, bool* ordered) {
    std::uint16_t previous = 0;
    for (int i = 0; i < kEach; ++i) {
      std::uint16_t value = 0;
      *ordered = *ordered && remote.Increment(position, &value) == kHhliOk && value > previous;
      previous = value;
    }
  };
  bool firstOrdered = true;
  bool secondOrdered = true;
  std::thread first(count, 1, &firstOrdered);
  std::thread second(count, 2, &secondOrdered);
  first.join();
  second.join();
  EXPECT_TRUE(firstOrdered);
  EXPECT_TRUE(secondOrdered);
  EXPECT_EQ(remote.Initialize(), kHhliOk);
  std::uint16_t read[3] = {};
  EXPECT_EQ(remote.Read(0, 3, read), kHhliOk);
  EXPECT_EQ(std::vector<std::uint16_t>(read, read + 3),
            (std::vector<std::uint16_t>{1, 2 + kEach, 3 + kEach}));
  EXPECT_EQ(ServiceProcess::Count(service->Output(), "connected on"), 1u) << service->Output();

  // Two Initialize, the increments and the read, each logged once.
  EXPECT_TRUE(service->AwaitOutput(" UID ", 2 + 2 * kEach + 1)) << service->Output();
  service.reset();  // killed
  std::uint16_t value = 0;
  EXPECT_EQ(remote.Increment(0, &value), kHhliBadArgument);
  EXPECT_EQ(remote.Read(0, 3, read), kHhliBadArgument);
  EXPECT_EQ(StoredWords(device_), (std::vector<std::uint16_t>{1, 2 + kEach, 3 + kEach}));
}

}  // namespace
}  // namespace tarvimo::service
