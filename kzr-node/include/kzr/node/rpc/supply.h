// The coin supply and the project fund: the four treasury tranches created at genesis, their
// unlock rule and state (`treasury_json`), and the supply object of `/api/supply` built on it.
//
// Tranche k of the genesis transaction becomes spendable in the block whose height reaches its
// lock height and whose parent's median time past reaches its lock time. Each row shows the
// output's own lock values as the genesis block holds them.
//
// The chain reads are separate short read transactions (tip, next-block context, one per
// tranche); a block connected between them can make one answer mix two tips. Sums and
// differences therefore saturate instead of wrapping. Safe from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "kzr/core/tx.h"
#include "kzr/node/rpc/router.h"
#include "kzr/storage/chain_store.h"

namespace kzr::node::rpc {

inline constexpr std::string_view kSupplyMethodology =
    "existing = sum of all unspent outputs; circulating = existing minus project-fund outputs "
    "whose consensus time-lock has not been reached; emitted = project fund created at genesis + "
    "mining subsidy claimed";
inline constexpr std::string_view kTreasuryRule =
    "tranche k spendable only when height >= k*262800 AND parent median-time-past >= "
    "genesis_time + k*365 days";
inline constexpr std::string_view kTestKeysWarning =
    "treasury keys on this network are INSECURE public test keys";

// A failure a route answers whole: `status` with {"error": text}.
struct RouteFailure {
  unsigned status = 500;
  std::string text;

  friend bool operator==(const RouteFailure&, const RouteFailure&) = default;
};

// One genesis tranche as the next block sees it.
struct TrancheState {
  uint32_t index = 0;
  uint64_t amount = 0;
  uint64_t unlock_height = 0;
  uint64_t unlock_time = 0;
  uint64_t blocks_remaining = 0;   // unlock_height − next height, 0 once reached
  uint64_t seconds_remaining = 0;  // unlock_time − median time past, 0 once reached
  bool spent = false;
  bool unlocked = false;  // both the height and the time are reached

  friend bool operator==(const TrancheState&, const TrancheState&) = default;
};

// Classifies genesis output `index` for the block at `next_height` whose parent's median time
// past is `median_time_past`; `spent` when the output is no longer unspent.
[[nodiscard]] TrancheState classify_tranche(uint32_t index, const core::TxOut& output, bool spent,
                                            uint64_t next_height, uint64_t median_time_past);

// The treasury's three sums: a spent tranche counts as spent whether or not it was unlocked.
struct TrancheTotals {
  uint64_t locked = 0;  // unspent and not unlocked
  uint64_t unlocked_unspent = 0;
  uint64_t spent = 0;

  friend bool operator==(const TrancheTotals&, const TrancheTotals&) = default;
};

[[nodiscard]] TrancheTotals tranche_totals(std::span<const TrancheState> tranches);

// {"amount", "blocks_remaining", "index", "seconds_remaining", "spent", "unlock_height",
// "unlock_time", "unlocked"}.
[[nodiscard]] nlohmann::json tranche_json(const TrancheState& tranche);

// The treasury report of the store's network: its multisig address and custody, the rule, the
// test-key warning (null on mainnet), `total`, one row per genesis output and the sums `locked`
// (unspent, not unlocked), `unlocked_unspent` and `spent`. Fails with 500 and the chain
// database's text, or "no genesis" for a network without a genesis block.
[[nodiscard]] std::expected<nlohmann::json, RouteFailure> treasury_json(
    const storage::ChainStore& store);

// The `/api/supply` object from the tip's height, supply and mined total and the treasury
// report. `emitted` and `remaining_to_mine` saturate, so a mined total above the schedule (a
// damaged record) shows as the schedule's bounds rather than as a wrapped number.
[[nodiscard]] nlohmann::json supply_json(uint64_t height, uint64_t existing, uint64_t mined,
                                         const nlohmann::json& treasury);

// GET /api/supply; GET /api/tokenomics (the issuance constants with the treasury report);
// GET /api/emission?points= (the projection with the tip's height and mined total).
asio::awaitable<HttpResponse> handle_supply(ApiContext context, HttpRequest request);
asio::awaitable<HttpResponse> handle_tokenomics(ApiContext context, HttpRequest request);
asio::awaitable<HttpResponse> handle_emission(ApiContext context, HttpRequest request);

}  // namespace kzr::node::rpc
