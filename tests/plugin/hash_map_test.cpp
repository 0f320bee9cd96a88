#include "plugin/hash_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <random>
#include <string>
#include <vector>

#include "plugin/registry.h"

namespace tarvimo {
namespace {

std::vector<std::u16string> Walk(const NameMap<int>& map) {
  std::vector<std::u16string> keys;
  map.ForEach([&](const WString& key, int) { keys.emplace_back(key.View()); });
  return keys;
}

TEST(NameMap, EightCommandsWalkInBucketOrder) {
  const char16_t* names[] = {u"Initialize",      u"ReadMemory",         u"WriteMemory",
                             u"DecrementMemory", u"GetMemorySize",      u"ReadUserMemory",
                             u"WriteUserMemory", u"DecrementUserMemory"};
  NameMap<int> map;
  for (const char16_t* name : names) map.Insert(TrimUpper(name), 0);
  EXPECT_EQ(Walk(map),
            (std::vector<std::u16string>{u"READMEMORY", u"DECREMENTUSERMEMORY", u"READUSERMEMORY",
                                         u"INITIALIZE", u"WRITEUSERMEMORY", u"DECREMENTMEMORY",
                                         u"GETMEMORYSIZE", u"WRITEMEMORY"}));
  std::vector<uint32_t> buckets;
  for (const auto& key : Walk(map)) buckets.push_back(NameMap<int>::BucketOf(WString(key)));
  EXPECT_EQ(buckets, (std::vector<uint32_t>{2, 4, 4, 4, 7, 12, 15, 15}));
}

TEST(NameMap, ReplaceKeepsPositionAndRemoveFreesStorage) {
  NameMap<int> map;
  for (int i = 0; i < 25; ++i) map.Insert(WString::Formatted(u"k%d", i), i);  // three blocks
  std::vector<std::u16string> before = Walk(map);
  map.Insert(u"k3", 300);
  EXPECT_EQ(Walk(map), before);
  EXPECT_EQ(*map.Find(u"k3"), 300);
  EXPECT_EQ(map.Count(), 25u);
  for (int i = 0; i < 25; ++i) EXPECT_TRUE(map.Take(WString::Formatted(u"k%d", i)));
  EXPECT_EQ(map.Count(), 0u);
  EXPECT_FALSE(map.Take(u"k1"));
  map.Insert(u"again", 1);  // storage is made anew after the map emptied
  EXPECT_EQ(*map.Find(u"again"), 1);
  EXPECT_FALSE(map.Find(u"AGAIN")) << "keys compare exactly";
}

TEST(IdMap, BucketIsKeyOverSixteen) {
  IdMap<int> map;
  EXPECT_EQ(IdMap<int>::BucketOf(16 * 18), 1u);
  EXPECT_EQ(IdMap<int>::BucketOf(-1), (0xFFFFFFFFu / 16) % 17);
  map.Insert(-6, 1);
  map.Insert(11, 2);
  map.Insert(12, 3);  // same bucket as 11: walked first
  std::vector<int32_t> keys;
  map.ForEach([&](int32_t key, int) { keys.push_back(key); });
  EXPECT_EQ(keys, (std::vector<int32_t>{12, 11, -6}));
  auto first = map.TakeFirst();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, 12);
}

// The order the maps must keep, written down plainly: 17 chains, a new key at the head of
// its chain, a replaced value where it was.
template <typename Key, typename Map>
class OrderModel {
 public:
  void Insert(const Key& key, int value) {
    auto& chain = chains_[Map::BucketOf(key)];
    auto found = std::find_if(chain.begin(), chain.end(), [&](auto& e) { return e.first == key; });
    if (found != chain.end()) {
      found->second = value;
    } else {
      chain.emplace_front(key, value);
    }
  }
  bool Take(const Key& key) {
    auto& chain = chains_[Map::BucketOf(key)];
    auto found = std::find_if(chain.begin(), chain.end(), [&](auto& e) { return e.first == key; });
    if (found == chain.end()) return false;
    chain.erase(found);
    return true;
  }
  std::vector<std::pair<Key, int>> Walk() const {
    std::vector<std::pair<Key, int>> all;
    for (const auto& chain : chains_) all.insert(all.end(), chain.begin(), chain.end());
    return all;
  }

 private:
  std::list<std::pair<Key, int>> chains_[17];
};

template <typename Key, typename Map>
std::vector<std::pair<Key, int>> WalkPairs(const Map& map) {
  std::vector<std::pair<Key, int>> all;
  map.ForEach([&](const Key& key, int value) { all.emplace_back(key, value); });
  return all;
}

// Many keys, inserted, replaced and removed at random, walk in exactly the model's order and
// are all found; the index that makes this fast must never change what the walk shows.
TEST(HashMaps, LargeMapsKeepTheChainOrderThroughChanges) {
  std::mt19937 random(7);
  NameMap<int> names;
  IdMap<int> ids;
  OrderModel<WString, NameMap<int>> name_model;
  OrderModel<int32_t, IdMap<int>> id_model;
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 3000; ++i) {
      int n = static_cast<int>(random() % 5000);
      WString name = WString::Formatted(u"ITEM_%d", n);
      int32_t id = static_cast<int32_t>(n * 4 - 7000);  // thread ids come in steps of 4
      if (random() % 3 == 0) {
        EXPECT_EQ(names.Take(name).has_value(), name_model.Take(name));
        EXPECT_EQ(ids.Take(id).has_value(), id_model.Take(id));
      } else {
        names.Insert(name, i);
        name_model.Insert(name, i);
        ids.Insert(id, i);
        id_model.Insert(id, i);
      }
    }
    auto expected_names = name_model.Walk();
    ASSERT_EQ(WalkPairs<WString>(names), expected_names) << "round " << round;
    ASSERT_EQ(WalkPairs<int32_t>(ids), id_model.Walk()) << "round " << round;
    ASSERT_EQ(names.Count(), expected_names.size());
    for (const auto& [key, value] : expected_names) ASSERT_EQ(names.Find(key), value);
  }
  while (auto first = names.TakeFirst()) EXPECT_TRUE(name_model.Take(first->first));
  EXPECT_TRUE(name_model.Walk().empty());
}

// A visitor that removes and adds entries while the walk is under way: the walk goes on from
// where it stood, as it did when each step searched its chain.
TEST(HashMaps, AWalkChangedUnderwayGoesOnFromItsPlace) {
  NameMap<int> map;
  for (int i = 0; i < 40; ++i) map.Insert(WString::Formatted(u"k%d", i), i);
  std::vector<std::u16string> before = Walk(map);
  std::vector<std::u16string> seen;
  map.ForEach([&](const WString& key, int) {
    seen.emplace_back(key.View());
    if (seen.size() == 5) map.Insert(u"late", 0);  // a new head of a chain: after or before
  });
  seen.erase(std::remove(seen.begin(), seen.end(), u"late"), seen.end());
  EXPECT_EQ(seen, before);
}

}  // namespace
}  // namespace tarvimo
