// NameMap and IdMap: the hash maps every registry is built on. 17 buckets of singly linked
// chains, new entries at the head of their chain, entries taken from a pool of blocks of 10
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

struct NameHash {
  uint32_t operator()(const WString& key) const {
    uint32_t h = 0;
    for (char16_t u : key.View()) h = h * 33 + u;
    return h;
  }
};

struct IdHash {
  uint32_t operator()(int32_t key) const { return static_cast<uint32_t>(key) / 16; }
};

template <typename Key, typename Value, typename Hash>
class HashMap {
 public:
  static constexpr uint32_t kBuckets = 17;
  static constexpr size_t kBlockSize = 10;

  HashMap() = default;
  HashMap(const HashMap&) = delete;
  HashMap& operator=(const HashMap&) = delete;

  static uint32_t BucketOf(const Key& key) { return Hash()(key) % kBuckets; }

  // Inserts, or replaces the value of an existing key in place (its position is kept).
  void Insert(const Key& key, Value value) {
    std::lock_guard<platform::Mutex> lock(mutex_);
    if (Entry* found = FindEntry(key)) {
      std::swap(found->item->second, value);
      return;  // the old value dies with `value`, outside the chain
    }
    if (buckets_ == nullptr) buckets_ = std::make_unique<std::array<Entry*, kBuckets>>();
    Entry* entry = Allocate();
    entry->item.emplace(key, std::move(value));
    Entry*& head = (*buckets_)[BucketOf(key)];
    entry->next = head;
    head = entry;
    ++count_;
  }

  // A copy of the value, or nothing.
  std::optional<Value> Find(const Key& key) const {
    std::lock_guard<platform::Mutex> lock(mutex_);
    const Entry* found = FindEntry(key);
    if (found == nullptr) return std::nullopt;
    return found->item->second;
  }

  bool Contains(const Key& key) const { return Find(key).has_value(); }

  // Removes the key and hands its value to the caller.
  std::optional<Value> Take(const Key& key) {
    std::optional<Value> taken;
    {
      std::lock_guard<platform::Mutex> lock(mutex_);
      if (buckets_ == nullptr) return std::nullopt;
      for (Entry** link = &(*buckets_)[BucketOf(key)]; *link != nullptr; link = &(*link)->next) {
        if ((*link)->item->first == key) {
          Entry* entry = *link;
          *link = entry->next;
          taken.emplace(std::move(entry->item->second));
          Release(entry);
          break;
        }
      }
    }
    return taken;
  }

  // Removes and returns the first entry in walk order.
  std::optional<std::pair<Key, Value>> TakeFirst() {
    std::optional<std::pair<Key, Value>> taken;
    std::lock_guard<platform::Mutex> lock(mutex_);
    if (buckets_ == nullptr) return taken;
    for (Entry*& head : *buckets_) {
      if (head != nullptr) {
        Entry* entry = head;
        head = entry->next;
        taken.emplace(std::move(*entry->item));
        Release(entry);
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
    Entry* next = nullptr;
    std::optional<std::pair<Key, Value>> item;
  };
  using Block = std::array<Entry, kBlockSize>;

  struct Cursor {
    uint32_t bucket = 0;
    size_t skip = 0;  // entries of this bucket already visited
  };

  std::optional<std::pair<Key, Value>> Step(Cursor& cursor) const {
    std::lock_guard<platform::Mutex> lock(mutex_);
    if (buckets_ == nullptr) return std::nullopt;
    for (; cursor.bucket < kBuckets; ++cursor.bucket, cursor.skip = 0) {
      const Entry* entry = (*buckets_)[cursor.bucket];
      for (size_t i = 0; i < cursor.skip && entry != nullptr; ++i) entry = entry->next;
      if (entry != nullptr) {
        ++cursor.skip;
        return *entry->item;
      }
    }
    return std::nullopt;
  }

  const Entry* FindEntry(const Key& key) const {
    if (buckets_ == nullptr) return nullptr;
    for (const Entry* e = (*buckets_)[BucketOf(key)]; e != nullptr; e = e->next) {
      if (e->item->first == key) return e;
    }
    return nullptr;
  }
  Entry* FindEntry(const Key& key) {
    return const_cast<Entry*>(static_cast<const HashMap*>(this)->FindEntry(key));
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
    entry->next = free_;
    free_ = entry;
    if (--count_ == 0) FreeAll();
  }

  void FreeAll() {
    buckets_.reset();
    blocks_.clear();
    free_ = nullptr;
    count_ = 0;
  }

  mutable platform::Mutex mutex_;
  std::unique_ptr<std::array<Entry*, kBuckets>> buckets_;
  std::vector<std::unique_ptr<Block>> blocks_;
  Entry* free_ = nullptr;
  size_t count_ = 0;
};

template <typename Value>
using NameMap = HashMap<WString, Value, NameHash>;
template <typename Value>
using IdMap = HashMap<int32_t, Value, IdHash>;

}  // namespace tarvimo
