// The server search and the neighbourhood walks against a scripted network.
#include "remote/discovery.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/scripted_network.h"

namespace tarvimo {
namespace {

using testing::Container;
using testing::ScriptedNetwork;
using Paths = std::vector<std::u16string>;

std::u16string Presence(const std::u16string& server) {
  return u"\\\\" + server + u"\\pipe\\Quillonet Dongle Service";
}

class DiscoveryTest : public ::testing::Test {
 protected:
  // The presence pipe answers with `error` on the listed servers, "not found" elsewhere.
  void ServiceOn(std::vector<std::u16string> servers, std::uint32_t error = 0) {
    // The rule runs after ServiceOn has returned, so it holds copies of the list and the code. A
    // second call replaces the whole rule, not just the listed servers.
    network_.rule = [servers, error](const std::u16string& path) {
      for (const auto& server : servers) {
        if (path == Presence(server)) return error;
      }
      return platform::kErrorFileNotFound;
    };
  }
  // Counts from the record of opened paths, which grows over the whole test, so a second round of
  // probes adds to the first.
  size_t ProbesOf(const std::u16string& server) const {
    const Paths paths = network_.OpenedPaths();
    return static_cast<size_t>(std::count(paths.begin(), paths.end(), Presence(server)));
  }

  ScriptedNetwork network_;
  testing::CountingClock clock_;
  // Declared after the network and the clock it points to, so it is destroyed before them.
  ScopedNetworkOverride override_{&network_, &clock_};
  testing::TraceLines trace_;
};

TEST_F(DiscoveryTest, TheServerListedLastIsTriedFirst) {
  network_.browseStatus = 0;
  network_.browseList = {u"S1", u"S2", u"S3"};
  ServiceOn({u"S1", u"S3"});
  EXPECT_EQ(FindServiceServer(), WString(u"S3"));
  EXPECT_EQ(network_.OpenedPaths(), Paths{Presence(u"S3")}) << "S1 is never probed";
  EXPECT_EQ(clock_.sleeps, 0);
}

TEST_F(DiscoveryTest, EachAbsentServerCostsFiveProbesAndHalfASecond) {
  network_.browseStatus = 0;
  network_.browseList = {u"S1", u"S2", u"S3"};
  ServiceOn({u"S1"});
  EXPECT_EQ(FindServiceServer(), WString(u"S1"));
  EXPECT_EQ(ProbesOf(u"S3"), 5u);
  EXPECT_EQ(ProbesOf(u"S2"), 5u);
  EXPECT_EQ(ProbesOf(u"S1"), 1u);
  EXPECT_EQ(network_.opens.front().path, Presence(u"S3"));
  // S3 and S2 are absent: 2 servers x 5 probes x 100 ms is 1000 ms in 10 sleeps. The probe that
  // finds S1 adds no pause.
  EXPECT_EQ(clock_.total, 1000u);
  EXPECT_EQ(clock_.sleeps, 10);
  for (const auto& open : network_.opens) EXPECT_EQ(open.access, platform::PipeAccess::kWriteOnly);
}

TEST_F(DiscoveryTest, NoServerAnsweringGivesEmptyText) {
  network_.browseStatus = 0;
  network_.browseList = {u"S1"};
  EXPECT_TRUE(FindServiceServer().IsEmpty());
  EXPECT_EQ(clock_.total, 500u) << "also after the fifth probe";
}

TEST_F(DiscoveryTest, BrowseListStatusDecidesWhichNamesCount) {
  struct Case {
    std::uint32_t status;
    std::vector<std::u16string> listed;
    std::vector<std::u16string> expected;
  };
  // Names count with status 0 and 234. With 2184 the listed A is dropped, and an empty list with
  // status 0 ends the same way: both leave "." as the one server.
  for (const Case& c : {Case{0, {u"A", u"B"}, {u"A", u"B"}}, Case{234, {u"A"}, {u"A"}},
                        Case{2184, {u"A"}, {u"."}}, Case{0, {}, {u"."}}}) {
    network_.browseStatus = c.status;
    network_.browseList = c.listed;
    std::vector<WString> servers;
    EnumerateServers(servers);
    std::vector<std::u16string> names;
    for (const WString& server : servers) names.emplace_back(server.View());
    EXPECT_EQ(names, c.expected) << c.status;
  }
}

TEST_F(DiscoveryTest, WithoutABrowseListOnlyThisComputerIsTested) {
  ServiceOn({u"."});
  EXPECT_EQ(FindServiceServer(), WString(u"."));
  EXPECT_EQ(network_.OpenedPaths(), Paths{Presence(u".")});
}

TEST_F(DiscoveryTest, ARefusingPipeIsPresentABusyOneIsNot) {
  ServiceOn({u"S1"}, 5);
  EXPECT_TRUE(IsServicePresent(u"S1"));
  ServiceOn({u"S1"}, 231);
  EXPECT_FALSE(IsServicePresent(u"S1"));
  // One probe for code 5, which counts as an answer at once, plus five for code 231, which is
  // retried until the probes run out.
  EXPECT_EQ(ProbesOf(u"S1"), 6u);
  EXPECT_EQ(network_.waits, 0) << "a probe never waits for a busy pipe";
}

TEST_F(DiscoveryTest, NetworkIsVisibleWhenTheWalkMeetsAComputer) {
  EXPECT_FALSE(IsNetworkVisible(nullptr)) << "the top does not open";
  // The share also starts with two backslashes but is no container, so it does not end the walk;
  // the container \\PC7, listed in Workgroup, does.
  network_.levels[u""] = {testing::Share(u"\\\\printer"), Container(u"Provider")};
  network_.levels[u"Provider"] = {Container(u"Workgroup")};
  network_.levels[u"Workgroup"] = {Container(u"\\\\PC7")};
  network_.enumerated.clear();
  EXPECT_TRUE(IsNetworkVisible(nullptr));
  EXPECT_EQ(network_.enumerated, (Paths{u"", u"Provider", u"Workgroup"}));
  // Each of the three levels that opened is closed again; the failed opening at the start adds
  // nothing.
  EXPECT_EQ(network_.closedEnumerations, 3);

  network_.levels[u"Workgroup"] = {Container(u"Empty group")};
  network_.levels[u"Empty group"] = {};
  EXPECT_FALSE(IsNetworkVisible(nullptr)) << "providers and workgroups only";
}

TEST_F(DiscoveryTest, OnlyTheFirstBatchOfALevelIsLookedAt) {
  // The scripted enumeration hands out two entries a batch.
  network_.levels[u""] = {Container(u"A"), Container(u"B"), Container(u"\\\\PC7")};
  // A and B open but are empty, so a true result could come only from \\PC7, the third entry,
  // which falls in the second batch.
  network_.levels[u"A"] = {};
  network_.levels[u"B"] = {};
  EXPECT_FALSE(IsNetworkVisible(nullptr));
}

TEST_F(DiscoveryTest, BrowseWalksIntoGroupsAndComputersThatStartWithTheName) {
  network_.levels[u""] = {Container(u"Provider"), testing::Share(u"Loose")};
  // \\pc7 matches without regard to case, and \\PC71 because it begins with PC7. \\PC8 and the
  // shorter \\PC are passed over, while Group, having no backslashes, is entered although its name
  // does not match.
  network_.levels[u"Provider"] = {Container(u"\\\\pc7"), Container(u"\\\\PC71"),
                                  Container(u"\\\\PC8"), Container(u"Group")};
  network_.levels[u"Group"] = {Container(u"\\\\PC"), Container(u"\\\\PC7")};
  EXPECT_TRUE(BrowseToServer(nullptr, u"PC7")) << "its own level closed cleanly";
  EXPECT_EQ(network_.enumerated,
            (Paths{u"", u"Provider", u"\\\\pc7", u"\\\\PC71", u"Group", u"\\\\PC7"}))
      << "the computers' own levels do not open here, and the walk goes on";
  network_.enumerated.clear();
  network_.levels[u"\\\\PC7"] = {};
  EXPECT_TRUE(BrowseToServer(nullptr, u"PC7"));
  // The parent here is the share Loose, for which the script has no level. The return value tells
  // about the given level alone, not whether the computer was found.
  EXPECT_FALSE(BrowseToServer(&network_.levels[u""][1], u"PC7")) << "a level that fails to open";
}

}  // namespace
}  // namespace tarvimo
