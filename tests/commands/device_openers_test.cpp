// Initialize's real openers on a scripted network: the pauses of network access and of the
// service test are counted through the clock instead of being waited for.
#include <gtest/gtest.h>

#include <algorithm>

#include "commands/commands.h"
#include "tests/support/scripted_network.h"

namespace tarvimo {
namespace {

using testing::CountingClock;
using testing::ScriptedNetwork;
using testing::TraceLines;

constexpr char16_t kPresence[] = u"\\\\PC7\\pipe\\Quillonet Dongle Service";
constexpr char16_t kPresenceHere[] = u"\\\\.\\pipe\\Quillonet Dongle Service";
constexpr char16_t kLocalRequests[] = u"\\\\.\\pipe\\Quillonet USB Local Dongle Service";

class DeviceOpenersTest : public ::testing::Test {
 protected:
  ScriptedNetwork network_;
  CountingClock clock_;
  TraceLines trace_;
  ScopedNetworkOverride override_{&network_, &clock_};
};

// No browse list and no computer in the neighbourhood: the server search probes "." five
// times, then every one of the twenty attempts goes to this computer's local pipe.
TEST_F(DeviceOpenersTest, NetworkStageGivesUpAfterTwentyPausedAttempts) {
  std::unique_ptr<CHHLI> network = DeviceOpeners().makeNetwork();
  ASSERT_NE(network, nullptr);
  EXPECT_EQ(network->Initialize(), 1);
  EXPECT_EQ(clock_.sleeps, 5 + 20);
  EXPECT_EQ(clock_.total, 2500u);
  std::vector<std::u16string> expected(5, kPresenceHere);
  expected.insert(expected.end(), 20, kLocalRequests);
  EXPECT_EQ(network_.OpenedPaths(), expected);
}

TEST_F(DeviceOpenersTest, ServiceTestProbesFiveTimesWithAPauseAfterEach) {
  EXPECT_FALSE(DeviceOpeners().serviceRunsHere());
  EXPECT_EQ(clock_.sleeps, 5);
  EXPECT_EQ(clock_.total, 500u);
  EXPECT_EQ(network_.OpenedPaths(), std::vector<std::u16string>(5, kPresence));
}

TEST_F(DeviceOpenersTest, ServiceTestStopsAtTheFirstProbeThatFindsThePipe) {
  network_.openScript = {platform::kErrorFileNotFound, platform::kErrorFileNotFound, 0};
  EXPECT_TRUE(DeviceOpeners().serviceRunsHere());
  EXPECT_EQ(clock_.sleeps, 2);
  EXPECT_EQ(network_.OpenedPaths().size(), 3u);
}

// A service runs here but cannot open its device: the presence pipe answers, the request
// pipe never does, and no local access is tried beside the service.
TEST_F(DeviceOpenersTest, ServiceHereWithoutItsDeviceLeavesNoConnection) {
  network_.rule = [](const std::u16string& path) {
    return path == kPresence ? 0u : platform::kErrorFileNotFound;
  };
  EXPECT_EQ(OpenConnection(DeviceOpeners()), nullptr);
  // The server search and the attempts pause; the first probe of this computer finds it.
  EXPECT_EQ(clock_.sleeps, 5 + 20);
  const std::vector<std::u16string> opened = network_.OpenedPaths();
  EXPECT_EQ(std::count(opened.begin(), opened.end(), kPresence), 1);
  EXPECT_EQ(opened.back(), kPresence);
}

}  // namespace
}  // namespace tarvimo
