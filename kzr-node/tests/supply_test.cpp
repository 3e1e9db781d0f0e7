/*
 * Tests the treasury and supply reports. `classify_tranche` turns one tranche output into a state
 * from its spent flag, the next height and the median time past. `tranche_totals` sums those
 * states, and `tranche_json` and `treasury_json` render them. `supply_json` combines the tip's
 * supply figures with a treasury report's locked, spent and unlocked amounts. The tests check
 * their edge cases and their exact JSON text.
 */
#include "kzr/node/rpc/supply.h"

#include <gtest/gtest.h>

#include "kzr/core/address.h"
#include "kzr/core/params.h"
#include "kzr/node/rpc/issuance.h"
#include "kzr/node/rpc/response.h"
#include "kzr/storage/queries.h"
#include "support/chain_fixture.h"

namespace kzr::node::rpc {
namespace {

// The same lock height and time that row 1 of the localnet genesis treasury report shows below.
constexpr uint64_t kLockHeight = 262'800;
constexpr uint64_t kLockTime = 1'827'619'200;

// A multisig output worth one tranche, with only the two lock fields varied; the multisig lock
// itself is left default.
core::TxOut tranche_output(uint64_t lock_height, uint64_t lock_time) {
  core::TxOut out;
  out.value = TREASURY_TRANCHE;
  out.lock.kind = core::LockKind::Multisig;
  out.lock_height = lock_height;
  out.lock_time = lock_time;
  return out;
}

TEST(Tranche, ClassificationTable) {
  struct Case {
    const char* name;
    bool spent;
    uint64_t next_height;
    uint64_t median_time_past;
    bool unlocked;
    uint64_t blocks_remaining;
    uint64_t seconds_remaining;
  };
  // A tranche is unlocked only when both the height and the time are reached. Each remaining count
  // is a floored difference: at next height 262'799 there is 1 block left, and past the lock it is
  // 0 rather than a wrapped value. Being spent changes neither `unlocked` nor the remaining
  // counts; spent at median time 0 still leaves all of `kLockTime` seconds.
  const Case cases[] = {
      {"nothing reached", false, 1, kLockTime - 31'536'000, false, kLockHeight - 1, 31'536'000},
      {"height reached, time one short", false, kLockHeight, kLockTime - 1, false, 0, 1},
      {"time reached, height one short", false, kLockHeight - 1, kLockTime, false, 1, 0},
      {"both reached exactly", false, kLockHeight, kLockTime, true, 0, 0},
      {"both passed", false, UINT64_MAX, UINT64_MAX, true, 0, 0},
      {"spent while locked", true, 1, 0, false, kLockHeight - 1, kLockTime},
      {"spent once unlocked", true, kLockHeight, kLockTime, true, 0, 0},
  };
  const core::TxOut output = tranche_output(kLockHeight, kLockTime);
  for (const Case& c : cases) {
    // The arguments are index, output, spent flag, next height and median time past, in that
    // order.
    const TrancheState t = classify_tranche(1, output, c.spent, c.next_height, c.median_time_past);
    EXPECT_EQ(t.index, 1u) << c.name;
    EXPECT_EQ(t.amount, TREASURY_TRANCHE) << c.name;
    EXPECT_EQ(t.unlock_height, kLockHeight) << c.name;
    EXPECT_EQ(t.unlock_time, kLockTime) << c.name;
    EXPECT_EQ(t.spent, c.spent) << c.name;
    EXPECT_EQ(t.unlocked, c.unlocked) << c.name;
    EXPECT_EQ(t.blocks_remaining, c.blocks_remaining) << c.name;
    EXPECT_EQ(t.seconds_remaining, c.seconds_remaining) << c.name;
  }
  // A tranche without locks (tranche 0 of the genesis block) is unlocked from the start.
  const TrancheState free = classify_tranche(0, tranche_output(0, 0), false, 1, 0);
  EXPECT_TRUE(free.unlocked);
  EXPECT_EQ(free.blocks_remaining, 0u);
  EXPECT_EQ(free.seconds_remaining, 0u);
}

TEST(Tranche, TotalsCountSpentTranchesAsSpentWhetherUnlockedOrNot) {
  const core::TxOut output = tranche_output(kLockHeight, kLockTime);
  // Two tranches are spent (one still locked), one is unlocked and unspent, and one is locked.
  // Spent tranches count only as spent, so the spent total is 2 × TREASURY_TRANCHE and the other
  // two totals hold one tranche each.
  const TrancheState tranches[] = {
      classify_tranche(0, output, true, 1, 0),                         // spent, locked
      classify_tranche(1, output, true, kLockHeight, kLockTime),       // spent, unlocked
      classify_tranche(2, output, false, kLockHeight, kLockTime),      // unlocked
      classify_tranche(3, output, false, kLockHeight, kLockTime - 1),  // locked
  };
  EXPECT_EQ(tranche_totals(tranches),
            (TrancheTotals{TREASURY_TRANCHE, TREASURY_TRANCHE, 2 * TREASURY_TRANCHE}));
}

TEST(Tranche, RowKeys) {
  // At next height 1 the count is 525'600 − 1 = 525'599 blocks. At median time 0 the seconds
  // remaining equal the unlock time. The expected keys are in sorted order.
  const TrancheState t = classify_tranche(2, tranche_output(525'600, 1'859'155'200), false, 1, 0);
  EXPECT_EQ(
      json_text(tranche_json(t)),
      R"({"amount":5000000000000,"blocks_remaining":525599,"index":2,"seconds_remaining":1859155200,"spent":false,"unlock_height":525600,"unlock_time":1859155200,"unlocked":false})");
}

TEST(Treasury, GenesisOnlyLocalnet) {
  const testing::TestChain chain;
  const auto report = treasury_json(chain.store());
  ASSERT_TRUE(report) << report.error().text;

  const core::NetworkParams& params = core::network_params(core::Network::Localnet);
  const auto address = core::parse_address((*report)["address"].get<std::string>());
  ASSERT_TRUE(address);
  EXPECT_EQ(address->kind, core::LockKind::Multisig);
  EXPECT_EQ(address->network, core::Network::Localnet);
  EXPECT_EQ(address->lock(), core::genesis_block(core::Network::Localnet)->txs[0].outputs[0].lock);
  EXPECT_EQ((*report)["custody"], "2-of-3 ML-DSA-87 multisig");
  EXPECT_EQ((*report)["test_keys_warning"], kTestKeysWarning);
  EXPECT_EQ((*report)["rule"], kTreasuryRule);
  EXPECT_EQ((*report)["total"], 20'000'000'000'000u);
  // Three time-locked tranches of 5'000'000'000'000 each; tranche 0 alone is unlocked and unspent.
  EXPECT_EQ((*report)["locked"], 15'000'000'000'000u);
  EXPECT_EQ((*report)["unlocked_unspent"], 5'000'000'000'000u);
  EXPECT_EQ((*report)["spent"], 0u);

  const nlohmann::json& rows = (*report)["tranches"];
  ASSERT_EQ(rows.size(), 4u);
  // Tranche 0 carries no locks in the genesis block, so its unlock time is 0.
  EXPECT_EQ(rows[0]["unlocked"], true);
  EXPECT_EQ(rows[0]["unlock_time"], 0u);
  EXPECT_EQ(rows[0]["blocks_remaining"], 0u);
  EXPECT_EQ(rows[0]["seconds_remaining"], 0u);
  const uint64_t blocks[] = {262'799, 525'599, 788'399};
  // The seconds remaining are k × 31'536'000 exactly, so on a genesis-only chain the median time
  // past equals the genesis time.
  const uint64_t seconds[] = {31'536'000, 63'072'000, 94'608'000};
  const uint64_t times[] = {1'827'619'200, 1'859'155'200, 1'890'691'200};
  for (size_t k = 1; k < 4; ++k) {
    EXPECT_EQ(rows[k]["index"], k);
    EXPECT_EQ(rows[k]["unlocked"], false);
    EXPECT_EQ(rows[k]["spent"], false);
    EXPECT_EQ(rows[k]["blocks_remaining"], blocks[k - 1]);
    EXPECT_EQ(rows[k]["seconds_remaining"], seconds[k - 1]);
    EXPECT_EQ(rows[k]["unlock_time"], times[k - 1]);
    EXPECT_EQ(rows[k]["unlock_time"], params.genesis_time + k * 31'536'000);
    EXPECT_EQ(rows[k]["unlock_height"], k * BLOCKS_PER_YEAR);
  }
}

TEST(Treasury, SpentTrancheZero) {
  testing::TestChain chain;
  // Tranche 0 is spent into a single 4'000'000'000'000 output, yet the report below counts the
  // whole tranche value of 5'000'000'000'000 as spent.
  chain.builder().extend(
      {storage::testing::spend_treasury({testing::pay_test(4'000'000'000'000)})});
  const auto report = treasury_json(chain.store());
  ASSERT_TRUE(report) << report.error().text;
  EXPECT_EQ((*report)["tranches"][0]["spent"], true);
  EXPECT_EQ((*report)["tranches"][0]["blocks_remaining"], 0u);
  EXPECT_EQ((*report)["spent"], 5'000'000'000'000u);
  EXPECT_EQ((*report)["unlocked_unspent"], 0u);
  EXPECT_EQ((*report)["locked"], 15'000'000'000'000u);
  // One block later the next height is 2 and the median time past the first block's time.
  EXPECT_EQ((*report)["tranches"][1]["blocks_remaining"], 262'798u);
  EXPECT_EQ((*report)["tranches"][1]["seconds_remaining"], 31'536'000u - 10u);
}

TEST(Supply, GenesisOnlyAnswer) {
  const testing::TestChain chain;
  const auto tip = storage::chain_tip(chain.store());
  ASSERT_TRUE(tip);
  const auto report = treasury_json(chain.store());
  ASSERT_TRUE(report);
  // circulating = existing 20e12 − locked 15e12 = 5e12. emitted = project fund 20e12 + mined 0.
  // remaining_to_mine = mining supply − mined. max_supply = mining supply + project fund.
  EXPECT_EQ(
      json_text(supply_json(tip->record.header.height, tip->supply, tip->mined, *report)),
      R"({"circulating":5000000000000,"decimals":8,"emitted":20000000000000,"existing":20000000000000,"height":0,"max_supply":4800000000000000,"methodology":"existing = sum of all unspent outputs; circulating = existing minus project-fund outputs whose consensus time-lock has not been reached; emitted = project fund created at genesis + mining subsidy claimed","mined":0,"mining_supply":4780000000000000,"project_fund":20000000000000,"project_locked":15000000000000,"project_spent":0,"project_unlocked_unspent":5000000000000,"remaining_to_mine":4780000000000000})");
}

// A mined total above the schedule can only come from a damaged record; it must not wrap.
TEST(Supply, SaturatesInsteadOfWrapping) {
  const nlohmann::json treasury = {
      {"locked", 15'000'000'000'000u}, {"spent", 0u}, {"unlocked_unspent", 5'000'000'000'000u}};
  struct Case {
    uint64_t existing;
    uint64_t mined;
    uint64_t emitted;
    uint64_t remaining;
    uint64_t circulating;
  };
  // emitted = GENESIS_TREASURY_TOTAL + mined, capped at UINT64_MAX; the last case would be exactly
  // one past it. remaining = MINING_SUPPLY − mined, floored at 0. circulating = existing − locked,
  // floored at 0, which is why existing 0 gives 0 rather than a wrapped value.
  const Case cases[] = {
      {20'000'000'000'000, 0, 20'000'000'000'000, MINING_SUPPLY, 5'000'000'000'000},
      {MAX_SUPPLY, MINING_SUPPLY, MAX_SUPPLY, 0, MAX_SUPPLY - 15'000'000'000'000},
      {0, MINING_SUPPLY + 1, MAX_SUPPLY + 1, 0, 0},
      {1, UINT64_MAX, UINT64_MAX, 0, 0},
      {0, UINT64_MAX - GENESIS_TREASURY_TOTAL + 1, UINT64_MAX, 0, 0},
  };
  for (const Case& c : cases) {
    const nlohmann::json supply = supply_json(7, c.existing, c.mined, treasury);
    EXPECT_EQ(supply["emitted"], c.emitted) << c.mined;
    EXPECT_EQ(supply["remaining_to_mine"], c.remaining) << c.mined;
    EXPECT_EQ(supply["circulating"], c.circulating) << c.existing;
    EXPECT_EQ(supply["mined"], c.mined);
  }
  // A report without an unsigned `locked` counts nothing as locked.
  const nlohmann::json odd = {{"locked", "x"}, {"spent", 1u}, {"unlocked_unspent", 2u}};
  // The string "x" for `locked` counts as 0, so circulating equals the full 100, while the
  // unsigned spent and unlocked values still pass through.
  const nlohmann::json supply = supply_json(0, 100, 0, odd);
  EXPECT_EQ(supply["project_locked"], 0u);
  EXPECT_EQ(supply["circulating"], 100u);
  EXPECT_EQ(supply["project_spent"], 1u);
  EXPECT_EQ(supply["project_unlocked_unspent"], 2u);
}

}  // namespace
}  // namespace kzr::node::rpc
