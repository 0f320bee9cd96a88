#include "plugin/hash_map.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarvimo
