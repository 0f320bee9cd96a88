// NameMap and IdMap: the hash maps every registry is built on. 17 buckets of chains, new
// entries at the head of their chain, entries taken from a pool of blocks of 10
// that is freed when the map becomes empty. One mutex per map guards each single operation;
// a walk is a series of steps, each under the mutex.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/mutex.h"
#include "util/wstring.h"

namespace tarvimo {

// Each key type gives the form a key is looked up by (a name by a view of its units, so
// that no text is made to look one up), the hash that picks its bucket (and so the walk
// order) and the hash that the look-up index spreads, which must not lose bits the bucket
// hash drops.
struct NameHash {
  using Lookup = std::u16string_view;
  static Lookup Of(const WString& key) { return key.View(); }
  static uint32_t Bucket(Lookup key) {
    uint32_t h = 0;
    for (char16_t u : key) h = h * 33 + u;
    return h;
  }
  static uint32_t Index(Lookup key) { return Bucket(key); }
};

struct IdHash {
  using Lookup = int32_t;
  static Lookup Of(int32_t key) { return key; }
  static uint32_t Bucket(int32_t key) { return static_cast<uint32_t>(key) / 16; }
  static uint32_t Index(int32_t key) { return static_cast<uint32_t>(key); }
};

// The walk order is that of 17 chains, but a map may hold many thousands of entries (the
// arguments of one command): beside the chains an index of its own size finds each entry,
// chains are doubly linked so that removal needs no search, and a walk keeps its place, so
// look-up, insertion, removal and every walk step take constant time on average.
template <typename Key, typename Value, typename Hash>
class HashMap {
 public:
  static constexpr uint32_t kBuckets = 17;
  static constexpr size_t kBlockSize = 10;

  HashMap() = default;
  HashMap(const HashMap&) = delete;
  HashMap& operator=(const HashMap&) = delete;

  using Lookup = typename Hash::Lookup;

  static uint32_t BucketOf(const Key& key) { return Hash::Bucket(Hash::Of(key)) % kBuckets; }

  // Inserts, or replaces the value of an existing key in place (its position is kept).
  void Insert(const Key& key, Value value) { InsertKey(key, std::move(value)); }
  void Insert(Key&& key, Value value) { InsertKey(std::move(key), std::move(value)); }

  // A copy of the value, or nothing.
  std::optional<Value> Find(const Key& key) const {
    std::optional<Value> copy;
    With(Hash::Of(key), [&](const Value& value) { copy.emplace(value); });
    return copy;
  }

  // Calls use(value) under the mutex when the key is there, so that the caller takes of the
  // value only what it needs; false when the key is not there. use must not reach this map.
  template <typename Use>
  bool With(Lookup key, Use use) const {
    std::lock_guard<platform::Mutex> lock(mutex_);
    const Entry* found = FindEntry(key, Hash::Index(key));
    if (found == nullptr) return false;
    use(found->item->second);
    return true;
  }

  bool Contains(const Key& key) const {
    return With(Hash::Of(key), [](const Value&) {});
  }

  // Removes the key and hands its value to the caller.
  std::optional<Value> Take(const Key& key) {
    std::optional<Value> taken;
    {
      std::lock_guard<platform::Mutex> lock(mutex_);
      Entry* entry = FindEntry(Hash::Of(key), Hash::Index(Hash::Of(key)));
      if (entry == nullptr) return std::nullopt;
      taken.emplace(std::move(entry->item->second));
      Remove(entry);
    }
    return taken;
  }

  // Removes and returns the first entry in walk order.
  std::optional<std::pair<Key, Value>> TakeFirst() {
    std::optional<std::pair<Key, Value>> taken;
    std::lock_guard<platform::Mutex> lock(mutex_);
    for (Entry* head : buckets_) {
      if (head != nullptr) {
        taken.emplace(std::move(*head->item));
        Remove(head);
        break;
      }
    }
    return taken;
  }

  size_t Count() const {
    std::lock_guard<platform::Mutex> lock(mutex_);
    return count_;
  }

  // Calls visit(key, value) for each entry in walk order: buckets 0 to 16, each chain from
  // its head. Each step copies one entry under the mutex; visit runs without it.
  template <typename Visit>
  void ForEach(Visit visit) const {
    Cursor cursor;
    while (auto item = Step(cursor, [](const Entry& e) { return *e.item; })) {
      visit(item->first, item->second);
    }
  }

  // The keys that pick(key) accepts, in walk order; each step looks at one entry under the
  // mutex, so pick must not reach this map.
  template <typename Pick>
  std::vector<Key> KeysWhere(Pick pick) const {
    std::vector<Key> keys;
    Cursor cursor;
    while (Step(cursor, [&](const Entry& e) {
      if (pick(e.item->first)) keys.push_back(e.item->first);
      return true;
    })) {
    }
    return keys;
  }

  // Removes every entry and frees the storage.
  void Clear() {
    std::lock_guard<platform::Mutex> lock(mutex_);
    FreeAll();
  }

  ~HashMap() {
    // Values may own objects whose destruction reaches other maps: destroy them outside
    // this map's mutex, after it is emptied. The blocks are handed over whole.
    std::vector<std::unique_ptr<Block>> doomed;
    {
      std::lock_guard<platform::Mutex> lock(mutex_);
      doomed.swap(blocks_);
      FreeAll();
    }
  }

 private:
  template <typename K>
  void InsertKey(K&& key, Value value) {
    std::lock_guard<platform::Mutex> lock(mutex_);
    const uint32_t hash = Hash::Index(Hash::Of(key));
    if (Entry* found = FindEntry(Hash::Of(key), hash)) {
      std::swap(found->item->second, value);
      return;  // the old value dies with `value`, outside the chain
    }
    // Everything that may fail comes before the map changes.
    ReserveIndex(count_ + 1);
    Entry* entry = Allocate();
    try {
      entry->item.emplace(std::forward<K>(key), std::move(value));
    } catch (...) {
      entry->next = free_;
      free_ = entry;
      throw;
    }
    entry->hash = hash;
    entry->bucket = BucketOf(entry->item->first);
    LinkAtHead(entry);
    IndexAdd(entry);
    ++count_;
    ++version_;
  }

  struct Entry {
    Entry* next = nullptr;  // in its chain, or in the free list
    Entry* prev = nullptr;
    uint32_t hash = 0;
    uint32_t bucket = 0;
    std::optional<std::pair<Key, Value>> item;
  };
  using Block = std::array<Entry, kBlockSize>;

  // Where a walk stands. The entry to visit next is kept while the map is unchanged; after a
  // change the walk finds its place again by counting along the chain.
  struct Cursor {
    uint32_t bucket = 0;
    size_t skip = 0;  // entries of this bucket already visited
    const Entry* next = nullptr;
    uint64_t version = 0;
    bool placed = false;
  };

  template <typename Copy>
  auto Step(Cursor& cursor, Copy copy) const
      -> std::optional<decltype(copy(std::declval<const Entry&>()))> {
    std::lock_guard<platform::Mutex> lock(mutex_);
    if (count_ == 0) return std::nullopt;
    const Entry* entry =
        cursor.placed && cursor.version == version_ ? cursor.next : Nth(cursor.bucket, cursor.skip);
    while (entry == nullptr && cursor.bucket + 1 < kBuckets) {
      ++cursor.bucket;
      cursor.skip = 0;
      entry = buckets_[cursor.bucket];
    }
    if (entry == nullptr) {
      cursor.bucket = kBuckets;
      cursor.placed = false;
      return std::nullopt;
    }
    ++cursor.skip;
    cursor.next = entry->next;
    // The chain runs through memory far apart: fetch the next entry while this one is copied.
    if (cursor.next != nullptr) __builtin_prefetch(cursor.next);
    cursor.version = version_;
    cursor.placed = true;
    return copy(*entry);
  }

  const Entry* Nth(uint32_t bucket, size_t n) const {
    if (bucket >= kBuckets) return nullptr;
    const Entry* entry = buckets_[bucket];
    for (size_t i = 0; i < n && entry != nullptr; ++i) entry = entry->next;
    return entry;
  }

  // The index: open addressing with linear probing, each slot holding an entry and its hash,
  // at most half full.
  struct IndexSlot {
    uint32_t hash = 0;
    Entry* entry = nullptr;
  };

  size_t Home(uint32_t hash) const {
    // Fibonacci hashing: the top bits of the product depend on every bit of the hash.
    return static_cast<size_t>((hash * 2654435769u) >> (32 - index_bits_));
  }
  size_t NextSlot(size_t slot) const { return (slot + 1) & (index_.size() - 1); }

  Entry* FindEntry(Lookup key, uint32_t hash) const {
    if (index_.empty()) return nullptr;
    for (size_t i = Home(hash); index_[i].entry != nullptr; i = NextSlot(i)) {
      if (index_[i].hash == hash && Hash::Of(index_[i].entry->item->first) == key) {
        return index_[i].entry;
      }
    }
    return nullptr;
  }

  // Makes room in the index for `entries` entries.
  void ReserveIndex(size_t entries) {
    if (2 * entries <= index_.size()) return;
    uint32_t bits = index_bits_ == 0 ? 4 : index_bits_ + 1;
    std::vector<IndexSlot> grown(size_t{1} << bits);
    index_.swap(grown);
    index_bits_ = bits;
    for (const IndexSlot& slot : grown) {
      if (slot.entry != nullptr) IndexAdd(slot.entry);
    }
  }

  void IndexAdd(Entry* entry) {
    size_t i = Home(entry->hash);
    while (index_[i].entry != nullptr) i = NextSlot(i);
    index_[i] = IndexSlot{entry->hash, entry};
  }

  // Removes the entry's slot and moves later slots of the same run back, so that no probe
  // stops early at the gap.
  void IndexRemove(const Entry* entry) {
    size_t gap = Home(entry->hash);
    while (index_[gap].entry != entry) gap = NextSlot(gap);
    for (size_t i = NextSlot(gap); index_[i].entry != nullptr; i = NextSlot(i)) {
      size_t home = Home(index_[i].hash);
      // The slot at i may fill the gap when its home does not lie in (gap, i], cyclically.
      bool stays = gap < i ? (home > gap && home <= i) : (home > gap || home <= i);
      if (!stays) {
        index_[gap] = index_[i];
        gap = i;
      }
    }
    index_[gap] = IndexSlot{};
  }

  void LinkAtHead(Entry* entry) {
    Entry*& head = buckets_[entry->bucket];
    entry->prev = nullptr;
    entry->next = head;
    if (head != nullptr) head->prev = entry;
    head = entry;
  }

  // Unlinks the entry from its chain and the index and gives it back to the pool.
  void Remove(Entry* entry) {
    (entry->prev != nullptr ? entry->prev->next : buckets_[entry->bucket]) = entry->next;
    if (entry->next != nullptr) entry->next->prev = entry->prev;
    IndexRemove(entry);
    ++version_;
    Release(entry);
  }

  Entry* Allocate() {
    if (free_ == nullptr) {
      blocks_.push_back(std::make_unique<Block>());
      for (Entry& entry : *blocks_.back()) {
        entry.next = free_;
        free_ = &entry;
      }
    }
    Entry* entry = free_;
    free_ = entry->next;
    entry->next = nullptr;
    return entry;
  }

  void Release(Entry* entry) {
    entry->item.reset();
    entry->prev = nullptr;
    entry->next = free_;
    free_ = entry;
    if (--count_ == 0) FreeAll();
  }

  void FreeAll() {
    buckets_.fill(nullptr);
    blocks_.clear();
    std::vector<IndexSlot>().swap(index_);
    index_bits_ = 0;
    free_ = nullptr;
    count_ = 0;
    ++version_;
  }

  mutable platform::Mutex mutex_;
  std::array<Entry*, kBuckets> buckets_{};  // held in the map: an empty map allocates nothing
  std::vector<IndexSlot> index_;
  uint32_t index_bits_ = 0;
  std::vector<std::unique_ptr<Block>> blocks_;
  Entry* free_ = nullptr;
  size_t count_ = 0;
  uint64_t version_ = 0;
};

template <typename Value>
using NameMap = HashMap<WString, Value, NameHash>;
template <typename Value>
using IdMap = HashMap<int32_t, Value, IdHash>;

}  // namespace tarvimo
