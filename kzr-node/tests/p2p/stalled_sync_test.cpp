// Block download from a peer that stops answering or answers very slowly, with and without
// another peer that offers the same blocks. The budgets' and requests' clock is held and moved
// by the tests; the source is a scripted peer that serves a real chain's blocks as far as the
// test lets it.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "kzr/core/block.h"
#include "kzr/core/ids.h"
#include "kzr/node/p2p/peer_table.h"
#include "kzr/node/p2p/timer.h"
#include "support/chain_fixture.h"
#include "support/p2p_fixture.h"

namespace kzr::node::p2p {
namespace {

using namespace testing;
using std::chrono::seconds;
namespace msg = network::msg;

constexpr size_t kChain = 20;

// How many blocks a scripted source may send; the source waits, reading nothing, for more.
class Tap {
 public:
  explicit Tap(asio::io_context& io, size_t allowed) : bell_(io, 1), allowed_(allowed) {}
  void allow(size_t more) {
    allowed_ += more;
    bell_.try_send(boost::system::error_code{});
  }
  asio::awaitable<void> wait_for(size_t sent) {
    while (sent >= allowed_) {
      (void)co_await bell_.async_receive(asio::as_tuple(asio::use_awaitable));
    }
  }

 private:
  asio::experimental::channel<void(boost::system::error_code)> bell_;
  size_t allowed_;
};

// A source of `blocks`: claims their height, answers `GetBlocks` with all their hashes and
// `GetData` with the blocks, as far as the tap lets it. Ends with the connection.
asio::awaitable<void> serve(std::shared_ptr<ScriptedPeer> peer, std::vector<core::Block> blocks,
                            std::shared_ptr<Tap> tap) {
  std::vector<crypto::Hash256> hashes;
  for (const core::Block& block : blocks) hashes.push_back(core::block_hash(block.header));
  // Messages are built before the co_await: g++ 12 mishandles a temporary of class type inside
  // a co_await expression.
  network::NetMessage version = msg::Version{.height = blocks.size(),
                                             .best_hash = hashes.back(),
                                             .user_agent = "source",
                                             .nonce = 77,
                                             .listen_port = 0};
  if (!co_await peer->send(std::move(version))) co_return;
  size_t sent = 0;
  for (;;) {
    auto message = co_await peer->recv();
    if (!message) co_return;
    if (std::holds_alternative<msg::GetBlocks>(*message)) {
      network::NetMessage inv = msg::Inv{hashes, {}};
      if (!co_await peer->send(std::move(inv))) co_return;
      continue;
    }
    const auto* getdata = std::get_if<msg::GetData>(&*message);
    if (getdata == nullptr) continue;
    for (const crypto::Hash256& hash : getdata->blocks) {
      const auto at = std::ranges::find(hashes, hash);
      if (at == hashes.end()) continue;
      co_await tap->wait_for(sent);
      network::NetMessage block =
          msg::Block{core::encode_block(blocks[static_cast<size_t>(at - hashes.begin())])};
      if (!co_await peer->send(std::move(block))) co_return;
      ++sent;
    }
  }
}

class StalledSyncTest : public ::testing::Test {
 protected:
  StalledSyncTest()
      : target(net.add_node({.name = "target"})), other(net.add_node({.name = "other"})) {
    for (size_t i = 0; i < kChain; ++i) blocks.push_back(net.mine(other));
    net.monotonic.hold();
  }
  // A source waiting at its tap is let go, so that it ends with its connection.
  ~StalledSyncTest() override {
    if (tap) tap->allow(kChain);
  }

  // A scripted source of the chain connected to the target, which may send `allowed` blocks
  // before the test lets it send more; its peer id at the target.
  uint64_t connect_source(size_t allowed) {
    auto connected = net.await(ScriptedPeer::connect(target.listen_addr(), peer_identity(9),
                                                     target.node->chain->genesis_hash()));
    EXPECT_TRUE(connected.has_value());
    source = std::make_shared<ScriptedPeer>(std::move(*connected));
    tap = std::make_shared<Tap>(net.io, allowed);
    asio::co_spawn(net.io, serve(source, blocks, tap), asio::detached);
    const auto registered = net.wait_event(target, "peer_connected");
    EXPECT_TRUE(registered.has_value());
    return registered ? registered->data["peer"].get<uint64_t>() : 0;
  }

  [[nodiscard]] bool disconnected(uint64_t id) const {
    for (const EventEntry& e : target.events("peer_disconnected")) {
      if (e.data["peer"] == id) return true;
    }
    return false;
  }

  void tick(uint64_t ticks) { net.await(timer_tick(target.node, ticks)); }

  P2pNet net;
  TestNode& target;
  TestNode& other;
  std::vector<core::Block> blocks;
  std::shared_ptr<ScriptedPeer> source;
  std::shared_ptr<Tap> tap;
};

// The source sends four blocks and then nothing. Another node that offers the chain joins three
// seconds after the blocks were asked: the source's requests go to it at once, the target ends on
// its tip, and the source is disconnected with no points.
TEST_F(StalledSyncTest, ASilentSourceIsReplacedByAPeerThatOffersTheBlocks) {
  const uint64_t silent = connect_source(4);
  ASSERT_TRUE(net.run_until([&] { return target.height() == 4; }));
  net.monotonic.advance(seconds(3));
  net.dial(target, other.listen_addr());
  EXPECT_TRUE(net.run_until([&] { return target.tip() == other.tip(); }));
  EXPECT_TRUE(net.run_until([&] { return disconnected(silent); })) << "the silent source stays";
  EXPECT_TRUE(target.events("peer_misbehaviour").empty());
  EXPECT_TRUE(target.events("peer_banned").empty());
}

// The source drips: a block now and then, each later than the stall timeout after the one
// before. Its oldest request ages from its ask, not from its last block, so once another node
// offers the chain, a little longer than the timeout after the last drip, the source is taken off
// as a silent one would be.
TEST_F(StalledSyncTest, ADrippingSourceIsReplacedByAPeerThatOffersTheBlocks) {
  const uint64_t dripping = connect_source(4);
  ASSERT_TRUE(net.run_until([&] { return target.height() == 4; }));
  for (uint64_t height = 5; height <= 7; ++height) {
    net.monotonic.advance(std::chrono::milliseconds(3'000));
    tap->allow(1);
    ASSERT_TRUE(net.run_until([&] { return target.height() == height; }));
  }
  net.monotonic.advance(std::chrono::milliseconds(2'500));
  net.dial(target, other.listen_addr());
  EXPECT_TRUE(net.run_until([&] { return target.tip() == other.tip(); }));
  EXPECT_TRUE(net.run_until([&] { return disconnected(dripping); }));
  EXPECT_TRUE(target.events("peer_misbehaviour").empty());
}

// Alone, a silent source is waited for: the target neither cuts it off nor scores it, past the
// expiry of its requests too, and ends on the tip once it answers again (its late blocks still
// count as requested).
TEST_F(StalledSyncTest, ASilentSourceAloneIsWaitedForAndFinishesWhenItAnswers) {
  const uint64_t silent = connect_source(4);
  ASSERT_TRUE(net.run_until([&] { return target.height() == 4; }));
  net.monotonic.advance(seconds(100));
  tick(1);
  net.monotonic.advance(seconds(25));
  tick(2);
  EXPECT_FALSE(disconnected(silent));
  EXPECT_EQ(target.rows().size(), 1u);
  tap->allow(kChain);
  EXPECT_TRUE(net.run_until([&] { return target.tip() == other.tip(); }));
  EXPECT_FALSE(disconnected(silent));
  EXPECT_TRUE(target.events("peer_misbehaviour").empty());
}

}  // namespace
}  // namespace kzr::node::p2p
