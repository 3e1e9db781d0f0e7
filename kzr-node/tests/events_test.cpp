/*
 * Tests EventLog, a bounded and numbered log of events with JSON data, and the Subscriber it hands
 * out. push assigns the next sequence number, stores the entry, writes a line to the text log and
 * delivers the entry to the subscribers. list reads back stored entries after a given number, up
 * to a limit, optionally of one kind only. A subscriber receives only events pushed after it
 * subscribed, either by polling try_receive or by awaiting async_receive on an io_context. It gets
 * a Lagged count when it falls behind and Closed once the log is destroyed.
 */
#include "kzr/node/events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "kzr/node/clock.h"
#include "support/capture_sink.h"
#include "support/wait_bounds.h"

namespace kzr::node {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// Pushes n info events of one kind, each with data recording its loop index.
void push_n(EventLog& log, int n, std::string_view kind = "tx_accepted") {
  for (int i = 0; i < n; ++i) log.push("info", kind, "event", json::object({{"i", i}}));
}

std::vector<uint64_t> seqs(const std::vector<EventEntry>& entries) {
  std::vector<uint64_t> out;
  for (const auto& e : entries) out.push_back(e.seq);
  return out;
}

// Returns 0 for nothing received, Lagged or Closed; sequence numbers start at 1, so a 0 never
// matches a real event.
uint64_t received_seq(const std::optional<EventReceive>& r) {
  if (!r || !std::holds_alternative<std::shared_ptr<const EventEntry>>(*r)) return 0;
  return std::get<std::shared_ptr<const EventEntry>>(*r)->seq;
}

TEST(EventLog, RecordsEntriesAndDropsTheOldestAtCapacity) {
  EventLog log(5000);
  const uint64_t before = unix_now();
  log.push("warn", "peer_banned", "peer 7 banned", json::object({{"peer", 7}, {"addr", "x"}}));
  const auto first = log.list(0, 10, std::nullopt);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].seq, 1u);
  EXPECT_GE(first[0].time, before);
  EXPECT_LE(first[0].time, unix_now());
  EXPECT_EQ(first[0].level, "warn");
  EXPECT_EQ(first[0].kind, "peer_banned");
  EXPECT_EQ(first[0].message, "peer 7 banned");
  // nlohmann's default object keeps its keys sorted, so "addr" prints before "peer" whatever the
  // insertion order.
  EXPECT_EQ(first[0].data.dump(), R"({"addr":"x","peer":7})");

  push_n(log, 5000);  // 5001 events in all
  const auto listed = log.list(0, 10, std::nullopt);
  // With capacity 5000 and 5001 pushes, entry 1 was dropped, so the oldest listed entry is 2 and
  // the newest is 5001.
  EXPECT_EQ(seqs(listed), (std::vector<uint64_t>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(log.list(0, 100'000, std::nullopt).size(), 5000u);
  EXPECT_EQ(log.list(0, 100'000, std::nullopt).back().seq, 5001u);
}

TEST(EventLog, ListFiltersByAfterLimitAndKind) {
  EventLog log(100);
  log.push("info", "node_started", "started", json::object());
  push_n(log, 2, "tx_accepted");      // 2, 3
  push_n(log, 1, "block_connected");  // 4
  push_n(log, 3, "tx_accepted");      // 5, 6, 7
  // after is exclusive and the kind filter applies before the limit: a limit of 3 over tx_accepted
  // gives 2, 3 and 5, and a limit of 0 gives nothing.
  const struct {
    uint64_t after;
    size_t limit;
    std::optional<std::string_view> kind;
    std::vector<uint64_t> expected;
  } cases[] = {
      {0, 3, "tx_accepted", {2, 3, 5}}, {3, 100, "tx_accepted", {5, 6, 7}},
      {0, 100, "block_connected", {4}}, {0, 100, "unknown", {}},
      {7, 100, std::nullopt, {}},       {0, 0, std::nullopt, {}},
      {5, 1, std::nullopt, {6}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(seqs(log.list(c.after, c.limit, c.kind)), c.expected)
        << "after " << c.after << " limit " << c.limit;
  }
}

TEST(EventLog, SubscribersSeeOnlyLaterEvents) {
  EventLog log(100);
  push_n(log, 1);
  // Subscribing after event 1 means that event is never delivered to this subscriber.
  Subscriber sub = log.subscribe();
  EXPECT_FALSE(sub.try_receive().has_value());
  EXPECT_EQ(log.list(0, 10, std::nullopt).size(), 1u);  // the unsent event is still listed
  push_n(log, 2);
  EXPECT_EQ(received_seq(sub.try_receive()), 2u);
  EXPECT_EQ(received_seq(sub.try_receive()), 3u);
  EXPECT_FALSE(sub.try_receive().has_value());
}

TEST(EventLog, ASlowSubscriberIsToldHowManyItMissed) {
  EventLog log(5000);
  Subscriber sub = log.subscribe();
  push_n(log, 1500);
  const auto lag = sub.try_receive();
  ASSERT_TRUE(lag.has_value());
  ASSERT_TRUE(std::holds_alternative<Lagged>(*lag));
  // After 1500 pushes to a subscriber that never read, 476 are reported missed, and the remaining
  // 1024, numbers 477 through 1500, are still queued in order.
  EXPECT_EQ(std::get<Lagged>(*lag).missed, 476u);
  for (uint64_t seq = 477; seq <= 1500; ++seq) ASSERT_EQ(received_seq(sub.try_receive()), seq);
  EXPECT_FALSE(sub.try_receive().has_value());
}

TEST(EventLog, LevelsMapToTheTextLog) {
  testing::CapturedLog captured(LogFilter{LogLevel::Trace, {}});
  EventLog log(10);
  log.push("error", "storage_error", "disk gone", json::object());
  log.push("warn", "reorg", "reorg of 2", json::object());
  log.push_str("info", "tx_accepted", std::string_view("accepted"), json::object());
  // An unknown level is logged at info, the same as "info" itself.
  log.push("verbose", "node_started", "odd level", json::object());

  const auto records = captured.records();
  ASSERT_EQ(records.size(), 4u);
  const spdlog::level::level_enum levels[] = {spdlog::level::err, spdlog::level::warn,
                                              spdlog::level::info, spdlog::level::info};
  const char* texts[] = {"disk gone kind=storage_error", "reorg of 2 kind=reorg",
                         "accepted kind=tx_accepted", "odd level kind=node_started"};
  // Each record is the message followed by kind=<kind>, under the fixed target kzr_node::events.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(records[i].target, "kzr_node::events");
    EXPECT_EQ(records[i].level, levels[i]);
    EXPECT_EQ(records[i].text, texts[i]);
  }
}

TEST(EventLog, ConcurrentPushesGetGapFreeSequenceNumbers) {
  EventLog log(5000);
  Subscriber sub = log.subscribe();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) threads.emplace_back([&log] { push_n(log, 100); });
  for (auto& thread : threads) thread.join();

  const auto listed = log.list(0, 100'000, std::nullopt);
  ASSERT_EQ(listed.size(), 800u);
  // With eight threads pushing at once, list shows 1 through 800 with no gap or repeat, and the
  // subscriber receives them in the same order.
  for (size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(listed[i].seq, i + 1);
  for (uint64_t seq = 1; seq <= 800; ++seq) ASSERT_EQ(received_seq(sub.try_receive()), seq);
}

asio::awaitable<void> receive_once(Subscriber& sub, std::optional<EventReceive>& out) {
  out = co_await sub.async_receive();
}

TEST(EventLog, AsyncReceiveWakesOnPushAndEndsClosedWhenTheLogIsGone) {
  asio::io_context io;
  auto log = std::make_unique<EventLog>(10);
  Subscriber sub = log->subscribe();

  std::optional<EventReceive> got;
  asio::co_spawn(io, receive_once(sub, got), asio::detached);
  // poll runs the coroutine up to its wait and returns, since nothing has been pushed yet.
  io.poll();
  EXPECT_FALSE(got.has_value());
  // The push comes from another thread, so waking the waiter has to work across threads.
  std::thread([&log] { push_n(*log, 1); }).join();
  // The io_context stopped when it ran out of work, so it must be restarted before it runs again.
  io.restart();
  io.run();
  EXPECT_EQ(received_seq(got), 1u);

  got.reset();
  asio::co_spawn(io, receive_once(sub, got), asio::detached);
  io.restart();
  io.poll();
  EXPECT_FALSE(got.has_value());
  // Destroying the log must end the pending wait with Closed, and later polls also report Closed.
  log.reset();
  io.restart();
  io.run();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(std::holds_alternative<Closed>(*got));
  EXPECT_TRUE(std::holds_alternative<Closed>(*sub.try_receive()));
}

asio::awaitable<void> receive_or_timeout(Subscriber& sub, bool& timer_won) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // A zero timer ends at once, so with nothing pushed the timer wins and the receive is cancelled.
  timer.expires_after(std::chrono::milliseconds(0));
  const auto result = co_await (sub.async_receive() || timer.async_wait(asio::use_awaitable));
  // The operator flattens the receive's alternatives; the timer's is std::monostate.
  timer_won = std::holds_alternative<std::monostate>(result);
}

TEST(EventLog, AsyncReceiveCanBeCancelledWithoutLosingEvents) {
  asio::io_context io;
  EventLog log(10);
  Subscriber sub = log.subscribe();
  bool timer_won = false;
  asio::co_spawn(io, receive_or_timeout(sub, timer_won), asio::detached);
  io.run();
  EXPECT_TRUE(timer_won);  // the receive was cancelled

  push_n(log, 1);
  // The cancelled receive took nothing, so the event pushed afterwards is still delivered.
  EXPECT_EQ(received_seq(sub.try_receive()), 1u);
}

// Rounds of a wait cancelled by a timer, then a plain wait, while another thread pushes. A plain
// wait whose wake-up is lost never ends: the subscriber left the waiting list with that wake-up.
asio::awaitable<void> cancelled_then_plain_waits(Subscriber& sub, int rounds,
                                                 std::atomic<bool>& done) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < rounds; ++i) {
    // The timer length cycles from 0 to 49 microseconds so that the cancel lands at varied moments
    // relative to the pushes from the other thread.
    timer.expires_after(std::chrono::microseconds(i % 50));
    co_await (sub.async_receive() || timer.async_wait(asio::use_awaitable));
    co_await sub.async_receive();
  }
  done = true;
}

TEST(EventLog, AWaitCancelledEarlierDoesNotLoseLaterWakeUps) {
  EventLog log(10);
  asio::io_context io;  // outlives the subscriber, whose signal is one of its objects
  Subscriber sub = log.subscribe();
  std::atomic<bool> done = false;
  asio::co_spawn(io, cancelled_then_plain_waits(sub, 4000, done), asio::detached);
  std::thread runner([&] { io.run(); });
  const auto deadline = std::chrono::steady_clock::now() + testing::kIoWait;
  // The push loop stops when the coroutine has finished all its rounds or when kIoWait has passed;
  // only the first case means no wake-up was lost.
  while (!done && std::chrono::steady_clock::now() < deadline) {
    log.push("info", "tick", "tick", json::object());
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  EXPECT_TRUE(done.load());
  // stop ends the run even if the coroutine is stuck in a wait, so the runner thread can be
  // joined.
  io.stop();
  runner.join();
}

}  // namespace
}  // namespace kzr::node
