/*
 * Computes the emission schedule rows and tokenomics constants that the RPC layer serves as JSON.
 * Each row samples one height at even steps across a horizon and reports the scheduled mined
 * supply, the unlocked project fund and the elapsed years.
 */
#include "kzr/node/rpc/issuance.h"

#include <algorithm>

#include "kzr/storage/accept.h"

namespace kzr::node::rpc {

uint64_t emission_points(std::optional<uint64_t> requested) {
  if (!requested) return EMISSION_DEFAULT_POINTS;
  // With no count the default is used; any other count is held within EMISSION_MIN_POINTS and
  // EMISSION_MAX_POINTS.
  return std::clamp(*requested, EMISSION_MIN_POINTS, EMISSION_MAX_POINTS);
}

uint64_t project_fund_unlocked_at(uint64_t height) {
  uint64_t unlocked = 0;
  // Tranche k unlocks at height k * BLOCKS_PER_YEAR, so tranche 0 is unlocked from genesis, and at
  // one and a half years of blocks two tranches count.
  for (uint64_t k = 0; k < GENESIS_TREASURY_TOTAL / TREASURY_TRANCHE; ++k) {
    if (height >= k * BLOCKS_PER_YEAR) unlocked += TREASURY_TRANCHE;
  }
  return unlocked;
}

nlohmann::json emission_row(uint64_t index, uint64_t horizon, uint64_t points) {
  // Zero points is treated as one; with horizon 1000 and 10 points, index 3 samples height 300.
  const uint64_t step = horizon / std::max<uint64_t>(points, 1);
  const uint64_t height = index * step;
  nlohmann::json row;
  row["height"] = height;
  // The same closed form the chain database checks its supply against.
  row["mined"] = storage::scheduled_emission(height);
  row["project_fund_unlocked"] = project_fund_unlocked_at(height);
  row["years"] = static_cast<double>(height) / static_cast<double>(BLOCKS_PER_YEAR);
  return row;
}

nlohmann::json tokenomics_constants_json(const core::NetworkParams& params) {
  nlohmann::json out;
  out["blocks_per_year"] = BLOCKS_PER_YEAR;
  out["coin"] = COIN;
  out["coinbase_maturity"] = params.coinbase_maturity;
  out["halving_interval"] = HALVING_INTERVAL;
  out["initial_subsidy"] = BLOCK_SUBSIDY_BASE;
  out["max_supply"] = MAX_SUPPLY;
  out["mining_supply"] = MINING_SUPPLY;
  out["network_block_time"] = params.target_block_time;
  out["project_fund"] = GENESIS_TREASURY_TOTAL;
  out["tail_height"] = TAIL_HEIGHT;
  out["tail_subsidy"] = TAIL_SUBSIDY;
  out["target_block_time"] = TARGET_BLOCK_TIME;
  return out;
}

}  // namespace kzr::node::rpc
