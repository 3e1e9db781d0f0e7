// The parts of block acceptance that need no mined chain: the emission schedule, the outcome's
// debug text and the orphan pool's limits.
#include "kzr/storage/accept.h"

#include <gtest/gtest.h>

#include "kzr/consensus/subsidy.h"
#include "store_fixture.h"

namespace kzr::storage::test {
namespace {

using consensus::ConsensusError;

TEST(ScheduledEmission, ClosedForm) {
  // The totals stop growing by 32,000,001, and UINT64_MAX still yields that same total.
  const std::pair<uint64_t, uint64_t> cases[] = {
      {0, 0},
      {1, 2'390'000'000},
      {1'000'000, 2'390'000'000'000'000},
      {1'000'001, 2'390'001'195'000'000},
      {32'000'000, 4'779'999'989'000'000},
      {32'000'001, 4'780'000'000'000'000},
      {64'000'000, 4'780'000'000'000'000},
      {UINT64_MAX, 4'780'000'000'000'000},
  };
  for (const auto& [height, total] : cases) EXPECT_EQ(scheduled_emission(height), total) << height;
  // The closed form is the running sum of the subsidies.
  uint64_t sum = 0;
  // Compares against the running sum of block_subsidy every 999,983 heights and at the last one;
  // ASSERT stops at the first mismatch.
  for (uint64_t h = 1; h <= 3'000'123; h += 1) {
    sum += consensus::block_subsidy(h);
    if (h % 999'983 == 0 || h == 3'000'123) {
      ASSERT_EQ(scheduled_emission(h), sum) << h;
    }
  }
}

TEST(AcceptOutcome, DebugTexts) {
  const std::pair<AcceptOutcome, std::string_view> cases[] = {
      {AcceptOutcome::of(AcceptOutcome::Kind::Duplicate), "Duplicate"},
      {AcceptOutcome::of(AcceptOutcome::Kind::Orphan), "Orphan"},
      {AcceptOutcome::of(AcceptOutcome::Kind::SideChain), "SideChain"},
      {AcceptOutcome::of(AcceptOutcome::Kind::TooLittleWork), "TooLittleWork"},
      {AcceptOutcome::new_tip(5, 2), "NewTip { height: 5, disconnected: 2 }"},
      {AcceptOutcome::invalid(ConsensusError::of(ConsensusError::Kind::BadHeight)),
       "Invalid(BadHeight)"},
      {AcceptOutcome::invalid(ConsensusError::bad_bits(1, 2)),
       "Invalid(BadBits { got: 1, expected: 2 })"},
  };
  for (const auto& [outcome, text] : cases) EXPECT_EQ(debug_accept_outcome(outcome), text);
}

// Each orphan's parent is numbered_hash(n); its coinbase extra is filled with byte n, so blocks
// differ while keeping equal size for equal `extra`.
core::Block orphan_block(uint64_t n, size_t extra = 0) {
  core::Block block = fabricated_block(numbered_hash(n), 5);
  block.txs[0].extra.resize(1 + extra, static_cast<uint8_t>(n));
  return block;
}

TEST(OrphanPool, LimitsAndOrder) {
  OrphanPool pool;
  // One more than the limit evicts the first block inserted, numbered 0.
  for (uint64_t n = 0; n < ORPHAN_POOL_MAX_BLOCKS + 1; ++n) {
    pool.insert(numbered_hash(n), orphan_block(n));
  }
  EXPECT_EQ(pool.blocks.size(), ORPHAN_POOL_MAX_BLOCKS);
  EXPECT_FALSE(pool.blocks.contains(numbered_hash(0)));
  EXPECT_TRUE(pool.blocks.contains(numbered_hash(1)));
  EXPECT_TRUE(pool.blocks.contains(numbered_hash(ORPHAN_POOL_MAX_BLOCKS)));
  EXPECT_EQ(pool.arrival_order.front(), numbered_hash(1));
  // Every block here has the same encoded size, so the byte total is that size times the count.
  const uint64_t one = core::encode_block(orphan_block(1)).size();
  EXPECT_EQ(pool.total_bytes, one * ORPHAN_POOL_MAX_BLOCKS);

  // A repeated hash changes nothing, even with another block.
  pool.insert(numbered_hash(7), orphan_block(9999));
  EXPECT_EQ(pool.blocks.size(), ORPHAN_POOL_MAX_BLOCKS);
  EXPECT_EQ(pool.arrival_order.size(), ORPHAN_POOL_MAX_BLOCKS);
  EXPECT_EQ(pool.blocks.at(numbered_hash(7)).first, orphan_block(7));

  // The oldest whose parent is known comes out first.
  const auto taken = pool.take_ready([](const Hash256& parent) {
    return parent == numbered_hash(3) || parent == numbered_hash(5);
  });
  EXPECT_EQ(taken, std::optional(orphan_block(3)));
  EXPECT_EQ(pool.blocks.size(), ORPHAN_POOL_MAX_BLOCKS - 1);
  EXPECT_EQ(pool.total_bytes, one * (ORPHAN_POOL_MAX_BLOCKS - 1));
  EXPECT_EQ(pool.take_ready([](const Hash256&) { return false; }), std::nullopt);
}

TEST(OrphanPool, BytesLimit) {
  // A block whose encoding is exactly `bytes` long, its coinbase extra filling it up.
  const auto block_of = [](uint64_t n, uint64_t bytes) {
    core::Block block = orphan_block(n);
    block.txs[0].extra.clear();
    const uint64_t base = core::encode_block(block).size();
    block.txs[0].extra.assign(bytes - base, static_cast<uint8_t>(n));
    EXPECT_EQ(core::encode_block(block).size(), bytes);
    return block;
  };
  OrphanPool pool;
  // A single block over the byte limit is never stored.
  pool.insert(numbered_hash(1), block_of(1, ORPHAN_POOL_MAX_BYTES + 1));
  EXPECT_TRUE(pool.blocks.empty());
  EXPECT_EQ(pool.total_bytes, 0U);

  pool.insert(numbered_hash(2), block_of(2, 12'000'000));
  pool.insert(numbered_hash(3), block_of(3, 12'000'000));
  pool.insert(numbered_hash(4), block_of(4, 9'000'000));
  EXPECT_EQ(pool.total_bytes, 33'000'000U);
  // Over 32 MiB with this one: the oldest goes.
  pool.insert(numbered_hash(5), block_of(5, 1'000'000));
  EXPECT_FALSE(pool.blocks.contains(numbered_hash(2)));
  EXPECT_EQ(pool.total_bytes, 22'000'000U);
  // A block of exactly the limit evicts every other block and fits, so the limit is inclusive.
  pool.insert(numbered_hash(6), block_of(6, ORPHAN_POOL_MAX_BYTES));
  EXPECT_EQ(pool.blocks.size(), 1U);
  EXPECT_EQ(pool.total_bytes, ORPHAN_POOL_MAX_BYTES);
}

}  // namespace
}  // namespace kzr::storage::test
