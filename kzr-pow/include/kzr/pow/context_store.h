// A small store of contexts keyed by byte strings, kept in insertion order.
//
// `RandomXCache` (randomx.h) is this store over RandomX light contexts; the logic is generic so
// that it can be exercised without building 256 MiB caches. A context type provides `key()`
// returning a contiguous range of bytes, and is cheap to copy (copies share their resources).
//
// Behaviour of `get_or_build`:
//   1. Under the mutex, search from the oldest entry to the newest; a hit is copied and returned
//      and does not move (eviction follows insertion order, not use).
//   2. On a miss the mutex is released and the context is built outside it, so that a slow
//      build does not block other users. A failed build is returned and nothing is stored.
//   3. Under the mutex again, search again: when another caller stored the key meanwhile, the
//      context just built is returned without being stored, so a key is held at most once.
//   4. Otherwise the new context is appended and the oldest entries are removed while the store
//      holds more than its capacity. Removing an entry releases its resources once no other
//      holder keeps a copy.
// Thread-safe: any number of threads may call it at once; the mutex guards only the queue.
#pragma once

#include <algorithm>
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
    {
      const std::lock_guard lock(mutex_);
      if (const Context* found = find(key)) return *found;
    }
    auto built = std::forward<Build>(build)();
    if (!built) return built;
    const std::lock_guard lock(mutex_);
    if (find(key) != nullptr) return built;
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

 private:
  const Context* find(std::span<const uint8_t> key) const {
    for (const Context& entry : entries_) {
      if (std::ranges::equal(entry.key(), key)) return &entry;
    }
    return nullptr;
  }

  const size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<Context> entries_;  // oldest insertion at the front
};

}  // namespace kzr::pow
