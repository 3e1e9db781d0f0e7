// Transaction relay between real nodes over TCP on 127.0.0.1: a burst admitted by one node
// reaches its peers without any node scoring another, and nothing is announced back to the peer
// it came from.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <optional>
#include <vector>

#include "kzr/core/ids.h"
#include "kzr/node/p2p/peer_table.h"
#include "support/chain_fixture.h"
#include "support/p2p_fixture.h"

namespace kzr::node::p2p {
namespace {

using namespace testing;
namespace msg = network::msg;

core::Transaction spend(const Spendable& coin) {
  const Spendable inputs[] = {coin};
  return signed_spend(inputs, {pay_test(coin.out.value - 10'000)});
}

size_t pooled(const TestNode& node) { return node.node->mempool.lock()->size(); }

// Three nodes, all connected; 600 transactions admitted by one of them as fast as it can. The
// budgets' clock is held, so no budget refills: a node whose relay spent more of a peer's budget
// than it holds (1000 tokens; one `Inv` and one `GetData` per transaction come to more) would be
// refused and scored.
TEST(TxRelay, ABurstReachesEveryPeerWithNoPointsAnywhere) {
  constexpr size_t kBurst = 600;
  P2pNet net;
  TestNode& x = net.add_node({.name = "x"});
  TestNode& y = net.add_node({.name = "y"});
  TestNode& z = net.add_node({.name = "z"});
  net.dial(y, x.listen_addr());
  net.dial(z, x.listen_addr());
  net.dial(z, y.listen_addr());
  ASSERT_TRUE(net.run_until(
      [&] { return x.rows().size() == 2 && y.rows().size() == 2 && z.rows().size() == 2; }));

  const core::Transaction funding = fan_out(kBurst, 1'000'000);
  std::vector<core::Transaction> burst{funding};
  for (const Spendable& coin : coins_of(funding)) burst.push_back(spend(coin));
  net.monotonic.hold();
  size_t refused = 0;
  boost::asio::post(*net.pool, [&] {
    for (const core::Transaction& tx : burst) {
      if (!x.node->submit_tx(tx, "rpc", std::nullopt)) ++refused;
    }
  });
  EXPECT_TRUE(net.run_until([&] {
    return pooled(x) == burst.size() && pooled(y) == burst.size() && pooled(z) == burst.size();
  })) << pooled(x)
      << " " << pooled(y) << " " << pooled(z);
  EXPECT_EQ(refused, 0u);
  for (const TestNode* node : {&x, &y, &z}) {
    EXPECT_TRUE(node->events("peer_misbehaviour").empty()) << node->node->config.name;
    EXPECT_TRUE(node->events("peer_disconnected").empty()) << node->node->config.name;
  }
  net.monotonic.release();
}

// Reads messages until a `GetData` (returned), or until an `Inv` names `until` (nothing
// returned); every txid announced before that is appended to `announced`.
asio::awaitable<std::optional<msg::GetData>> read_until(ScriptedPeer& peer,
                                                        std::optional<crypto::Hash256> until,
                                                        std::vector<crypto::Hash256>& announced) {
  for (int i = 0; i < 1000; ++i) {
    auto message = co_await peer.recv();
    if (!message) break;
    if (auto* getdata = std::get_if<msg::GetData>(&*message)) co_return std::move(*getdata);
    const auto* inv = std::get_if<msg::Inv>(&*message);
    if (inv == nullptr) continue;
    for (const crypto::Hash256& txid : inv->txs) {
      if (txid == until) co_return std::nullopt;
      announced.push_back(txid);
    }
  }
  ADD_FAILURE() << "the connection ended first";
  co_return std::nullopt;
}

// A transaction the peer sent, and one it announced, are never announced to it, though the node
// announces everything else it admits.
TEST(TxRelay, NothingIsAnnouncedBackToThePeerItCameFrom) {
  P2pNet net;
  TestNode& x = net.add_node({.name = "x"});
  auto peer = net.await(
      ScriptedPeer::connect(x.listen_addr(), peer_identity(7), x.node->chain->genesis_hash()));
  ASSERT_TRUE(peer.has_value());
  ASSERT_TRUE(net.run_until([&] { return x.rows().size() == 1; }));

  const core::Transaction funding = fan_out(3, 1'000'000);
  const auto coins = coins_of(funding);
  const core::Transaction sent = spend(coins[0]);
  const core::Transaction offered = spend(coins[1]);
  const core::Transaction other = spend(coins[2]);
  ASSERT_TRUE(x.node->submit_tx(funding, "rpc", std::nullopt));
  EXPECT_TRUE(net.await(peer->send(msg::Tx{core::encode_tx(sent)})));
  ASSERT_TRUE(net.run_until([&] { return x.node->mempool.lock()->contains(core::txid(sent)); }));
  std::vector<crypto::Hash256> announced;
  EXPECT_TRUE(net.await(peer->send(msg::Inv{{}, {core::txid(offered)}})));
  const auto asked = net.await(read_until(*peer, std::nullopt, announced));
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(asked->txs, std::vector<crypto::Hash256>{core::txid(offered)});
  // The node gets it elsewhere before the peer answers.
  ASSERT_TRUE(x.node->submit_tx(offered, "rpc", std::nullopt));
  ASSERT_TRUE(x.node->submit_tx(other, "rpc", std::nullopt));

  EXPECT_FALSE(net.await(read_until(*peer, core::txid(other), announced)));
  EXPECT_EQ(announced, std::vector<crypto::Hash256>{core::txid(funding)});
}

}  // namespace
}  // namespace kzr::node::p2p
