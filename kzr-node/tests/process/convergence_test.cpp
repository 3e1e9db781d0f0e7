// Real `kzr_node` processes that find each other over `--peer` and settle on one chain.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "process/node_process.h"
#include "support/chain_fixture.h"

namespace kzr::node::testing {
namespace {

void stop_all(const std::vector<std::unique_ptr<TestNode>>& nodes) {
  for (const auto& node : nodes) node->process().signal(SIGINT);
  for (const auto& node : nodes) EXPECT_EQ(node->process().wait_exit(kWorkWait), 0);
}

std::vector<std::unique_ptr<TestNode>> connected_pair(const std::filesystem::path& dir,
                                                      std::vector<std::string> first_options) {
  std::vector<std::unique_ptr<TestNode>> nodes;
  nodes.push_back(std::make_unique<TestNode>(dir / "first", std::move(first_options)));
  if (!nodes[0]->start()) return {};
  nodes.push_back(std::make_unique<TestNode>(
      dir / "second", std::vector<std::string>{"--peer", nodes[0]->p2p_text()}));
  if (!nodes[1]->start()) return {};
  return nodes;
}

uint64_t peer_count(const TestNode& node) {
  const auto network = node.get("/api/network");
  return network ? (*network)["peer_count"].get<uint64_t>() : 0;
}

// Stopping nodes that hold live peer sessions (reading, writing, queued messages): both stop
// cleanly, with nothing on standard error (a sanitizer report would be there).
TEST(NodeProcessNetwork, StopWithConnectedPeersIsClean) {
  TempDir dir;
  const auto nodes = connected_pair(dir.path(), {});
  ASSERT_EQ(nodes.size(), 2U);
  ASSERT_TRUE(wait_until([&] { return peer_count(*nodes[0]) >= 1 && peer_count(*nodes[1]) >= 1; },
                         kWorkWait));
  stop_all(nodes);
  for (const auto& node : nodes) {
    EXPECT_EQ(node->process().standard_error(), "");
    EXPECT_TRUE(node->log_text().find("kind=peer_disconnected") != std::string::npos);
  }
}

// One miner, one follower with `--peer` to it: once the miner reaches height 3 and stops, both
// show the same tip.
TEST(NodeProcessNetwork, FollowerConvergesOnTheMinersChain) {
  TempDir dir;
  const auto nodes = connected_pair(dir.path(), {"--mine-to", localnet_test_address()});
  ASSERT_EQ(nodes.size(), 2U);

  ASSERT_TRUE(wait_until([&] { return nodes[0]->height().value_or(0) >= 3; }, kWorkWait));
  ASSERT_TRUE(nodes[0]->admin_post("/admin/mining/stop").has_value());
  EXPECT_TRUE(tips_converge(nodes, kWorkWait));
  EXPECT_GE(nodes[1]->height().value_or(0), 3U);
  stop_all(nodes);
}

}  // namespace
}  // namespace kzr::node::testing
