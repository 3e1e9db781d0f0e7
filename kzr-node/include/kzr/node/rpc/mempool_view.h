// The memory-pool routes: the pending transactions with the pool's totals (`/api/mempool`), the
// fee suggestion derived from the pool's minimum relay fee rate (`/api/fee-estimate`), and the
// door of a wallet's signed transaction into the pool (POST `/api/tx`).
//
// The builders are pure functions of what the caller read under the memory-pool lock; the caller
// holds that lock (and, for the orphan count, the orphan pool's inside it) for the whole call, so
// one answer is one snapshot. Products saturate at the largest 64-bit value rather than wrap: a
// wrapped rate would tell a wallet to pay almost nothing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "kzr/node/mempool.h"
#include "kzr/node/rpc/router.h"

namespace kzr::node::rpc {

inline constexpr uint64_t kTypicalTxBytes = 7400;

// {"fee", "fee_per_kb", "size", "time" (first seen), "txid", "value" (the output sum, null when it
// does not fit in 64 bits)}.
[[nodiscard]] nlohmann::json mempool_row(const MempoolEntry& entry);

// {"bytes", "count", "min_fee_per_kb", "orphans", "txs"}: one row per entry, the most recently
// seen first (entries seen in the same second keep the pool's own order).
[[nodiscard]] nlohmann::json mempool_json(const Mempool& pool, uint64_t orphans);

// {"min_fee_per_kb": m, "suggested_fee_per_kb": 2m, "typical_fee": 2m × 7400 / 1000,
// "typical_tx_bytes": 7400}, each product saturating.
[[nodiscard]] nlohmann::json fee_estimate_json(uint64_t min_fee_per_kb);

// GET /api/mempool (its body runs on the blocking pool), GET /api/fee-estimate.
asio::awaitable<HttpResponse> handle_mempool(ApiContext context, HttpRequest request);
asio::awaitable<HttpResponse> handle_fee_estimate(ApiContext context, HttpRequest request);

// POST /api/tx with {"hex": …}: the hexadecimal text, trimmed of white space at both ends, must
// decode to exactly one transaction, which the node then admits on its blocking pool (source
// "rpc", no peer). Answers {"accepted": true, "txid": …}, or 400 with "invalid hex", "invalid
// transaction encoding: …" or the pool's refusal, or 500 when the blocking task failed. Records
// nothing itself: the node's admission path keeps the events.
asio::awaitable<HttpResponse> handle_submit_tx(ApiContext context, HttpRequest request);

}  // namespace kzr::node::rpc
