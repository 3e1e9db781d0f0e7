/*
 * Builds the JSON views of the memory pool and the fee estimate, and serves them along with
 * transaction submission as HTTP handlers. handle_mempool sorts and serializes every entry under
 * the pool lock, running through respond_blocking. The fee estimate reads a single number under
 * the lock directly on the coroutine. handle_submit_tx decodes hex into a transaction and hands it
 * to api_tx_job, mapping a job failure to 500 and a pool rejection to 400.
 */
#include "kzr/node/rpc/mempool_view.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "kzr/core/tx.h"
#include "kzr/crypto/hex.h"
#include "kzr/node/blocking.h"
#include "kzr/node/chain_driver.h"
#include "kzr/node/node.h"
#include "kzr/node/rpc/chain_values.h"
#include "kzr/node/rpc/extract.h"
#include "kzr/node/rpc/extract_input.h"
#include "kzr/node/rpc/response.h"
#include "kzr/node/secrets.h"

namespace kzr::node::rpc {

namespace {

constexpr uint64_t saturating_mul(uint64_t a, uint64_t b) {
  // Caps at UINT64_MAX instead of wrapping, so the fee figures saturate for huge minimum rates.
  return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
}

// One snapshot under one hold of the memory-pool lock, the orphan pool's taken inside it.
nlohmann::json mempool_snapshot(const Node& node) {
  const auto pool = node.mempool.lock();
  const uint64_t orphans = node.orphan_pool.lock()->size();
  return mempool_json(*pool, orphans);
}

}  // namespace

nlohmann::json mempool_row(const MempoolEntry& entry) {
  // The row's value is null in the JSON when output_sum yields nothing.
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
  // Newest first by first_seen; stable_sort keeps the pool's iteration order for entries seen at
  // the same time.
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
  // Twice the minimum rate, applied to kTypicalTxBytes and scaled down from per-kilobyte. For
  // example, a rate of 1000 with 250 typical bytes gives 1000 * 500 / 1000 = 500.
  out["typical_fee"] = saturating_mul(min_fee_per_kb, 2 * kTypicalTxBytes) / 1000;
  out["typical_tx_bytes"] = kTypicalTxBytes;
  return out;
}

asio::awaitable<HttpResponse> handle_mempool(ApiContext context, HttpRequest /*request*/) {
  auto job = [node = context.node] { return json_response(mempool_snapshot(*node)); };
  co_return co_await respond_blocking(*context.node->runtime.blocking, std::move(job));
}

asio::awaitable<HttpResponse> handle_fee_estimate(ApiContext context, HttpRequest /*request*/) {
  const uint64_t min_fee_per_kb = context.node->mempool.lock()->min_fee_per_kb();
  co_return json_response(fee_estimate_json(min_fee_per_kb));
}

asio::awaitable<HttpResponse> handle_submit_tx(ApiContext context, HttpRequest request) {
  auto body = json_body<SubmitTx>(request);
  if (!body) co_return std::move(body.error());
  // Text that is not UTF-8 cannot be hexadecimal digits either.
  const auto trimmed = trim_unicode_space(body->hex);
  const auto bytes = trimmed ? crypto::from_hex(*trimmed) : std::nullopt;
  if (!bytes) co_return api_error(400, "invalid hex");
  auto tx = core::decode_tx_exact(*bytes);
  if (!tx) co_return api_error(400, "invalid transaction encoding: " + core::to_string(tx.error()));

  const auto result = co_await api_tx_job(context.node, std::move(*tx));
  // The outer result fails only when the job itself could not complete; the inner one carries the
  // pool's verdict.
  if (!result) co_return api_error(500, join_error_fmt(result.error()));
  if (!*result) co_return api_error(400, mempool_error_fmt(result->error()));
  nlohmann::json out;
  out["accepted"] = true;
  out["txid"] = result->value().to_hex();
  co_return json_response(out);
}

}  // namespace kzr::node::rpc
