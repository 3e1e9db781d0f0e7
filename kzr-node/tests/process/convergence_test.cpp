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

// Every node shows the same tip within `limit`.
bool converge(const std::vector<std::unique_ptr<TestNode>>& nodes, std::chrono::milliseconds limit) {
  return wait_until(
      [&] {
        const auto first = nodes.front()->tip();
        if (!first) return false;
        for (const auto& node : nodes) {
          if (node->tip() != first) return false;
        }
        return true;
      },
      limit);
}

void stop_all(const std::vector<std::unique_ptr<TestNode>>& nodes) {
  for (const auto& node : nodes) node->process().signal(SIGINT);
  for (const auto& node : nodes) EXPECT_EQ(node->process().wait_exit(15s), 0);
}

// One miner, one follower with `--peer` to it: once the miner reaches height 3 and stops, both
// show the same tip.
TEST(NodeProcessNetwork, FollowerConvergesOnTheMinersChain) {
  TempDir dir;
  std::vector<std::unique_ptr<TestNode>> nodes;
  nodes.push_back(std::make_unique<TestNode>(
      dir.path() / "miner", std::vector<std::string>{"--mine-to", localnet_test_address()}));
  ASSERT_TRUE(nodes[0]->start());
  nodes.push_back(std::make_unique<TestNode>(
      dir.path() / "follower", std::vector<std::string>{"--peer", nodes[0]->p2p_text()}));
  ASSERT_TRUE(nodes[1]->start());

  ASSERT_TRUE(wait_until([&] { return nodes[0]->height().value_or(0) >= 3; }, 60s));
  ASSERT_TRUE(nodes[0]->admin_post("/admin/mining/stop").has_value());
  EXPECT_TRUE(converge(nodes, 60s));
  EXPECT_GE(nodes[1]->height().value_or(0), 3U);
  stop_all(nodes);
}

}  // namespace
}  // namespace kzr::node::testing
