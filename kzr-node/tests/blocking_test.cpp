/*
 * Tests run_blocking, which runs a job on an asio thread pool from a coroutine and resumes the
 * coroutine on its own executor with either the job's value or a JoinError. It also tests
 * pool_parallel_for, which spreads indices over a shared pool. Each await_ helper is spawned on an
 * io_context, stores the result and records in an Outcome which thread ran the job and which one
 * resumed the coroutine. The test then runs the io_context to completion and inspects the Outcome.
 * BusyPool keeps pool threads blocked so a test can see what a caller does when no pool thread is
 * free.
 */
#include "kzr/node/blocking.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/wait_bounds.h"

namespace kzr::node {
namespace {

template <typename T>
struct Outcome {
  // Stays empty until the coroutine resumes, so an empty optional means the await never completed.
  std::optional<std::expected<T, JoinError>> result;
  std::thread::id ran_on;
  std::thread::id resumed_on;
};

// The job doubles value, so 21 gives 42. It captures out by reference, so out must outlive the io
// run.
asio::awaitable<void> await_int(asio::thread_pool& pool, Outcome<int>& out, int value) {
  auto job = [&out, value] {
    out.ran_on = std::this_thread::get_id();
    return value * 2;
  };
  out.result = co_await run_blocking(pool, std::move(job));
  out.resumed_on = std::this_thread::get_id();
}

asio::awaitable<void> await_void(asio::thread_pool& pool, Outcome<void>& out) {
  auto job = [&out] { out.ran_on = std::this_thread::get_id(); };
  out.result = co_await run_blocking(pool, std::move(job));
  out.resumed_on = std::this_thread::get_id();
}

asio::awaitable<void> await_throw_runtime(asio::thread_pool& pool, Outcome<int>& out) {
  auto job = []() -> int { throw std::runtime_error("boom"); };
  out.result = co_await run_blocking(pool, std::move(job));
}

asio::awaitable<void> await_throw_int(asio::thread_pool& pool, Outcome<int>& out) {
  // Throws a value that is not a std::exception, so there is no message to carry.
  auto job = []() -> int { throw 42; };
  out.result = co_await run_blocking(pool, std::move(job));
}

asio::awaitable<void> await_gated(asio::thread_pool& pool, Outcome<int>& out, std::latch& started,
                                  std::latch& release) {
  // The job counts down started once it is running and then blocks on release, holding its pool
  // thread until the test lets it go.
  auto job = [&started, &release] {
    started.count_down();
    release.wait();
    return 1;
  };
  out.result = co_await run_blocking(pool, std::move(job));
}

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCallersExecutor) {
  asio::io_context io;
  asio::thread_pool pool(2);
  Outcome<int> value;
  Outcome<void> nothing;
  asio::co_spawn(io, await_int(pool, value, 21), asio::detached);
  asio::co_spawn(io, await_void(pool, nothing), asio::detached);
  io.run();  // returns only once both jobs have completed: a pending job counts as work

  ASSERT_TRUE(value.result.has_value());
  ASSERT_TRUE(value.result->has_value());
  EXPECT_EQ(**value.result, 42);
  // The job ran on a pool thread, but the coroutine resumed on the thread running io, which is the
  // test's own thread.
  EXPECT_NE(value.ran_on, std::this_thread::get_id());
  EXPECT_EQ(value.resumed_on, std::this_thread::get_id());
  ASSERT_TRUE(nothing.result.has_value());
  EXPECT_TRUE(nothing.result->has_value());
  EXPECT_NE(nothing.ran_on, std::this_thread::get_id());
  EXPECT_EQ(nothing.resumed_on, std::this_thread::get_id());
}

TEST(RunBlocking, AnEscapingExceptionIsAPanicWithItsText) {
  asio::io_context io;
  asio::thread_pool pool(1);
  Outcome<int> runtime;
  Outcome<int> other;
  asio::co_spawn(io, await_throw_runtime(pool, runtime), asio::detached);
  asio::co_spawn(io, await_throw_int(pool, other), asio::detached);
  io.run();

  ASSERT_TRUE(runtime.result && !runtime.result->has_value());
  const JoinError& e1 = runtime.result->error();
  EXPECT_EQ(e1.kind, JoinError::Kind::Panicked);
  // A std::exception's what() text is quoted in the message, while the thrown int gives no text at
  // all.
  EXPECT_EQ(join_error_fmt(e1), fmt::format("task {} panicked with message \"boom\"", e1.id));
  ASSERT_TRUE(other.result && !other.result->has_value());
  const JoinError& e2 = other.result->error();
  EXPECT_EQ(e2.kind, JoinError::Kind::Panicked);
  EXPECT_EQ(join_error_fmt(e2), fmt::format("task {} panicked", e2.id));
  // Each run_blocking call gets its own task id, and ids start at 1.
  EXPECT_NE(e1.id, e2.id);
  EXPECT_GE(e1.id, 1u);
}

TEST(RunBlocking, AJobDroppedByAStoppingPoolIsCancelled) {
  asio::io_context io;
  // The pool is held by pointer so it can be destroyed mid-test while the io_context still has
  // both coroutines waiting.
  auto pool = std::make_unique<asio::thread_pool>(1);
  std::latch started(1);
  std::latch release(1);
  Outcome<int> running;
  Outcome<int> queued;
  asio::co_spawn(io, await_gated(*pool, running, started, release), asio::detached);
  asio::co_spawn(io, await_int(*pool, queued, 5), asio::detached);
  // Start both coroutines: each posts its job and suspends.
  for (int i = 0; i < 100 && io.poll() > 0;) ++i;
  // Once started has counted down, the gated job holds the only thread, so the queued job is still
  // waiting behind it.
  started.wait();
  // stop comes before release so that the single thread cannot pick up the queued job after it
  // finishes the gated one.
  pool->stop();
  release.count_down();
  pool.reset();  // joins the thread and drops the job it never ran
  io.run();

  // The gated job had already started, so it finishes with its value; the job that never ran
  // reports Cancelled.
  ASSERT_TRUE(running.result && running.result->has_value());
  EXPECT_EQ(**running.result, 1);
  ASSERT_TRUE(queued.result && !queued.result->has_value());
  const JoinError& e = queued.result->error();
  EXPECT_EQ(e.kind, JoinError::Kind::Cancelled);
  EXPECT_EQ(join_error_fmt(e), fmt::format("task {} was cancelled", e.id));
}

// Occupies every thread of a pool until released.
class BusyPool {
 public:
  // Posts one blocking job per thread and waits until all of them have started, so on return every
  // requested thread is held.
  BusyPool(asio::thread_pool& pool, int threads) : started_(threads) {
    for (int i = 0; i < threads; ++i) {
      asio::post(pool, [this] {
        started_.count_down();
        release_.wait();
      });
    }
    started_.wait();
  }
  BusyPool(const BusyPool&) = delete;
  BusyPool& operator=(const BusyPool&) = delete;
  ~BusyPool() { release(); }
  // release_ is a one-count latch, so released_ stops a second call, such as the destructor after
  // an explicit release, from counting it down again.
  void release() {
    if (!released_) release_.count_down();
    released_ = true;
  }

 private:
  std::latch started_;
  std::latch release_{1};
  bool released_ = false;
};

TEST(PoolParallelFor, RunsEveryIndexOnceWithUpToWidthAtATime) {
  constexpr size_t kWidth = 3;
  // Four pool threads but width 3, so here the width and not the pool size sets how many indices
  // run at once.
  const auto pool = std::make_shared<asio::thread_pool>(4);
  const consensus::ParallelFor parallel = pool_parallel_for(pool, kWidth);
  std::vector<std::atomic<int>> runs(50);
  // The first kWidth jobs wait for each other: they can only all finish when they run at once.
  std::mutex mutex;
  std::condition_variable arrived;
  size_t together = 0;
  bool all_together = true;
  parallel(runs.size(), [&](size_t i) {
    if (i < kWidth) {
      std::unique_lock lock(mutex);
      ++together;
      arrived.notify_all();
      // Each of the first three indices waits up to kIoWait for the other two; if any wait times
      // out, fewer than kWidth ran together and all_together becomes false.
      all_together &= arrived.wait_for(lock, testing::kIoWait, [&] { return together == kWidth; });
    }
    ++runs[i];
  });
  EXPECT_TRUE(all_together);
  // Each of the 50 indices must run exactly once.
  for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << i;
  pool->join();
}

TEST(PoolParallelFor, ACallerOnABusyPoolRunsEveryIndexItself) {
  const auto pool = std::make_shared<asio::thread_pool>(1);
  // The only pool thread is blocked, so any helper that pool_parallel_for posts cannot start.
  BusyPool busy(*pool, 1);
  std::vector<std::thread::id> ran_on(5);
  // Runs on its own thread so a call that waits for the pool cannot hang the test.
  auto call = std::async(std::launch::async, [&] {
    pool_parallel_for(pool, 4)(ran_on.size(),
                               [&](size_t i) { ran_on[i] = std::this_thread::get_id(); });
    return std::this_thread::get_id();
  });
  // Records whether the call returned before the pool is released, since after release a waiting
  // call would also finish.
  const bool returned = call.wait_for(testing::kIoWait) == std::future_status::ready;
  busy.release();
  pool->join();  // the posted helpers now find nothing left
  ASSERT_TRUE(returned) << "the call waited for the busy pool";
  const std::thread::id caller = call.get();
  // Every index ran on the calling thread.
  for (const std::thread::id id : ran_on) EXPECT_EQ(id, caller);
}

}  // namespace
}  // namespace kzr::node
