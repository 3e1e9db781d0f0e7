// Nodes that talk to each other over real TCP on 127.0.0.1, for peer-session tests.
//
// `P2pNet` opens localnet nodes in temporary directories on one io_context that the test thread
// runs (`run_until`, always bounded), with one shared blocking pool, shortened time limits and a
// monotonic clock the test can hold. Each node listens on 127.0.0.1 port 0 and admits every
// inbound connection as the listener does (raising the pending counts, then an inbound session
// on a strand of its own); `dial` runs an outbound session the same way. `ScriptedPeer` speaks
// the transport by hand: its own handshake, then any frame the test wants to write.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kzr/core/block.h"
#include "kzr/crypto/signature.h"
#include "kzr/network/frame.h"
#include "kzr/network/handshake.h"
#include "kzr/node/events.h"
#include "kzr/node/node.h"
#include "kzr/node/p2p/peer_table.h"
#include "kzr/node/p2p/session.h"
#include "support/chain_fixture.h"
#include "support/wait_bounds.h"

namespace kzr::node::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Limits short enough for tests and long enough for handshakes under the sanitizers.
[[nodiscard]] p2p::P2pTimings short_timings();

// A monotonic clock that follows the real one until it is held, and then stands still until it
// is advanced or released.
class HeldMonotonic {
 public:
  [[nodiscard]] p2p::MonotonicClock clock() const;
  void hold();
  void advance(std::chrono::nanoseconds by);
  void release();

 private:
  struct State {
    std::atomic<bool> held{false};
    std::atomic<int64_t> at{0};  // nanoseconds of the steady clock while held
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct NodeOptions {
  std::string name;
  uint64_t max_inbound = 32;
  // Accepted sockets get this send buffer (bytes) when set, so that a peer that stops reading
  // blocks the node's writes after little data.
  std::optional<int> send_buffer{};
  // The address an accepted connection is said to come from (its real one when empty), so that
  // loopback connections can stand for peers of other network groups.
  std::function<network::SocketAddr(const network::SocketAddr& real)> inbound_remote{};
};

struct TestNode {
  TempDir dir;
  std::shared_ptr<Node> node;
  std::optional<tcp::acceptor> listener;
  std::optional<int> send_buffer;
  std::function<network::SocketAddr(const network::SocketAddr&)> inbound_remote;

  [[nodiscard]] network::SocketAddr listen_addr() const { return node->p2p_listen_addr(); }
  [[nodiscard]] p2p::PeerTable& table() const { return node->peer_table; }
  // The row of peer `id`; fails the test when there is none.
  [[nodiscard]] p2p::PeerInfo row(uint64_t id) const;
  [[nodiscard]] std::vector<p2p::PeerInfo> rows() const { return node->peer_table.infos(); }
  [[nodiscard]] std::vector<EventEntry> events(std::string_view kind, uint64_t after = 0) const;
  [[nodiscard]] crypto::Hash256 tip() const { return node->tip_watch.get(); }
  [[nodiscard]] uint64_t height() const;
  [[nodiscard]] uint64_t last_seq() const;
};

class P2pNet {
 public:
  // `pool_threads`: the shared blocking pool's size.
  explicit P2pNet(p2p::P2pTimings timings = short_timings(), size_t pool_threads = 3);
  ~P2pNet();
  P2pNet(const P2pNet&) = delete;
  P2pNet& operator=(const P2pNet&) = delete;

  TestNode& add_node(NodeOptions options);
  // An outbound session from `from` to `to` (a connect failure fails the test).
  void dial(TestNode& from, const network::SocketAddr& to);

  // Runs the io_context until `done` holds; false after `limit`. The default only catches a hang:
  // sessions verify blocks with RandomX, slowly on a loaded machine or under the sanitizers.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kWorkWait);
  // Runs a task to its end on the io_context (bounded); fails the test when it does not end.
  template <typename T>
  T await(asio::awaitable<T> task, std::chrono::milliseconds limit = kWorkWait) {
    std::future<T> result = asio::co_spawn(io, std::move(task), asio::use_future);
    const bool ended = run_until(
        [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        limit);
    if (!ended) {
      ADD_FAILURE() << "task did not end in time";
      std::abort();
    }
    return result.get();
  }

  // The first event of `kind` after `after` on the node for which `match` holds, waited for.
  std::optional<EventEntry> wait_event(const TestNode& node, std::string_view kind,
                                       uint64_t after = 0,
                                       const std::function<bool(const EventEntry&)>& match = {},
                                       std::chrono::milliseconds limit = kWorkWait);

  // A block from the node's template (times 10 s apart from genesis, so the difficulty stays at
  // the localnet limit), its nonce ground, accepted by the node as a local miner's.
  core::Block mine(TestNode& node);

  // Peer sessions started by this net that have not ended yet.
  [[nodiscard]] int live_sessions() const { return *live_; }

  const p2p::P2pTimings timings;
  HeldMonotonic monotonic;
  asio::io_context io;
  std::shared_ptr<asio::thread_pool> pool;

 private:
  void spawn_session(const std::shared_ptr<Node>& node, tcp::socket socket,
                     const tcp::endpoint& remote, p2p::Direction direction);
  asio::awaitable<void> accept_loop(TestNode& node);

  asio::executor_work_guard<asio::io_context::executor_type> work_{io.get_executor()};
  std::shared_ptr<int> live_ = std::make_shared<int>(0);
  std::vector<std::unique_ptr<TestNode>> nodes_;
};

// A peer driven by the test: a real handshake with its own identity, then hand-made frames.
class ScriptedPeer {
 public:
  // Not connected; only a placeholder for awaiting `connect`.
  ScriptedPeer() = default;

  // Connects to `to` and runs the handshake as initiator for the node's network and genesis.
  static asio::awaitable<std::expected<ScriptedPeer, network::TransportError>> connect(
      tcp::endpoint to, std::shared_ptr<crypto::SigningKey> identity, crypto::Hash256 genesis,
      std::optional<int> receive_buffer = std::nullopt);

  // The local address the node sees.
  [[nodiscard]] network::SocketAddr local() const { return local_; }

  asio::awaitable<bool> send(network::NetMessage message);
  // A sealed frame of any plaintext.
  asio::awaitable<bool> send_plain(std::vector<uint8_t> plaintext);
  // The body as it is, unsealed (garbage, replays).
  asio::awaitable<bool> send_body(std::vector<uint8_t> body);
  // Only a frame header announcing `length` bytes.
  asio::awaitable<bool> send_length(uint32_t length);
  // The next sealed body this peer would write, without writing it (for a replay).
  [[nodiscard]] std::vector<uint8_t> seal(const network::NetMessage& message);

  asio::awaitable<std::expected<network::NetMessage, network::TransportError>> recv();
  // The next message of the kind of `Kind`, skipping others (at most 10,000 messages).
  template <typename Kind>
  asio::awaitable<std::optional<Kind>> recv_kind() {
    for (int i = 0; i < 10'000; ++i) {
      auto message = co_await recv();
      if (!message) co_return std::nullopt;
      if (auto* wanted = std::get_if<Kind>(&*message)) co_return std::move(*wanted);
    }
    co_return std::nullopt;
  }
  // True when the node closed the connection (reads end of stream or a reset), skipping
  // messages.
  asio::awaitable<bool> closed_by_node();

 private:
  ScriptedPeer(network::SecureChannel channel, std::shared_ptr<crypto::SigningKey> identity);

  std::shared_ptr<crypto::SigningKey> identity_;
  std::shared_ptr<network::SecureChannel> channel_;
  network::SocketAddr local_;
};

// A signing key from a seed of `fill` bytes.
[[nodiscard]] std::shared_ptr<crypto::SigningKey> peer_identity(uint8_t fill);

}  // namespace kzr::node::testing
