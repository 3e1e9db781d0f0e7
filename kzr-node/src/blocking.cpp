#include "kzr/node/blocking.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kzr::node {

std::string join_error_fmt(const JoinError& error) {
  switch (error.kind) {
    case JoinError::Kind::Panicked:
      if (error.message) {
        return fmt::format("task {} panicked with message \"{}\"", error.id, *error.message);
      }
      return fmt::format("task {} panicked", error.id);
    case JoinError::Kind::Cancelled:
      return fmt::format("task {} was cancelled", error.id);
  }
  return {};
}

uint64_t next_task_id() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// One call of a pool `ParallelFor`, shared with the jobs it posted. `job` points into the
// caller's frame: it is read only after an index was taken, and the caller does not return while
// a taken index is unfinished.
struct ParallelCall {
  size_t count = 0;
  const std::function<void(size_t)>* job = nullptr;
  std::atomic<size_t> next{0};
  std::mutex mutex;
  std::condition_variable finished;
  size_t done = 0;

  void work() {
    for (size_t i = next++; i < count; i = next++) {
      (*job)(i);
      const std::lock_guard lock(mutex);
      if (++done == count) finished.notify_all();
    }
  }
};

}  // namespace

consensus::ParallelFor pool_parallel_for(std::weak_ptr<asio::thread_pool> pool, size_t width) {
  return [pool = std::move(pool), width](size_t count, const std::function<void(size_t)>& job) {
    if (count == 0) return;
    const auto call = std::make_shared<ParallelCall>();
    call->count = count;
    call->job = &job;
    if (const auto threads = pool.lock()) {
      const size_t helpers = std::min(count, std::max<size_t>(width, 1)) - 1;
      for (size_t i = 0; i < helpers; ++i) asio::post(*threads, [call] { call->work(); });
    }
    call->work();
    std::unique_lock lock(call->mutex);
    call->finished.wait(lock, [&] { return call->done == count; });
  };
}

size_t parallel_width() { return std::max(1U, std::thread::hardware_concurrency()); }

}  // namespace kzr::node
