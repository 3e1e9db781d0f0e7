/*
 * Answers read-only questions about the stored chain: tip, blocks and headers by hash or height,
 * transactions, unspent outputs, per-lock history, locators and the context for the next block.
 * Each public query opens its own read transaction with begin_read, so all rows one call reads
 * come from a single state of the file. Tables are reached by name: main_chain maps height to
 * hash, headers and blocks map hash to record and encoded block, tx_index maps txid to location,
 * and meta holds tip, supply and mined. An absent row gives an empty optional, while a row that
 * cannot be decoded or contradicts another gives StoreError::corrupt with a label. The orphan and
 * disconnected lists are read under their own mutexes and take no transaction.
 */
#include "kzr/storage/queries.h"

#include <utility>

#include "bytes.h"
#include "kzr/pow/difficulty.h"
#include "kzr/pow/randomx.h"
#include "readers.h"
#include "store_access.h"

namespace kzr::storage {

namespace {

using BytesTable = vost::ReadOnlyTable<vost::BytesKey>;
using HeightTable = vost::ReadOnlyTable<vost::U64Key>;

// Empty optional when the hash has no row; a row that decode_block_exact rejects is reported as
// corrupt "block".
std::expected<std::optional<core::Block>, StoreError> read_block(const BytesTable& blocks,
                                                                 const Hash256& hash) {
  auto row = get_row(blocks, hash.span());
  if (!row) return std::unexpected(row.error());
  if (!row->has_value()) return std::optional<core::Block>();
  auto block = core::decode_block_exact((*row)->bytes());
  if (!block) return std::unexpected(StoreError::corrupt("block"));
  return std::optional<core::Block>(std::move(*block));
}

}  // namespace

// Takes the caller's transaction so that block_locator and locate_main_hashes read the tip from
// the same state as their other rows. The tip hash, supply and mined come from meta, and the tip's
// header record must exist or the result is corrupt "tip header".
std::expected<ChainTip, StoreError> read_chain_tip(const vost::ReadTransaction& txn) {
  auto meta = open_read<vost::TextKey>(txn, tables::meta);
  if (!meta) return std::unexpected(meta.error());
  const auto tip = meta_tip(*meta);
  if (!tip) return std::unexpected(tip.error());
  const auto supply = meta_u64(*meta, meta_keys::supply, "supply");
  if (!supply) return std::unexpected(supply.error());
  const auto mined = meta_u64(*meta, meta_keys::mined, "mined");
  if (!mined) return std::unexpected(mined.error());
  auto headers = open_read<vost::BytesKey>(txn, tables::headers);
  if (!headers) return std::unexpected(headers.error());
  auto record = header_record_at(*headers, *tip);
  if (!record) return std::unexpected(record.error());
  if (!record->has_value()) return std::unexpected(StoreError::corrupt("tip header"));
  return ChainTip{.hash = *tip, .record = **record, .supply = *supply, .mined = *mined};
}

// Gives the key range of every key that starts with the 32-byte lock hash: start is the hash
// itself, end is the shortest key above them all. Trailing 0xff bytes are dropped and the last
// remaining byte is raised by one, so a hash ending 0x12 0xff 0xff gives a 30-byte end ending
// 0x13. A hash of only 0xff bytes has no such key, and end stays empty for an unbounded scan.
LockRange lock_range(const Hash256& lock_hash) {
  const auto& bytes = lock_hash.bytes();
  LockRange range{.start = {bytes.begin(), bytes.end()}, .end = std::nullopt};
  for (size_t i = bytes.size(); i > 0; --i) {
    if (bytes[i - 1] != 0xff) {
      std::vector<uint8_t> end(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(i));
      ++end.back();
      range.end = std::move(end);
      break;
    }
  }
  return range;
}

// Opens its own read transaction; callers that need the tip alongside other reads use
// read_chain_tip with their transaction instead.
std::expected<ChainTip, StoreError> chain_tip(const ChainStore& store) {
  auto txn = begin_read(store);
  if (!txn) return std::unexpected(txn.error());
  return read_chain_tip(*txn);
}

std::expected<std::optional<Hash256>, StoreError> main_hash_at(const ChainStore& store,
                                                               uint64_t height) {
  auto txn = begin_read(store);
  if (!txn) return std::unexpected(txn.error());
  auto main_chain = open_read<vost::U64Key>(*txn, tables::main_chain);
  if (!main_chain) return std::unexpected(main_chain.error());
  return main_hash_in(*main_chain, height);
}

std::expected<std::optional<HeaderRecord>, StoreError> header_by_hash(const ChainStore& store,
                                                                      const Hash256& hash) {
  auto txn = begin_read(store);
  if (!txn) return std::unexpected(txn.error());
  auto headers = open_read<vost::BytesKey>(*txn, tables::headers);
  if (!headers) return std::unexpected(headers.error());
  return header_record_at(*headers, hash);
}

std::expected<bool, StoreError> has_header(const ChainStore& store, const Hash256& hash) {
  auto txn = begin_read(store);
  if (!txn) return std::unexpected(txn.error());
  auto headers = open_read<vost::BytesKey>(*txn, tables::headers);
  if (!headers) return std::unexpected(headers.error());
  // The row is a view into its page: nothing is copied.
  auto row = get_row(*headers, hash.span());
  if (!row) return std::unexpected(row.error());
  return row->has_value();
}

std::expected<std::optional<core::Block>, StoreError> block_by_hash(const ChainStore& store,
                                                                    const Hash256& hash) {
  auto txn = begin_read(store);
  if (!txn) return std::unexpected(txn.error());
  auto blocks = open_read<vost::BytesKey>(*txn, tables::blocks);
  if (!blocks) return std::unexpected(blocks.error());
  return read_block(*blocks, hash);
}

// Decodes only the header, the transaction count and the coinbase from the stored bytes, not the
// whole block, while size is the full stored length. A count above core::kMaxBlockTxs fails
// decoding, and a count of zero is corrupt since every stored block must start with a coinbase.
std::expected<std::optional<MainBlockSummary>, StoreError> block_at_height(const ChainStore& store,
                                                                           uint64_t height) {
  auto txn = begin_read(store);
  if (!txn) return std::unexpected(txn.error());
  auto main_chain = open_read<vost::U64Key>(*txn, tables::main_chain);
  if (!main_chain) return std::unexpected(main_chain.error());
  const auto hash = main_hash_in(*main_chain, height);
  if (!hash) return std::unexpected(hash.error());
  if (!hash->has_value()) return std::optional<MainBlockSummary>();
  auto blocks = open_read<vost::BytesKey>(*txn, tables::blocks);
  if (!blocks) return std::unexpected(blocks.error());
  auto row = get_row(*blocks, (*hash)->span());
  if (!row) return std::unexpected(row.error());
  // A main-chain height whose block row is missing yields no summary rather than an error, unlike
  // transaction_by_id, which treats a missing indexed block as corrupt.
  if (!row->has_value()) return std::optional<MainBlockSummary>();

  const auto bytes = (*row)->bytes();
  core::Decoder dec(bytes);
  auto header = core::decode_header(dec);
  if (!header) return std::unexpected(StoreError::corrupt("block"));
  const auto count = dec.read_count(core::kMaxBlockTxs);
  if (!count) return std::unexpected(StoreError::corrupt("block"));
  if (*count == 0) return std::unexpected(StoreError::corrupt("block without coinbase"));
  auto coinbase = core::decode_tx(dec);
  if (!coinbase) return std::unexpected(StoreError::corrupt("block"));
  return std::optional<MainBlockSummary>(MainBlockSummary{.hash = **hash,
                                                          .header = *header,
                                                          .tx_count = *count,
                                                          .coinbase_tx = std::move(*coinbase),
                                                          .size = bytes.size()});
}

std::expected<std::optional<TxLocation>, StoreError> tx_location(const ChainStore& store,
                                                                 const Hash256& txid) {
  auto txn = begin_read(store);
  if (!txn) return std::unexpected(txn.error());
  auto tx_index = open_read<vost::BytesKey>(*txn, tables::tx_index);
  if (!tx_index) return std::unexpected(tx_index.error());
  auto row = get_row(*tx_index, txid.span());
  if (!row) return std::unexpected(row.error());
  if (!row->has_value()) return std::optional<TxLocation>();
  auto location = decode_tx_location((*row)->bytes());
  if (!location) return std::unexpected(location.error());
  return std::optional<TxLocation>(*location);
}

// Follows tx_index to the block and position, then decodes the whole block and moves the
// transaction out of it. A location whose block is missing, or whose position is at or past the
// block's transaction count, means the index and blocks disagree and is reported as corrupt.
std::expected<std::optional<std::pair<core::Transaction, TxLocation>>, StoreError>
transaction_by_id(const ChainStore& store, const Hash256& txid) {
  using Found = std::optional<std::pair<core::Transaction, TxLocation>>;
  auto txn = begin_read(store);
  if (!txn) return std::unexpected(txn.error());
  auto tx_index = open_read<vost::BytesKey>(*txn, tables::tx_index);
  if (!tx_index) return std::unexpected(tx_index.error());
  auto row = get_row(*tx_index, txid.span());
  if (!row) return std::unexpected(row.error());
  if (!row->has_value()) return Found();
  const auto location = decode_tx_location((*row)->bytes());
  if (!location) return std::unexpected(location.error());

  auto blocks = open_read<vost::BytesKey>(*txn, tables::blocks);
  if (!blocks) return std::unexpected(blocks.error());
  auto block = read_block(*blocks, location->block_hash);
  if (!block) return std::unexpected(block.error());
  if (!block->has_value()) return std::unexpected(StoreError::corrupt("indexed block"));
  auto& txs = (*block)->txs;
  if (location->position >= txs.size()) return std::unexpected(StoreError::corrupt("tx index"));
  return Found(std::pair(std::move(txs[location->position]), *location));
}

std::expected<std::optional<consensus::UtxoEntry>, StoreError> utxo_entry(
    const ChainStore& store, const core::OutPoint& out_point) {
  auto txn = begin_read(store);
  if (!txn) return std::unexpected(txn.error());
  auto utxo = open_read<vost::BytesKey>(*txn, tables::utxo);
  if (!utxo) return std::unexpected(utxo.error());
  auto row = get_row(*utxo, utxo_key(out_point));
  if (!row) return std::unexpected(row.error());
  if (!row->has_value()) return std::optional<consensus::UtxoEntry>();
  auto entry = decode_utxo_entry((*row)->bytes());
  if (!entry) return std::unexpected(entry.error());
  return std::optional<consensus::UtxoEntry>(*entry);
}

// Counts the held orphans under the orphan mutex; no database transaction is involved.
uint64_t orphan_count(const ChainStore& store) {
  const GuardedLock lock(detail::StoreAccess::orphan_mutex(store));
  return detail::StoreAccess::orphans(store).blocks.size();
}

bool holds_orphan(const ChainStore& store, const Hash256& hash) {
  const GuardedLock lock(detail::StoreAccess::orphan_mutex(store));
  return detail::StoreAccess::orphans(store).blocks.contains(hash);
}

// Swaps the store's list of disconnected transactions out under its mutex, so each one is handed
// out once and a second call returns an empty vector until more are added.
std::vector<core::Transaction> take_disconnected_txs(ChainStore& store) {
  std::vector<core::Transaction> out;
  const GuardedLock lock(detail::StoreAccess::disconnected_mutex(store));
  out.swap(detail::StoreAccess::disconnected(store));
  return out;
}

// Walks down the main chain from the tip: one height at a time until 10 hashes are collected, then
// doubling the step after each further hash. With the tip at height 20 this gives heights 20 to
// 11, then 9 and 5, and the genesis hash always closes the list. Heights with no main_chain row
// are passed over; a tip at height 0 gives only genesis. The signed counter lets the last step go
// below zero and end the loop.
std::expected<std::vector<Hash256>, StoreError> block_locator(const ChainStore& store) {
  auto txn = begin_read(store);
  if (!txn) return std::unexpected(txn.error());
  const auto tip = read_chain_tip(*txn);
  if (!tip) return std::unexpected(tip.error());
  auto main_chain = open_read<vost::U64Key>(*txn, tables::main_chain);
  if (!main_chain) return std::unexpected(main_chain.error());
  std::vector<Hash256> out;
  auto h = static_cast<int64_t>(tip->record.header.height);
  int64_t step = 1;
  while (h > 0) {
    const auto hash = main_hash_in(*main_chain, static_cast<uint64_t>(h));
    if (!hash) return std::unexpected(hash.error());
    if (hash->has_value()) out.push_back(**hash);
    if (out.size() >= 10) step *= 2;
    h -= step;
  }
  out.push_back(store.genesis_hash());
  return out;
}

// The first locator hash that is a known header and sits on the main chain at its own height sets
// the start to the height after it; unknown or side-branch hashes are skipped. When none match,
// start is 1, just after genesis. Then up to `limit` main-chain hashes from start to the tip are
// returned, none when limit is zero.
std::expected<std::vector<Hash256>, StoreError> locate_main_hashes(const ChainStore& store,
                                                                   std::span<const Hash256> locator,
                                                                   uint64_t limit) {
  auto txn = begin_read(store);
  if (!txn) return std::unexpected(txn.error());
  auto headers = open_read<vost::BytesKey>(*txn, tables::headers);
  if (!headers) return std::unexpected(headers.error());
  auto main_chain = open_read<vost::U64Key>(*txn, tables::main_chain);
  if (!main_chain) return std::unexpected(main_chain.error());
  uint64_t start = 1;
  for (const Hash256& hash : locator) {
    const auto record = header_record_at(*headers, hash);
    if (!record) return std::unexpected(record.error());
    if (!record->has_value()) continue;
    const uint64_t height = (*record)->header.height;
    const auto main = main_hash_in(*main_chain, height);
    if (!main) return std::unexpected(main.error());
    if (*main == hash) {
      start = height + 1;
      break;
    }
  }
  // The tip is read in the same transaction as the search, so the upper bound matches the
  // main_chain rows just read.
  const auto tip = read_chain_tip(*txn);
  if (!tip) return std::unexpected(tip.error());
  std::vector<Hash256> out;
  for (uint64_t h = start; h <= tip->record.header.height && out.size() < limit; ++h) {
    const auto hash = main_hash_in(*main_chain, h);
    if (!hash) return std::unexpected(hash.error());
    if (hash->has_value()) out.push_back(**hash);
  }
  return out;
}

// Forwards to pow::seed_height with this network's RandomX epoch and lag.
uint64_t seed_height(uint64_t height, const core::NetworkParams& params) {
  return pow::seed_height(height, params.randomx_epoch, params.randomx_lag);
}

// Describes the block that would follow the tip: its height is the tip's plus one. Enough ancestor
// headers are read for both the difficulty window and the median time span; if lwma_window were 60
// and median_time_span 11, 61 ancestors would be read. The median of their times gives
// median_time_past, and min_time is one more than it. The seed is the main-chain hash at
// seed_height of the new height and must exist, otherwise the store is reported as corrupt "seed".
std::expected<BlockContext, StoreError> next_block_context(const ChainStore& store) {
  const core::NetworkParams& params = store.params();
  auto txn = begin_read(store);
  if (!txn) return std::unexpected(txn.error());
  auto headers = open_read<vost::BytesKey>(*txn, tables::headers);
  if (!headers) return std::unexpected(headers.error());
  auto meta = open_read<vost::TextKey>(*txn, tables::meta);
  if (!meta) return std::unexpected(meta.error());
  const auto tip = meta_tip(*meta);
  if (!tip) return std::unexpected(tip.error());
  const auto record = header_record_at(*headers, *tip);
  if (!record) return std::unexpected(record.error());
  if (!record->has_value()) return std::unexpected(StoreError::corrupt("tip"));
  const uint64_t height = (*record)->header.height + 1;

  const size_t window = std::max<size_t>(params.lwma_window + 1, params.median_time_span);
  const auto ancestors = ancestors_at(*headers, *tip, window);
  if (!ancestors) return std::unexpected(ancestors.error());
  std::vector<uint64_t> times;
  times.reserve(ancestors->size());
  for (const pow::BitsEntry& entry : *ancestors) times.push_back(entry.time);
  const uint64_t mtp = pow::median_time_past(times, params.median_time_span);

  auto main_chain = open_read<vost::U64Key>(*txn, tables::main_chain);
  if (!main_chain) return std::unexpected(main_chain.error());
  const auto seed = main_hash_in(*main_chain, seed_height(height, params));
  if (!seed) return std::unexpected(seed.error());
  if (!seed->has_value()) return std::unexpected(StoreError::corrupt("seed"));

  return BlockContext{.tip_hash = *tip,
                      .seed_hash = **seed,
                      .height = height,
                      .min_time = mtp + 1,
                      .median_time_past = mtp,
                      .bits = pow::next_required_bits(params, *ancestors)};
}

// Scans lock_utxo over every key starting with the lock hash; each key is the 32-byte lock hash
// followed by the output's utxo key, and the rest of the key is looked up in utxo. The out-point
// is rebuilt from the key itself: the txid in bytes 32 to 63 and the vout as four big-endian bytes
// after it. A key of any other length is corrupt "lock_utxo".
std::expected<std::vector<consensus::UtxoRecord>, StoreError> utxos_by_lock(
    const ChainStore& store, const Hash256& lock_hash) {
  auto txn = begin_read(store);
  if (!txn) return std::unexpected(txn.error());
  auto lock_utxo = open_read<vost::BytesKey>(*txn, tables::lock_utxo);
  if (!lock_utxo) return std::unexpected(lock_utxo.error());
  auto utxo = open_read<vost::BytesKey>(*txn, tables::utxo);
  if (!utxo) return std::unexpected(utxo.error());

  const LockRange bounds = lock_range(lock_hash);
  using Bound = vost::RangeBound<vost::BytesKey>;
  auto range = lock_utxo->range(Bound::included(bounds.start),
                                bounds.end ? Bound::excluded(*bounds.end) : Bound::unbounded());
  std::vector<consensus::UtxoRecord> out;
  for (;;) {
    const auto entry = range.next_view();
    if (!entry) return std::unexpected(db_error(entry.error()));
    if (!entry->has_value()) break;
    const auto key = (*entry)->key_bytes;
    if (key.size() != kLockUtxoKeySize) return std::unexpected(StoreError::corrupt("lock_utxo"));
    const auto utxo_key_bytes = key.subspan(32, kUtxoKeySize);
    auto row = get_row(*utxo, utxo_key_bytes);
    if (!row) return std::unexpected(row.error());
    // An index row whose output has no utxo row is passed over rather than reported.
    if (!row->has_value()) continue;
    auto decoded = decode_utxo_entry((*row)->bytes());
    if (!decoded) return std::unexpected(decoded.error());
    const core::OutPoint out_point{.txid = {*Hash256::from_span(key.subspan(32, 32))},
                                   .vout = static_cast<uint32_t>(read_be(key.subspan(64, 4)))};
    out.emplace_back(out_point, *decoded);
  }
  return out;
}

// Returns up to `limit` history entries for a lock, newest first: the prefix range of lock_tx is
// walked backwards, and since the height is stored big-endian right after the lock hash, key order
// is height order. A zero limit returns before any transaction is opened.
std::expected<std::vector<LockHistoryEntry>, StoreError> history_by_lock(const ChainStore& store,
                                                                         const Hash256& lock_hash,
                                                                         uint64_t limit) {
  std::vector<LockHistoryEntry> out;
  if (limit == 0) return out;
  auto txn = begin_read(store);
  if (!txn) return std::unexpected(txn.error());
  auto lock_tx = open_read<vost::BytesKey>(*txn, tables::lock_tx);
  if (!lock_tx) return std::unexpected(lock_tx.error());

  const LockRange bounds = lock_range(lock_hash);
  using Bound = vost::RangeBound<vost::BytesKey>;
  auto range = lock_tx->range(Bound::included(bounds.start),
                              bounds.end ? Bound::excluded(*bounds.end) : Bound::unbounded());
  while (out.size() < limit) {
    const auto entry = range.next_back_view();
    if (!entry) return std::unexpected(db_error(entry.error()));
    if (!entry->has_value()) break;
    const auto key = (*entry)->key_bytes;
    // Keys are written 76 bytes long; a shorter one can only come from a damaged file.
    if (key.size() < kLockTxKeySize) return std::unexpected(StoreError::corrupt("lock_tx"));
    // The height is read from bytes 32 to 39 and the txid from bytes 44 to 75; the length check
    // above makes sure both are present.
    out.push_back(LockHistoryEntry{.height = read_be(key.subspan(32, 8)),
                                   .txid = *Hash256::from_span(key.subspan(44, 32))});
  }
  return out;
}

}  // namespace kzr::storage
