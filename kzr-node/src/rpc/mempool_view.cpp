#include "kzr/node/rpc/mempool_view.h"

#include <algorithm>
#include <vector>

#include "kzr/node/rpc/chain_values.h"

namespace kzr::node::rpc {

namespace {

constexpr uint64_t saturating_mul(uint64_t a, uint64_t b) {
  return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
}

}  // namespace

nlohmann::json mempool_row(const MempoolEntry& entry) {
  const std::optional<uint64_t> value = output_sum(entry.tx);
  nlohmann::json row;
  row["fee"] = entry.fee;
  row["fee_per_kb"] = fee_rate(entry.fee, entry.size);
  row["size"] = entry.size;
  row["time"] = entry.first_seen;
  row["txid"] = entry.txid.to_hex();
  row["value"] = value ? nlohmann::json(*value) : nlohmann::json(nullptr);
  return row;
}

nlohmann::json mempool_json(const Mempool& pool, uint64_t orphans) {
  std::vector<const MempoolEntry*> entries;
  entries.reserve(pool.size());
  for (const auto& [txid, entry] : pool.entries()) entries.push_back(&entry);
  std::stable_sort(
      entries.begin(), entries.end(),
      [](const MempoolEntry* a, const MempoolEntry* b) { return a->first_seen > b->first_seen; });
  nlohmann::json txs = nlohmann::json::array();
  for (const MempoolEntry* entry : entries) txs.push_back(mempool_row(*entry));

  nlohmann::json out;
  out["bytes"] = pool.total_bytes();
  out["count"] = pool.size();
  out["min_fee_per_kb"] = pool.min_fee_per_kb();
  out["orphans"] = orphans;
  out["txs"] = std::move(txs);
  return out;
}

nlohmann::json fee_estimate_json(uint64_t min_fee_per_kb) {
  nlohmann::json out;
  out["min_fee_per_kb"] = min_fee_per_kb;
  out["suggested_fee_per_kb"] = saturating_mul(min_fee_per_kb, 2);
  out["typical_fee"] = saturating_mul(min_fee_per_kb, 2 * kTypicalTxBytes) / 1000;
  out["typical_tx_bytes"] = kTypicalTxBytes;
  return out;
}

}  // namespace kzr::node::rpc
