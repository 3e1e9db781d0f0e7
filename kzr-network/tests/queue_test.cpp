// The outbound queue, the disconnect signal and the writer task.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "kzr/network/frame.h"
#include "kzr/network/outbound_queue.h"
#include "loopback.h"

namespace kzr::network {
namespace {

using namespace testing;
using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

// Each test's sending and receiving DirectionKey are built from this one key, so a frame one side
// seals the other can open.
const std::array<uint8_t, 32> kKey{7, 7, 7};

// Pops until pop yields an empty optional. In these tests that happens after close(), once every
// queued message has been returned.
asio::awaitable<std::vector<NetMessage>> drain(std::shared_ptr<OutboundQueue> queue) {
  std::vector<NetMessage> out;
  while (auto message = co_await queue->pop()) out.push_back(std::move(*message));
  co_return out;
}

TEST(OutboundQueue, BoundedThenDrainedInOrderAfterClose) {
  Loopback loop;
  auto queue = std::make_shared<OutboundQueue>(loop.io.get_executor(), kOutboundQueueCapacity);
  std::vector<NetMessage> pushed;
  // Fills the queue to exactly kOutboundQueueCapacity, so the next push must be refused.
  for (uint64_t i = 0; i < kOutboundQueueCapacity; ++i) {
    pushed.push_back(msg::Ping{i});
    EXPECT_TRUE(queue->try_push(msg::Ping{i}));
  }
  NetMessage extra = msg::Pong{257};
  // try_push takes an rvalue but leaves the message intact on refusal. The threaded producers
  // below rely on this when they retry the same variable.
  EXPECT_FALSE(queue->try_push(std::move(extra)));
  EXPECT_EQ(extra, NetMessage(msg::Pong{257})) << "a refused message stays with the caller";
  EXPECT_EQ(queue->size(), kOutboundQueueCapacity);

  EXPECT_FALSE(queue->is_closed());
  // close() refuses new pushes but keeps the queued messages, and the drain below still gets every
  // one in push order.
  queue->close();
  EXPECT_TRUE(queue->is_closed());
  EXPECT_FALSE(queue->try_push(msg::Ping{1}));
  auto drained = loop.spawn(drain(queue));
  loop.run();
  EXPECT_EQ(take(drained), pushed);
  EXPECT_EQ(queue->size(), 0u);
}

// Pops one message at a time, recording the size the queue had left each time, until `pops`.
asio::awaitable<std::vector<size_t>> pop_some(std::shared_ptr<OutboundQueue> queue, int pops) {
  std::vector<size_t> left;
  for (int i = 0; i < pops; ++i) {
    // Posting first yields to the loop, so a coroutine waiting in drained_to resumes between pops
    // and sees the size at that moment.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    (void)co_await queue->pop();
    left.push_back(queue->size());
  }
  co_return left;
}

// The queue's size when `drained_to(count)` returned.
asio::awaitable<size_t> size_when_drained(std::shared_ptr<OutboundQueue> queue, size_t count) {
  co_await queue->drained_to(count);
  co_return queue->size();
}

TEST(OutboundQueue, DrainedToReturnsOnceTheConsumerHasTakenEnoughOrTheQueueCloses) {
  Loopback loop;
  auto queue = std::make_shared<OutboundQueue>(loop.io.get_executor(), 16);
  for (uint64_t i = 0; i < 6; ++i) EXPECT_TRUE(queue->try_push(msg::Ping{i}));
  // With 6 queued, the waiter waits for at most 2 left while the popper takes all 6 one at a time.
  auto waited = loop.spawn(size_when_drained(queue, 2));
  auto popped = loop.spawn(pop_some(queue, 6));
  loop.run();
  EXPECT_EQ(take(waited), 2u) << "the wait ends at the pop that leaves two, not later";
  EXPECT_EQ(take(popped), (std::vector<size_t>{5, 4, 3, 2, 1, 0}));

  // Already small enough: at once. Closed: at once, whatever it holds.
  for (uint64_t i = 0; i < 3; ++i) EXPECT_TRUE(queue->try_push(msg::Ping{i}));
  // With 3 queued, drained_to(3) already holds, so it returns without any pop.
  auto small = loop.spawn(size_when_drained(queue, 3));
  loop.run();
  EXPECT_EQ(take(small), 3u);
  // drained_to(0) cannot be met without pops; the posted close() ends the wait with 3 still
  // queued.
  auto closing = loop.spawn(size_when_drained(queue, 0));
  asio::post(loop.io, [queue] { queue->close(); });
  loop.run();
  EXPECT_EQ(take(closing), 3u);
}

// Run by hand under ThreadSanitizer as well (KZR_TSAN=ON).
TEST(OutboundQueue, FourProducersOneConsumerKeepEachProducersOrder) {
  constexpr uint64_t kProducers = 4;
  constexpr uint64_t kEach = 5000;
  Loopback loop;
  // Capacity 64 against 20,000 messages forces producers to hit a full queue and retry while
  // others push.
  auto queue = std::make_shared<OutboundQueue>(loop.io.get_executor(), 64);
  auto consumed = loop.spawn(drain(queue));

  std::vector<std::thread> producers;
  std::atomic<bool> gave_up = false;
  for (uint64_t p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (uint64_t seq = 0; seq < kEach; ++seq) {
        // The producer id goes in the high 32 bits and the sequence in the low 32. For example,
        // producer 2's message 7 is 0x0000000200000007.
        NetMessage message = msg::Ping{p << 32 | seq};
        uint64_t attempts = 0;
        // Retrying with std::move(message) works only because a refused push leaves the message
        // untouched.
        while (!queue->try_push(std::move(message))) {
          // Bounds the spinning, so a consumer that never runs fails the test instead of hanging
          // it.
          if (++attempts > 100'000'000) {
            gave_up = true;
            return;
          }
          std::this_thread::yield();
        }
      }
    });
  }
  // Closes only after every producer has finished, so close() cannot refuse a message that is
  // still being pushed.
  std::thread closer([&] {
    for (auto& producer : producers) producer.join();
    queue->close();
  });
  loop.run(std::chrono::seconds(120));
  closer.join();
  ASSERT_FALSE(gave_up);

  const auto messages = take(consumed);
  ASSERT_EQ(messages.size(), kProducers * kEach);
  // Producers may interleave, but each producer's sequence must appear as 0, 1, 2 and so on, with
  // none skipped or reordered.
  std::vector<uint64_t> next(kProducers, 0);
  for (const NetMessage& message : messages) {
    const uint64_t nonce = std::get<msg::Ping>(message).nonce;
    const uint64_t producer = nonce >> 32;
    ASSERT_LT(producer, kProducers);
    ASSERT_EQ(nonce & 0xffffffff, next[producer]) << "producer " << producer << " out of order";
    ++next[producer];
  }
}

TEST(DisconnectSignal, StoresOneNotificationFromAnyThread) {
  Loopback loop;
  DisconnectSignal signal(loop.io.get_executor());
  // Starts with nothing stored; the two notifies before any wait collapse into one stored
  // notification.
  EXPECT_FALSE(signal.try_wait());
  signal.notify();
  signal.notify();
  EXPECT_TRUE(signal.try_wait());
  EXPECT_FALSE(signal.try_wait()) << "repeated notifications are absorbed into one";

  // A wait pending on the loop is completed by a notify from another thread, and it consumes that
  // notification.
  auto waited = loop.spawn(signal.wait());
  std::thread notifier([&] { signal.notify(); });
  loop.run();
  notifier.join();
  take(waited);
  EXPECT_FALSE(signal.try_wait());
}

// A wait raced against another operation: the notification reaches the pending wait, but the
// other operation completed first, so the race reports the other one and the taken notification
// is gone from the channel. `raised` still shows it.
asio::awaitable<size_t> race_wait(DisconnectSignal& signal, OutboundQueue& other) {
  using namespace asio::experimental::awaitable_operators;
  // The || operator yields a variant whose index names the operation that completed first: 0 for
  // the signal, 1 for the pop.
  const auto winner = co_await (signal.wait() || other.pop());
  co_return winner.index();
}

TEST(DisconnectSignal, RaisedSurvivesANotificationTakenByALosingWait) {
  Loopback loop;
  DisconnectSignal signal(loop.io.get_executor());
  OutboundQueue other(loop.io.get_executor(), 4);
  EXPECT_FALSE(signal.raised());
  auto raced = loop.spawn(race_wait(signal, other));
  // poll() runs the coroutine up to its two pending waits without blocking, so the posted handler
  // fires with both already registered.
  loop.io.poll();  // both waits pending
  // Pushing before notifying makes the pop complete first, so the notification goes to the wait
  // that loses.
  asio::post(loop.io, [&] {
    ASSERT_TRUE(other.try_push(msg::Verack{}));
    signal.notify();
  });
  loop.run();
  EXPECT_EQ(take(raced), 1u) << "the queue completed first";
  EXPECT_FALSE(signal.try_wait()) << "the losing wait took the notification";
  // raised() still reports the notify that no winning wait saw, so code that loses such a race can
  // still detect the disconnect.
  EXPECT_TRUE(signal.raised());
}

struct Wire {
  std::vector<NetMessage> messages;
  std::string end;  // the error that ended reading
};

// Reads until recv_message fails and records the error text; the 1000 cap only bounds a peer that
// never stops.
asio::awaitable<Wire> read_all(tcp::socket& socket, DirectionKey& key) {
  Wire wire;
  for (int i = 0; i < 1000; ++i) {
    auto message = co_await recv_message(socket, key);
    if (!message) {
      wire.end = to_string(message.error());
      break;
    }
    wire.messages.push_back(std::move(*message));
  }
  co_return wire;
}

// The writer's socket, queue and signal are shared_ptrs because writer_task takes them that way.
// The peer end is read directly by the test.
struct Connection {
  std::shared_ptr<tcp::socket> socket;
  tcp::socket peer;
  std::shared_ptr<OutboundQueue> queue;
  std::shared_ptr<DisconnectSignal> signal;
};

Connection connection(Loopback& loop) {
  auto [writer_end, peer] = loop.connect();
  return {std::make_shared<tcp::socket>(std::move(writer_end)), std::move(peer),
          std::make_shared<OutboundQueue>(loop.io.get_executor(), kOutboundQueueCapacity),
          std::make_shared<DisconnectSignal>(loop.io.get_executor())};
}

TEST(Writer, ClosedQueueEndsItAndThePeerReadsTheEnd) {
  Loopback loop;
  Connection c = connection(loop);
  for (uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE(c.queue->try_push(msg::Ping{i}));
  c.queue->close();
  // The queue is closed before the writer starts, so the writer sends the three queued pings and
  // ends without waiting for more.
  auto writer = loop.spawn(writer_task(c.queue, c.socket, DirectionKey(kKey), c.signal));
  DirectionKey recv_key(kKey);
  auto wire = loop.spawn(read_all(c.peer, recv_key));
  loop.run();
  take(writer);
  const Wire w = take(wire);
  EXPECT_EQ(w.messages, (std::vector<NetMessage>{msg::Ping{1}, msg::Ping{2}, msg::Ping{3}}));
  // The peer reads end of stream right after the last ping, once the writer task is done.
  EXPECT_EQ(w.end, "io: early eof");
  EXPECT_FALSE(c.signal->try_wait()) << "a closed queue is not a failure";
}

TEST(Writer, SealOrWriteFailureSignalsOnceAndDropsTheRest) {
  const struct {
    const char* name;
    uint64_t counter;
    bool shut_before;
  } cases[] = {
      {"exhausted counter", std::numeric_limits<uint64_t>::max(), false},
      {"write error", 0, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Loopback loop;
    Connection c = connection(loop);
    // In "write error" the send side is shut down, so the first write fails. In "exhausted
    // counter" the key starts at the largest counter value, and the test expects nothing to reach
    // the peer.
    if (k.shut_before) c.socket->shutdown(tcp::socket::shutdown_send);
    for (uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE(c.queue->try_push(msg::Ping{i}));
    auto writer =
        loop.spawn(writer_task(c.queue, c.socket, DirectionKey(kKey, k.counter), c.signal));
    DirectionKey recv_key(kKey, k.counter);
    auto wire = loop.spawn(read_all(c.peer, recv_key));
    loop.run();
    take(writer);
    const Wire w = take(wire);
    EXPECT_TRUE(w.messages.empty());
    EXPECT_EQ(w.end, "io: early eof");
    EXPECT_TRUE(c.signal->try_wait());
    EXPECT_FALSE(c.signal->try_wait());
    EXPECT_TRUE(c.queue->is_closed());
    // The writer took one message, failed on it and closed the queue. The other two stay queued
    // and are never sent, and later pushes are refused.
    EXPECT_EQ(c.queue->size(), 2u) << "the messages behind the failed one are never sent";
    EXPECT_FALSE(c.queue->try_push(msg::Ping{4}));
  }
}

// Pings through a second connection's writer to its reader until the first connection's
// writer gives up; then one more, to show the second connection still works.
asio::awaitable<int> exchange_until_signalled(std::shared_ptr<DisconnectSignal> stalled,
                                              std::shared_ptr<OutboundQueue> queue,
                                              tcp::socket& peer) {
  DirectionKey recv_key(kKey);
  int rounds = 0;
  bool signalled = false;
  // The 10,000,000 cap only ends the loop if the stalled writer never signals. The signal is read
  // before each push, so one more full round runs after it is seen.
  for (uint64_t n = 0; n < 10'000'000 && !signalled; ++n) {
    signalled = stalled->try_wait();
    EXPECT_TRUE(queue->try_push(msg::Ping{n}));
    const auto echoed = co_await recv_message(peer, recv_key);
    if (!echoed || *echoed != NetMessage(msg::Ping{n})) {
      ADD_FAILURE() << "round " << n;
      break;
    }
    ++rounds;
  }
  EXPECT_TRUE(signalled);
  // Closing the queue ends the flowing writer, so loop.run() can return.
  queue->close();
  co_return rounds;
}

TEST(Writer, SlowReaderHitsTheWriteDeadlineWhileAnotherConnectionFlows) {
  Loopback loop;
  Connection stalled = connection(loop);
  // Small kernel buffers, so that a few blocks fill them whatever the system's defaults.
  stalled.socket->set_option(asio::socket_base::send_buffer_size(64 * 1024));
  // With 64 KiB buffers on both ends, sixteen 1,000,000-byte blocks cannot fit, so writes stall
  // once the never-reading peer is full.
  stalled.peer.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
  for (uint8_t i = 0; i < 16; ++i) {
    ASSERT_TRUE(stalled.queue->try_push(msg::Block{Bytes(1'000'000, i)}));
  }
  // The extra argument gives only this writer a 200 ms write deadline.
  auto stalled_writer = loop.spawn(writer_task(stalled.queue, stalled.socket, DirectionKey(kKey),
                                               stalled.signal, milliseconds(200)));

  Connection flowing = connection(loop);
  auto flowing_writer =
      loop.spawn(writer_task(flowing.queue, flowing.socket, DirectionKey(kKey), flowing.signal));
  auto rounds = loop.spawn(exchange_until_signalled(stalled.signal, flowing.queue, flowing.peer));
  loop.run();

  take(stalled_writer);
  take(flowing_writer);
  // At least ten echoes while the other writer was stalled show that a blocked write does not hold
  // up the shared loop.
  EXPECT_GE(take(rounds), 10);
  EXPECT_TRUE(stalled.queue->is_closed());
  // The writer gave up with blocks still queued and closed its queue.
  EXPECT_GT(stalled.queue->size(), 0u);
  EXPECT_FALSE(flowing.signal->try_wait());
}

}  // namespace
}  // namespace kzr::network
