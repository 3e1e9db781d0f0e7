// The mining routes: block templates and nonce submission for miners outside the node, and the
// operator's control of the embedded miner.
//
//   GET  /api/mining/template?address=  a template paying `address`, kept as a job (mining_jobs.h)
//   POST /api/mining/submit             {"job_id", "nonce"}: the job's block with that nonce,
//                                       offered to the node as from "external miner"
//   GET  /admin/mining                  the miner status, the payout address's coinbase rewards
//                                       and the processor count
//   POST /admin/mining/start            MineStart: payout address and settings; mining on
//   POST /admin/mining/stop             mining off
//
// The external-miner routes check nothing of the work itself: the node's block acceptance judges
// every submitted block, and a block it refuses is a 200 answer with `accepted` false. Template
// building and block acceptance run on the node's blocking pool (both take the memory-pool or
// store lock and hash).
//
// The administrative handlers read their input first, then run the access check (admin.h). They
// touch the miner state only inside a job on the blocking pool, because a stop joins the miner's
// threads while holding its lock; start and stop hold that lock across the change, their event
// and the status they answer with, taking the event log's lock inside it (miner state first,
// event log second). Events, both at level "info":
//
//   mining_started  "mining started by user: {threads} thread(s), {duty}%"
//                   data: address (the text as the request gave it), duty, threads
//   mining_stopped  "mining stopped by user"; data: {}
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "kzr/consensus/context.h"
#include "kzr/core/address.h"
#include "kzr/node/block_template.h"
#include "kzr/node/rpc/http.h"
#include "kzr/node/rpc/inputs.h"
#include "kzr/node/rpc/mining_jobs.h"
#include "kzr/node/rpc/router.h"
#include "kzr/storage/accept.h"
#include "kzr/storage/error.h"

namespace kzr::node::rpc {

// Where the nonce's eight little-endian bytes sit in the 96-byte header encoding.
inline constexpr uint64_t kNonceOffset = 88;
inline constexpr std::string_view kMiningAlgorithm = "rx/0 (RandomX, unmodified)";
inline constexpr std::string_view kUnknownJob = "unknown or expired job";

// --- Values ----------------------------------------------------------------------------------

// The 256-bit target of compact bits as 64 hexadecimal digits, big-endian; 64 zeros when the
// bits decode to no target.
[[nodiscard]] std::string target_hex(uint32_t bits);

// The template answer: algorithm, bits, fees, header_hex, height, job_id, nonce_offset, reward
// (the coinbase's output sum, null when it overflows), seed_key, target.
[[nodiscard]] nlohmann::json mining_template_json(const BlockTemplate& block_template,
                                                  uint64_t job_id);

// {"accepted": outcome is SideChain or NewTip, "result": the outcome's debug form}.
[[nodiscard]] nlohmann::json mining_submit_json(const storage::AcceptOutcome& outcome);

// The temperature limit raised to at least 50 °C, then lowered to at most 100 °C (infinities
// clamp too; a NaN counts as below 50).
[[nodiscard]] float clamp_max_temp_c(float celsius);

// Sums of the coinbase outputs among `utxos`: mature when spendable in the block at
// `next_height` (its creation height plus `maturity` reached; a sum that overflows is never
// reached), immature otherwise. Outputs of other transactions count in neither. Saturating.
struct CoinbaseRewards {
  uint64_t mature = 0;
  uint64_t immature = 0;

  friend bool operator==(const CoinbaseRewards&, const CoinbaseRewards&) = default;
};
[[nodiscard]] CoinbaseRewards coinbase_rewards(std::span<const consensus::UtxoRecord> utxos,
                                               uint64_t next_height, uint64_t maturity);

// --- Work on the node (blocking: run these on the blocking pool) -----------------------------

// Builds a template paying `payout`, draws its job number and keeps the job in `jobs`; the
// template answer, or 500 with the chain database's or the random source's text (the table is
// then unchanged).
[[nodiscard]] HttpResponse mining_template_response(Node& node, MiningJobs& jobs,
                                                    const core::Address& payout);

// The miner status with `cpu_threads_available` and, when a payout address is set,
// `rewards_mature` and `rewards_immature`; the chain database's error when the rewards cannot
// be read.
[[nodiscard]] std::expected<nlohmann::json, storage::StoreError> admin_mining_json(Node& node);

// Applies `request` (its address already checked as `payout`), records `mining_started` and
// returns the status after the start.
[[nodiscard]] nlohmann::json start_mining(Node& node, const MineStart& request,
                                          const core::Address& payout);

// Stops the miner (joining its threads), records `mining_stopped` and returns the status.
[[nodiscard]] nlohmann::json stop_mining(Node& node);

// --- Handlers --------------------------------------------------------------------------------

asio::awaitable<HttpResponse> handle_mining_template(ApiContext context, HttpRequest request);
asio::awaitable<HttpResponse> handle_mining_submit(ApiContext context, HttpRequest request);
asio::awaitable<HttpResponse> handle_admin_mining(ApiContext context, HttpRequest request);
asio::awaitable<HttpResponse> handle_admin_mining_start(ApiContext context, HttpRequest request);
asio::awaitable<HttpResponse> handle_admin_mining_stop(ApiContext context, HttpRequest request);

}  // namespace kzr::node::rpc
