/*
 * Moves the store's main chain onto a target block inside one write transaction. It walks from the
 * target back to the main chain, disconnects main-chain blocks newest first down to that fork
 * block, then connects the branch oldest first through the consensus connect step. Each disconnect
 * reverses an earlier apply_connect using the undo record that connect wrote. The supply and mined
 * counters are passed by reference through every step and written to meta only after all blocks
 * and the supply check pass. activate_chain commits a successful switch; on a consensus failure it
 * aborts and, in a fresh transaction, marks the failed branch Invalid.
 */
#include <algorithm>
#include <any>
#include <unordered_map>
#include <utility>

#include "acceptance.h"
#include "bytes.h"
#include "kzr/consensus/subsidy.h"
#include "kzr/core/ids.h"
#include "kzr/pow/difficulty.h"

namespace kzr::storage {

namespace {

using consensus::ConsensusError;
using BytesTable = vost::Table<vost::BytesKey>;

// The unspent outputs as the connect step reads them: through the write transaction of the
// switch, so that outputs an earlier block of the branch created are visible. A failure of the
// store or an undecodable row is not a missing output: it travels back as the lookup's own
// error, holding the StoreError, and wins over any rejection.
consensus::UtxoLookup store_utxo_view(BytesTable& utxo) {
  // The lambda holds the table by reference, so the lookup must not outlive `utxo`; switch_chain
  // builds a fresh view for each block from its own tables.
  return [&utxo](const core::OutPoint& out_point) -> consensus::LookupResult {
    const auto fail = [](StoreError error) {
      std::string text = store_error_fmt(error);
      return std::unexpected(consensus::LookupError{std::move(text), std::move(error)});
    };
    auto row = utxo.get(utxo_key(out_point));
    if (!row) return fail(db_error(row.error()));
    // A missing row becomes an empty optional rather than an error, so whether an absent output
    // breaks a rule is left to the connect step.
    if (!row->has_value()) return std::optional<consensus::UtxoEntry>();
    const auto entry = decode_utxo_entry(**row);
    if (!entry) return fail(StoreError::corrupt("utxo entry"));
    return std::optional<consensus::UtxoEntry>(*entry);
  };
}

// Leaves `total` unchanged and reports corruption under `label` when the subtraction would go
// below zero; for example, total 5 and value 7 gives an error and total stays 5.
std::expected<void, StoreError> sub_checked(uint64_t& total, uint64_t value,
                                            std::string_view label) {
  if (value > total) return std::unexpected(StoreError::corrupt(label));
  total -= value;
  return {};
}

std::expected<void, StoreError> add_checked(uint64_t& total, uint64_t value,
                                            std::string_view label) {
  // Compares against the headroom instead of adding first, so the test itself cannot wrap; for
  // example, total max-1 and value 2 fails because 2 > 1.
  if (value > std::numeric_limits<uint64_t>::max() - total) {
    return std::unexpected(StoreError::corrupt(label));
  }
  total += value;
  return {};
}

// Index p of the result belongs to block.txs[p]; connect and disconnect rely on this to key rows
// by position.
std::vector<Hash256> txids_of(const core::Block& block) {
  std::vector<Hash256> out;
  out.reserve(block.txs.size());
  for (const core::Transaction& tx : block.txs) out.push_back(core::txid(tx));
  return out;
}

// The tables of a switch, opened once in this order and closed before the commit.
struct SwitchTables {
  BytesTable headers;
  vost::Table<vost::U64Key> main_chain;
  BytesTable blocks;
  BytesTable utxo;
  BytesTable undo;
  BytesTable tx_index;
  BytesTable lock_utxo;
  BytesTable lock_tx;
  vost::Table<vost::TextKey> meta;
};

std::expected<SwitchTables, StoreError> open_switch_tables(vost::WriteTransaction& txn) {
  auto headers = open_write<vost::BytesKey>(txn, tables::headers);
  if (!headers) return std::unexpected(headers.error());
  auto main_chain = open_write<vost::U64Key>(txn, tables::main_chain);
  if (!main_chain) return std::unexpected(main_chain.error());
  auto blocks = open_write<vost::BytesKey>(txn, tables::blocks);
  if (!blocks) return std::unexpected(blocks.error());
  auto utxo = open_write<vost::BytesKey>(txn, tables::utxo);
  if (!utxo) return std::unexpected(utxo.error());
  auto undo = open_write<vost::BytesKey>(txn, tables::undo);
  if (!undo) return std::unexpected(undo.error());
  auto tx_index = open_write<vost::BytesKey>(txn, tables::tx_index);
  if (!tx_index) return std::unexpected(tx_index.error());
  auto lock_utxo = open_write<vost::BytesKey>(txn, tables::lock_utxo);
  if (!lock_utxo) return std::unexpected(lock_utxo.error());
  auto lock_tx = open_write<vost::BytesKey>(txn, tables::lock_tx);
  if (!lock_tx) return std::unexpected(lock_tx.error());
  auto meta = open_write<vost::TextKey>(txn, tables::meta);
  if (!meta) return std::unexpected(meta.error());
  return SwitchTables{std::move(*headers),   std::move(*main_chain), std::move(*blocks),
                      std::move(*utxo),      std::move(*undo),       std::move(*tx_index),
                      std::move(*lock_utxo), std::move(*lock_tx),    std::move(*meta)};
}

// The result of one disconnect; `parent` becomes the hash of the next block to disconnect.
struct Disconnected {
  std::vector<core::Transaction> regular;  // the block's regular transactions, in block order
  Hash256 parent;
};

// Takes one main-chain block off the tip: its outputs, index rows and undo record go, the
// outputs it spent come back.
std::expected<Disconnected, StoreError> disconnect_block(SwitchTables& t, const Hash256& hash,
                                                         uint64_t height, uint64_t& supply,
                                                         uint64_t& mined) {
  const auto block = block_at(t.blocks, hash);
  if (!block) return std::unexpected(block.error());
  // Only Regular transactions are kept for the caller; transactions of any other kind are not
  // returned.
  std::vector<core::Transaction> regular;
  for (const core::Transaction& tx : block->txs) {
    if (tx.kind == core::TxKind::Regular) regular.push_back(tx);
  }
  auto undo_row = get_row(t.undo, hash.span());
  if (!undo_row) return std::unexpected(undo_row.error());
  // A main-chain block must have an undo row, so its absence is reported as corruption rather than
  // skipped.
  if (!undo_row->has_value()) return std::unexpected(StoreError::corrupt("undo"));
  const auto undo = decode_undo(**undo_row);
  if (!undo) return std::unexpected(undo.error());

  const std::vector<Hash256> txids = txids_of(*block);
  for (size_t p = 0; p < block->txs.size(); ++p) {
    const Hash256& txid = txids[p];
    const auto position = static_cast<uint32_t>(p);
    const auto& outputs = block->txs[p].outputs;
    for (size_t v = 0; v < outputs.size(); ++v) {
      const core::OutPoint out_point{.txid = {txid}, .vout = static_cast<uint32_t>(v)};
      const core::TxOut& out = outputs[v];
      const auto removed = remove_row(t.utxo, utxo_key(out_point));
      if (!removed) return std::unexpected(removed.error());
      // Supply drops only for rows that were actually present, so a missing output row takes
      // nothing off the total.
      if (*removed) {
        if (auto done = sub_checked(supply, out.value, "supply underflow"); !done) {
          return std::unexpected(done.error());
        }
      }
      if (auto r = remove_row(t.lock_utxo, lock_utxo_key(out.lock.hash, out_point)); !r) {
        return std::unexpected(r.error());
      }
      // Uses the same (lock, height, position, txid) key that apply_connect wrote for each output,
      // so `height` must be the block's main-chain height.
      if (auto r = remove_row(t.lock_tx, lock_tx_key(out.lock.hash, height, position, txid)); !r) {
        return std::unexpected(r.error());
      }
    }
    if (auto r = remove_row(t.tx_index, txid.span()); !r) return std::unexpected(r.error());
  }
  // Removes the lock_tx rows that apply_connect wrote for this block's inputs, which only the undo
  // record can name.
  for (const SpendLocks& entry : undo->spend_locks) {
    // Written from this very block, so a position past its transactions means a damaged record.
    if (entry.position >= block->txs.size()) return std::unexpected(StoreError::corrupt("undo"));
    const Hash256& txid = txids[entry.position];
    for (const Hash256& lock : entry.locks) {
      if (auto r = remove_row(t.lock_tx, lock_tx_key(lock, height, entry.position, txid)); !r) {
        return std::unexpected(r.error());
      }
    }
  }
  // Each output the block spent is put back in utxo and lock_utxo, and its value is returned to
  // supply.
  for (const auto& [out_point, entry] : undo->spent) {
    if (auto done = put_row(t.utxo, utxo_key(out_point), encode_utxo_entry(entry)); !done) {
      return std::unexpected(done.error());
    }
    if (auto done = put_row(t.lock_utxo, lock_utxo_key(entry.out.lock.hash, out_point), {});
        !done) {
      return std::unexpected(done.error());
    }
    if (auto done = add_checked(supply, entry.out.value, "supply overflow"); !done) {
      return std::unexpected(done.error());
    }
  }
  if (auto done = sub_checked(mined, undo->minted, "mined underflow"); !done) {
    return std::unexpected(done.error());
  }
  // The undo row and the main-chain entry go last, after every row that needed them has been
  // reversed.
  if (auto r = remove_row(t.undo, hash.span()); !r) return std::unexpected(r.error());
  if (auto r = remove_row(t.main_chain, height); !r) return std::unexpected(r.error());
  return Disconnected{.regular = std::move(regular), .parent = block->header.prev_hash};
}

// Applies a connected block to the tables. `delta` is the connect step's result.
std::expected<void, StoreError> apply_connect(SwitchTables& t, const Hash256& hash,
                                              const core::Block& block,
                                              const consensus::UtxoDelta& delta, uint64_t& supply,
                                              uint64_t& mined) {
  const uint64_t height = block.header.height;
  const std::vector<Hash256> txids = txids_of(block);
  // Maps each outpoint to its lock hash, taken from the spent entries and from every output of
  // this block. An input that spends an output created earlier in the same block therefore still
  // finds its lock. On a duplicate outpoint, emplace keeps the first entry.
  std::unordered_map<core::OutPoint, Hash256> locks;
  for (const auto& [out_point, entry] : delta.spent) locks.emplace(out_point, entry.out.lock.hash);
  for (size_t p = 0; p < block.txs.size(); ++p) {
    const auto& outputs = block.txs[p].outputs;
    for (size_t v = 0; v < outputs.size(); ++v) {
      locks.emplace(core::OutPoint{.txid = {txids[p]}, .vout = static_cast<uint32_t>(v)},
                    outputs[v].lock.hash);
    }
  }

  // The undo record keeps exactly what disconnect_block needs: the minted amount, the spent
  // entries, and the input lock rows gathered below.
  UndoRecord undo{.minted = delta.minted, .spent = delta.spent, .spend_locks = {}};
  for (size_t p = 0; p < block.txs.size(); ++p) {
    const core::Transaction& tx = block.txs[p];
    const Hash256& txid = txids[p];
    const auto position = static_cast<uint32_t>(p);
    // The tx_index row points each txid at its block hash, height and position within the block.
    if (auto done = put_row(t.tx_index, txid.span(), encode_tx_location(hash, height, position));
        !done) {
      return done;
    }
    SpendLocks spend{.position = position, .locks = {}};
    for (const core::OutPoint& input : tx.inputs) {
      const auto it = locks.find(input);
      // An input with no known lock gets no lock_tx row and is not recorded in the undo record.
      if (it == locks.end()) continue;
      if (auto done = put_row(t.lock_tx, lock_tx_key(it->second, height, position, txid), {});
          !done) {
        return done;
      }
      spend.locks.push_back(it->second);
    }
    // Every output's lock also gets a lock_tx row; disconnect_block removes these using the same
    // key.
    for (const core::TxOut& out : tx.outputs) {
      if (auto done = put_row(t.lock_tx, lock_tx_key(out.lock.hash, height, position, txid), {});
          !done) {
        return done;
      }
    }
    // Only transactions with at least one input lock enter spend_locks, which keeps the undo
    // record small.
    if (!spend.locks.empty()) undo.spend_locks.push_back(std::move(spend));
  }
  // Spent outputs are removed before created ones are added; each removal lowers supply, and
  // sub_checked treats a fall below zero as corruption.
  for (const auto& [out_point, entry] : delta.spent) {
    if (auto r = remove_row(t.utxo, utxo_key(out_point)); !r) return std::unexpected(r.error());
    if (auto r = remove_row(t.lock_utxo, lock_utxo_key(entry.out.lock.hash, out_point)); !r) {
      return std::unexpected(r.error());
    }
    if (auto done = sub_checked(supply, entry.out.value, "supply underflow"); !done) return done;
  }
  for (const auto& [out_point, entry] : delta.created) {
    if (auto done = put_row(t.utxo, utxo_key(out_point), encode_utxo_entry(entry)); !done) {
      return done;
    }
    if (auto done = put_row(t.lock_utxo, lock_utxo_key(entry.out.lock.hash, out_point), {});
        !done) {
      return done;
    }
    if (auto done = add_checked(supply, entry.out.value, "supply overflow"); !done) return done;
  }
  if (auto done = add_checked(mined, delta.minted, "mined overflow"); !done) return done;
  if (auto done = put_row(t.undo, hash.span(), encode_undo(undo)); !done) return done;
  // The main-chain height entry points at this block, which is what main_holds checks during a
  // later branch walk.
  if (auto done = put_row(t.main_chain, height, hash.span()); !done) return done;
  const auto record = header_record_at(t.headers, hash);
  if (!record) return std::unexpected(record.error());
  // The header must already be stored; only its status changes, to Connected.
  if (!record->has_value()) return std::unexpected(StoreError::corrupt("header"));
  HeaderRecord connected = **record;
  connected.status = HeaderStatus::Connected;
  return put_row(t.headers, hash.span(), encode_header_record(connected));
}

}  // namespace

// Computes, in closed form, the total subsidy paid through `height`. Each whole era i adds
// (BLOCK_SUBSIDY_BASE >> i) * HALVING_INTERVAL, and the partial era adds its halved subsidy for
// each of its `rest` blocks. For example, height = 2 * HALVING_INTERVAL + 5 gives eras 2 and rest
// 5, so the total is BASE*INTERVAL + (BASE>>1)*INTERVAL + (BASE>>2)*5, plus the special amount if
// the height has reached it.
uint64_t scheduled_emission(uint64_t height) {
  using consensus::BLOCK_SUBSIDY_BASE;
  using consensus::HALVING_INTERVAL;
  // Height 0 adds nothing here; switch_chain adds the genesis treasury separately in its supply
  // check.
  if (height == 0) return 0;
  const uint64_t eras = height / HALVING_INTERVAL;
  const uint64_t rest = height % HALVING_INTERVAL;
  uint64_t total = 0;
  // At most 64 whole eras count (the subsidy is 0 after them), so every shift is below 64.
  for (uint64_t i = 0; i < std::min<uint64_t>(eras, 64); ++i) {
    total += (BLOCK_SUBSIDY_BASE >> i) * HALVING_INTERVAL;
  }
  // The partial era counts only below SUBSIDY_LAST_HEIGHT, so no further blocks add to the total
  // from that height on.
  if (height < consensus::SUBSIDY_LAST_HEIGHT) total += (BLOCK_SUBSIDY_BASE >> eras) * rest;
  if (height >= consensus::SUBSIDY_SPECIAL_HEIGHT) total += consensus::SUBSIDY_SPECIAL_AMOUNT;
  return total;
}

// When `stored` is non-null, it is used as the target block's body instead of reading it from the
// blocks table. A consensus failure returns a failed SwitchResult and leaves the transaction's
// partial writes for the caller to discard.
std::expected<SwitchResult, StoreError> switch_chain(const ChainStore& store,
                                                     vost::WriteTransaction& txn,
                                                     const Hash256& target,
                                                     const core::Block* stored) {
  const core::NetworkParams& params = store.params();
  auto opened = open_switch_tables(txn);
  if (!opened) return std::unexpected(opened.error());
  SwitchTables& t = *opened;

  // A. Walk down from the target to the first block on the main chain.
  std::vector<Hash256> branch;
  // `branch` collects the off-main hashes from the target downwards, excluding the fork. If the
  // target is already on the main chain, the branch is empty and the fork is the target itself.
  Hash256 fork = target;
  std::optional<uint64_t> expected;
  for (;;) {
    const auto record = header_record_at(t.headers, fork);
    if (!record) return std::unexpected(record.error());
    // Heights fall by exactly one a step, so a damaged file cannot make the walk loop.
    if (!record->has_value() || (expected && (*record)->header.height != *expected)) {
      return std::unexpected(StoreError::corrupt("branch header"));
    }
    const uint64_t height = (*record)->header.height;
    const auto on_main = main_holds(t.main_chain, height, fork);
    if (!on_main) return std::unexpected(on_main.error());
    if (*on_main) break;
    // A branch header already marked Invalid stops the switch at once, before any block is
    // disconnected.
    if ((*record)->status == HeaderStatus::Invalid) {
      return SwitchResult::failed(fork, height,
                                  ConsensusError::of(ConsensusError::Kind::BadHeight));
    }
    // Reaching height 0 without meeting the main chain would mean genesis is not on it, so this is
    // reported as corruption.
    if (height == 0) return std::unexpected(StoreError::corrupt("branch header"));
    branch.push_back(fork);
    fork = (*record)->header.prev_hash;
    expected = height - 1;
  }
  // Reversing the branch puts it oldest first, the order in which blocks must be connected.
  std::ranges::reverse(branch);

  // B. The starting state.
  const auto fork_record = header_record_at(t.headers, fork);
  if (!fork_record) return std::unexpected(fork_record.error());
  if (!fork_record->has_value()) return std::unexpected(StoreError::corrupt("fork"));
  auto supply = meta_u64(t.meta, meta_keys::supply, "supply");
  if (!supply) return std::unexpected(supply.error());
  auto mined = meta_u64(t.meta, meta_keys::mined, "mined");
  if (!mined) return std::unexpected(mined.error());
  const auto tip = meta_tip(t.meta);
  if (!tip) return std::unexpected(tip.error());
  const auto tip_record = header_record_at(t.headers, *tip);
  if (!tip_record) return std::unexpected(tip_record.error());
  if (!tip_record->has_value()) return std::unexpected(StoreError::corrupt("tip"));
  const uint64_t tip_height = (*tip_record)->header.height;
  const uint64_t fork_height = (*fork_record)->header.height;
  // For example, tip 10 with fork 7 disconnects 3 blocks: 10, 9 and 8. When the target lies on the
  // main chain below the tip, this is how the chain shrinks back to it.
  const uint64_t disconnected = tip_height > fork_height ? tip_height - fork_height : 0;

  // C. Disconnect down to the fork, newest first.
  std::vector<std::vector<core::Transaction>> removed;
  Hash256 cur = *tip;
  uint64_t height = tip_height;
  // `height` falls in step with following the parent links, because disconnect_block uses it to
  // key the main_chain and lock_tx rows.
  for (uint64_t i = 0; i < disconnected; ++i, --height) {
    auto done = disconnect_block(t, cur, height, *supply, *mined);
    if (!done) return std::unexpected(done.error());
    removed.push_back(std::move(done->regular));
    cur = done->parent;
  }

  // D. Connect the branch, oldest first.
  Hash256 new_tip = disconnected > 0 ? fork : *tip;
  uint64_t new_height = disconnected > 0 ? fork_height : tip_height;
  const consensus::ParallelFor& parallel = detail::StoreAccess::parallel(store);
  for (const Hash256& hash : branch) {
    std::optional<core::Block> read;
    // Only the target can come from `stored`; every other branch block, or every block when
    // `stored` is null, is read from the table.
    if (stored == nullptr || hash != target) {
      auto block = block_at(t.blocks, hash);
      if (!block) return std::unexpected(block.error());
      read = std::move(*block);
    }
    const core::Block& block = read ? *read : *stored;
    const uint64_t block_height = block.header.height;
    // The context time is the median time past of up to median_time_span ancestors, ending at the
    // block's parent.
    const auto ancestors = ancestors_at(t.headers, block.header.prev_hash, params.median_time_span);
    if (!ancestors) return std::unexpected(ancestors.error());
    std::vector<uint64_t> times;
    times.reserve(ancestors->size());
    for (const pow::BitsEntry& entry : *ancestors) times.push_back(entry.time);
    const consensus::SpendContext spend{
        .params = params,
        .chain_id = store.genesis_hash(),
        .height = block_height,
        .time = pow::median_time_past(times, params.median_time_span)};
    // The view reads through the write transaction, so outputs from branch blocks connected
    // earlier in this loop are visible.
    const consensus::UtxoLookup view = store_utxo_view(t.utxo);
    const auto delta = parallel ? consensus::connect_block_utxo(block, view, spend, parallel)
                                : consensus::connect_block_utxo(block, view, spend);
    if (!delta) {
      // A lookup error always carries the StoreError that store_utxo_view put into it, and it is
      // returned as a store failure rather than as a block failure.
      if (const auto* lookup = std::get_if<consensus::LookupError>(&delta.error())) {
        return std::unexpected(std::any_cast<StoreError>(lookup->error));
      }
      // Any other error is a broken consensus rule, charged to this block's hash and height.
      return SwitchResult::failed(hash, block_height, std::get<ConsensusError>(delta.error()));
    }
    if (auto done = apply_connect(t, hash, block, *delta, *supply, *mined); !done) {
      return std::unexpected(done.error());
    }
    new_tip = hash;
    new_height = block_height;
  }

  // E. The supply invariant.
  if (*supply > scheduled_emission(new_height) + consensus::GENESIS_TREASURY_TOTAL) {
    return std::unexpected(StoreError::corrupt("supply invariant violated"));
  }

  // F. The new tip and totals.
  if (auto done = put_row(t.meta, meta_keys::tip, new_tip.span()); !done) {
    return std::unexpected(done.error());
  }
  if (auto done = put_row(t.meta, meta_keys::supply, u64_le(*supply)); !done) {
    return std::unexpected(done.error());
  }
  if (auto done = put_row(t.meta, meta_keys::mined, u64_le(*mined)); !done) {
    return std::unexpected(done.error());
  }

  // G. The regular transactions, lowest disconnected block first.
  SwitchResult result;
  result.height = new_height;
  result.disconnected = disconnected;
  // `removed` holds blocks newest first, so walking it in reverse gives the lowest block first.
  // For example, disconnecting 10, 9 and 8 yields the transactions of 8, then 9, then 10, each
  // block's in block order.
  for (auto block = removed.rbegin(); block != removed.rend(); ++block) {
    result.txs.insert(result.txs.end(), std::make_move_iterator(block->begin()),
                      std::make_move_iterator(block->end()));
  }
  return result;
}

std::expected<AcceptOutcome, StoreError> activate_chain(ChainStore& store, const Hash256& target,
                                                        const core::Block* stored) {
  auto txn = begin_write(store);
  if (!txn) return std::unexpected(txn.error());
  auto result = switch_chain(store, *txn, target, stored);
  if (!result) return std::unexpected(result.error());

  if (result->kind == SwitchResult::Kind::Switched) {
    if (auto done = commit(*txn); !done) return std::unexpected(done.error());
    // The transactions reach the store's shared list only after the commit succeeds, under the
    // list's mutex.
    if (!result->txs.empty()) {
      const GuardedLock lock(detail::StoreAccess::disconnected_mutex(store));
      auto& list = detail::StoreAccess::disconnected(store);
      list.insert(list.end(), std::make_move_iterator(result->txs.begin()),
                  std::make_move_iterator(result->txs.end()));
    }
    return AcceptOutcome::new_tip(result->height, result->disconnected);
  }

  // Aborting discards every partial disconnect and connect; the Invalid marks are then written in
  // a transaction of their own.
  if (auto aborted = txn->abort(); !aborted) return std::unexpected(db_error(aborted.error()));
  auto mark = begin_write(store);
  if (!mark) return std::unexpected(mark.error());
  {
    auto headers = open_write<vost::BytesKey>(*mark, tables::headers);
    if (!headers) return std::unexpected(headers.error());
    // Walks from the target down its parent links, marking each header Invalid, so blocks built on
    // the failed one are marked too. For example, a target at 12 with a failure at 10 marks 12, 11
    // and 10.
    Hash256 cur = target;
    std::optional<uint64_t> expected;
    for (;;) {
      const auto record = header_record_at(*headers, cur);
      if (!record) return std::unexpected(record.error());
      if (!record->has_value()) break;
      HeaderRecord marked = **record;
      // Heights fall by exactly one a step and the walk ends at the failed block's height, so
      // a damaged file cannot make it loop or mark below the failure.
      if (expected && marked.header.height != *expected) {
        return std::unexpected(StoreError::corrupt("invalid marking"));
      }
      marked.status = HeaderStatus::Invalid;
      if (auto done = put_row(*headers, cur.span(), encode_header_record(marked)); !done) {
        return std::unexpected(done.error());
      }
      // The height test also ends the walk if it reaches the failed height without meeting
      // failed_hash.
      if (cur == result->failed_hash || marked.header.height <= result->failed_height) break;
      cur = marked.header.prev_hash;
      expected = marked.header.height - 1;
    }
  }
  if (auto done = commit(*mark); !done) return std::unexpected(done.error());
  return AcceptOutcome::invalid(result->error);
}

}  // namespace kzr::storage
