/*
 * Builds the supply, tokenomics and emission JSON answers from the chain store. treasury_json
 * treats each output of the genesis block's first transaction as a treasury tranche and looks up
 * whether it is still unspent. It classifies each tranche against the next block's height and
 * median time past, then sums the amounts into spent, unlocked-unspent and locked totals.
 * supply_json reads those totals back out of the treasury object to derive circulating and
 * remaining figures. Each handler reads the store and returns a JSON response or an API error.
 */
#include "kzr/node/rpc/supply.h"

#include <fmt/format.h>

#include <vector>

#include "kzr/core/address.h"
#include "kzr/core/ids.h"
#include "kzr/core/params.h"
#include "kzr/node/node.h"
#include "kzr/node/rpc/chain_values.h"
#include "kzr/node/rpc/extract_input.h"
#include "kzr/node/rpc/issuance.h"
#include "kzr/node/rpc/response.h"
#include "kzr/storage/queries.h"

namespace kzr::node::rpc {

// A tranche is unlocked only when both its height lock and its time lock are met. For example,
// lock_height 1000 with the lock time already passed and next_height 900 gives 100
// blocks_remaining, 0 seconds_remaining and unlocked false. Both remainders saturate at zero once
// a lock is passed.
TrancheState classify_tranche(uint32_t index, const core::TxOut& output, bool spent,
                              uint64_t next_height, uint64_t median_time_past) {
  TrancheState tranche;
  tranche.index = index;
  tranche.amount = output.value;
  tranche.unlock_height = output.lock_height;
  tranche.unlock_time = output.lock_time;
  tranche.blocks_remaining = saturating_sub(output.lock_height, next_height);
  tranche.seconds_remaining = saturating_sub(output.lock_time, median_time_past);
  tranche.spent = spent;
  tranche.unlocked = next_height >= output.lock_height && median_time_past >= output.lock_time;
  return tranche;
}

TrancheTotals tranche_totals(std::span<const TrancheState> tranches) {
  TrancheTotals totals;
  for (const TrancheState& tranche : tranches) {
    // Each tranche lands in one bucket, and spent is checked before unlocked, so a spent tranche
    // never counts as unlocked. Sums saturate instead of wrapping.
    uint64_t& sum = tranche.spent      ? totals.spent
                    : tranche.unlocked ? totals.unlocked_unspent
                                       : totals.locked;
    sum = saturating_add(sum, tranche.amount);
  }
  return totals;
}

nlohmann::json tranche_json(const TrancheState& tranche) {
  nlohmann::json row;
  row["amount"] = tranche.amount;
  row["blocks_remaining"] = tranche.blocks_remaining;
  row["index"] = tranche.index;
  row["seconds_remaining"] = tranche.seconds_remaining;
  row["spent"] = tranche.spent;
  row["unlock_height"] = tranche.unlock_height;
  row["unlock_time"] = tranche.unlock_time;
  row["unlocked"] = tranche.unlocked;
  return row;
}

std::expected<nlohmann::json, RouteFailure> treasury_json(const storage::ChainStore& store) {
  const core::NetworkParams& params = store.params();
  const core::Block* genesis = core::genesis_block(params.network);
  // Without a genesis transaction there are no tranches to report, so the route fails with 500.
  if (genesis == nullptr || genesis->txs.empty()) {
    return std::unexpected(RouteFailure{500, "no genesis"});
  }
  const core::Transaction& genesis_tx = genesis->txs.front();
  const crypto::Hash256 genesis_txid = core::txid(genesis_tx);

  auto context = storage::next_block_context(store);
  if (!context)
    return std::unexpected(RouteFailure{500, storage::store_error_fmt(context.error())});

  std::vector<TrancheState> tranches;
  for (uint32_t k = 0; k < genesis_tx.outputs.size(); ++k) {
    const core::TxOut& output = genesis_tx.outputs[k];
    // A failed lookup aborts the whole answer. A successful lookup that finds no entry means the
    // output is no longer unspent, so the tranche is marked spent.
    auto entry = storage::utxo_entry(store, core::OutPoint{{genesis_txid}, k});
    if (!entry) return std::unexpected(RouteFailure{500, storage::store_error_fmt(entry.error())});
    tranches.push_back(classify_tranche(k, output, !entry->has_value(), context->height,
                                        context->median_time_past));
  }
  const TrancheTotals totals = tranche_totals(tranches);
  nlohmann::json rows = nlohmann::json::array();
  for (const TrancheState& tranche : tranches) rows.push_back(tranche_json(tranche));

  // The treasury address is derived from the threshold and key hashes in the network parameters,
  // not read from the genesis outputs.
  const core::Address address{
      core::LockKind::Multisig,
      core::multisig_policy_hash(params.treasury_threshold, params.treasury_key_hashes),
      params.network};
  nlohmann::json out;
  out["address"] = core::format_address(address);
  out["custody"] = fmt::format("{}-of-{} ML-DSA-87 multisig", params.treasury_threshold,
                               params.treasury_key_hashes.size());
  out["locked"] = totals.locked;
  out["rule"] = kTreasuryRule;
  out["spent"] = totals.spent;
  // The warning is null on Mainnet and kTestKeysWarning on every other network.
  out["test_keys_warning"] = params.network == core::Network::Mainnet
                                 ? nlohmann::json(nullptr)
                                 : nlohmann::json(kTestKeysWarning);
  out["total"] = GENESIS_TREASURY_TOTAL;
  out["tranches"] = std::move(rows);
  out["unlocked_unspent"] = totals.unlocked_unspent;
  return out;
}

nlohmann::json supply_json(uint64_t height, uint64_t existing, uint64_t mined,
                           const nlohmann::json& treasury) {
  // A key that is missing or not an unsigned number counts as 0, so a treasury object without the
  // totals still yields figures.
  const auto amount = [&](std::string_view key) -> uint64_t {
    const auto it = treasury.find(key);
    return it != treasury.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
  };
  const uint64_t locked = amount("locked");
  nlohmann::json out;
  // Circulating is the existing supply minus locked treasury tranches, floored at zero; for
  // example, existing 1000 and locked 300 give 700.
  out["circulating"] = saturating_sub(existing, locked);
  out["decimals"] = SUPPLY_DECIMALS;
  // Emitted counts the whole genesis treasury as issued, plus everything mined.
  out["emitted"] = saturating_add(mined, GENESIS_TREASURY_TOTAL);
  out["existing"] = existing;
  out["height"] = height;
  out["max_supply"] = MAX_SUPPLY;
  out["methodology"] = kSupplyMethodology;
  out["mined"] = mined;
  out["mining_supply"] = MINING_SUPPLY;
  out["project_fund"] = GENESIS_TREASURY_TOTAL;
  out["project_locked"] = locked;
  out["project_spent"] = amount("spent");
  out["project_unlocked_unspent"] = amount("unlocked_unspent");
  // Saturates, so mined at or past MINING_SUPPLY reports 0 rather than wrapping.
  out["remaining_to_mine"] = saturating_sub(MINING_SUPPLY, mined);
  return out;
}

asio::awaitable<HttpResponse> handle_supply(ApiContext context, HttpRequest /*request*/) {
  const storage::ChainStore& store = *context.node->chain;
  const auto tip = storage::chain_tip(store);
  // The tip supplies the height, existing supply and mined amount. A store failure here answers
  // 500 before the treasury is read.
  if (!tip) co_return api_error(500, storage::store_error_fmt(tip.error()));
  auto treasury = treasury_json(store);
  if (!treasury) co_return api_error(treasury.error().status, std::move(treasury.error().text));
  co_return json_response(
      supply_json(tip->record.header.height, tip->supply, tip->mined, *treasury));
}

asio::awaitable<HttpResponse> handle_tokenomics(ApiContext context, HttpRequest /*request*/) {
  const storage::ChainStore& store = *context.node->chain;
  auto treasury = treasury_json(store);
  if (!treasury) co_return api_error(treasury.error().status, std::move(treasury.error().text));
  nlohmann::json out = tokenomics_constants_json(store.params());
  out["treasury"] = std::move(*treasury);
  co_return json_response(out);
}

asio::awaitable<HttpResponse> handle_emission(ApiContext context, HttpRequest request) {
  auto query = query_string<EmissionQuery>(request);
  if (!query) co_return std::move(query.error());
  const uint64_t points = emission_points(query->points);
  nlohmann::json projection = nlohmann::json::array();
  // The loop is inclusive, so points gives points + 1 rows, numbered 0 through points.
  for (uint64_t i = 0; i <= points; ++i) {
    projection.push_back(emission_row(i, EMISSION_HORIZON, points));
  }
  // The tip is read only after the projection, which does not use it; a store failure still
  // discards the projection and answers 500.
  const auto tip = storage::chain_tip(*context.node->chain);
  if (!tip) co_return api_error(500, storage::store_error_fmt(tip.error()));
  nlohmann::json out;
  out["current"] = {{"height", tip->record.header.height}, {"mined", tip->mined}};
  out["note"] = kEmissionNote;
  out["projection"] = std::move(projection);
  co_return json_response(out);
}

}  // namespace kzr::node::rpc
