// Three mining `kzr_node` processes with `--peer` to each other: they reach height 6, stop
// mining and settle on one tip.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "process/node_process.h"
#include "support/chain_fixture.h"

namespace kzr::node::testing {
namespace {

// Each node's height and tip, for a failure message.
std::string tips(const std::vector<std::unique_ptr<TestNode>>& nodes) {
  std::string text;
  for (const auto& node : nodes) {
    text +=
        fmt::format("height {} tip {}\n", node->height().value_or(0), node->tip().value_or("-"));
  }
  return text;
}

TEST(NodeProcessNetworkSlow, ThreeMinersConvergeOnOneTip) {
  TempDir dir;
  std::vector<std::unique_ptr<TestNode>> nodes;
  for (size_t i = 0; i < 3; ++i) {
    std::vector<std::string> options = {"--mine-to", localnet_test_address()};
    for (size_t j = 0; j < i; ++j) {
      options.push_back("--peer");
      options.push_back(nodes[j]->p2p_text());
    }
    nodes.push_back(std::make_unique<TestNode>(dir.path() / std::to_string(i), options));
    ASSERT_TRUE(nodes.back()->start());
  }

  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& node : nodes) {
          if (node->height().value_or(0) < 6) return false;
        }
        return true;
      },
      kWorkWait));
  // Competing tips of equal work stay apart (a node switches only to more work), and when all
  // three stop at once they may be left on such a tie. So two stop first and the last one stops
  // after it has mined above both: its chain then has the most work.
  ASSERT_TRUE(nodes[1]->admin_post("/admin/mining/stop").has_value());
  ASSERT_TRUE(nodes[2]->admin_post("/admin/mining/stop").has_value());
  const uint64_t stopped_at =
      std::max(nodes[1]->height().value_or(0), nodes[2]->height().value_or(0));
  ASSERT_TRUE(wait_until([&] { return nodes[0]->height().value_or(0) > stopped_at; }, kWorkWait));
  ASSERT_TRUE(nodes[0]->admin_post("/admin/mining/stop").has_value());
  EXPECT_TRUE(tips_converge(nodes, kWorkWait)) << tips(nodes);
  for (const auto& node : nodes) node->process().signal(SIGINT);
  for (const auto& node : nodes) {
    EXPECT_EQ(node->process().wait_exit(kWorkWait), 0);
    EXPECT_EQ(node->process().standard_error(), "");
  }
}

}  // namespace
}  // namespace kzr::node::testing
