#include "kzr/node/blocking.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>

namespace kzr::node {
namespace {

template <typename T>
struct Outcome {
  std::optional<std::expected<T, JoinError>> result;
  std::thread::id ran_on;
  std::thread::id resumed_on;
};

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
  auto job = []() -> int { throw 42; };
  out.result = co_await run_blocking(pool, std::move(job));
}

asio::awaitable<void> await_gated(asio::thread_pool& pool, Outcome<int>& out, std::latch& started,
                                  std::latch& release) {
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
  EXPECT_EQ(join_error_fmt(e1), fmt::format("task {} panicked with message \"boom\"", e1.id));
  ASSERT_TRUE(other.result && !other.result->has_value());
  const JoinError& e2 = other.result->error();
  EXPECT_EQ(e2.kind, JoinError::Kind::Panicked);
  EXPECT_EQ(join_error_fmt(e2), fmt::format("task {} panicked", e2.id));
  EXPECT_NE(e1.id, e2.id);
  EXPECT_GE(e1.id, 1u);
}

TEST(RunBlocking, AJobDroppedByAStoppingPoolIsCancelled) {
  asio::io_context io;
  auto pool = std::make_unique<asio::thread_pool>(1);
  std::latch started(1);
  std::latch release(1);
  Outcome<int> running;
  Outcome<int> queued;
  asio::co_spawn(io, await_gated(*pool, running, started, release), asio::detached);
  asio::co_spawn(io, await_int(*pool, queued, 5), asio::detached);
  // Start both coroutines: each posts its job and suspends.
  for (int i = 0; i < 100 && io.poll() > 0;) ++i;
  started.wait();
  pool->stop();
  release.count_down();
  pool.reset();  // joins the thread and drops the job it never ran
  io.run();

  ASSERT_TRUE(running.result && running.result->has_value());
  EXPECT_EQ(**running.result, 1);
  ASSERT_TRUE(queued.result && !queued.result->has_value());
  const JoinError& e = queued.result->error();
  EXPECT_EQ(e.kind, JoinError::Kind::Cancelled);
  EXPECT_EQ(join_error_fmt(e), fmt::format("task {} was cancelled", e.id));
}

}  // namespace
}  // namespace kzr::node
