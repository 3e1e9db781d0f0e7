// How a node treats peers that break the rules: scripted peers run their own handshake and then
// write hand-made frames; the node's scores, bans and disconnections are read from its events
// while an honest peer's pings keep being answered.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kzr/core/block.h"
#include "kzr/core/ids.h"
#include "kzr/core/tx.h"
#include "kzr/node/clock.h"
#include "kzr/node/p2p/peer_table.h"
#include "kzr/node/p2p/session.h"
#include "kzr/storage/queries.h"
#include "kzr/storage/test_chain.h"
#include "support/chain_fixture.h"
#include "support/p2p_fixture.h"

namespace kzr::node::p2p {
namespace {

using namespace testing;
using std::chrono::milliseconds;
namespace msg = network::msg;
using network::NetMessage;

std::string addr_text(const network::SocketAddr& addr) { return network::format_socket_addr(addr); }

// Sends `count` pings and reads as many pongs (other messages skipped); the number of pongs
// with the right nonces.
asio::awaitable<int> ping_batch(ScriptedPeer& peer, uint64_t first, int count) {
  for (int i = 0; i < count; ++i) {
    if (!co_await peer.send(msg::Ping{first + static_cast<uint64_t>(i)})) co_return -1;
  }
  int answered = 0;
  for (int i = 0; i < count; ++i) {
    const auto pong = co_await peer.recv_kind<msg::Pong>();
    if (!pong) break;
    if (pong->nonce == first + static_cast<uint64_t>(i)) ++answered;
  }
  co_return answered;
}

// Pongs read until the node closes the connection; -1 when it does not close it.
asio::awaitable<int> pongs_until_closed(ScriptedPeer& peer) {
  int pongs = 0;
  for (int i = 0; i < 10'000; ++i) {
    auto message = co_await peer.recv();
    if (!message) co_return pongs;
    if (std::holds_alternative<msg::Pong>(*message)) ++pongs;
  }
  co_return -1;
}

// A ping frame, then the very same frame again.
asio::awaitable<bool> send_replayed(ScriptedPeer& peer) {
  std::vector<uint8_t> body = peer.seal(msg::Ping{5});
  std::vector<uint8_t> again = body;
  if (!co_await peer.send_body(std::move(body))) co_return false;
  co_return co_await peer.send_body(std::move(again));
}

// A scripted peer with the identity of seed byte `fill` connected to `target`, and its id there.
std::pair<ScriptedPeer, uint64_t> connect_peer(P2pNet& net, const TestNode& target, uint8_t fill,
                                               std::optional<int> receive_buffer = std::nullopt) {
  auto peer = net.await(ScriptedPeer::connect(target.listen_addr(), peer_identity(fill),
                                              target.node->chain->genesis_hash(), receive_buffer));
  if (!peer) {
    ADD_FAILURE() << network::to_string(peer.error());
    std::abort();
  }
  // The node registers the peer after the peer's side of the handshake is over.
  const std::string local = addr_text(peer->local());
  const auto connected = net.wait_event(
      target, "peer_connected", 0, [&](const EventEntry& e) { return e.data["addr"] == local; });
  if (!connected) {
    ADD_FAILURE() << "no peer_connected for " << local;
    std::abort();
  }
  return {std::move(*peer), connected->data["peer"].get<uint64_t>()};
}

struct Misbehaviour {
  uint32_t points = 0;
  std::string reason;
  friend bool operator==(const Misbehaviour&, const Misbehaviour&) = default;
};

void PrintTo(const Misbehaviour& m, std::ostream* out) {
  *out << "+" << m.points << " " << m.reason;
}

// Short limits, but for an idle limit so far away that only what a test does ends a session
// before its wait gives up.
P2pTimings far_idle_timings() {
  P2pTimings timings = short_timings();
  timings.idle_limit = std::chrono::minutes(10);
  return timings;
}

class BadPeerTest : public ::testing::Test {
 protected:
  BadPeerTest() : target(net.add_node({.name = "target"})) { honest.emplace(connect(1).first); }

  std::pair<ScriptedPeer, uint64_t> connect(uint8_t fill) {
    return connect_peer(net, target, fill);
  }

  [[nodiscard]] crypto::Hash256 genesis() const { return target.node->chain->genesis_hash(); }

  [[nodiscard]] std::vector<Misbehaviour> scores(uint64_t id) const {
    std::vector<Misbehaviour> out;
    for (const EventEntry& e : target.events("peer_misbehaviour")) {
      if (e.data["peer"] == id) {
        out.push_back({e.data["points"].get<uint32_t>(), e.data["reason"].get<std::string>()});
      }
    }
    return out;
  }

  bool disconnected(uint64_t id) {
    return net
        .wait_event(target, "peer_disconnected", 0,
                    [&](const EventEntry& e) { return e.data["peer"] == id; })
        .has_value();
  }

  // The honest peer's traffic still flows.
  void honest_ping() {
    const uint64_t nonce = ++honest_nonce;
    EXPECT_EQ(net.await(ping_batch(*honest, nonce * 1000, 1)), 1) << "honest peer not answered";
  }

  P2pNet net{far_idle_timings()};
  TestNode& target;
  std::optional<ScriptedPeer> honest;
  uint64_t honest_nonce = 0;
};

// Blocks built on a chain of their own with the same genesis, so the target has never seen them.
struct OffChainBlocks {
  OffChainBlocks() {
    const crypto::Hash256 genesis = chain.store().genesis_hash();
    future = chain.builder().build(genesis, {},
                                   storage::testing::BuildOptions::at_time(unix_now() + 3600));
    plain = chain.builder().build(genesis);
    const core::Block first = chain.builder().extend();
    orphan = chain.builder().build(core::block_hash(first.header));

    // A treasury spend with a byte flipped inside its last signature (which ends the encoding and
    // is 4627 bytes long).
    std::vector<uint8_t> tx = core::encode_tx(storage::testing::spend_treasury({pay_test(1'000)}));
    tx[tx.size() - 3000] ^= 0x01;
    auto tampered = core::decode_tx_exact(tx);
    EXPECT_TRUE(tampered.has_value());
    bad_signature = chain.builder().build(genesis, {tampered.value_or(core::Transaction{})});
  }

  TestChain chain;
  core::Block future, plain, orphan, bad_signature;
};

TEST_F(BadPeerTest, ReactionsToBrokenFramesAndMessages) {
  const OffChainBlocks blocks;
  std::vector<uint8_t> appended = core::encode_block(blocks.plain);
  appended.push_back(0);
  const msg::Version version{
      .height = 0, .best_hash = {}, .user_agent = "scripted", .nonce = 42, .listen_port = 0};
  const msg::Version own_nonce{.height = 0,
                               .best_hash = {},
                               .user_agent = "scripted",
                               .nonce = target.node->nonce,
                               .listen_port = 0};

  struct Case {
    std::string name;
    std::function<void(ScriptedPeer&)> act;
    std::vector<Misbehaviour> expected;
    bool ends;
  };
  const std::vector<Case> cases{
      {"message type 12",
       [&](ScriptedPeer& p) { EXPECT_TRUE(net.await(p.send_plain({12}))); },
       {{50, "malformed message: invalid value: message type"}},
       true},
      {"garbage",
       [&](ScriptedPeer& p) {
         EXPECT_TRUE(net.await(p.send_body({1, 2, 3, 4, 5})));
       },
       {},
       true},
      {"replayed frame",
       [&](ScriptedPeer& p) { EXPECT_TRUE(net.await(send_replayed(p))); },
       {},
       true},
      {"second version",
       [&](ScriptedPeer& p) {
         EXPECT_TRUE(net.await(p.send(version)));
         EXPECT_TRUE(net.await(p.send(version)));
       },
       {{5, "repeated version message"}},
       false},
      {"own nonce", [&](ScriptedPeer& p) { EXPECT_TRUE(net.await(p.send(own_nonce))); }, {}, true},
      {"block too far in the future",
       [&](ScriptedPeer& p) {
         EXPECT_TRUE(net.await(p.send(msg::Block{core::encode_block(blocks.future)})));
       },
       {{5, "block too far in the future"}},
       false},
      {"block with a byte appended",
       [&](ScriptedPeer& p) { EXPECT_TRUE(net.await(p.send(msg::Block{appended}))); },
       {{50, "undecodable block: trailing bytes after value"}},
       false},
      {"unrequested orphan",
       [&](ScriptedPeer& p) {
         EXPECT_TRUE(net.await(p.send(msg::Block{core::encode_block(blocks.orphan)})));
       },
       {{5, "unrequested orphan block"}},
       false},
  };

  uint8_t fill = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [peer, id] = connect(fill++);
    c.act(peer);
    if (c.ends) {
      EXPECT_TRUE(disconnected(id));
    } else {
      // A ping answered after the message shows that the message was handled.
      EXPECT_EQ(net.await(ping_batch(peer, 7, 1)), 1);
      EXPECT_TRUE(target.table().height_of(id).has_value()) << "still registered";
    }
    EXPECT_EQ(scores(id), c.expected);
    honest_ping();
  }
  EXPECT_TRUE(target.events("orphan_block").empty()) << "unrequested orphans are not processed";
  EXPECT_TRUE(target.events("block_connected").empty()) << "the block with a byte appended";
  EXPECT_EQ(target.height(), 0u);
  EXPECT_EQ(target.events("invalid_block").size(), 1u) << "only the block from the future";
}

// Sends every message in order without waiting for anything in between.
asio::awaitable<bool> send_all(ScriptedPeer& peer, std::vector<NetMessage> messages) {
  for (NetMessage& message : messages) {
    if (!co_await peer.send(std::move(message))) co_return false;
  }
  co_return true;
}

// Blocks sent back to back may be read ahead of their processing, but each is judged in its turn:
// an unrequested block whose parent came just before it is processed (not scored as an orphan),
// and once an invalid block bans the peer, nothing sent after it is processed.
TEST_F(BadPeerTest, BlocksSentBackToBackAreJudgedInTheirTurn) {
  TestChain chain;
  const core::Block a1 = chain.builder().extend();
  const core::Block a2 = chain.builder().extend();
  std::vector<uint8_t> tx = core::encode_tx(storage::testing::spend_treasury({pay_test(1'000)}));
  tx[tx.size() - 3000] ^= 0x01;  // inside the last signature
  const auto tampered = core::decode_tx_exact(tx);
  ASSERT_TRUE(tampered.has_value());
  const core::Block bad = chain.builder().build(core::block_hash(a2.header), {*tampered});
  const core::Block a3 = chain.builder().extend();

  auto [peer, id] = connect(23);
  std::vector<NetMessage> messages;
  for (const core::Block* block : {&a1, &a2, &bad, &a3}) {
    messages.emplace_back(msg::Block{core::encode_block(*block)});
  }
  EXPECT_TRUE(net.await(send_all(peer, std::move(messages))));
  EXPECT_TRUE(disconnected(id));
  EXPECT_EQ(scores(id), (std::vector<Misbehaviour>{{100, "invalid block: invalid signature"}}));
  EXPECT_EQ(target.height(), 2u);
  EXPECT_EQ(target.tip(), core::block_hash(a2.header));
  EXPECT_EQ(target.events("block_connected").size(), 2u);
  EXPECT_TRUE(target.events("orphan_block").empty());
  honest_ping();
}

// Hashes are computed ahead of a peer's blocks only as far as its blocks have earned it: none
// before one of them connects, then more with each that connects. Blocks that fail a check (a
// proof of work that misses its target, a time too far ahead) get no hash computed ahead at all,
// only the ones their own turn needs; an honest peer's blocks after its first are all hashed
// ahead.
TEST_F(BadPeerTest, HashesAheadAreEarnedByBlocksThatConnect) {
  TestChain chain;
  const crypto::Hash256 genesis_hash = chain.store().genesis_hash();
  const uint64_t genesis_time = chain.store().params().genesis_time;
  struct Case {
    std::string name;
    std::vector<core::Block> blocks;
    std::vector<Misbehaviour> scores;
    uint64_t hashed_ahead;
  };
  std::vector<Case> cases(3);
  cases[0].name = "proofs of work missing their targets";
  cases[0].scores = {{100, "invalid block: proof of work does not meet target"}};
  cases[1].name = "times too far ahead";
  cases[1].scores.assign(8, {5, "block too far in the future"});
  cases[2].name = "an honest chain";
  cases[2].hashed_ahead = 7;
  for (uint64_t i = 0; i < 8; ++i) {
    cases[0].blocks.push_back(storage::testing::unmined(chain.builder().build(
        genesis_hash, {}, storage::testing::BuildOptions::at_time(genesis_time + 10 + i))));
    cases[1].blocks.push_back(chain.builder().build(
        genesis_hash, {}, storage::testing::BuildOptions::at_time(unix_now() + 3600 + i)));
    cases[2].blocks.push_back(chain.builder().extend());
  }

  uint8_t fill = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = target.node->pow_ahead.started();
    auto [peer, id] = connect(fill++);
    std::vector<NetMessage> messages;
    for (const core::Block& block : c.blocks) {
      messages.emplace_back(msg::Block{core::encode_block(block)});
    }
    EXPECT_TRUE(net.await(send_all(peer, std::move(messages))));
    if (c.scores.size() == 1) {
      EXPECT_TRUE(disconnected(id));
    } else {
      EXPECT_EQ(net.await(ping_batch(peer, 7, 1)), 1) << "every block was processed";
    }
    EXPECT_EQ(scores(id), c.scores);
    EXPECT_EQ(target.node->pow_ahead.started() - before, c.hashed_ahead);
    honest_ping();
  }
  EXPECT_EQ(target.tip(), core::block_hash(cases[2].blocks.back().header));
}

// What the node asked a peer for costs the peer nothing of its budget: with the budget spent (its
// clock held, so it does not refill), an asked-for block and an asked-for transaction are
// processed at once, with no points. The same transaction again, unasked, is refused.
TEST_F(BadPeerTest, AskedForDataCostsNothingOfTheBudget) {
  TestChain chain;
  const core::Block block = chain.builder().extend();
  const crypto::Hash256 hash = core::block_hash(block.header);
  const core::Transaction tx = fan_out(2, 1'000'000);
  const crypto::Hash256 txid = core::txid(tx);
  net.monotonic.hold();
  auto [peer, id] = connect(24);
  EXPECT_TRUE(net.await(peer.send(msg::Inv{{hash}, {txid}})));
  const auto asked = net.await(peer.recv_kind<msg::GetData>());
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(*asked, (msg::GetData{{hash}, {txid}}));
  // 1000 tokens, less 1.06 for the `Inv` and 998 for pings: less than one token is left.
  int answered = 0;
  for (uint64_t batch = 0; batch < 20; ++batch) {
    answered += net.await(ping_batch(peer, batch * 50, batch < 19 ? 50 : 48));
  }
  EXPECT_EQ(answered, 998);
  EXPECT_TRUE(net.await(peer.send(msg::Block{core::encode_block(block)})));
  EXPECT_TRUE(net.await(peer.send(msg::Tx{core::encode_tx(tx)})));
  EXPECT_TRUE(net.run_until(
      [&] { return target.tip() == hash && target.node->mempool.lock()->contains(txid); }));
  EXPECT_TRUE(scores(id).empty());

  EXPECT_TRUE(net.await(peer.send(msg::Tx{core::encode_tx(tx)})));
  EXPECT_TRUE(net.run_until([&] { return !scores(id).empty(); }));
  EXPECT_EQ(scores(id), (std::vector<Misbehaviour>{{20, "rate limit exceeded"}}));
  net.monotonic.release();
  honest_ping();
}

TEST_F(BadPeerTest, OversizedFrameEndsTheSessionBeforeItsBody) {
  auto [peer, id] = connect(20);
  EXPECT_TRUE(net.await(peer.send_length(4'001'057)));
  // The idle limit is far away: only the announced length can end the session.
  EXPECT_TRUE(net.wait_event(target, "peer_disconnected", 0,
                             [&](const EventEntry& e) { return e.data["peer"] == id; }));
  EXPECT_TRUE(scores(id).empty());
  honest_ping();
}

TEST_F(BadPeerTest, InvalidBlockBansThePeer) {
  const OffChainBlocks blocks;
  auto [peer, id] = connect(21);
  EXPECT_TRUE(net.await(peer.send(msg::Block{core::encode_block(blocks.bad_signature)})));
  EXPECT_TRUE(disconnected(id));
  const auto got = scores(id);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].points, 100u);
  EXPECT_EQ(got[0].reason, "invalid block: invalid signature");
  EXPECT_EQ(target.events("peer_banned").size(), 1u);
  honest_ping();
}

TEST_F(BadPeerTest, FloodIsAnsweredUpToTheBudgetThenBanned) {
  net.monotonic.hold();
  auto [peer, id] = connect(22);
  int answered = 0;
  for (uint64_t batch = 0; batch < 20; ++batch) {
    answered += net.await(ping_batch(peer, batch * 50, 50));
  }
  EXPECT_EQ(answered, 1000) << "a full budget pays for 1000 one-token messages";
  // A quiet minute on the peer table's clock refills it, to no more than its capacity.
  net.monotonic.advance(std::chrono::seconds(60));
  answered = 0;
  for (uint64_t batch = 20; batch < 40; ++batch) {
    answered += net.await(ping_batch(peer, batch * 50, 50));
  }
  EXPECT_EQ(answered, 1000);
  for (uint64_t i = 0; i < 5; ++i) EXPECT_TRUE(net.await(peer.send(msg::Ping{5000 + i})));
  EXPECT_EQ(net.await(pongs_until_closed(peer)), 0) << "refused messages are not answered";
  EXPECT_TRUE(disconnected(id));
  EXPECT_EQ(scores(id), std::vector<Misbehaviour>(5, Misbehaviour{20, "rate limit exceeded"}));

  const auto bans = target.table().banned_list();
  ASSERT_EQ(bans.size(), 1u) << "a loopback peer is banned by identity only";
  EXPECT_TRUE(bans[0].key.starts_with("id:"));
  honest_ping();

  // The banned identity gets its handshake, then the connection is closed without a Version.
  const uint64_t mark = target.last_seq();
  auto again = net.await(ScriptedPeer::connect(target.listen_addr(), peer_identity(22), genesis()));
  ASSERT_TRUE(again.has_value());
  const auto first = net.await(again->recv());
  EXPECT_FALSE(first.has_value()) << "the node sent a message to a banned peer";
  EXPECT_TRUE(target.events("peer_connected", mark).empty());
  net.monotonic.release();
}

TEST(SlowPeer, ReaderThatStopsReadingIsDroppedWhileOthersAreServed) {
  P2pTimings timings = short_timings();
  timings.frame_write_limit = milliseconds(500);
  timings.timed_send_limit = std::chrono::minutes(10);
  P2pNet net(timings);
  TestNode& target = net.add_node({.name = "target", .send_buffer = 4096});

  // Twenty blocks of several kilobytes each: a fan-out, then one signed spend per block.
  const core::Transaction fan = fan_out(19, 1'000'000);
  ASSERT_TRUE(target.node->submit_tx(fan, "rpc", std::nullopt).has_value());
  std::vector<crypto::Hash256> hashes{core::block_hash(net.mine(target).header)};
  for (const Spendable& coin : coins_of(fan)) {
    const std::vector<Spendable> inputs{coin};
    ASSERT_TRUE(
        target.node->submit_tx(signed_spend(inputs, {pay_test(990'000)}), "rpc", std::nullopt)
            .has_value());
    hashes.push_back(core::block_hash(net.mine(target).header));
  }
  ASSERT_EQ(target.height(), 20u);

  auto [other, other_id] = connect_peer(net, target, 2);
  auto [slow, slow_id] = connect_peer(net, target, 3, 4096);
  EXPECT_TRUE(net.await(slow.send(msg::GetData{hashes, {}})));
  // Only the blocked write can end the session before the wait gives up: the timed send waits
  // ten minutes.
  const auto gone = net.wait_event(target, "peer_disconnected", 0,
                                   [&](const EventEntry& e) { return e.data["peer"] == slow_id; });
  EXPECT_TRUE(gone);
  EXPECT_EQ(net.await(ping_batch(other, 1, 3)), 3);
  EXPECT_TRUE(target.table().height_of(other_id).has_value());
  EXPECT_TRUE(target.events("peer_misbehaviour").empty());
}

TEST(IdlePeer, SilentConnectedPeerIsDroppedAtTheIdleLimit) {
  P2pTimings timings = short_timings();
  timings.idle_limit = milliseconds(1'000);
  P2pNet net(timings);
  TestNode& target = net.add_node({.name = "target"});
  auto peer = net.await(ScriptedPeer::connect(target.listen_addr(), peer_identity(4),
                                              target.node->chain->genesis_hash()));
  ASSERT_TRUE(peer.has_value());
  const auto connected = net.wait_event(target, "peer_connected");
  ASSERT_TRUE(connected);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(net.wait_event(target, "peer_disconnected"));
  EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(900));
  EXPECT_TRUE(net.await(peer->closed_by_node()));
}

}  // namespace
}  // namespace kzr::node::p2p
