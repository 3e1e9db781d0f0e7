/*
 * Checks block_subsidy against a table of heights, and checks that the whole schedule, the
 * special-height payment and the genesis treasury add up to exactly MAX_SUPPLY.
 */
#include "kzr/consensus/subsidy.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace kzr::consensus {
namespace {

TEST(BlockSubsidy, Schedule) {
  // Pairs of height and expected subsidy, set at interval edges: height 0 pays nothing, 32,000,001
  // pays more than its neighbours, and UINT64_MAX probes the far end.
  const std::vector<std::pair<uint64_t, uint64_t>> cases = {
      {0, 0},
      {1, 2'390'000'000},
      {1'000'000, 2'390'000'000},
      {1'000'001, 1'195'000'000},
      {2'000'001, 597'500'000},
      {31'000'000, 2},
      {31'000'001, 1},
      {32'000'000, 1},
      {32'000'001, 11'000'000},
      {32'000'002, 0},
      {63'999'999, 0},
      {64'000'000, 0},
      {64'000'001, 0},
      {UINT64_MAX, 0},
  };
  for (const auto& [height, subsidy] : cases) {
    EXPECT_EQ(block_subsidy(height), subsidy) << "height " << height;
  }
}

TEST(BlockSubsidy, TotalSupplyIsExactlyMaxSupply) {
  // Within one halving interval the subsidy is constant but for the special height; check both
  // ends of every interval, then add the intervals up.
  uint64_t schedule = 0;
  for (uint64_t epoch = 0; epoch * HALVING_INTERVAL < SUBSIDY_LAST_HEIGHT; ++epoch) {
    const uint64_t first = epoch * HALVING_INTERVAL + 1;
    const uint64_t last = (epoch + 1) * HALVING_INTERVAL;
    const uint64_t regular = block_subsidy(last);
    // The special height can start an interval and pay a different amount, so it is skipped here
    // and added on its own below.
    if (first != SUBSIDY_SPECIAL_HEIGHT) {
      ASSERT_EQ(block_subsidy(first), regular) << epoch;
    }
    ASSERT_EQ(block_subsidy(first + 1), regular) << epoch;
    schedule += regular * HALVING_INTERVAL;
  }
  EXPECT_EQ(schedule, 4'779'999'989'000'000u);
  EXPECT_EQ(schedule + block_subsidy(SUBSIDY_SPECIAL_HEIGHT) + GENESIS_TREASURY_TOTAL, MAX_SUPPLY);
}

}  // namespace
}  // namespace kzr::consensus
