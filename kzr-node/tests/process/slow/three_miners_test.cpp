// Three mining `kzr_node` processes with `--peer` to each other: they reach height 6, stop
// mining and settle on one tip.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "process/node_process.h"
#include "support/chain_fixture.h"

namespace kzr::node::testing {
namespace {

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
      180s));
  for (const auto& node : nodes) ASSERT_TRUE(node->admin_post("/admin/mining/stop").has_value());
  EXPECT_TRUE(wait_until(
      [&] {
        const auto first = nodes.front()->tip();
        if (!first) return false;
        for (const auto& node : nodes) {
          if (node->tip() != first) return false;
        }
        return true;
      },
      60s));
  for (const auto& node : nodes) node->process().signal(SIGINT);
  for (const auto& node : nodes) {
    EXPECT_EQ(node->process().wait_exit(15s), 0);
    EXPECT_EQ(node->process().standard_error(), "");
  }
}

}  // namespace
}  // namespace kzr::node::testing
