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
#include <utility>
#include <vector>

#include "platform/mutex.h"
#include "util/wstring.h"

namespace tarvimo {

// Each key type gives the hash that picks its bucket (and so the walk order) and the hash
// that the look-up index spreads, which must not lose bits the bucket hash drops.
struct NameHash {
  static uint32_t Bucket(const WString& key) {
    uint32_t h = 0;
    for (char16_t u : key.View()) h = h * 33 + u;
    return h;
  }
  static uint32_t Index(const WString& key) { return Bucket(key); }
};

struct IdHash {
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

  static uint32_t BucketOf(const Key& key) { return Hash::Bucket(key) % kBuckets; }

  // Inserts, or replaces the value of an existing key in place (its position is kept).
  void Insert(const Key& key, Value value) {
    std::lock_guard<platform::Mutex> lock(mutex_);
    const uint32_t hash = Hash::Index(key);
    if (Entry* found = FindEntry(key, hash)) {
      std::swap(found->item->second, value);
      return;  // the old value dies with `value`, outside the chain
    }
    // Everything that may fail comes before the map changes.
    if (buckets_ == nullptr) buckets_ = std::make_unique<std::array<Entry*, kBuckets>>();
    ReserveIndex(count_ + 1);
    Entry* entry = Allocate();
    try {
      entry->item.emplace(key, std::move(value));
    } catch (...) {
      entry->next = free_;
      free_ = entry;
      throw;
    }
    entry->hash = hash;
    entry->bucket = BucketOf(key);
    LinkAtHead(entry);
    IndexAdd(entry);
    ++count_;
    ++version_;
  }

  // A copy of the value, or nothing.
  std::optional<Value> Find(const Key& key) const {
    std::lock_guard<platform::Mutex> lock(mutex_);
    const Entry* found = FindEntry(key, Hash::Index(key));
    if (found == nullptr) return std::nullopt;
    return found->item->second;
  }

  bool Contains(const Key& key) const { return Find(key).has_value(); }

  // Removes the key and hands its value to the caller.
  std::optional<Value> Take(const Key& key) {
    std::optional<Value> taken;
    {
      std::lock_guard<platform::Mutex> lock(mutex_);
      Entry* entry = FindEntry(key, Hash::Index(key));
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
    if (buckets_ == nullptr) return taken;
    for (Entry* head : *buckets_) {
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
    while (auto item = Step(cursor)) visit(item->first, item->second);
  }

  // Removes every entry and frees the storage.
  void Clear() {
    std::lock_guard<platform::Mutex> lock(mutex_);
    FreeAll();
  }

  ~HashMap() {
    // Values may own objects whose destruction reaches other maps: destroy them outside
    // this map's mutex, after it is emptied.
    std::vector<std::pair<Key, Value>> doomed;
    {
      std::lock_guard<platform::Mutex> lock(mutex_);
      for (auto& block : blocks_) {
        for (Entry& entry : *block) {
          if (entry.item) doomed.push_back(std::move(*entry.item));
        }
      }
      FreeAll();
    }
  }

 private:
  struct Entry {
    Entry* next = nullptr;  // in its chain, or in the free list
    Entry* prev = nullptr;
    Entry* index_next = nullptr;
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

  std::optional<std::pair<Key, Value>> Step(Cursor& cursor) const {
    std::lock_guard<platform::Mutex> lock(mutex_);
    if (buckets_ == nullptr) return std::nullopt;
    const Entry* entry =
        cursor.placed && cursor.version == version_ ? cursor.next : Nth(cursor.bucket, cursor.skip);
    while (entry == nullptr && cursor.bucket + 1 < kBuckets) {
      ++cursor.bucket;
      cursor.skip = 0;
      entry = (*buckets_)[cursor.bucket];
    }
    if (entry == nullptr) {
      cursor.bucket = kBuckets;
      cursor.placed = false;
      return std::nullopt;
    }
    ++cursor.skip;
    cursor.next = entry->next;
    cursor.version = version_;
    cursor.placed = true;
    return *entry->item;
  }

  const Entry* Nth(uint32_t bucket, size_t n) const {
    if (bucket >= kBuckets) return nullptr;
    const Entry* entry = (*buckets_)[bucket];
    for (size_t i = 0; i < n && entry != nullptr; ++i) entry = entry->next;
    return entry;
  }

  size_t Slot(uint32_t hash) const {
    // Fibonacci hashing: the top bits of the product depend on every bit of the hash.
    return static_cast<size_t>((hash * 2654435769u) >> (32 - index_bits_));
  }

  Entry* FindEntry(const Key& key, uint32_t hash) const {
    if (index_.empty()) return nullptr;
    for (Entry* e = index_[Slot(hash)]; e != nullptr; e = e->index_next) {
      if (e->hash == hash && e->item->first == key) return e;
    }
    return nullptr;
  }

  // Makes the index hold at least `entries` at one entry per slot on average.
  void ReserveIndex(size_t entries) {
    if (entries <= index_.size()) return;
    uint32_t bits = index_bits_ == 0 ? 4 : index_bits_ + 1;
    std::vector<Entry*> grown(size_t{1} << bits, nullptr);
    index_.swap(grown);
    index_bits_ = bits;
    for (Entry* head : *buckets_) {
      for (Entry* e = head; e != nullptr; e = e->next) IndexAdd(e);
    }
  }

  void IndexAdd(Entry* entry) {
    Entry*& slot = index_[Slot(entry->hash)];
    entry->index_next = slot;
    slot = entry;
  }

  void LinkAtHead(Entry* entry) {
    Entry*& head = (*buckets_)[entry->bucket];
    entry->prev = nullptr;
    entry->next = head;
    if (head != nullptr) head->prev = entry;
    head = entry;
  }

  // Unlinks the entry from its chain and the index and gives it back to the pool.
  void Remove(Entry* entry) {
    (entry->prev != nullptr ? entry->prev->next : (*buckets_)[entry->bucket]) = entry->next;
    if (entry->next != nullptr) entry->next->prev = entry->prev;
    for (Entry** link = &index_[Slot(entry->hash)]; *link != nullptr; link = &(*link)->index_next) {
      if (*link == entry) {
        *link = entry->index_next;
        break;
      }
    }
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
    entry->prev = entry->index_next = nullptr;
    entry->next = free_;
    free_ = entry;
    if (--count_ == 0) FreeAll();
  }

  void FreeAll() {
    buckets_.reset();
    blocks_.clear();
    std::vector<Entry*>().swap(index_);
    index_bits_ = 0;
    free_ = nullptr;
    count_ = 0;
    ++version_;
  }

  mutable platform::Mutex mutex_;
  std::unique_ptr<std::array<Entry*, kBuckets>> buckets_;
  std::vector<Entry*> index_;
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
