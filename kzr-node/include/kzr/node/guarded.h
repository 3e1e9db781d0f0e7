// `Guarded<T>`: a value together with the mutex that guards it, reachable only through a lock.
//
// Every guarded part of the node (memory pool, orphan pool, peer table, miner state, ...) is
// held this way, so that no code can touch the value without holding its mutex:
//
//   Guarded<Mempool> pool;
//   { auto locked = pool.lock(); locked->add(...); }   // the mutex is held for the block
//   pool.with([](Mempool& p) { return p.size(); });    // or for one call
//
// A `Locked` handle owns the lock; it is movable, not copyable, and unlocks when destroyed. The
// mutex is not recursive: code that already holds a handle passes the value on (`*locked`)
// instead of locking again. Never hold a handle across a `co_await`.
#pragma once

#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>

namespace kzr::node {

template <typename T>
class Guarded {
 public:
  template <typename U>
  class Locked {
   public:
    [[nodiscard]] U& operator*() const { return *value_; }
    [[nodiscard]] U* operator->() const { return value_; }

   private:
    friend class Guarded;
    Locked(std::mutex& mutex, U& value) : lock_(mutex), value_(&value) {}

    std::unique_lock<std::mutex> lock_;
    U* value_;
  };

  template <typename... Args>
  requires std::is_constructible_v<T, Args&&...>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Waits for the mutex.
  [[nodiscard]] Locked<T> lock() { return Locked<T>(mutex_, value_); }
  [[nodiscard]] Locked<const T> lock() const { return Locked<const T>(mutex_, value_); }

  // Calls `fn(value)` with the mutex held and returns its result.
  template <typename Fn>
  decltype(auto) with(Fn&& fn) {
    auto locked = lock();
    return std::invoke(std::forward<Fn>(fn), *locked);
  }
  template <typename Fn>
  decltype(auto) with(Fn&& fn) const {
    auto locked = lock();
    return std::invoke(std::forward<Fn>(fn), *locked);
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

}  // namespace kzr::node
