/*
 * Tests the issuance helpers: the supply constants, the genesis treasury tranches, the clamping of
 * projection point counts, emission rows and the per-network tokenomics JSON. Emission rows are
 * checked against fixed tables and against a running sum of consensus::block_subsidy, so the row
 * formula and the consensus schedule must agree at every era boundary. Default-projection tests
 * compare exact JSON text, so key order and floating year values matter.
 */
#include "kzr/node/rpc/issuance.h"

#include <gtest/gtest.h>

#include "kzr/core/params.h"
#include "kzr/node/rpc/response.h"

namespace kzr::node::rpc {
namespace {

TEST(Issuance, ConstantsAddUp) {
  // 4'780'000'000'000'000 mined plus 20'000'000'000'000 treasury gives the 4'800'000'000'000'000
  // maximum.
  EXPECT_EQ(MINING_SUPPLY + GENESIS_TREASURY_TOTAL, MAX_SUPPLY);
  EXPECT_EQ(4 * TREASURY_TRANCHE, GENESIS_TREASURY_TOTAL);
  EXPECT_EQ(COIN, 100'000'000u);
  // With a 120-second target this is 31'536'000 / 120 = 262'800 heights per year.
  EXPECT_EQ(BLOCKS_PER_YEAR, 365u * 86'400u / TARGET_BLOCK_TIME);
  EXPECT_EQ(TAIL_HEIGHT, 32'000'001u);
  EXPECT_EQ(TAIL_SUBSIDY, 11'000'000u);
  EXPECT_EQ(consensus::block_subsidy(TAIL_HEIGHT), TAIL_SUBSIDY);
  // The mined total already reaches the full mining supply at the tail height.
  EXPECT_EQ(emission_row(1, TAIL_HEIGHT, 1)["mined"], MINING_SUPPLY);
}

TEST(Issuance, GenesisTranchesMatchTheProjectedUnlockHeights) {
  const core::Block* genesis = core::genesis_block(core::Network::Localnet);
  ASSERT_NE(genesis, nullptr);
  const auto& outputs = genesis->txs.at(0).outputs;
  ASSERT_EQ(outputs.size(), 4u);
  for (uint64_t k = 0; k < outputs.size(); ++k) {
    EXPECT_EQ(outputs[k].value, TREASURY_TRANCHE);
    // Tranche k locks until k years of heights, so tranche 0 is spendable from genesis.
    EXPECT_EQ(outputs[k].lock_height, k * BLOCKS_PER_YEAR);
    // A tranche counts as unlocked at its lock height itself; for k = 1, height 262'800 shows two
    // tranches and 262'799 only one.
    EXPECT_EQ(project_fund_unlocked_at(outputs[k].lock_height), (k + 1) * TREASURY_TRANCHE);
    if (k > 0) {
      EXPECT_EQ(project_fund_unlocked_at(outputs[k].lock_height - 1), k * TREASURY_TRANCHE);
    }
  }
}

TEST(Issuance, EmissionPoints) {
  // No request means the default of 120; requests below 10 clamp to 10 and above 1000 clamp to
  // 1000.
  const std::pair<std::optional<uint64_t>, uint64_t> cases[] = {
      {std::nullopt, 120}, {0, 10}, {5, 10}, {10, 10}, {11, 11}, {1000, 1000}, {5000, 1000},
      {UINT64_MAX, 1000},
  };
  for (const auto& [requested, points] : cases) {
    EXPECT_EQ(emission_points(requested), points) << requested.value_or(0);
  }
}

// Rows at a chosen height: index 1 of one step spanning the height.
nlohmann::json row_at(uint64_t height) { return emission_row(1, height, 1); }

TEST(Issuance, EmissionRowTable) {
  struct Case {
    uint64_t height;
    uint64_t mined;
    uint64_t unlocked;
  };
  // Each of the first 1'000'000 heights pays 2'390'000'000 and height 1'000'001 adds half of that.
  // Height 32'000'000 sits 11'000'000 below the mining supply, which the tail height then adds.
  // From there the total stays flat, even at UINT64_MAX.
  const Case cases[] = {
      {0, 0, 5'000'000'000'000},
      {1, 2'390'000'000, 5'000'000'000'000},
      {262'799, 262'799 * 2'390'000'000ull, 5'000'000'000'000},
      {262'800, 262'800 * 2'390'000'000ull, 10'000'000'000'000},
      {525'600, 525'600 * 2'390'000'000ull, 15'000'000'000'000},
      {788'399, 788'399 * 2'390'000'000ull, 15'000'000'000'000},
      {788'400, 788'400 * 2'390'000'000ull, 20'000'000'000'000},
      {1'000'000, 2'390'000'000'000'000, 20'000'000'000'000},
      {1'000'001, 2'390'000'000'000'000 + 1'195'000'000, 20'000'000'000'000},
      {32'000'000, 4'779'999'989'000'000, 20'000'000'000'000},
      {32'000'001, 4'780'000'000'000'000, 20'000'000'000'000},
      {34'000'000, 4'780'000'000'000'000, 20'000'000'000'000},
      {64'000'000, 4'780'000'000'000'000, 20'000'000'000'000},
      {UINT64_MAX, 4'780'000'000'000'000, 20'000'000'000'000},
  };
  for (const Case& c : cases) {
    const nlohmann::json row = row_at(c.height);
    EXPECT_EQ(row["height"], c.height);
    EXPECT_EQ(row["mined"], c.mined) << c.height;
    EXPECT_EQ(row["project_fund_unlocked"], c.unlocked) << c.height;
  }
}

// The closed form against the schedule summed era by era: within an era every height pays the
// same, except the one tail height at the start of era 32.
TEST(Issuance, ClosedFormEqualsTheScheduleAtEveryEraBoundary) {
  uint64_t total = 0;
  for (uint64_t era = 0; era <= 66; ++era) {
    const uint64_t start = era * HALVING_INTERVAL;
    // Height start is the last height of the previous era, so the row there holds only the earlier
    // eras' sum.
    ASSERT_EQ(row_at(start)["mined"], total) << start;
    const uint64_t first = consensus::block_subsidy(start + 1);
    const uint64_t rest = consensus::block_subsidy(start + 2);
    ASSERT_EQ(row_at(start + 1)["mined"], total + first) << start + 1;
    ASSERT_EQ(row_at(start + 2)["mined"], total + first + rest) << start + 2;
    // The era adds its first height plus HALVING_INTERVAL - 1 heights at the rate of the second.
    total += first + rest * (HALVING_INTERVAL - 1);
  }
  EXPECT_EQ(total, MINING_SUPPLY);
}

TEST(Issuance, DefaultProjectionRows) {
  const uint64_t points = emission_points(std::nullopt);
  EXPECT_EQ(json_text(emission_row(0, EMISSION_HORIZON, points)),
            R"({"height":0,"mined":0,"project_fund_unlocked":5000000000000,"years":0.0})");
  // 283'333 / 262'800 gives the 1.078 years, and being past one year it shows two tranches
  // unlocked.
  EXPECT_EQ(
      json_text(emission_row(1, EMISSION_HORIZON, points)),
      R"({"height":283333,"mined":677165870000000,"project_fund_unlocked":10000000000000,"years":1.0781316590563166})");
  EXPECT_EQ(
      json_text(emission_row(120, EMISSION_HORIZON, points)),
      R"({"height":33999960,"mined":4780000000000000,"project_fund_unlocked":20000000000000,"years":129.37579908675798})");
  // The largest projection ends exactly at the horizon.
  EXPECT_EQ(emission_row(1000, EMISSION_HORIZON, 1000)["height"], EMISSION_HORIZON);
  // This total is three full eras plus 400'000 heights at 298'750'000, so the row sits at height
  // 3'400'000.
  EXPECT_EQ(emission_row(1, EMISSION_HORIZON, 10)["mined"], 4'302'000'000'000'000u);
}

TEST(Issuance, TokenomicsConstantsFollowTheNetwork) {
  // Localnet's 10-second block time differs from the 120-second target, yet blocks_per_year still
  // follows the target.
  const nlohmann::json local =
      tokenomics_constants_json(core::network_params(core::Network::Localnet));
  EXPECT_EQ(
      json_text(local),
      R"({"blocks_per_year":262800,"coin":100000000,"coinbase_maturity":10,"halving_interval":1000000,"initial_subsidy":2390000000,"max_supply":4800000000000000,"mining_supply":4780000000000000,"network_block_time":10,"project_fund":20000000000000,"tail_height":32000001,"tail_subsidy":11000000,"target_block_time":120})");
  const nlohmann::json test =
      tokenomics_constants_json(core::network_params(core::Network::Testnet));
  // Testnet's block time matches the target and its maturity is 100 rather than localnet's 10.
  EXPECT_EQ(test["network_block_time"], 120);
  EXPECT_EQ(test["coinbase_maturity"], 100);
  EXPECT_EQ(test["target_block_time"], 120);
}

}  // namespace
}  // namespace kzr::node::rpc
