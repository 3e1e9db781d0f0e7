// Sync between real nodes over TCP on 127.0.0.1 when peers hold different chains or the same one:
// every node asks for each block once, so honest nodes never score each other, and a new node
// ends on the chain with the most work.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kzr/core/ids.h"
#include "kzr/node/p2p/peer_table.h"
#include "kzr/storage/queries.h"
#include "kzr/storage/records.h"
#include "kzr/storage/test_chain.h"
#include "support/p2p_fixture.h"

namespace kzr::node::p2p {
namespace {

using namespace testing;
namespace st = storage::testing;

// A block on the node's tip timed `offset` seconds after genesis time + 10 s a height: nodes that
// mine with different offsets grow chains of their own from genesis.
void mine_fork(TestNode& node, uint64_t offset) {
  storage::ChainStore& chain = *node.node->chain;
  const auto tip = storage::chain_tip(chain);
  ASSERT_TRUE(tip.has_value());
  const uint64_t height = tip->record.header.height + 1;
  const core::Block block = st::ChainBuilder(chain).build(
      tip->hash, {}, st::BuildOptions::at_time(chain.params().genesis_time + 10 * height + offset));
  EXPECT_EQ(node.node->accept_block(block, "local miner").kind,
            storage::AcceptOutcome::Kind::NewTip);
}

// Block hashes the node has asked of its peers in all its `GetData` messages.
uint64_t blocks_asked(const TestNode& node) {
  uint64_t asked = 0;
  for (const auto& [_, peer] : node.table().lock()->peers) asked += peer.blocks_asked;
  return asked;
}

// No block the node asked for is still on its way.
bool settled(const TestNode& node) {
  const auto locked = node.table().lock();
  return std::ranges::all_of(locked->peers, [](const auto& peer) {
    return peer.second.in_flight() == 0 && peer.second.requested.empty();
  });
}

size_t stored_blocks(const TestNode& node) {
  return st::dump_tables(*node.node->chain)[std::string(storage::tables::blocks)].size() - 1;
}

// Four nodes hold chains mined apart from genesis; a new node connects to all four. It ends on the
// heaviest chain, so do the others through it, and no node scores another. The new node asks for
// each block once; all nodes together ask at most 1.5 hashes per block they fetched.
TEST(ForkSync, ANewNodeOnFourForksEndsOnTheHeaviestAndNoNodeScoresAnother) {
  P2pNet net;
  const std::vector<size_t> lengths{6, 5, 4, 3};
  std::vector<TestNode*> nodes;
  for (size_t fork = 0; fork < lengths.size(); ++fork) {
    TestNode& source = net.add_node({.name = fmt::format("source{}", fork)});
    for (size_t i = 0; i < lengths[fork]; ++i) mine_fork(source, fork);
    ASSERT_EQ(source.height(), lengths[fork]);
    nodes.push_back(&source);
  }
  const crypto::Hash256 heaviest = nodes.front()->tip();
  TestNode& fresh = net.add_node({.name = "new"});
  for (TestNode* source : nodes) net.dial(fresh, source->listen_addr());
  nodes.push_back(&fresh);

  ASSERT_TRUE(net.run_until([&] {
    return std::ranges::all_of(
        nodes, [&](const TestNode* node) { return node->tip() == heaviest && settled(*node); });
  }));
  uint64_t asked = 0;
  size_t fetched = 0;
  for (size_t i = 0; i < nodes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(nodes[i]->events("peer_misbehaviour").empty());
    asked += blocks_asked(*nodes[i]);
    fetched += stored_blocks(*nodes[i]) - (i < lengths.size() ? lengths[i] : 0);
  }
  EXPECT_EQ(blocks_asked(fresh), stored_blocks(fresh));
  EXPECT_LE(asked * 2, fetched * 3) << asked << " hashes asked for " << fetched << " blocks";
}

// Two nodes hold the same chain; a new node connects to both. Between them it asks for each block
// once and ends with all of them on its main chain, at their tip. Blocks are counted, not
// `block_connected` events: a source's tip announcement may reach the new node before the answer
// to its `GetBlocks`, and then the tip arrives first, waits for its parent and connects with it
// under one event.
TEST(ForkSync, TwoSourcesOfOneChainAreAskedForEachBlockOnce) {
  P2pNet net;
  TestNode& first = net.add_node({.name = "first"});
  for (int i = 0; i < 8; ++i) mine_fork(first, 0);
  TestNode& second = net.add_node({.name = "second"});
  net.dial(second, first.listen_addr());
  ASSERT_TRUE(net.run_until([&] { return second.tip() == first.tip() && settled(second); }));

  TestNode& fresh = net.add_node({.name = "new"});
  net.dial(fresh, first.listen_addr());
  net.dial(fresh, second.listen_addr());
  ASSERT_TRUE(net.run_until([&] { return fresh.tip() == first.tip() && settled(fresh); }));
  EXPECT_EQ(blocks_asked(fresh), 8u);
  EXPECT_EQ(fresh.height(), 8u);
  EXPECT_EQ(stored_blocks(fresh), 8u) << "every block stored is on the main chain";
  for (const TestNode* node : {&first, &second, &fresh}) {
    EXPECT_TRUE(node->events("peer_misbehaviour").empty()) << node->node->config.name;
  }
}

}  // namespace
}  // namespace kzr::node::p2p
