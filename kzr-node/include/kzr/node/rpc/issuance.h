// The coin's issuance as the API reports and projects it: its constants, the projected emission
// rows of `/api/emission` and the constant part of `/api/tokenomics`.
//
// The subsidy schedule itself is the consensus one (kzr/consensus/subsidy.h); the names here that
// repeat a consensus value are aliases of it, never second copies. The projection assumes
// TARGET_BLOCK_TIME per block whatever the node's network, and counts a treasury tranche as
// unlocked once its lock height is reached (its calendar-time condition is not modelled).
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "kzr/consensus/subsidy.h"
#include "kzr/core/params.h"

namespace kzr::node::rpc {

using consensus::BLOCK_SUBSIDY_BASE;
using consensus::GENESIS_TREASURY_TOTAL;
using consensus::HALVING_INTERVAL;
using consensus::MAX_SUPPLY;

inline constexpr uint64_t COIN = 100'000'000;  // atoms per coin
// The sum of every block subsidy: MAX_SUPPLY less the treasury created at genesis.
inline constexpr uint64_t MINING_SUPPLY = 4'780'000'000'000'000;
// One of the four genesis treasury outputs.
inline constexpr uint64_t TREASURY_TRANCHE = 5'000'000'000'000;
inline constexpr uint64_t SUPPLY_DECIMALS = 8;
// The one height whose subsidy is fixed rather than halved, and that subsidy.
inline constexpr uint64_t TAIL_HEIGHT = consensus::SUBSIDY_SPECIAL_HEIGHT;
inline constexpr uint64_t TAIL_SUBSIDY = consensus::SUBSIDY_SPECIAL_AMOUNT;
// 365 days of TARGET_BLOCK_TIME blocks; treasury tranche k unlocks at height k × BLOCKS_PER_YEAR.
inline constexpr uint64_t BLOCKS_PER_YEAR = 262'800;
inline constexpr uint64_t TARGET_BLOCK_TIME = 120;  // seconds, the design target

// The projection samples heights 0 to EMISSION_HORIZON, which covers the whole issuance.
inline constexpr uint64_t EMISSION_HORIZON = 34'000'000;
inline constexpr uint64_t EMISSION_DEFAULT_POINTS = 120;
inline constexpr uint64_t EMISSION_MIN_POINTS = 10;
inline constexpr uint64_t EMISSION_MAX_POINTS = 1000;

inline constexpr std::string_view kEmissionNote =
    "projection assumes the 120 s target block time; vesting also requires calendar time";

// The number of intervals of a projection: EMISSION_DEFAULT_POINTS when none was asked for,
// otherwise the request held within [EMISSION_MIN_POINTS, EMISSION_MAX_POINTS].
[[nodiscard]] uint64_t emission_points(std::optional<uint64_t> requested);

// The treasury that the projection counts as unlocked at `height`: one TREASURY_TRANCHE for each
// tranche k (0 to 3) with k × BLOCKS_PER_YEAR <= height.
[[nodiscard]] uint64_t project_fund_unlocked_at(uint64_t height);

// Projection row `index` (0 to `points`) of `points` equal steps of horizon / points blocks:
// {"height", "mined" (the scheduled emission at that height), "project_fund_unlocked", "years"}.
// A `points` of 0 counts as 1.
[[nodiscard]] nlohmann::json emission_row(uint64_t index, uint64_t horizon, uint64_t points);

// The `/api/tokenomics` object without its `treasury` member: the constants above and the
// network's block time and coinbase maturity.
[[nodiscard]] nlohmann::json tokenomics_constants_json(const core::NetworkParams& params);

}  // namespace kzr::node::rpc
