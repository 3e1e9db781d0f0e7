/*
 * Checks that a ShutdownNotification wakes each coroutine suspended in `wait()` exactly once when
 * `notify()` is called, even if it is called twice. It also checks that `notified()` latches, that
 * a wait begun after the notification finishes at once, and that a notification raised on another
 * thread wakes a waiter running in `io.run()`. Finally it checks that a wait that loses a race to
 * a timer is cancelled without marking the notification.
 */
#include "kzr/node/shutdown.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>

namespace kzr::node {
namespace {

namespace asio = boost::asio;

// The counter is bumped only after `wait()` resumes, so its value tells whether the waiter woke
// and how many times.
asio::awaitable<void> count_wakes(ShutdownNotification& shutdown, int& wakes) {
  co_await shutdown.wait();
  ++wakes;
}

TEST(ShutdownNotification, WakesEveryWaiterOnceAndLatches) {
  asio::io_context io;
  ShutdownNotification shutdown;
  int first = 0;
  int second = 0;
  asio::co_spawn(io, count_wakes(shutdown, first), asio::detached);
  asio::co_spawn(io, count_wakes(shutdown, second), asio::detached);
  // `poll` runs only ready handlers, so both coroutines reach their suspended wait before any
  // notification is raised.
  io.poll();
  EXPECT_EQ(first + second, 0);
  EXPECT_FALSE(shutdown.notified());

  shutdown.notify();
  shutdown.notify();
  // `poll` and `run` leave the context stopped once out of work, so it must be restarted before
  // running again.
  io.restart();
  io.run();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_TRUE(shutdown.notified());

  // A wait that starts after the notification completes at once: `run` returns without any
  // other event, which it would not do for a wait left pending.
  int late = 0;
  asio::co_spawn(io, count_wakes(shutdown, late), asio::detached);
  io.restart();
  io.run();
  EXPECT_EQ(late, 1);
}

TEST(ShutdownNotification, RaisedFromAnotherThreadWhileWaiting) {
  asio::io_context io;
  ShutdownNotification shutdown;
  int wakes = 0;
  asio::co_spawn(io, count_wakes(shutdown, wakes), asio::detached);
  io.poll();
  std::thread raiser([&] { shutdown.notify(); });
  io.restart();
  io.run();  // returns only once the waiter has woken
  raiser.join();
  EXPECT_EQ(wakes, 1);
}

asio::awaitable<bool> wait_or_timeout(ShutdownNotification& shutdown) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
  // The `||` operator runs both operations and cancels whichever loses; index 0 of the result
  // means the shutdown wait finished first. With nobody notifying, the 1 ms timer wins.
  const auto which = co_await (shutdown.wait() || timer.async_wait(asio::use_awaitable));
  co_return which.index() == 0;
}

TEST(ShutdownNotification, CancelledWaitLeavesNoWaiterBehind) {
  asio::io_context io;
  ShutdownNotification shutdown;
  // Starts true so that a completion handler that never runs also fails the check below.
  bool woken = true;
  asio::co_spawn(io, wait_or_timeout(shutdown),
                 [&](std::exception_ptr, bool result) { woken = result; });
  io.run();
  EXPECT_FALSE(woken);
  EXPECT_FALSE(shutdown.notified());
  shutdown.notify();  // must not touch the cancelled waiter's channel
  EXPECT_TRUE(shutdown.notified());
}

}  // namespace
}  // namespace kzr::node
