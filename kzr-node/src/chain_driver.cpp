// The chain drivers (`Node::accept_block`, `Node::submit_tx` and the steps they share) and the
// jobs and wrappers around them.
//
// Locking, as the node's header says: the memory-pool, `recent_txids`, orphan-pool and
// peer-table mutexes are taken one at a time and never together; events are recorded, the
// journal written and the peer table called with none of them held.
#include "kzr/node/chain_driver.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "kzr/consensus/error.h"
#include "kzr/core/ids.h"
#include "kzr/node/clock.h"
#include "kzr/node/log.h"
#include "kzr/storage/queries.h"

namespace kzr::node {
namespace {

using crypto::Hash256;
using storage::AcceptOutcome;
namespace msg = network::msg;

// The log target for the debug line about transactions dropped after a new tip.
constexpr std::string_view kNodeTarget = "kzr_node::node";
// This reason contains "missing", so `is_missing_inputs` matches it too.
constexpr std::string_view kAlreadyOrphanReason = "missing inputs (already waiting as orphan)";

// Unpacks a prepared NodeEvent into the event log's push.
void record(EventLog& events, NodeEvent event) {
  events.push(event.level, event.kind, std::move(event.message), std::move(event.data));
}

// The first 16 hex characters of a txid, used in human-readable messages.
std::string txid16(const Hash256& txid) { return txid.to_hex().substr(0, 16); }

// An empty span gives an empty JSON array, not null.
nlohmann::json hex_list(std::span<const Hash256> hashes) {
  nlohmann::json list = nlohmann::json::array();
  for (const Hash256& hash : hashes) list.push_back(hash.to_hex());
  return list;
}

// The sum of the output values; null when it overflows 64 bits.
nlohmann::json output_value(const core::Transaction& tx) {
  uint64_t sum = 0;
  for (const core::TxOut& out : tx.outputs) {
    // The check comes before the add, so the sum never wraps: any output that would overflow the
    // running total gives null.
    if (out.value > std::numeric_limits<uint64_t>::max() - sum) return nullptr;
    sum += out.value;
  }
  return sum;
}

// Missing inputs are recognised only as an Invalid error whose reason text contains "missing";
// other kinds never match.
bool is_missing_inputs(const MempoolError& error) {
  return error.kind == MempoolError::Kind::Invalid &&
         error.reason.find("missing") != std::string::npos;
}

// Both kinds mean the transaction is already known, so callers neither report it as rejected nor
// remember it in `recent_txids`.
bool is_duplicate(const MempoolError& error) {
  return error.kind == MempoolError::Kind::AlreadyInMempool ||
         error.kind == MempoolError::Kind::AlreadyConfirmed;
}

// True when the chain's transaction index knows `txid`; a failed read counts as unknown.
bool is_confirmed(const storage::ChainStore& chain, const Hash256& txid) {
  // The outer result is the read, the inner optional whether the index has the txid; both must
  // hold.
  const auto location = storage::tx_location(chain, txid);
  return location && location->has_value();
}

}  // namespace

// Forms the source label for a peer, such as "peer 7".
std::string peer_source(uint64_t peer) { return fmt::format("peer {}", peer); }

// Turns an acceptance outcome into events: none for Duplicate, one for Orphan, SideChain,
// TooLittleWork or Invalid, and for NewTip a reorg event (only when blocks were disconnected)
// followed by block_connected. NewTip events use `outcome.height`, which can differ from the
// offered header's height when the new tip is an orphan the block released.
std::vector<NodeEvent> block_outcome_events(const AcceptOutcome& outcome, const core::Block& block,
                                            std::string_view source) {
  const std::string hash = core::block_hash(block.header).to_hex();
  const uint64_t height = block.header.height;
  const auto plain = [&](std::string_view level, std::string_view kind, std::string message) {
    return NodeEvent{
        level, kind, std::move(message), {{"hash", hash}, {"height", height}, {"source", source}}};
  };
  std::vector<NodeEvent> events;
  switch (outcome.kind) {
    case AcceptOutcome::Kind::Duplicate:
      break;
    case AcceptOutcome::Kind::Orphan:
      events.push_back(
          plain("info", "orphan_block", fmt::format("orphan block {} from {}", height, source)));
      break;
    case AcceptOutcome::Kind::SideChain:
      events.push_back(plain("info", "side_chain_block",
                             fmt::format("side-chain block {} stored from {}", height, source)));
      break;
    case AcceptOutcome::Kind::TooLittleWork:
      events.push_back(plain(
          "warn", "deep_fork_block",
          fmt::format("block {} from {} not stored: its branch forks more than {} blocks back",
                      height, source, storage::WORK_FLOOR_DEPTH)));
      break;
    case AcceptOutcome::Kind::Invalid: {
      const std::string reason = consensus::fmt_consensus_error(outcome.error);
      NodeEvent event = plain("warn", "invalid_block",
                              fmt::format("invalid block {} from {}: {}", height, source, reason));
      // Invalid events also carry the formatted consensus error as `reason`, besides the message
      // text.
      event.data["reason"] = reason;
      events.push_back(std::move(event));
      break;
    }
    case AcceptOutcome::Kind::NewTip:
      if (outcome.disconnected > 0) {
        events.push_back(
            NodeEvent{"warn",
                      "reorg",
                      fmt::format("chain reorganisation: {} block(s) disconnected, new tip {}",
                                  outcome.disconnected, outcome.height),
                      {{"depth", outcome.disconnected},
                       {"height", outcome.height},
                       {"source", source},
                       {"tip", hash}}});
      }
      events.push_back(NodeEvent{"info",
                                 "block_connected",
                                 fmt::format("block {} connected ({} tx) from {}", outcome.height,
                                             block.txs.size(), source),
                                 {{"bits", block.header.bits},
                                  {"hash", hash},
                                  {"height", outcome.height},
                                  {"source", source},
                                  {"timestamp", block.header.time},
                                  {"txs", block.txs.size()}}});
      break;
  }
  return events;
}

// The block hash goes into the event data so the failing block can be found.
NodeEvent storage_error_event(const storage::StoreError& error, const Hash256& block_hash) {
  return NodeEvent{"error",
                   "storage_error",
                   fmt::format("storage error: {}", storage::store_error_fmt(error)),
                   {{"block", block_hash.to_hex()}}};
}

// Returns nullopt both when the store read fails and when the hash is unknown; otherwise the
// block's encoded bytes.
std::optional<std::vector<uint8_t>> block_for_getdata(const Node& node, const Hash256& hash) {
  const auto block = storage::block_by_hash(*node.chain, hash);
  if (!block || !block->has_value()) return std::nullopt;
  return core::encode_block(**block);
}

// --- Chain driver for blocks ------------------------------------------------------------------

AcceptOutcome Node::accept_block(const core::Block& block, std::string_view source,
                                 std::optional<storage::PowPrecomputed> pow) {
  // The hash is taken before submitting so that a storage error event can still name the block.
  const Hash256 hash = core::block_hash(block.header);
  const auto submitted = storage::submit_block(*chain, block, unix_now(), std::move(pow));
  // A storage failure is recorded and then reported as Duplicate, which makes callers take no
  // further steps for this block.
  if (!submitted) {
    record(events, storage_error_event(submitted.error(), hash));
    return AcceptOutcome::of(AcceptOutcome::Kind::Duplicate);
  }
  const AcceptOutcome& outcome = *submitted;
  // The new tip: the offered block, or an orphan it released (or already a later block).
  std::optional<storage::ChainTip> tip_read;
  // The tip is read only for NewTip. If the read fails, `tip_read` stays empty and the tip watch
  // is not published below.
  if (outcome.kind == AcceptOutcome::Kind::NewTip) {
    if (auto read = storage::chain_tip(*chain)) tip_read = std::move(*read);
  }
  for (NodeEvent& event : block_outcome_events(outcome, block, source)) {
    record(events, std::move(event));
  }
  // Every outcome other than NewTip ends here, after its events are recorded.
  if (outcome.kind != AcceptOutcome::Kind::NewTip) return outcome;

  // One pool lock for revalidation and re-admission together.
  std::vector<Hash256> announced;
  size_t offered = 0;
  size_t readded = 0;
  size_t retried = 0;
  size_t dropped_count = 0;
  {
    auto pool = mempool.lock();
    // Order matters: the pool is first revalidated against the new tip, then it takes back the
    // transactions of disconnected blocks, and only then retries the dropped ones.
    std::vector<core::Transaction> dropped = pool->revalidate_for_tip(*chain);
    std::vector<core::Transaction> back = storage::take_disconnected_txs(*chain);
    offered = back.size();
    for (core::Transaction& tx : back) {
      // Only Regular transactions go back; the coinbases of disconnected blocks are skipped.
      if (tx.kind != core::TxKind::Regular) continue;
      // Each successful add is collected for announcing once the pool lock is released; failed
      // adds are dropped silently.
      if (auto added = pool->add(std::move(tx), *chain)) announced.push_back(added->txid);
    }
    readded = announced.size();
    // Dropped transactions are retried only when something came back, since one may spend outputs
    // of a transaction re-added just above.
    if (offered > 0) {
      for (core::Transaction& tx : dropped) {
        if (auto added = pool->add(std::move(tx), *chain)) announced.push_back(added->txid);
      }
      // Counts only the dropped transactions that got back in: 5 announced with 3 readded gives 2
      // retried.
      retried = announced.size() - readded;
    }
    dropped_count = dropped.size();
  }
  if (offered > 0) {
    events.push("info", "mempool_reorg",
                fmt::format("reorg: {} of {} transaction(s) from disconnected blocks returned to "
                            "the mempool",
                            readded, offered),
                {{"dropped", dropped_count},
                 {"offered", offered},
                 {"readded", readded},
                 {"retried", retried}});
  } else if (dropped_count > 0) {
    log_fmt(LogLevel::Debug, kNodeTarget, "mempool: {} tx dropped after new tip", dropped_count);
  }
  bool to_announce = false;
  // The `|=` keeps every txid going to the peer table with no short-circuit; the announcer is then
  // woken at most once.
  for (const Hash256& txid : announced) to_announce |= peer_table.announce_tx(txid, std::nullopt);
  if (to_announce) tx_announcer.request();

  // Rejections remembered against the old tip may succeed now, so the whole set is cleared on each
  // new tip.
  recent_txids.lock()->clear();
  // Another acceptance may have moved the tip since it was read, and published already: the
  // watch keeps whichever tip has more work.
  if (tip_read) tip_watch.publish(tip_read->hash, tip_read->record.work);
  tip_announcer.request();

  // Orphans of which a missing parent is now confirmed.
  std::vector<core::Transaction> ready;
  {
    auto orphans = orphan_pool.lock();
    // `checked` makes each parent hash tested against the chain only once, however many orphans
    // wait for it.
    HashSet<Hash256> checked;
    std::vector<Hash256> confirmed;
    for (const auto& [_, entry] : orphans->entries()) {
      for (const Hash256& parent : entry.missing) {
        if (checked.insert(parent).second && is_confirmed(*chain, parent)) {
          confirmed.push_back(parent);
        }
      }
    }
    // Children are taken only after the scan, so the orphan pool is not changed while its entries
    // are being iterated.
    for (const Hash256& parent : confirmed) {
      for (core::Transaction& tx : orphans->take_children(parent)) ready.push_back(std::move(tx));
    }
  }
  std::vector<Hash256> work;
  // The retries run after the orphan lock is released, because `accept_tx` takes the pool lock and
  // `keep_orphan_tx` takes the orphan lock again.
  for (const core::Transaction& tx : ready) retry_orphan_tx(tx, work);
  // Parents accepted by the retries release their own waiting orphans in turn.
  process_orphans_after(std::move(work));
  return outcome;
}

// --- Chain driver for transactions ------------------------------------------------------------

std::expected<Hash256, MempoolError> Node::submit_tx(core::Transaction tx, std::string_view source,
                                                     std::optional<uint64_t> peer) {
  const Hash256 id = core::txid(tx);
  // Only peer submissions are short-circuited by the orphan and recent checks; RPC and internal
  // submissions always reach the pool.
  if (peer) {
    if (orphan_pool.lock()->contains(id)) {
      return std::unexpected(MempoolError::invalid(std::string(kAlreadyOrphanReason)));
    }
    if (recent_txids.lock()->contains(id)) {
      return std::unexpected(MempoolError::of(MempoolError::Kind::AlreadyInMempool));
    }
  }
  auto accepted = accept_tx(tx, source, peer);
  if (accepted) {
    // An accepted transaction may be the missing parent of waiting orphans.
    process_orphans_after({*accepted});
    return accepted;
  }
  // A peer's failed transaction is remembered until the next tip, unless it was a duplicate or has
  // just been kept as an orphan.
  if (peer && !is_duplicate(accepted.error()) && !orphan_pool.lock()->contains(id)) {
    recent_txids.lock()->insert(id);
  }
  return accepted;
}

std::expected<Hash256, MempoolError> Node::accept_tx(const core::Transaction& tx,
                                                     std::string_view source,
                                                     std::optional<uint64_t> peer) {
  // The pool lock is held only for the add; events, the journal and the peer table are handled
  // after it is released.
  auto added = mempool.lock()->add(tx, *chain);
  if (!added) {
    const MempoolError& error = added.error();
    // A peer transaction with missing inputs is first offered to the orphan pool. If it is kept,
    // no tx_rejected event is pushed, but the caller still gets the original error.
    if (peer && is_missing_inputs(error) && keep_orphan_tx(tx, peer)) {
      return std::unexpected(error);
    }
    // Duplicates are returned quietly, without a rejection event.
    if (!is_duplicate(error)) {
      const std::string text = mempool_error_fmt(error);
      events.push("warn", "tx_rejected",
                  fmt::format("transaction rejected from {}: {}", source, text),
                  {{"reason", text}, {"source", source}, {"txid", core::txid(tx).to_hex()}});
    }
    return std::unexpected(error);
  }

  const Hash256 id = added->txid;
  const std::string hex = id.to_hex();
  // The replaced transactions are listed by txid in the event.
  if (!added->replaced.empty()) {
    std::vector<Hash256> replaced;
    for (const core::Transaction& old : added->replaced) replaced.push_back(core::txid(old));
    events.push("info", "tx_replaced",
                fmt::format("transaction {} replaced {} mempool transaction(s) with a higher fee "
                            "(from {})",
                            txid16(id), replaced.size(), source),
                {{"replaced", hex_list(replaced)}, {"source", source}, {"txid", hex}});
  }
  // `value` is the output sum, or null when that sum overflows 64 bits.
  events.push("info", "tx_accepted",
              fmt::format("transaction {} accepted to mempool from {}", txid16(id), source),
              {{"inputs", tx.inputs.size()},
               {"outputs", tx.outputs.size()},
               {"size", core::tx_size(tx)},
               {"source", source},
               {"txid", hex},
               {"value", output_value(tx)}});
  // A journal failure is only logged: the transaction stays accepted and is still announced.
  if (auto journal = saved_mempool.append_journal(tx); !journal) {
    log_fmt(LogLevel::Warn, kNodeTarget, "mempool journal write failed: {}",
            file_error_fmt(journal.error()));
  }
  // `announce_tx` gets the source peer (nullopt for local sources) and returns whether the
  // announcer needs waking.
  if (peer_table.announce_tx(id, peer)) tx_announcer.request();
  return id;
}

// Collects the distinct parents that are neither in the pool nor confirmed and stores the orphan
// with that set. Returns false when the orphan pool refuses it, and then nothing is recorded or
// requested.
bool Node::keep_orphan_tx(const core::Transaction& tx, std::optional<uint64_t> peer) {
  std::vector<Hash256> unpooled;
  {
    // The pool lock is released before the chain reads below, so the two are never held together.
    auto pool = mempool.lock();
    HashSet<Hash256> seen;
    for (const core::OutPoint& input : tx.inputs) {
      const Hash256& parent = input.txid.hash;
      if (seen.insert(parent).second && !pool->contains(parent)) unpooled.push_back(parent);
    }
  }
  std::vector<Hash256> unknown;
  for (const Hash256& parent : unpooled) {
    if (!is_confirmed(*chain, parent)) unknown.push_back(parent);
  }
  HashSet<Hash256> missing(unknown.begin(), unknown.end());
  if (!orphan_pool.lock()->insert(tx, std::move(missing), peer)) return false;

  const Hash256 id = core::txid(tx);
  events.push("info", "tx_orphan",
              fmt::format("transaction {} kept as orphan: waiting for {} unknown parent(s)",
                          txid16(id), unknown.size()),
              {{"missing", hex_list(unknown)}, {"txid", id.to_hex()}});
  // The unknown parents are requested from the peer that sent the orphan; the first argument is
  // left empty.
  if (peer) peer_table.request_data(*peer, {}, std::move(unknown));
  return true;
}

// On success the txid goes onto `work` so its own orphans are tried. On missing inputs the
// transaction is kept again with no peer, and any other failure discards it.
void Node::retry_orphan_tx(const core::Transaction& tx, std::vector<Hash256>& work) {
  auto accepted = accept_tx(tx, kOrphanPoolSource, std::nullopt);
  if (accepted) {
    work.push_back(*accepted);
  } else if (is_missing_inputs(accepted.error())) {
    keep_orphan_tx(tx, std::nullopt);
  }
}

// Works through `work` as a stack. `take_children` removes the children it returns, so each orphan
// is taken at most once per insertion and the loop ends.
void Node::process_orphans_after(std::vector<Hash256> work) {
  while (!work.empty()) {
    const Hash256 parent = work.back();
    work.pop_back();
    // The orphan lock is held only for the take, not for the retries.
    const std::vector<core::Transaction> children = orphan_pool.lock()->take_children(parent);
    for (const core::Transaction& child : children) retry_orphan_tx(child, work);
  }
}

// --- Jobs -------------------------------------------------------------------------------------
//
// Each job's function is built before the `co_await`: g++ 12 destroys a capturing temporary
// twice when it is made inside the awaited expression.

asio::awaitable<JobResult<std::vector<std::optional<std::vector<uint8_t>>>>> getdata_blocks_job(
    std::shared_ptr<Node> node, std::vector<Hash256> hashes) {
  // The byte limit is checked before each read, so the last block read may exceed it. Reading
  // stops early, leaving fewer results than hashes; unknown blocks give nullopt and add no bytes.
  auto job = [node, hashes = std::move(hashes)] {
    std::vector<std::optional<std::vector<uint8_t>>> read;
    uint64_t bytes = 0;
    for (const Hash256& hash : hashes) {
      if (bytes >= kGetDataReadBytes) break;
      read.push_back(block_for_getdata(*node, hash));
      if (read.back()) bytes += read.back()->size();
    }
    return read;
  };
  co_return co_await run_blocking(*node->runtime.blocking, std::move(job));
}

asio::awaitable<JobResult<AcceptOutcome>> peer_block_job(std::shared_ptr<Node> node,
                                                         core::Block block, uint64_t peer,
                                                         PendingPow pow) {
  // The source label is formatted before the job runs, and `pow.take()` hands over any precomputed
  // proof-of-work result to acceptance.
  auto job = [node, block = std::move(block), source = peer_source(peer),
              pow = std::move(pow)]() mutable {
    return node->accept_block(block, source, pow.take());
  };
  co_return co_await run_blocking(*node->runtime.blocking, std::move(job));
}

asio::awaitable<JobResult<TxSubmitted>> api_tx_job(std::shared_ptr<Node> node,
                                                   core::Transaction tx) {
  auto job = [node, tx = std::move(tx)]() mutable {
    // API submissions pass no peer, so they skip the orphan and recent-txid checks in `submit_tx`.
    return node->submit_tx(std::move(tx), kRpcSource, std::nullopt);
  };
  co_return co_await run_blocking(*node->runtime.blocking, std::move(job));
}

asio::awaitable<JobResult<AcceptOutcome>> external_block_job(std::shared_ptr<Node> node,
                                                             core::Block block) {
  auto job = [node, block = std::move(block)] {
    // External-miner blocks go through the same acceptance path with no precomputed proof of work.
    return node->accept_block(block, kExternalMinerSource);
  };
  co_return co_await run_blocking(*node->runtime.blocking, std::move(job));
}

asio::awaitable<JobResult<std::expected<storage::VerifyOutcome, storage::StoreError>>>
verify_chain_job(std::shared_ptr<Node> node) {
  auto job = [node] { return storage::verify_chain(*node->chain); };
  co_return co_await run_blocking(*node->runtime.blocking, std::move(job));
}

asio::awaitable<JobResult<std::expected<void, p2p::AddrBookSaveError>>> address_book_save_job(
    std::shared_ptr<Node> node) {
  auto job = [node] { return p2p::save_address_book(node->peer_table, node->config.data_dir); };
  co_return co_await run_blocking(*node->runtime.blocking, std::move(job));
}

// --- Wrappers ---------------------------------------------------------------------------------

asio::awaitable<void> mempool_autosave_task(std::shared_ptr<Node> node,
                                            std::chrono::milliseconds interval) {
  // The saved pool lives inside the node; this handle keeps the node alive with it.
  std::shared_ptr<SavedMempool> saved(node, &node->saved_mempool);
  co_await mempool_autosave_task(std::move(saved), node->runtime.blocking.get(), interval);
}

// Each member shares ownership of the node through an aliasing shared_ptr, so the host keeps the
// whole node alive.
std::shared_ptr<const MinerHost> miner_host(const std::shared_ptr<Node>& node) {
  auto host = std::make_shared<MinerHost>();
  host->executor = node->runtime.executor;
  host->blocking = node->runtime.blocking;
  host->miner = std::shared_ptr<Guarded<MinerState>>(node, &node->miner);
  host->tip_watch = std::shared_ptr<const TipWatch>(node, &node->tip_watch);
  // The revision watch is copied under the pool lock.
  host->mempool_revision = node->mempool.lock()->revision_watch();
  host->build_template = template_builder(std::shared_ptr<const storage::ChainStore>(node->chain),
                                          std::shared_ptr<Guarded<Mempool>>(node, &node->mempool));
  host->randomx_cache = node->runtime.randomx;
  host->events = std::shared_ptr<EventLog>(node, &node->events);
  // Blocks found by the miner are accepted without a precomputed proof of work.
  host->submit = [node](core::Block block, std::string_view source) {
    return node->accept_block(block, source);
  };
  host->gate = std::shared_ptr<FoundBlockGate>(node, &node->found_block_gate);
  return host;
}

asio::awaitable<void> miner_task(std::shared_ptr<Node> node) {
  co_await miner_task(miner_host(node));
}

// The clock argument is left to its default.
std::expected<BlockTemplate, std::string> build_block_template(Node& node, const core::Lock& payout,
                                                               std::string_view tag) {
  return build_block_template(*node.chain, node.mempool, payout, tag);
}

}  // namespace kzr::node
