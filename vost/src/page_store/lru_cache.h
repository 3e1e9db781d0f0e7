// `LruCache`: the map each stripe of the page cache keeps, keyed by file offset, with
// second-chance eviction.
//
// Entries leave in insertion order, except that an entry read since it last came up goes to the
// back once more. A hit only sets the entry's atomic `accessed` flag, so `get` may run under a
// shared lock alongside other `get` calls; every other operation needs exclusive access. The map
// has no lock of its own.
//
// The entries live in one flat open-addressing table (linear probing, at most half full, deletion
// by shifting the following entries back), so that a lookup reads one or two adjacent slots
// instead of following a bucket's node list: lookups are what every page read costs. Pointers
// returned by `get` and `get_mut` stay valid until the next `insert`, `remove`, `evict_next` or
// `clear`.
//
// `order` is a queue of (offset, generation) pairs; each entry has exactly one live pair, and
// pairs of removed or re-inserted entries go stale and are dropped lazily when they reach the
// front (and, a few at a time, by `remove`), so the queue stays within a small multiple of the
// entry count.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

namespace vost {

template <typename V>
class LruCache {
 public:
  LruCache() { reset_table(kMinSlots); }
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // The value, or nullptr; sets the entry's accessed flag. Safe alongside other `get` calls.
  const V* get(uint64_t offset) const {
    const Slot* slot = find(offset);
    if (slot == nullptr) return nullptr;
    // Tested first: hot entries are read by many threads at once, and a store on every hit
    // would keep moving their cache line between cores.
    if (!slot->accessed.load(std::memory_order_relaxed)) {
      slot->accessed.store(true, std::memory_order_relaxed);
    }
    return &*slot->value;
  }
  // As `get`, for a caller with exclusive access that changes the value in place.
  V* get_mut(uint64_t offset) {
    Slot* slot = const_cast<Slot*>(find(offset));
    if (slot == nullptr) return nullptr;
    slot->accessed.store(true, std::memory_order_relaxed);
    return &*slot->value;
  }

  // Inserts or replaces. A replaced value keeps its place in the queue, its accessed flag is
  // cleared, and the old value is returned.
  std::optional<V> insert(uint64_t offset, V value) {
    if (Slot* slot = const_cast<Slot*>(find(offset))) {
      std::optional<V> old(std::move(*slot->value));
      slot->value = std::move(value);
      slot->accessed.store(false, std::memory_order_relaxed);
      return old;
    }
    if (2 * (size_ + 1) > capacity_) grow();
    const uint32_t generation = next_generation_++;
    Slot& slot = slots_[probe_for_free(offset)];
    slot.key = offset;
    slot.generation = generation;
    slot.accessed.store(false, std::memory_order_relaxed);
    slot.value.emplace(std::move(value));
    ++size_;
    order_.emplace_back(offset, generation);
    return std::nullopt;
  }

  std::optional<V> remove(uint64_t offset) {
    Slot* slot = const_cast<Slot*>(find(offset));
    if (slot == nullptr) return std::nullopt;
    std::optional<V> removed(std::move(slot->value));
    erase(*slot);
    if (2 * size_ < order_.size()) {
      for (int i = 0; i < 2 && !order_.empty(); ++i) {
        const auto pair = order_.front();
        order_.pop_front();
        if (size_ == 0) continue;
        Slot* live = const_cast<Slot*>(find(pair.first));
        if (live != nullptr && live->generation == pair.second) {
          live->accessed.store(false, std::memory_order_relaxed);
          order_.push_back(pair);
        }
      }
    }
    return removed;
  }

  // The next victim (offset, value), or nothing when the map is empty.
  std::optional<std::pair<uint64_t, V>> evict_next() {
    if (size_ == 0) {
      order_.clear();
      return std::nullopt;
    }
    while (!order_.empty()) {
      const auto pair = order_.front();
      order_.pop_front();
      Slot* slot = const_cast<Slot*>(find(pair.first));
      if (slot == nullptr || slot->generation != pair.second) continue;
      bool was_accessed = true;
      if (slot->accessed.compare_exchange_strong(was_accessed, false)) {
        order_.push_back(pair);
        continue;
      }
      std::pair<uint64_t, V> victim(pair.first, std::move(*slot->value));
      erase(*slot);
      return victim;
    }
    return std::nullopt;
  }

  // Drops every entry; generations keep counting. A table grown for many entries is given back.
  void clear() {
    if (capacity_ > kMinSlots) {
      reset_table(kMinSlots);
    } else {
      for (size_t i = 0; i < capacity_; ++i) slots_[i].reset();
    }
    size_ = 0;
    order_.clear();
  }

  [[nodiscard]] size_t size() const { return size_; }
  [[nodiscard]] size_t queue_len() const { return order_.size(); }

  // Calls f(offset, value) for every entry in the table's own order.
  template <typename F>
  void for_each(F&& f) {
    for (size_t i = 0; i < capacity_; ++i) {
      if (slots_[i].value.has_value()) f(slots_[i].key, *slots_[i].value);
    }
  }

 private:
  static constexpr size_t kMinSlots = 16;

  struct Slot {
    uint64_t key = 0;
    uint32_t generation = 0;
    mutable std::atomic<bool> accessed{false};
    std::optional<V> value;  // empty: a free slot

    void reset() {
      value.reset();
      accessed.store(false, std::memory_order_relaxed);
    }
  };

  [[nodiscard]] size_t home(uint64_t offset) const {
    // Offsets are multiples of the page size: the multiplication spreads their high bits.
    return static_cast<size_t>((offset * 0x9E3779B97F4A7C15ULL) >> shift_);
  }

  const Slot* find(uint64_t offset) const {
    for (size_t i = home(offset);; i = (i + 1) & (capacity_ - 1)) {
      const Slot& slot = slots_[i];
      if (!slot.value.has_value()) return nullptr;
      if (slot.key == offset) return &slot;
    }
  }

  size_t probe_for_free(uint64_t offset) const {
    size_t i = home(offset);
    while (slots_[i].value.has_value()) i = (i + 1) & (capacity_ - 1);
    return i;
  }

  // Frees `slot` and shifts back the entries after it that would no longer be found.
  void erase(Slot& slot) {
    size_t hole = static_cast<size_t>(&slot - slots_.get());
    slots_[hole].reset();
    --size_;
    for (size_t i = (hole + 1) & (capacity_ - 1); slots_[i].value.has_value();
         i = (i + 1) & (capacity_ - 1)) {
      const size_t want = home(slots_[i].key);
      // The entry at `i` may move to the hole unless its home lies cyclically in (hole, i].
      const bool stays = hole <= i ? (want > hole && want <= i) : (want > hole || want <= i);
      if (stays) continue;
      move_slot(slots_[i], slots_[hole]);
      hole = i;
    }
  }

  static void move_slot(Slot& from, Slot& to) {
    to.key = from.key;
    to.generation = from.generation;
    to.accessed.store(from.accessed.load(std::memory_order_relaxed), std::memory_order_relaxed);
    to.value = std::move(from.value);
    from.reset();
  }

  void reset_table(size_t capacity) {
    slots_ = std::make_unique<Slot[]>(capacity);
    capacity_ = capacity;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
  }

  void grow() {
    std::unique_ptr<Slot[]> old = std::move(slots_);
    const size_t old_capacity = capacity_;
    reset_table(2 * capacity_);
    for (size_t i = 0; i < old_capacity; ++i) {
      if (old[i].value.has_value()) move_slot(old[i], slots_[probe_for_free(old[i].key)]);
    }
  }

  std::unique_ptr<Slot[]> slots_;
  size_t capacity_ = 0;
  unsigned shift_ = 64;
  size_t size_ = 0;
  std::deque<std::pair<uint64_t, uint32_t>> order_;
  uint32_t next_generation_ = 0;
};

}  // namespace vost
