// The connection tasks over real TCP on 127.0.0.1: nodes on one io_context that the test thread
// runs, always for a bounded time.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kzr/node/p2p/dialler.h"
#include "kzr/node/p2p/listener.h"
#include "kzr/node/p2p/request_connect.h"
#include "support/manual_clock.h"
#include "support/node_fixture.h"
#include "support/wait_bounds.h"

namespace kzr::node::p2p {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using std::chrono::milliseconds;
using testing::kIoWait;
using testing::ManualClock;

// Seconds value that every node's ManualClock starts at; `last_try` and `last_success` stamped by
// a dial are compared against it, and back-offs are stepped from it with `advance`.
constexpr uint64_t kStart = 1'700'000'000;

// A client connection to `to`; nothing when it does not complete within `limit`.
asio::awaitable<std::optional<tcp::socket>> try_connect(tcp::endpoint to, milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  asio::steady_timer timer(executor, limit);
  // The `||` operator from awaitable_operators runs both waits and cancels the loser; `as_tuple`
  // turns errors into values, so the result is a variant whose index 0 means the connect finished
  // first, carrying its error_code.
  const auto outcome = co_await (socket.async_connect(to, asio::as_tuple(asio::use_awaitable)) ||
                                 timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Nothing on a timer win, and also when the connect itself failed, such as a refusal: callers
  // only learn that no socket came back.
  if (outcome.index() != 0 || std::get<0>(std::get<0>(outcome))) co_return std::nullopt;
  co_return std::move(socket);
}

// `name`, `max_inbound` and `max_outbound` go into NodeConfig and `timings` into the Runtime;
// `listen` false leaves the node without a listener, for nodes that only dial.
struct Options {
  std::string name;
  uint64_t max_inbound = 32;
  uint64_t max_outbound = 2;
  P2pTimings timings{};
  bool listen = true;
};

// Each node gets its own temporary directory and its own clock, so advancing one node's time moves
// no other.
struct TestNode {
  testing::TempDir dir;
  ManualClock clock{kStart};
  std::shared_ptr<Node> node;

  [[nodiscard]] PeerTable& table() const { return node->peer_table; }
  [[nodiscard]] std::string listen_text() const {
    return network::format_socket_addr(node->p2p_listen_addr());
  }
  // Events of `kind` from sequence 0, up to 100'000 of them, so the count covers the node's whole
  // history.
  [[nodiscard]] size_t count(std::string_view kind) const {
    return node->events.list(0, 100'000, kind).size();
  }
  // Null when `text` is not in the book.
  [[nodiscard]] const AddrInfo* book(const std::string& text) const {
    return table().lock()->addrman.find(text);
  }
};

class ConnectionsTest : public ::testing::Test {
 protected:
  // Ends every session first: a session's writer must not outlive the io_context's services.
  ~ConnectionsTest() override {
    // Disconnecting from every node's table asks all sessions, inbound and outbound, to end; the
    // wait below lets their tasks finish on the io_context before members are destroyed.
    for (const auto& made : nodes) {
      for (const PeerInfo& row : made->table().infos()) made->table().disconnect(row.id);
    }
    EXPECT_TRUE(run_until([&] {
      return std::ranges::all_of(nodes,
                                 [](const auto& made) { return made->table().infos().empty(); });
    }));
    // Waits for work on the shared thread pool to finish before the pool and the io_context go
    // away.
    pool->join();
  }

  TestNode& add_node(Options options) {
    // Nodes are held by unique_ptr so the `TestNode&` handed out stays valid when the vector
    // grows.
    auto& made = nodes.emplace_back(std::make_unique<TestNode>());
    NodeConfig config = testing::test_config(made->dir.path());
    config.name = options.name;
    config.max_inbound = options.max_inbound;
    config.max_outbound = options.max_outbound;
    // Every node shares the test's io_context and thread pool, so one `run_until` drives all of
    // them.
    Runtime runtime{io.get_executor(), pool, storage::testing::shared_randomx_cache()};
    runtime.p2p_timings = options.timings;
    // The node's P2P code reads the manual clock, so back-offs only pass when a test calls
    // `advance`.
    runtime.p2p_clock = made->clock.clock();
    auto opened = Node::open(config, runtime);
    // A function returning a reference cannot use ASSERT_*, so the failure is recorded and the
    // process stops rather than returning a null node.
    if (!opened) {
      ADD_FAILURE() << opened.error();
      std::abort();
    }
    made->node = std::move(*opened);
    if (options.listen) {
      auto listener = bind_p2p_listener(io.get_executor(), config.p2p);
      EXPECT_TRUE(listener.has_value());
      // The listen address is the endpoint actually bound, so `listen_text` carries the real port
      // that peers must dial.
      made->node->set_p2p_listen_addr(listener->local_endpoint());
      asio::co_spawn(io, listener_task(made->node, std::move(*listener)), asio::detached);
    }
    return *made;
  }

  // Runs the io_context until `done` holds; false after `limit` (by default only a hang's bound).
  bool run_until(const std::function<bool()>& done, milliseconds limit = kIoWait) {
    // The deadline is checked only while `done` is false: a condition that already holds returns
    // true without running the context at all.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      // Short slices keep `done` polled often; the work guard makes each slice last its full 5 ms
      // instead of returning as soon as the queue is empty.
      io.run_for(milliseconds(5));
    }
    return true;
  }

  // `try_connect`, run here.
  std::optional<tcp::socket> connect(const tcp::endpoint& to, milliseconds limit) {
    // The test thread is the only one running `io`, so blocking on the future here would deadlock;
    // the result is polled with `wait_for(0)` between slices instead.
    auto task = try_connect(to, limit);
    std::future<std::optional<tcp::socket>> result =
        asio::co_spawn(io, std::move(task), asio::use_future);
    // The task ends at its own limit; this wait's longer bound only catches a stuck context.
    EXPECT_TRUE(
        run_until([&] { return result.wait_for(milliseconds(0)) == std::future_status::ready; },
                  limit + kIoWait));
    return result.get();
  }

  // Whether the node at the other end closes `socket` before sending anything.
  bool closed_silently(tcp::socket& socket) {
    std::array<uint8_t, 64> buffer{};
    std::optional<std::pair<boost::system::error_code, size_t>> read;
    // The handler only records the outcome; `run_until` below drives the read to completion.
    socket.async_read_some(asio::buffer(buffer), [&](boost::system::error_code error, size_t n) {
      read.emplace(error, n);
    });
    EXPECT_TRUE(run_until([&] { return read.has_value(); }));
    // True only for an orderly close with zero bytes read; a reset, any data or no answer within
    // the wait gives false.
    return read && read->first == asio::error::eof && read->second == 0;
  }

  asio::io_context io;
  // Without the guard the context would stop when it ran out of work and every later `run_for`
  // would return at once until a restart.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  // Two threads, shared into every node's Runtime.
  std::shared_ptr<asio::thread_pool> pool = std::make_shared<asio::thread_pool>(2);
  std::vector<std::unique_ptr<TestNode>> nodes;
};

P2pTimings quick_rounds() {
  P2pTimings timings;
  // A 20 ms round makes the dialler pick up a requested address almost at once.
  timings.dialler_round = milliseconds(20);
  return timings;
}

TEST_F(ConnectionsTest, TheDiallerConnectsToARequestedAddress) {
  TestNode& a = add_node({.name = "a", .max_outbound = 2, .timings = quick_rounds()});
  TestNode& b = add_node({.name = "b"});
  // Only queues the address; the dialler task started next picks it up in its next round.
  request_connect(a.table(), b.listen_text());
  asio::co_spawn(io, dialler_task(a.node), asio::detached);

  // Both ends must record the connection, so the inbound session on `b` is in place too.
  ASSERT_TRUE(
      run_until([&] { return a.count("peer_connected") == 1 && b.count("peer_connected") == 1; }));
  const auto rows = a.table().infos();
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_FALSE(rows[0].inbound);
  EXPECT_EQ(rows[0].addr, b.listen_text());
  EXPECT_TRUE(b.table().infos().at(0).inbound);
  // Connected: still counted as being dialled, taken off the anchors, marked good.
  auto locked = a.table().lock();
  EXPECT_TRUE(locked->dialing.contains(b.listen_text()));
  EXPECT_TRUE(locked->anchors.empty());
  EXPECT_EQ(locked->addrman.find(b.listen_text())->last_success, kStart);
}

TEST_F(ConnectionsTest, ARefusedConnectionIsOneFailureAndWaitsOutItsBackOff) {
  TestNode& a = add_node({.name = "a", .listen = false});
  // The listener is dropped at the end of the block, freeing a port that was just bound, so
  // connecting there is refused.
  std::string closed;
  {
    auto listener =
        bind_p2p_listener(io.get_executor(), *network::parse_socket_addr("127.0.0.1:0"));
    ASSERT_TRUE(listener.has_value());
    closed = network::format_socket_addr(listener->local_endpoint());
  }
  request_connect(a.table(), closed);
  // At most 2 outbound connections, with an own address that matches nothing in the book.
  const DialSettings settings{2, *network::parse_socket_addr("127.0.0.1:1")};
  uint64_t state = 1;

  EXPECT_EQ(dial_round(a.node, settings, state), std::vector{closed});
  // `dialing` empties once the connection task has given up, which is when the failure is booked.
  ASSERT_TRUE(run_until([&] { return a.table().lock()->dialing.empty(); }));
  EXPECT_EQ(a.book(closed)->failures, 1U);
  EXPECT_EQ(a.book(closed)->last_try, kStart);

  // One failure: 20 seconds before the next try.
  a.clock.advance(19);
  EXPECT_EQ(dial_round(a.node, settings, state), std::vector<std::string>{});
  // 19 plus 1 seconds makes the 20-second wait exactly: the address is chosen again on the first
  // second it is allowed.
  a.clock.advance(1);
  EXPECT_EQ(dial_round(a.node, settings, state), std::vector{closed});
  ASSERT_TRUE(run_until([&] { return a.table().lock()->dialing.empty(); }));
  EXPECT_EQ(a.book(closed)->failures, 2U);
  // A refused connect never reaches the handshake, so it is booked as a failure without that
  // event.
  EXPECT_EQ(a.count("p2p_handshake_failed"), 0U);
}

TEST_F(ConnectionsTest, AConnectThatOutlastsItsLimitIsAFailure) {
  P2pTimings timings;
  timings.connect_limit = milliseconds(300);
  TestNode& a = add_node({.name = "a", .timings = timings, .listen = false});

  // A listener that never accepts, its queue filled until connecting stalls.
  tcp::acceptor full(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // A backlog of 0 lets the kernel queue only very few pending connections, so later connects hang
  // instead of completing.
  full.listen(0);
  // Every client that got through is kept open here so that it keeps its place in the queue.
  std::vector<tcp::socket> queued;
  bool stalled = false;
  for (int i = 0; i < 8 && !stalled; ++i) {
    auto client = connect(full.local_endpoint(), milliseconds(300));
    if (client)
      queued.push_back(std::move(*client));
    else
      stalled = true;
  }
  ASSERT_TRUE(stalled) << "the listen queue never filled";

  const std::string text = network::format_socket_addr(full.local_endpoint());
  // Book entry and `dialing` mark are set by hand as a dial round would, then the connection task
  // starts directly against the stalled port.
  a.table().lock()->addrman.add(text, kManualSource, kStart);
  a.table().lock()->dialing.insert(text);
  asio::co_spawn(io, outbound_connection_task(a.node, text, full.local_endpoint()), asio::detached);
  ASSERT_TRUE(run_until([&] { return a.table().lock()->dialing.empty(); }));
  EXPECT_EQ(a.book(text)->failures, 1U);
}

TEST_F(ConnectionsTest, TheListenerClosesRefusedConnectionsBeforeAnyByte) {
  TestNode& closed_node = add_node({.name = "no-inbound", .max_inbound = 0});
  // The TCP connect completes even though the node admits nobody: the listener accepts the socket
  // and only then closes it.
  auto client = connect(closed_node.node->p2p_listen_addr(), kIoWait);
  ASSERT_TRUE(client.has_value());
  EXPECT_TRUE(closed_silently(*client));

  // A ban on the IP, set directly, closes it before the admission rules.
  TestNode& banning = add_node({.name = "banning"});
  // The ban expires at `kStart + 60` while the clock stands at `kStart`, so it is in force.
  banning.table().lock()->bans.insert_or_assign("ip:127.0.0.1", kStart + 60);
  client = connect(banning.node->p2p_listen_addr(), kIoWait);
  ASSERT_TRUE(client.has_value());
  EXPECT_TRUE(closed_silently(*client));
  // The banned connection was never counted as a pending inbound one.
  EXPECT_EQ(banning.table().lock()->pending_inbound, 0U);

  // Unbanned, the same client is admitted and waits in the handshake.
  banning.table().unban_all();
  client = connect(banning.node->p2p_listen_addr(), kIoWait);
  ASSERT_TRUE(client.has_value());
  EXPECT_TRUE(run_until([&] { return banning.table().lock()->pending_inbound == 1; }));
}

}  // namespace
}  // namespace kzr::node::p2p
