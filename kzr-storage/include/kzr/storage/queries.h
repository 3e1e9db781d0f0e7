// Reads of the chain database: the tip, lookups by height, hash, txid and outpoint, a summary of a
// main-chain block, the block locator and the reply to one, the context of the next block, the
// two address-index scans, and the handle's two in-memory views.
//
// None of these takes `store_lock`. Each runs in one read transaction of its own and so answers
// from one committed state, also while block processing commits beside it. A row a consistent
// chain always has (a meta key, the tip's header, an indexed block) that is missing or unreadable
// is `StoreError::Corrupt` with a fixed label; an unknown hash, height, txid or outpoint is
// answered with nothing. Any thread may call any of them at any time.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kzr/consensus/context.h"
#include "kzr/core/block.h"
#include "kzr/core/tx.h"
#include "kzr/storage/chain_store.h"
#include "kzr/storage/error.h"
#include "kzr/storage/records.h"

namespace kzr::storage {

struct ChainTip {
  Hash256 hash;         // meta "tip"
  HeaderRecord record;  // its header (the height is the chain height), work and status
  uint64_t supply = 0;  // meta "supply": the value of all unspent outputs
  uint64_t mined = 0;   // meta "mined": what the main-chain blocks above genesis minted
};

struct MainBlockSummary {
  Hash256 hash;
  core::BlockHeader header;
  uint32_t tx_count = 0;
  core::Transaction coinbase_tx;  // the block's first transaction
  uint64_t size = 0;              // length of the stored block encoding
};

struct LockHistoryEntry {
  uint64_t height = 0;
  Hash256 txid;

  friend bool operator==(const LockHistoryEntry&, const LockHistoryEntry&) = default;
};

// The context of the block that would extend the tip.
struct BlockContext {
  Hash256 tip_hash;
  Hash256 seed_hash;  // main-chain hash at seed_height(height): the next block's RandomX key
  uint64_t height = 0;
  uint64_t min_time = 0;  // median_time_past + 1
  uint64_t median_time_past = 0;
  uint32_t bits = 0;  // the difficulty rule over the tip and its ancestors
};

// Labels: "tip", "hash", "supply", "mined", "u64", "tip header", "header meta".
[[nodiscard]] std::expected<ChainTip, StoreError> chain_tip(const ChainStore& store);
// Label: "hash".
[[nodiscard]] std::expected<std::optional<Hash256>, StoreError> main_hash_at(
    const ChainStore& store, uint64_t height);
// Label: "header meta".
[[nodiscard]] std::expected<std::optional<HeaderRecord>, StoreError> header_by_hash(
    const ChainStore& store, const Hash256& hash);
// Whether `headers` holds the hash, whatever its status; the record is not read.
[[nodiscard]] std::expected<bool, StoreError> has_header(const ChainStore& store,
                                                         const Hash256& hash);
// Label: "block" (does not decode, or bytes left over).
[[nodiscard]] std::expected<std::optional<core::Block>, StoreError> block_by_hash(
    const ChainStore& store, const Hash256& hash);
// Decodes only the header, the count (at most 10,000) and the first transaction. Labels: "hash",
// "block", "block without coinbase".
[[nodiscard]] std::expected<std::optional<MainBlockSummary>, StoreError> block_at_height(
    const ChainStore& store, uint64_t height);
// Label: "txloc".
[[nodiscard]] std::expected<std::optional<TxLocation>, StoreError> tx_location(
    const ChainStore& store, const Hash256& txid);
// Labels: "txloc", "block", "indexed block", "tx index".
[[nodiscard]] std::expected<std::optional<std::pair<core::Transaction, TxLocation>>, StoreError>
transaction_by_id(const ChainStore& store, const Hash256& txid);
// Label: "utxo".
[[nodiscard]] std::expected<std::optional<consensus::UtxoEntry>, StoreError> utxo_entry(
    const ChainStore& store, const core::OutPoint& out_point);
// Blocks held in the orphan pool.
[[nodiscard]] uint64_t orphan_count(const ChainStore& store);
// Whether the orphan pool holds the block with this hash.
[[nodiscard]] bool holds_orphan(const ChainStore& store, const Hash256& hash);
// Takes the regular transactions of the blocks disconnected since the last call, oldest block
// first, leaving the list empty.
[[nodiscard]] std::vector<core::Transaction> take_disconnected_txs(ChainStore& store);
// The tip and the nine heights below it, then heights further down at doubling steps, then
// genesis.
[[nodiscard]] std::expected<std::vector<Hash256>, StoreError> block_locator(
    const ChainStore& store);
// The main-chain hashes after the first locator entry that is on the main chain (after genesis
// when none is), at most `limit`. Never genesis; empty when that entry is the tip.
[[nodiscard]] std::expected<std::vector<Hash256>, StoreError> locate_main_hashes(
    const ChainStore& store, std::span<const Hash256> locator, uint64_t limit);

// The RandomX seed height of a block at `height`: 0 up to epoch + lag, then (height - lag - 1)
// rounded down to a multiple of the epoch.
[[nodiscard]] uint64_t seed_height(uint64_t height, const core::NetworkParams& params);
// Labels: "tip", "hash", "header meta", "ancestor", "seed".
[[nodiscard]] std::expected<BlockContext, StoreError> next_block_context(const ChainStore& store);

// Every unspent output indexed under the lock hash, by txid bytes then output index. An index row
// without its `utxo` row is skipped. Labels: "lock_utxo", "utxo".
[[nodiscard]] std::expected<std::vector<consensus::UtxoRecord>, StoreError> utxos_by_lock(
    const ChainStore& store, const Hash256& lock_hash);
// The newest `limit` history rows of the lock hash: height, then position, then txid, all
// descending. A limit of 0 gives nothing. Label: "lock_tx" (a key shorter than 76 bytes).
[[nodiscard]] std::expected<std::vector<LockHistoryEntry>, StoreError> history_by_lock(
    const ChainStore& store, const Hash256& lock_hash, uint64_t limit);

}  // namespace kzr::storage
