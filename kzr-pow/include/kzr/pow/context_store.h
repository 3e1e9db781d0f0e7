// A small store of contexts keyed by byte strings, kept in insertion order.
//
// `RandomXCache` (randomx.h) is this store over RandomX light contexts; the logic is generic so
// that it can be exercised without building 256 MiB caches. A context type provides `key()`
// returning a contiguous range of bytes, and is cheap to copy (copies share their resources).
//
// Behaviour of `get_or_build`:
//   1. Under the mutex, search from the oldest entry to the newest; a hit is copied and returned
//      and does not move (eviction follows insertion order, not use).
//   2. On a miss while another caller is building the same key, wait for that build and search
//      again: a key is built by one caller at a time, so that callers arriving together (the
//      hashes of a batch of blocks started on many threads) share one 256 MiB cache instead of
//      each building and holding their own.
//   3. Otherwise the key is marked as being built, the mutex is released and the context is
//      built outside it, so that a slow build does not block the users of other keys. A failed
//      build is returned and nothing is stored; a caller that waited for it builds anew.
//   4. Under the mutex again the new context is appended and the oldest entries are removed
//      while the store holds more than its capacity, and the waiting callers are woken.
//      Removing an entry releases its resources once no other holder keeps a copy.
// Thread-safe: any number of threads may call it at once. The mutex guards only the queue and
// the keys being built; it is never held during a build. `build` must not ask the same store for
// the key it is building.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace kzr::pow {

template <class Context>
class ContextStore {
 public:
  explicit ContextStore(size_t capacity) : capacity_(capacity) {}

  ContextStore(const ContextStore&) = delete;
  ContextStore& operator=(const ContextStore&) = delete;

  // `build()` returns std::expected<Context, E> for some error type E; so does this call.
  template <class Build>
  [[nodiscard]] auto get_or_build(std::span<const uint8_t> key, Build&& build)
      -> decltype(build()) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (const Context* found = find(key)) return *found;
      if (!is_building(key)) break;
      ++waiting_;
      built_.wait(lock);
      --waiting_;
    }
    building_.emplace_back(key.begin(), key.end());
    lock.unlock();
    // Whatever way the build ends, the key stops being built and the waiting callers look again.
    const BuildEnd end(*this, key);
    auto built = std::forward<Build>(build)();
    if (!built) return built;
    const std::lock_guard relock(mutex_);
    entries_.push_back(*built);
    while (entries_.size() > capacity_) entries_.pop_front();
    return built;
  }

  // The stored keys, oldest insertion first.
  [[nodiscard]] std::vector<std::vector<uint8_t>> keys() const {
    const std::lock_guard lock(mutex_);
    std::vector<std::vector<uint8_t>> out;
    out.reserve(entries_.size());
    for (const Context& entry : entries_) {
      const auto key = entry.key();
      out.emplace_back(key.begin(), key.end());
    }
    return out;
  }

  [[nodiscard]] size_t capacity() const { return capacity_; }

  // The callers waiting for another caller's build of their key.
  [[nodiscard]] size_t waiting() const {
    const std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  class BuildEnd {
   public:
    BuildEnd(ContextStore& store, std::span<const uint8_t> key) : store_(store), key_(key) {}
    BuildEnd(const BuildEnd&) = delete;
    BuildEnd& operator=(const BuildEnd&) = delete;
    ~BuildEnd() {
      {
        const std::lock_guard lock(store_.mutex_);
        const auto it = std::ranges::find_if(store_.building_, [&](const std::vector<uint8_t>& k) {
          return std::ranges::equal(k, key_);
        });
        if (it != store_.building_.end()) store_.building_.erase(it);
      }
      store_.built_.notify_all();
    }

   private:
    ContextStore& store_;
    std::span<const uint8_t> key_;
  };

  const Context* find(std::span<const uint8_t> key) const {
    for (const Context& entry : entries_) {
      if (std::ranges::equal(entry.key(), key)) return &entry;
    }
    return nullptr;
  }

  bool is_building(std::span<const uint8_t> key) const {
    return std::ranges::any_of(
        building_, [&](const std::vector<uint8_t>& k) { return std::ranges::equal(k, key); });
  }

  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable built_;
  std::deque<Context> entries_;                 // oldest insertion at the front
  std::vector<std::vector<uint8_t>> building_;  // keys whose build is under way
  size_t waiting_ = 0;
};

}  // namespace kzr::pow
