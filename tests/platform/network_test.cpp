// The Linux stand-ins for the Windows network: computer name, browse list, neighbourhood and
// anonymous connections, read from the simulated machine's files.
#include "platform/network.h"

#include <gtest/gtest.h>

#include "tests/support/remote_fixture.h"

#ifndef _WIN32
#include <unistd.h>

namespace tarvimo::platform {
namespace {

class NetworkStandInTest : public testing::MachineFixture {};

std::vector<NetResource> Level(const NetResource* parent, std::uint32_t& status) {
  std::unique_ptr<NetEnumeration> enumeration;
  status = OpenNetEnumeration(parent, enumeration);
  std::vector<NetResource> all;
  if (status != kNetOk) return all;
  std::vector<NetResource> batch;
  while (enumeration->Next(NetEnumeration::kAsManyAsFit, batch) == kNetOk) {
    all.insert(all.end(), batch.begin(), batch.end());
  }
  EXPECT_EQ(enumeration->Next(1, batch), kErrorNoMoreItems);
  EXPECT_EQ(enumeration->Close(), kNetOk);
  return all;
}

TEST_F(NetworkStandInTest, ComputerNameComesFromTheFileOrTheHostName) {
  std::u16string name;
  WriteMachineFile("computer-name", "\t pc-seven  \r\nignored\n");
  ASSERT_TRUE(GetThisComputerName(name));
  EXPECT_EQ(name, u"PC-SEVEN");
  RemoveMachineFile("computer-name");
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::string expected(host);
  expected = expected.substr(0, expected.find('.'));
  for (char& c : expected) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(GetThisComputerName(name));
  EXPECT_EQ(name, std::u16string(expected.begin(), expected.end()));
}

TEST_F(NetworkStandInTest, BrowseListIsTheNetworkFile) {
  std::vector<std::u16string> names;
  EXPECT_EQ(ListBrowseServers(names), kErrorNoBrowserServers);
  EXPECT_TRUE(names.empty());
  WriteMachineFile("network", "S1\n\n  S2 \nS3");
  EXPECT_EQ(ListBrowseServers(names), kNetOk);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"S1", u"S2", u"S3"}));
}

TEST_F(NetworkStandInTest, NeighbourhoodIsNetworkThenWorkgroupThenComputers) {
  std::uint32_t status = 0;
  Level(nullptr, status);
  EXPECT_EQ(status, kErrorNoNetwork) << "no network file";
  WriteMachineFile("network", "\n");
  Level(nullptr, status);
  EXPECT_EQ(status, kErrorNoNetwork) << "no names in it";

  WriteMachineFile("network", "S1\nS2\n");
  std::vector<NetResource> top = Level(nullptr, status);
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].usage & kResourceUsageContainer, kResourceUsageContainer);
  std::vector<NetResource> groups = Level(&top[0], status);
  ASSERT_EQ(groups.size(), 1u);
  ASSERT_TRUE(groups[0].remoteName.has_value());
  EXPECT_NE(groups[0].remoteName->substr(0, 2), u"\\\\");
  std::vector<NetResource> computers = Level(&groups[0], status);
  ASSERT_EQ(computers.size(), 2u);
  EXPECT_EQ(computers[0].remoteName, u"\\\\S1");
  EXPECT_EQ(computers[1].remoteName, u"\\\\S2");
  EXPECT_EQ(computers[1].usage & kResourceUsageContainer, kResourceUsageContainer);
  EXPECT_TRUE(Level(&computers[0], status).empty());
  EXPECT_EQ(status, kNetOk);
}

TEST_F(NetworkStandInTest, AnonymousConnectionsFail) {
  EXPECT_EQ(AddAnonymousConnection(u"\\\\S1"), kErrorNotSupported);
}

}  // namespace
}  // namespace tarvimo::platform
#endif
