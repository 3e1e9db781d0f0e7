// `LruCache`: the map each stripe of the page cache keeps, keyed by file offset, with
// second-chance eviction.
//
// Entries leave in insertion order, except that an entry read since it last came up goes to the
// back once more. A hit only sets the entry's atomic `accessed` flag, so `get` may run under a
// shared lock alongside other `get` calls; every other operation needs exclusive access. The map
// has no lock of its own.
//
// `order` is a queue of (offset, generation) pairs; each entry has exactly one live pair, and
// pairs of removed or re-inserted entries go stale and are dropped lazily when they reach the
// front (and, a few at a time, by `remove`), so the queue stays within a small multiple of the
// entry count.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

namespace vost {

template <typename V>
class LruCache {
 public:
  // The value, or nullptr; sets the entry's accessed flag. Safe alongside other `get` calls.
  const V* get(uint64_t offset) const {
    const auto it = entries_.find(offset);
    if (it == entries_.end()) return nullptr;
    // Tested first: hot entries are read by many threads at once, and a store on every hit
    // would keep moving their cache line between cores.
    if (!it->second.accessed.load(std::memory_order_relaxed)) {
      it->second.accessed.store(true, std::memory_order_relaxed);
    }
    return &it->second.value;
  }
  // As `get`, for a caller with exclusive access that changes the value in place.
  V* get_mut(uint64_t offset) {
    const auto it = entries_.find(offset);
    if (it == entries_.end()) return nullptr;
    it->second.accessed.store(true, std::memory_order_relaxed);
    return &it->second.value;
  }

  // Inserts or replaces. A replaced value keeps its place in the queue, its accessed flag is
  // cleared, and the old value is returned.
  std::optional<V> insert(uint64_t offset, V value) {
    const auto it = entries_.find(offset);
    if (it != entries_.end()) {
      std::optional<V> old(std::move(it->second.value));
      it->second.value = std::move(value);
      it->second.accessed.store(false, std::memory_order_relaxed);
      return old;
    }
    const uint32_t generation = next_generation_++;
    entries_.emplace(std::piecewise_construct, std::forward_as_tuple(offset),
                     std::forward_as_tuple(std::move(value), generation));
    order_.emplace_back(offset, generation);
    return std::nullopt;
  }

  std::optional<V> remove(uint64_t offset) {
    const auto it = entries_.find(offset);
    if (it == entries_.end()) return std::nullopt;
    std::optional<V> removed(std::move(it->second.value));
    entries_.erase(it);
    if (2 * entries_.size() < order_.size()) {
      for (int i = 0; i < 2 && !order_.empty(); ++i) {
        const auto pair = order_.front();
        order_.pop_front();
        if (entries_.empty()) continue;
        const auto live = entries_.find(pair.first);
        if (live != entries_.end() && live->second.generation == pair.second) {
          live->second.accessed.store(false, std::memory_order_relaxed);
          order_.push_back(pair);
        }
      }
    }
    return removed;
  }

  // The next victim (offset, value), or nothing when the map is empty.
  std::optional<std::pair<uint64_t, V>> evict_next() {
    if (entries_.empty()) {
      order_.clear();
      return std::nullopt;
    }
    while (!order_.empty()) {
      const auto pair = order_.front();
      order_.pop_front();
      const auto it = entries_.find(pair.first);
      if (it == entries_.end() || it->second.generation != pair.second) continue;
      bool was_accessed = true;
      if (it->second.accessed.compare_exchange_strong(was_accessed, false)) {
        order_.push_back(pair);
        continue;
      }
      std::pair<uint64_t, V> victim(pair.first, std::move(it->second.value));
      entries_.erase(it);
      return victim;
    }
    return std::nullopt;
  }

  // Drops every entry; generations keep counting.
  void clear() {
    entries_.clear();
    order_.clear();
  }

  [[nodiscard]] size_t size() const { return entries_.size(); }
  [[nodiscard]] size_t queue_len() const { return order_.size(); }

  // Calls f(offset, value) for every entry in the map's own order.
  template <typename F>
  void for_each(F&& f) {
    for (auto& [offset, entry] : entries_) f(offset, entry.value);
  }

 private:
  struct Entry {
    Entry(V v, uint32_t g) : value(std::move(v)), generation(g) {}
    V value;
    mutable std::atomic<bool> accessed{false};
    uint32_t generation;
  };

  std::deque<std::pair<uint64_t, uint32_t>> order_;
  std::unordered_map<uint64_t, Entry> entries_;
  uint32_t next_generation_ = 0;
};

}  // namespace vost
