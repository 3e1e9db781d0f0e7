// A branch forking further back than the work floor reaches, on a mined chain of 1002 blocks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kzr/core/ids.h"
#include "kzr/node/chain_driver.h"
#include "kzr/storage/queries.h"
#include "support/node_fixture.h"

namespace kzr::node {
namespace {

using storage::AcceptOutcome;

class DeepForkTest : public testing::NodeFixture {};

TEST_F(DeepForkTest, BranchBelowTheWorkFloorIsNotStoredNorRelayed) {
  add_peer(1);
  for (int i = 0; i < 1002; ++i) builder->extend();
  const auto tip_before = storage::chain_tip(*node->chain);
  ASSERT_TRUE(tip_before.has_value());
  ASSERT_EQ(tip_before->record.header.height, 1002u);
  const uint64_t mark = last_seq();

  // On genesis: the floor is the work of the main block at height 2, above this branch's.
  const core::Block fork = builder->build(node->chain->genesis_hash());
  const std::string hash = core::block_hash(fork.header).to_hex();
  EXPECT_EQ(offer(fork).kind, AcceptOutcome::Kind::TooLittleWork);

  const auto events = events_after(mark);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "deep_fork_block");
  EXPECT_EQ(events[0].level, "warn");
  EXPECT_EQ(events[0].message,
            "block 1 from peer 1 not stored: its branch forks more than 1000 blocks back");
  EXPECT_EQ(events[0].data, (nlohmann::json{{"hash", hash}, {"height", 1}, {"source", "peer 1"}}));
  EXPECT_TRUE(drain(1).empty());
  EXPECT_EQ(storage::has_header(*node->chain, core::block_hash(fork.header)), false);
  EXPECT_EQ(storage::chain_tip(*node->chain)->hash, tip_before->hash);
}

}  // namespace
}  // namespace kzr::node
