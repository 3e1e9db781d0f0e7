#include "kzr/node/p2p/sync.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "kzr/consensus/error.h"
#include "kzr/core/block.h"
#include "kzr/core/ids.h"
#include "kzr/core/tx.h"
#include "kzr/node/blocking.h"
#include "kzr/node/chain_driver.h"
#include "kzr/node/keyed_hash.h"
#include "kzr/node/log.h"
#include "kzr/node/node.h"
#include "kzr/node/p2p/peer_table.h"
#include "kzr/node/p2p/session.h"
#include "kzr/storage/queries.h"

namespace kzr::node::p2p {
namespace {

namespace msg = network::msg;
using crypto::Hash256;
using storage::AcceptOutcome;

constexpr std::string_view kP2pLogTarget = "kzr_node::p2p";

// Transaction replies to one `GetData` read from the pool under one hold of its lock, and block
// replies read in one job on the blocking pool (within kGetDataReadBytes).
constexpr size_t kTxRepliesPerLock = 64;
constexpr size_t kBlocksPerRead = 16;

// Rejection reasons that say the transaction may become valid later (parents not seen yet,
// locks and maturity not reached): an honest peer can send those.
constexpr std::array<std::string_view, 3> kPendingReasons{"missing", "time-locked", "maturity"};

// Whether the block is to be fetched: no header of it is stored and the orphan pool does not
// hold it (it joins the chain when its parent does). A failed lookup makes it unwanted.
bool wanted_block(const Node& node, const Hash256& hash) {
  const auto stored = storage::has_header(*node.chain, hash);
  return stored && !*stored && !storage::holds_orphan(*node.chain, hash);
}

// Asks the peer, in one `GetData`, for `txs` and for the blocks it offered that are due (see
// `PeerTable::pick_offered_blocks`); those stored or held meanwhile are dropped. The number of
// blocks asked.
size_t request_offered(Node& node, uint64_t peer, std::vector<Hash256> txs = {}) {
  std::vector<Hash256> blocks = node.peer_table.pick_offered_blocks(peer);
  std::erase_if(blocks, [&](const Hash256& hash) { return !wanted_block(node, hash); });
  if (blocks.empty() && txs.empty()) return 0;
  const size_t tx_count = txs.size();
  const auto asked = node.peer_table.request_data(peer, std::move(blocks), std::move(txs));
  if (!asked) return 0;
  log_fmt(LogLevel::Debug, kP2pLogTarget, "peer {}: asking for {} block(s) and {} transaction(s)",
          peer, *asked, tx_count);
  return *asked;
}

// Takes back the requests of the peers that stall the download; true when there were any.
bool take_back_stalled(Node& node) {
  const std::vector<uint64_t> stalled = node.peer_table.take_back_stalled();
  for (const uint64_t id : stalled) {
    log_fmt(LogLevel::Info, kP2pLogTarget,
            "peer {}: stalled the block download while another peer offers the blocks; its "
            "requests go to the others and it is disconnected",
            id);
  }
  return !stalled.empty();
}

// Asks every peer for the blocks it offers that are due.
void request_offered_of_all(Node& node) {
  std::vector<uint64_t> ids;
  {
    auto locked = node.peer_table.lock();
    for (const auto& [id, _] : locked->peers) ids.push_back(id);
  }
  for (const uint64_t id : ids) request_offered(node, id);
}

// After a processed block: more of what the peer offers, or, when nothing is in flight and the
// peer is still ahead, `GetBlocks`. A stall taken back meanwhile sends its blocks to the others.
void continue_sync(Node& node, uint64_t peer) {
  if (take_back_stalled(node)) request_offered_of_all(node);
  if (request_offered(node, peer) > 0 || node.peer_table.in_flight_of(peer) != 0) return;
  const uint64_t local = local_height(node);
  const auto height = node.peer_table.height_of(peer);
  if (height && *height > local) send_getblocks(node, peer);
}

// Submits one transaction the peer sent and scores the peer for what is its fault. Blocks; runs on
// the blocking pool.
void judge_tx(Node& node, uint64_t peer, ReceivedTx received) {
  PeerTable& table = node.peer_table;
  if (!received) {
    table.misbehave(node.events, peer, 50,
                    fmt::format("undecodable tx: {}", core::to_string(received.error())));
    return;
  }
  const auto submitted = node.submit_tx(std::move(*received), peer_source(peer), peer);
  if (submitted) {
    table.on_tx_received(peer);
    return;
  }
  const MempoolError& error = submitted.error();
  // A refusal caused by this node's own chain database says nothing about the peer.
  if (error.kind != MempoolError::Kind::Invalid || error.local) return;
  for (const std::string_view pending : kPendingReasons) {
    if (error.reason.find(pending) != std::string::npos) return;
  }
  table.misbehave(node.events, peer, 10, fmt::format("invalid tx: {}", error.reason));
}

}  // namespace

uint64_t local_height(const Node& node) {
  const auto tip = storage::chain_tip(*node.chain);
  return tip ? tip->record.header.height : 0;
}

void send_getblocks(Node& node, uint64_t peer) {
  auto locator = storage::block_locator(*node.chain);
  if (!locator) return;
  node.peer_table.send_to(peer, msg::GetBlocks{std::move(*locator)});
}

void resume_downloads(Node& node) {
  take_back_stalled(node);
  request_offered_of_all(node);
}

void handle_inv(Node& node, uint64_t peer, const msg::Inv& inv) {
  std::vector<Hash256> blocks;
  for (const Hash256& hash : inv.blocks) {
    if (wanted_block(node, hash)) blocks.push_back(hash);
  }
  // Announced, they are known to the peer and never announced back to it.
  node.peer_table.note_known_txs(peer, inv.txs);
  std::vector<Hash256> txs;
  {
    const auto pool = node.mempool.lock();
    const auto orphans = node.orphan_pool.lock();
    for (const Hash256& txid : inv.txs) {
      if (!pool->contains(txid) && !orphans->contains(txid)) txs.push_back(txid);
    }
  }
  bool stalled = false;
  if (!blocks.empty()) {
    node.peer_table.offer_blocks(peer, blocks);
    // This peer may offer a block that another peer stalls on.
    stalled = take_back_stalled(node);
  }
  request_offered(node, peer, std::move(txs));
  if (stalled) request_offered_of_all(node);
}

void handle_getblocks(Node& node, uint64_t peer, const msg::GetBlocks& request) {
  auto hashes = storage::locate_main_hashes(*node.chain, request.locator, kGetBlocksReply);
  if (!hashes || hashes->empty()) return;
  node.peer_table.send_to(peer, msg::Inv{std::move(*hashes), {}});
}

asio::awaitable<bool> handle_getdata(std::shared_ptr<Node> node, uint64_t peer,
                                     msg::GetData request) {
  HashSet<Hash256> seen;
  std::vector<Hash256> blocks;
  for (const Hash256& hash : request.blocks) {
    if (seen.insert(hash).second) blocks.push_back(hash);
  }
  std::vector<Hash256> missing_blocks;
  for (size_t at = 0; at < blocks.size();) {
    const size_t count = std::min(kBlocksPerRead, blocks.size() - at);
    std::vector<Hash256> chunk(blocks.begin() + static_cast<std::ptrdiff_t>(at),
                               blocks.begin() + static_cast<std::ptrdiff_t>(at + count));
    auto read = co_await getdata_blocks_job(node, std::move(chunk));
    if (!read) {
      // A failed job reads nothing: its blocks are reported missing.
      missing_blocks.insert(missing_blocks.end(), blocks.begin() + static_cast<std::ptrdiff_t>(at),
                            blocks.begin() + static_cast<std::ptrdiff_t>(at + count));
      at += count;
      continue;
    }
    for (std::optional<std::vector<uint8_t>>& encoded : *read) {
      const Hash256& hash = blocks[at++];
      if (!encoded) {
        missing_blocks.push_back(hash);
        continue;
      }
      // The message is built before the co_await: g++ 12 mishandles a temporary of class type
      // inside a co_await expression.
      network::NetMessage reply = msg::Block{std::move(*encoded)};
      if (!co_await send_with_timeout(node, peer, std::move(reply))) co_return false;
    }
  }
  std::vector<Hash256> txids;
  for (const Hash256& txid : request.txs) {
    if (seen.insert(txid).second) txids.push_back(txid);
  }
  std::vector<Hash256> missing_txs;
  for (size_t at = 0; at < txids.size(); at += kTxRepliesPerLock) {
    const std::span<const Hash256> chunk =
        std::span(txids).subspan(at, std::min(kTxRepliesPerLock, txids.size() - at));
    // The pool's lock is taken once for a run of replies, and never held across a send: while
    // the node admits a burst, its admissions queue for that lock, and a reply that took it
    // for itself alone would wait behind them each time.
    std::vector<std::optional<std::vector<uint8_t>>> encoded;
    {
      const auto pool = node->mempool.lock();
      for (const Hash256& txid : chunk) {
        const auto it = pool->entries().find(txid);
        encoded.push_back(it == pool->entries().end()
                              ? std::nullopt
                              : std::optional(core::encode_tx(it->second.tx)));
      }
    }
    for (size_t i = 0; i < chunk.size(); ++i) {
      if (!encoded[i]) {
        missing_txs.push_back(chunk[i]);
        continue;
      }
      network::NetMessage reply = msg::Tx{std::move(*encoded[i])};
      if (!co_await send_with_timeout(node, peer, std::move(reply))) co_return false;
    }
  }
  if (!missing_blocks.empty() || !missing_txs.empty()) {
    node->peer_table.send_to(peer,
                             msg::NotFound{std::move(missing_blocks), std::move(missing_txs)});
  }
  co_return true;
}

ReceivedBlock receive_block(msg::Block message) {
  return ReceivedBlock{core::decode_block_exact(message.block), {}};
}

PendingPow start_block_pow(Node& node, const core::BlockHeader& header,
                           const storage::UnstoredHeaders& unstored) {
  const auto stored = storage::has_header(*node.chain, core::block_hash(header));
  if (!stored || *stored) return {};
  const auto seed = storage::branch_seed(*node.chain, header, unstored);
  if (!seed || !seed->has_value()) return {};
  return node.pow_ahead.start(header, **seed);
}

asio::awaitable<BlockJudgement> handle_block(std::shared_ptr<Node> node, uint64_t peer,
                                             msg::Block message) {
  // Built before the co_await: g++ 12 mishandles a temporary of class type inside a co_await
  // expression.
  ReceivedBlock received = receive_block(std::move(message));
  co_return co_await handle_block(node, peer, std::move(received));
}

asio::awaitable<BlockJudgement> handle_block(std::shared_ptr<Node> node, uint64_t peer,
                                             ReceivedBlock received) {
  PeerTable& table = node->peer_table;
  auto& decoded = received.block;
  if (!decoded) {
    table.misbehave(node->events, peer, 50,
                    fmt::format("undecodable block: {}", core::to_string(decoded.error())));
    co_return BlockJudgement::Failed;
  }
  const Hash256 hash = core::block_hash(decoded->header);
  const bool requested = table.awaits_block(peer, hash);
  if (!requested) {
    const auto parent = storage::has_header(*node->chain, decoded->header.prev_hash);
    if (!parent || !*parent) {
      table.misbehave(node->events, peer, 5, "unrequested orphan block");
      co_return BlockJudgement::Failed;
    }
  }

  const uint64_t height = decoded->header.height;
  const auto outcome =
      co_await peer_block_job(node, std::move(*decoded), peer, std::move(received.pow));
  // The copy is answered once processed: until the block is stored (or held as an orphan) no
  // other peer is asked for it.
  if (requested) table.answer_block(peer, hash);
  table.on_block_received(peer, height, outcome && outcome->kind == AcceptOutcome::Kind::NewTip);
  if (!outcome) {
    continue_sync(*node, peer);
    co_return BlockJudgement::Neutral;
  }
  switch (outcome->kind) {
    case AcceptOutcome::Kind::Invalid:
      if (outcome->error.kind == consensus::ConsensusError::Kind::TimeTooNew) {
        table.misbehave(node->events, peer, 5, "block too far in the future");
      } else {
        table.misbehave(
            node->events, peer, 100,
            fmt::format("invalid block: {}", consensus::fmt_consensus_error(outcome->error)));
      }
      co_return BlockJudgement::Failed;
    case AcceptOutcome::Kind::TooLittleWork:
      table.misbehave(node->events, peer, 5, "block on a branch forking too deep");
      co_return BlockJudgement::Failed;
    case AcceptOutcome::Kind::Orphan:
      // The blocks still in flight or offered may bring its parent: the branch is asked for only
      // once they are all in.
      if (request_offered(*node, peer) == 0 && table.in_flight_of(peer) == 0) {
        send_getblocks(*node, peer);
      }
      co_return BlockJudgement::Neutral;
    case AcceptOutcome::Kind::Duplicate:
      continue_sync(*node, peer);
      co_return BlockJudgement::Neutral;
    case AcceptOutcome::Kind::SideChain:
    case AcceptOutcome::Kind::NewTip:
      if (requested) table.block_download_succeeded();
      continue_sync(*node, peer);
      co_return BlockJudgement::Connected;
  }
  co_return BlockJudgement::Neutral;
}

ReceivedTx receive_tx(msg::Tx message) { return core::decode_tx_exact(message.tx); }

asio::awaitable<void> handle_tx(std::shared_ptr<Node> node, uint64_t peer, msg::Tx message) {
  std::vector<ReceivedTx> received;
  received.push_back(receive_tx(std::move(message)));
  co_await handle_txs(node, peer, std::move(received));
}

asio::awaitable<void> handle_txs(std::shared_ptr<Node> node, uint64_t peer,
                                 std::vector<ReceivedTx> received,
                                 std::shared_ptr<network::DisconnectSignal> stop) {
  for (const ReceivedTx& tx : received) {
    // Sent by the peer, it is known to it (never announced back) and answers its request.
    if (tx) node->peer_table.tx_sent_by(peer, core::txid(*tx));
  }
  auto job = [node, peer, received = std::move(received), stop]() mutable {
    for (ReceivedTx& tx : received) {
      if (stop && stop->raised()) return;
      judge_tx(*node, peer, std::move(tx));
    }
  };
  std::ignore = co_await run_blocking(*node->runtime.blocking, std::move(job));
}

void handle_notfound(Node& node, uint64_t peer, const msg::NotFound& missing) {
  node.peer_table.on_not_found(peer, missing.blocks, missing.txs);
  // Another peer may offer the blocks this one lacks.
  if (!missing.blocks.empty()) request_offered_of_all(node);
}

}  // namespace kzr::node::p2p
