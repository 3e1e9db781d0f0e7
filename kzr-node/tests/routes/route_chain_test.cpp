// The route chain is what its header describes.
#include "support/route_chain.h"

#include <gtest/gtest.h>

#include "kzr/core/ids.h"
#include "kzr/core/params.h"
#include "kzr/storage/queries.h"
#include "kzr/storage/test_chain.h"

namespace kzr::node::testing {
namespace {

// Pins down the fixture chain the route tests rely on: thirteen main blocks paying key A, one side
// block, a fan-out to key C and two pending transactions. A change to the fixture therefore fails
// here first.
TEST(RouteChain, CopyHoldsTheDescribedChain) {
  const RouteChainCopy copy;
  auto store = storage::testing::open_test_store(copy.data_dir() / "chain.vost");
  ASSERT_NE(store, nullptr);
  EXPECT_TRUE(storage::testing::check_tables(*store));

  const auto tip = storage::chain_tip(*store);
  ASSERT_TRUE(tip);
  EXPECT_EQ(tip->record.header.height, route_chain::kTipHeight);
  EXPECT_EQ(tip->hash, copy.facts().main_blocks.at(13));
  EXPECT_EQ(tip->mined, 31'070'000'000u);
  // Supply is the mined total plus 20'000'000'000'000 that already existed before height 1:
  // 31'070'000'000 + 20'000'000'000'000 = 20'031'070'000'000.
  EXPECT_EQ(tip->supply, 20'031'070'000'000u);

  const uint64_t genesis_time = store->params().genesis_time;
  for (uint64_t height = 1; height <= 13; ++height) {
    const auto block = storage::block_at_height(*store, height);
    ASSERT_TRUE(block && *block);
    EXPECT_EQ((*block)->hash, copy.facts().main_blocks.at(height));
    // Height 13 is stamped genesis+90, earlier than height 12's genesis+120, so the chain carries
    // one timestamp that goes backwards.
    EXPECT_EQ((*block)->header.time, genesis_time + (height == 13 ? 90 : 10 * height));
    EXPECT_EQ((*block)->coinbase_tx.outputs.at(0).lock, route_lock(route_key_a()));
  }
  const auto context = storage::next_block_context(*store);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->median_time_past, genesis_time + 80);

  const auto side = storage::header_by_hash(*store, copy.facts().side_block);
  ASSERT_TRUE(side && *side);
  EXPECT_EQ((*side)->header.height, 12u);
  // The side block forks off main block 11 at the same height as main block 12.
  EXPECT_EQ((*side)->header.prev_hash, copy.facts().main_blocks.at(11));

  const auto c_outputs = storage::utxos_by_lock(*store, route_lock(route_key_c()).hash);
  ASSERT_TRUE(c_outputs);
  EXPECT_EQ(c_outputs->size(), route_chain::kFanOutCount);

  ASSERT_EQ(copy.pending().size(), 2u);
  EXPECT_EQ(core::txid(copy.pending()[0]), copy.facts().pending[0]);
  // The second pending transaction spends the first, so it can only be accepted after its parent.
  EXPECT_EQ(copy.pending()[1].inputs.at(0).txid.hash, copy.facts().pending[0]);
}

}  // namespace
}  // namespace kzr::node::testing
