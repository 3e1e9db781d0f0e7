/*
 * Runs several real nodes in one process on a single io_context, each with its own temporary
 * directory and loopback listener, plus a ScriptedPeer that speaks the encrypted peer protocol by
 * hand. add_node opens a node and spawns its accept loop. Both the accept loop and dial go through
 * spawn_session, which counts running sessions in live_ so the destructor can wait for all of them
 * to end. All nodes read one shared HeldMonotonic clock, which a test can freeze and step. Nothing
 * runs until the test calls run_until or wait_event.
 */
#include "support/p2p_fixture.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>

#include "kzr/core/params.h"
#include "kzr/network/message.h"
#include "kzr/node/block_template.h"
#include "kzr/storage/queries.h"
#include "kzr/storage/test_chain.h"
#include "support/node_fixture.h"

namespace kzr::node::testing {

using std::chrono::milliseconds;

// Sets handshake and send limits of eight to ten seconds and a one-minute idle limit; every other
// field keeps P2pTimings' default.
p2p::P2pTimings short_timings() {
  p2p::P2pTimings timings;
  timings.handshake_limit = milliseconds(10'000);
  timings.handshake_deadline = milliseconds(8'000);
  timings.idle_limit = milliseconds(60'000);
  timings.timed_send_limit = milliseconds(10'000);
  timings.frame_write_limit = milliseconds(10'000);
  return timings;
}

// The closure shares the state, so a clock handed out earlier still follows later calls to hold,
// advance and release. While the clock is not held, it reads the real steady clock.
p2p::MonotonicClock HeldMonotonic::clock() const {
  return [state = state_] {
    if (!state->held.load()) return std::chrono::steady_clock::now();
    return p2p::MonoTime(std::chrono::nanoseconds(state->at.load()));
  };
}

// The time is stored before `held` is set, so a reader that sees the clock held reads the frozen
// moment and not an old one.
void HeldMonotonic::hold() {
  state_->at.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count());
  state_->held.store(true);
}

// Changes only the frozen value, and the next hold overwrites it, so an advance made while not
// held is lost.
void HeldMonotonic::advance(std::chrono::nanoseconds by) { state_->at.fetch_add(by.count()); }

void HeldMonotonic::release() { state_->held.store(false); }

// An unknown id records a test failure and returns a default row, so the test keeps running.
p2p::PeerInfo TestNode::row(uint64_t id) const {
  for (p2p::PeerInfo& info : rows()) {
    if (info.id == id) return info;
  }
  ADD_FAILURE() << "no peer " << id;
  return {};
}

std::vector<EventEntry> TestNode::events(std::string_view kind, uint64_t after) const {
  return node->events.list(after, 100'000, kind);
}

uint64_t TestNode::height() const {
  const auto tip = storage::chain_tip(*node->chain);
  // Returns 0 when the chain has no tip.
  return tip ? tip->record.header.height : 0;
}

uint64_t TestNode::last_seq() const {
  const auto all = node->events.list(0, 100'000, std::nullopt);
  return all.empty() ? 0 : all.back().seq;
}

P2pNet::P2pNet(p2p::P2pTimings timings_in, size_t pool_threads)
    : timings(timings_in), pool(std::make_shared<asio::thread_pool>(pool_threads)) {}

// Closing each listener ends its accept loop, and disconnecting every peer ends the sessions. The
// context then runs until live_ reaches zero, so no session outlives its node.
P2pNet::~P2pNet() {
  for (auto& node : nodes_) {
    boost::system::error_code ignored;
    if (node->listener) node->listener->close(ignored);
    for (const p2p::PeerInfo& row : node->rows()) node->table().disconnect(row.id);
  }
  EXPECT_TRUE(run_until([&] { return *live_ == 0; }, kWorkWait))
      << *live_ << " sessions still running";
  work_.reset();
  pool->join();
}

TestNode& P2pNet::add_node(NodeOptions options) {
  auto test_node = std::make_unique<TestNode>();
  NodeConfig config = test_config(test_node->dir.path());
  config.name = options.name;
  config.max_inbound = options.max_inbound;
  // Every node shares the io_context, the blocking pool, the timings and the held monotonic clock.
  Runtime runtime{io.get_executor(), pool, storage::testing::shared_randomx_cache(), timings,
                  monotonic.clock()};
  auto opened = Node::open(std::move(config), std::move(runtime));
  if (!opened) {
    ADD_FAILURE() << opened.error();
    std::abort();
  }
  test_node->node = std::move(*opened);
  // Port 0 lets the system pick a free port, and the node is then told that real address as its
  // p2p listen address.
  test_node->listener.emplace(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  test_node->node->set_p2p_listen_addr(test_node->listener->local_endpoint());
  test_node->send_buffer = options.send_buffer;
  test_node->inbound_remote = std::move(options.inbound_remote);
  // The object sits behind a unique_ptr, so its address is fixed and this reference stays valid as
  // nodes_ grows.
  TestNode& added = *test_node;
  nodes_.push_back(std::move(test_node));
  asio::co_spawn(io, accept_loop(added), asio::detached);
  return added;
}

asio::awaitable<void> P2pNet::accept_loop(TestNode& node) {
  for (;;) {
    auto [error, socket] =
        co_await node.listener->async_accept(asio::as_tuple(asio::use_awaitable));
    // An accept error, such as the listener being closed, ends the loop.
    if (error) co_return;
    boost::system::error_code ignored;
    if (node.send_buffer) {
      socket.set_option(tcp::socket::send_buffer_size(*node.send_buffer), ignored);
    }
    tcp::endpoint remote = socket.remote_endpoint(ignored);
    // A socket whose remote address cannot be read is dropped.
    if (ignored) continue;
    // Lets a test make inbound connections appear to come from another address.
    if (node.inbound_remote) remote = node.inbound_remote(remote);
    {
      auto locked = node.table().lock();
      // Counts the connection as a pending inbound, both in total and per address, before its
      // session starts.
      ++locked->pending_inbound;
      ++locked->pending_by_ip[network::unmap_ip(remote.address())];
    }
    spawn_session(node.node, std::move(socket), remote, p2p::Direction::Inbound);
  }
}

void P2pNet::spawn_session(const std::shared_ptr<Node>& node, tcp::socket socket,
                           const tcp::endpoint& remote, p2p::Direction direction) {
  // live_ is raised before the spawn and lowered in the completion handler, whether the session
  // returned or threw; an exception also fails the test.
  ++*live_;
  // Each session runs on its own strand of the shared context.
  asio::co_spawn(asio::make_strand(io),
                 p2p::peer_session(node, std::move(socket), remote, direction),
                 [live = live_](const std::exception_ptr& error) {
                   --*live;
                   EXPECT_FALSE(error) << "a session ended with an exception";
                 });
}

void P2pNet::dial(TestNode& from, const network::SocketAddr& to) {
  tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect(to, error);
  // A failed ASSERT returns from dial, so no session is started.
  ASSERT_FALSE(error) << error.message();
  spawn_session(from.node, std::move(socket), to, p2p::Direction::Outbound);
}

// Checks `done` before each step, so a condition that is already true returns at once. Between
// checks it runs at most one handler, waiting up to 10 ms. It returns false once `limit` has
// passed with `done` still false.
bool P2pNet::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    io.run_one_for(milliseconds(10));
  }
  return true;
}

std::optional<EventEntry> P2pNet::wait_event(const TestNode& node, std::string_view kind,
                                             uint64_t after,
                                             const std::function<bool(const EventEntry&)>& match,
                                             std::chrono::milliseconds limit) {
  // Stays empty when no matching event arrives within `limit`; an empty `match` accepts the first
  // event of that kind.
  std::optional<EventEntry> found;
  run_until(
      [&] {
        for (EventEntry& entry : node.events(kind, after)) {
          if (!match || match(entry)) {
            found = std::move(entry);
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

core::Block P2pNet::mine(TestNode& node) {
  const storage::ChainStore& chain = *node.node->chain;
  const uint64_t height = node.height() + 1;
  // Block times step 10 seconds per height from genesis, so height 3 gets genesis_time + 30; they
  // rise with the chain whatever the wall clock says.
  const uint64_t time = chain.params().genesis_time + 10 * height;
  auto made = build_block_template(chain, node.node->mempool, test_lock(), kEmbeddedMinerTag,
                                   [time] { return time; });
  if (!made) {
    ADD_FAILURE() << made.error();
    std::abort();
  }
  core::Block block = std::move(made->block);
  // ChainBuilder's mine is applied to the template block before the node accepts it, and any
  // outcome other than a new tip fails the test.
  storage::testing::ChainBuilder(*node.node->chain).mine(block);
  const auto outcome = node.node->accept_block(block, "local miner");
  EXPECT_EQ(outcome.kind, storage::AcceptOutcome::Kind::NewTip);
  return block;
}

// The seed is `fill` repeated, so equal fills give the same identity on every run.
std::shared_ptr<crypto::SigningKey> peer_identity(uint8_t fill) {
  crypto::Seed seed;
  seed.fill(fill);
  return std::make_shared<crypto::SigningKey>(crypto::signing_key_from_seed(seed));
}

ScriptedPeer::ScriptedPeer(network::SecureChannel channel,
                           std::shared_ptr<crypto::SigningKey> identity)
    : identity_(std::move(identity)),
      channel_(std::make_shared<network::SecureChannel>(std::move(channel))) {
  boost::system::error_code ignored;
  // Read once at construction; if reading fails, the endpoint stays default.
  local_ = channel_->socket->local_endpoint(ignored);
}

asio::awaitable<std::expected<ScriptedPeer, network::TransportError>> ScriptedPeer::connect(
    tcp::endpoint to, std::shared_ptr<crypto::SigningKey> identity, crypto::Hash256 genesis,
    std::optional<int> receive_buffer) {
  tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ignored;
  socket.open(to.protocol(), ignored);
  // Set before the connect so the buffer size applies from the start; a failure to set it is
  // ignored.
  if (receive_buffer) socket.set_option(tcp::socket::receive_buffer_size(*receive_buffer), ignored);
  const auto [error] = co_await socket.async_connect(to, asio::as_tuple(asio::use_awaitable));
  if (error) co_return std::unexpected(network::io_error(error));
  // The magic is always Localnet's, while the caller picks the genesis hash, so a test can present
  // a different chain.
  network::HandshakeConfig config{.magic = core::network_magic(core::Network::Localnet),
                                  .genesis_hash = genesis,
                                  .identity = *identity};
  auto channel =
      co_await network::handshake(std::move(socket), network::Role::Initiator, std::move(config));
  if (!channel) co_return std::unexpected(channel.error());
  co_return ScriptedPeer(std::move(*channel), std::move(identity));
}

// A sealing failure fails the test and returns an empty body, which callers still send.
std::vector<uint8_t> ScriptedPeer::seal(const network::NetMessage& message) {
  auto sealed = network::seal_frame(channel_->send_key, network::encode_message(message));
  EXPECT_TRUE(sealed.has_value());
  return sealed.value_or(std::vector<uint8_t>{});
}

asio::awaitable<bool> ScriptedPeer::send(network::NetMessage message) {
  std::vector<uint8_t> body = seal(message);
  co_return co_await send_body(std::move(body));
}

// Seals arbitrary bytes, so a test can send plaintext that does not decode as a message.
asio::awaitable<bool> ScriptedPeer::send_plain(std::vector<uint8_t> plaintext) {
  auto sealed = network::seal_frame(channel_->send_key, plaintext);
  if (!sealed) co_return false;
  co_return co_await send_body(std::move(*sealed));
}

asio::awaitable<bool> ScriptedPeer::send_body(std::vector<uint8_t> body) {
  const auto written = co_await network::write_frame(*channel_->socket, body);
  co_return written.has_value();
}

// Writes only a four-byte little-endian length with no body after it; 0x01020304 goes out as 04 03
// 02 01.
asio::awaitable<bool> ScriptedPeer::send_length(uint32_t length) {
  const std::array<uint8_t, 4> header{
      static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
      static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
  const auto [error, written] = co_await asio::async_write(*channel_->socket, asio::buffer(header),
                                                           asio::as_tuple(asio::use_awaitable));
  co_return !error;
}

asio::awaitable<std::expected<network::NetMessage, network::TransportError>> ScriptedPeer::recv() {
  // A local copy of the shared pointer keeps the channel alive across the suspension.
  const std::shared_ptr<network::SecureChannel> channel = channel_;
  co_return co_await network::recv_message(*channel->socket, channel->recv_key);
}

// Reads and discards up to 10,000 messages. It is true only when a read fails with an I/O error;
// any other transport error, or a stream that keeps sending, gives false.
asio::awaitable<bool> ScriptedPeer::closed_by_node() {
  for (int i = 0; i < 10'000; ++i) {
    auto message = co_await recv();
    if (!message) co_return message.error().kind == network::TransportError::Kind::Io;
  }
  co_return false;
}

}  // namespace kzr::node::testing
