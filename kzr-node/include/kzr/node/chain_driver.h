// The chain drivers' surroundings: the events a block outcome becomes, the `Inv` batches of
// transaction announcements, the blocking jobs that peer sessions and the HTTP API await, and
// the thin wrappers that start-up and the HTTP API call (autosave, miner, block template).
//
// Jobs run on the node's blocking pool (`run_blocking`), each holding its own reference to the
// node while it runs, and resume the awaiting coroutine on its own executor with the result of
// the called operation, or with the `JoinError` of a failed task (the starting code decides what
// to do then). A session awaits each job before its next message, so one peer's messages are
// handled strictly in order.
//
// Events of a block outcome (level, kind, message; data keys in the order written):
//   Orphan         info  orphan_block      "orphan block {height} from {source}"
//                                          hash, height, source
//   SideChain      info  side_chain_block  "side-chain block {height} stored from {source}"
//                                          hash, height, source
//   TooLittleWork  warn  deep_fork_block   "block {height} from {source} not stored: its branch
//                                          forks more than 1000 blocks back"; hash, height, source
//   Invalid(e)     warn  invalid_block     "invalid block {height} from {source}: {e}"
//                                          hash, height, reason, source
//   NewTip, D > 0  warn  reorg             "chain reorganisation: {D} block(s) disconnected, new
//                                          tip {H}"; depth, height, source, tip
//   NewTip         info  block_connected   "block {H} connected ({n} tx) from {source}"
//                                          bits, hash, height, source, timestamp, txs
//   store failure  error storage_error     "storage error: {e}"; block
// {height} is the offered block's, {H} and D the outcome's new height and disconnected blocks;
// `hash`, `tip` and `block` are the offered block's hash. Duplicate records nothing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kzr/core/block.h"
#include "kzr/core/tx.h"
#include "kzr/crypto/hash.h"
#include "kzr/network/message.h"
#include "kzr/node/block_template.h"
#include "kzr/node/blocking.h"
#include "kzr/node/files.h"
#include "kzr/node/mempool.h"
#include "kzr/node/miner_supervisor.h"
#include "kzr/node/node.h"
#include "kzr/node/p2p/addr_files.h"
#include "kzr/node/pow_ahead.h"
#include "kzr/storage/accept.h"
#include "kzr/storage/error.h"
#include "kzr/storage/verify.h"

namespace kzr::node {

// Source texts shown in events.
inline constexpr std::string_view kRpcSource = "rpc";
inline constexpr std::string_view kOrphanPoolSource = "orphan pool";
inline constexpr std::string_view kExternalMinerSource = "external miner";
// "peer {id}".
[[nodiscard]] std::string peer_source(uint64_t peer);

inline constexpr std::chrono::milliseconds kMempoolAutosaveInterval{30'000};

// One event as the drivers record it.
struct NodeEvent {
  std::string_view level;  // static texts
  std::string_view kind;
  std::string message;
  nlohmann::json data;

  friend bool operator==(const NodeEvent&, const NodeEvent&) = default;
};

// The events of a block outcome (table above): none for Duplicate, two for a NewTip that
// disconnected blocks.
[[nodiscard]] std::vector<NodeEvent> block_outcome_events(const storage::AcceptOutcome& outcome,
                                                          const core::Block& block,
                                                          std::string_view source);
[[nodiscard]] NodeEvent storage_error_event(const storage::StoreError& error,
                                            const crypto::Hash256& block_hash);

// The chain encoding of a stored block, for a peer's `GetData`; nothing when the block is not
// stored or cannot be read.
[[nodiscard]] std::optional<std::vector<uint8_t>> block_for_getdata(const Node& node,
                                                                    const crypto::Hash256& hash);

// --- Blocking jobs ----------------------------------------------------------------------------

template <typename T>
using JobResult = std::expected<T, JoinError>;
using TxSubmitted = std::expected<crypto::Hash256, MempoolError>;

// Peer sessions.
// The encodings of `hashes`, in order, as `block_for_getdata` reads them, for as many of them as
// come to kGetDataReadBytes (at least one): one trip to the blocking pool for a run of a
// `GetData`'s blocks, since on a node busy hashing each trip waits behind the pool's queue.
inline constexpr uint64_t kGetDataReadBytes = 8 * 1024 * 1024;
asio::awaitable<JobResult<std::vector<std::optional<std::vector<uint8_t>>>>> getdata_blocks_job(
    std::shared_ptr<Node> node, std::vector<crypto::Hash256> hashes);
// `pow`: the block's proof-of-work hash when one was started ahead; taken inside the job.
asio::awaitable<JobResult<storage::AcceptOutcome>> peer_block_job(std::shared_ptr<Node> node,
                                                                  core::Block block, uint64_t peer,
                                                                  PendingPow pow = {});
// The HTTP API.
asio::awaitable<JobResult<TxSubmitted>> api_tx_job(std::shared_ptr<Node> node,
                                                   core::Transaction tx);
asio::awaitable<JobResult<storage::AcceptOutcome>> external_block_job(std::shared_ptr<Node> node,
                                                                      core::Block block);
asio::awaitable<JobResult<std::expected<storage::VerifyOutcome, storage::StoreError>>>
verify_chain_job(std::shared_ptr<Node> node);
// The peer timer.
asio::awaitable<JobResult<std::expected<void, p2p::AddrBookSaveError>>> address_book_save_job(
    std::shared_ptr<Node> node);

// --- Wrappers ---------------------------------------------------------------------------------

// The memory-pool autosave loop over the node's saved memory pool, on its blocking pool. Never
// returns; it ends with its runtime.
asio::awaitable<void> mempool_autosave_task(
    std::shared_ptr<Node> node, std::chrono::milliseconds interval = kMempoolAutosaveInterval);

// The miner supervisor's host made of the node's parts, submitting through `accept_block`. The
// host keeps the node alive.
[[nodiscard]] std::shared_ptr<const MinerHost> miner_host(const std::shared_ptr<Node>& node);
// The miner supervisor loop over `miner_host(node)`. Never returns; it ends with its runtime.
asio::awaitable<void> miner_task(std::shared_ptr<Node> node);

// A block template on the node's tip, paying `payout`, with `tag` in the coinbase.
[[nodiscard]] std::expected<BlockTemplate, std::string> build_block_template(
    Node& node, const core::Lock& payout, std::string_view tag);

}  // namespace kzr::node
