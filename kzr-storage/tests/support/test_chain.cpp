/*
 * Supports tests of the chain store. It opens localnet stores that share one RandomX cache, signs
 * spends with fixed keys, and builds and mines blocks on any stored parent using the bits the
 * difficulty rule requires. Blocks are submitted with the fixed clock kNow. check_tables dumps
 * every table and replays the main-chain blocks from genesis through connect_block_utxo,
 * rebuilding the derived rows, and compares them row by row. It then checks the meta supply and
 * mined values, and that no header outside the invalid ones has more work than the tip. The
 * overwrite helpers write single raw rows so that tests can damage a store.
 */
#include "kzr/storage/test_chain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "bytes.h"
#include "kzr/consensus/subsidy.h"
#include "kzr/core/ids.h"
#include "kzr/core/params.h"
#include "kzr/crypto/hex.h"
#include "kzr/pow/difficulty.h"
#include "kzr/storage/queries.h"
#include "readers.h"
#include "store_access.h"

namespace kzr::storage::testing {

namespace {

using Bytes = std::vector<uint8_t>;

constexpr core::Network kNetwork = core::Network::Localnet;
// Bounds the nonce search: at the localnet limit a nonce succeeds one time in two.
constexpr uint64_t kMaxNonces = 10'000;

// Transaction signatures are made over the TX_SIGNATURE_CONTEXT bytes as their context.
std::span<const uint8_t> tx_context() {
  return {reinterpret_cast<const uint8_t*>(core::TX_SIGNATURE_CONTEXT.data()),
          core::TX_SIGNATURE_CONTEXT.size()};
}

// A signing failure stops the process through fatal_error instead of returning an error.
crypto::Signature sign(const crypto::SigningKey& key, const Hash256& message) {
  auto signature = crypto::sign_message(key, message.span(), tx_context());
  if (!signature) crypto::fatal_error("test signature");
  return *signature;
}

// The genesis hash is computed once and used as the chain id in every sighash made here.
const Hash256& chain_id() {
  static const Hash256 id = core::block_hash(core::genesis_block(kNetwork)->header);
  return id;
}

Bytes bytes_of(const Hash256& hash) { return {hash.bytes().begin(), hash.bytes().end()}; }

}  // namespace

// The function-local static builds the cache at the first call. Every later call and every store
// opened here shares it.
std::shared_ptr<pow::RandomXCache> shared_randomx_cache() {
  static const std::shared_ptr<pow::RandomXCache> cache = pow::make_randomx_cache();
  return cache;
}

std::shared_ptr<ChainStore> open_test_store(const std::filesystem::path& path,
                                            consensus::ParallelFor parallel) {
  // A failed open is recorded as a test failure and returns nullptr, so callers must check the
  // result before using it.
  auto store = open_chain_store(path, kNetwork, shared_randomx_cache(), std::move(parallel));
  if (!store) {
    ADD_FAILURE() << store_error_fmt(store.error());
    return nullptr;
  }
  return std::move(*store);
}

std::shared_ptr<ChainStore> open_memory_test_store(std::shared_ptr<vost::testing::MemoryFile> file,
                                                   consensus::ParallelFor parallel) {
  auto store = open_chain_store_on(std::make_unique<vost::testing::MemoryBackend>(std::move(file)),
                                   "memory", kNetwork, shared_randomx_cache(), std::move(parallel));
  if (!store) {
    ADD_FAILURE() << store_error_fmt(store.error());
    return nullptr;
  }
  return std::move(*store);
}

crypto::SigningKey test_key(uint8_t tag) {
  // Every seed byte is `tag`, so equal tags give equal keys.
  crypto::Seed seed{};
  seed.fill(tag);
  return crypto::signing_key_from_seed(seed);
}

core::Lock key_lock(const crypto::SigningKey& key) {
  return core::Lock{.kind = core::LockKind::KeyHash,
                    .hash = core::pubkey_hash(crypto::public_key_of(key))};
}

Spendable output_of(const core::Transaction& tx, uint32_t index) {
  // The txid is recomputed from `tx`. An index past the outputs throws from at().
  return Spendable{.out_point = {.txid = {core::txid(tx)}, .vout = index},
                   .out = tx.outputs.at(index)};
}

Spendable treasury_tranche0() { return output_of(core::genesis_block(kNetwork)->txs.at(0), 0); }

core::Transaction spend_treasury(std::vector<core::TxOut> outputs) {
  const core::NetworkParams& params = core::network_params(kNetwork);
  const Spendable tranche = treasury_tranche0();
  core::Transaction tx;
  tx.inputs = {tranche.out_point};
  tx.outputs = std::move(outputs);
  const std::vector<core::TxOut> spent = {tranche.out};
  // The spent output is passed with the transaction so the sighash for input 0 covers it. The
  // outputs must be in place first because the message is computed from `tx`.
  const Hash256 message = core::input_sighash(tx, chain_id(), 0, spent);
  core::MultisigWitness witness{.threshold = params.treasury_threshold,
                                .key_hashes = params.treasury_key_hashes,
                                .entries = {}};
  // Keys 0 to threshold-1 sign. The witness lists every treasury key hash, and each entry's index
  // points into that list.
  for (uint8_t index = 0; index < params.treasury_threshold; ++index) {
    const auto key = core::derive_dev_treasury_key(kNetwork, index);
    if (!key) crypto::fatal_error("treasury key");
    witness.entries.push_back(core::MultisigEntry{.index = index,
                                                  .public_key = crypto::public_key_of(*key),
                                                  .signature = sign(*key, message)});
  }
  tx.witnesses = {witness};
  return tx;
}

core::Transaction spend(const std::vector<Spendable>& inputs, std::vector<core::TxOut> outputs,
                        const crypto::SigningKey& key) {
  core::Transaction tx;
  std::vector<core::TxOut> spent;
  for (const Spendable& input : inputs) {
    tx.inputs.push_back(input.out_point);
    spent.push_back(input.out);
  }
  // The outputs are set before any sighash, because each input's message is computed from the
  // whole transaction. The witnesses are then pushed in input order, one per input.
  tx.outputs = std::move(outputs);
  const crypto::PublicKey public_key = crypto::public_key_of(key);
  for (size_t i = 0; i < tx.inputs.size(); ++i) {
    const Hash256 message = core::input_sighash(tx, chain_id(), static_cast<uint32_t>(i), spent);
    tx.witnesses.push_back(
        core::SingleWitness{.public_key = public_key, .signature = sign(key, message)});
  }
  return tx;
}

ChainBuilder::ChainBuilder(ChainStore& store)
    : store_(store), coinbase_lock_(key_lock(test_key(0xc0))) {}

core::Block ChainBuilder::build(const Hash256& parent, std::vector<core::Transaction> txs,
                                const Options& options) {
  // Every block of the process differs by its coinbase, whichever builder made it.
  static std::atomic<uint64_t> counter{0};
  const core::NetworkParams& params = store_.params();
  core::Block block;
  const auto parent_record = header_by_hash(store_, parent);
  // A read error and an absent parent are both reported as "not stored", and an empty block is
  // returned.
  if (!parent_record || !parent_record->has_value()) {
    ADD_FAILURE() << "the parent is not stored";
    return block;
  }
  const uint64_t height = (*parent_record)->header.height + 1;
  // The read transaction lives only inside this lambda. It fetches as many ancestors as the larger
  // of the LWMA window plus one and the median-time span, because next_required_bits needs both.
  const auto ancestors = [&]() -> std::expected<std::vector<pow::BitsEntry>, StoreError> {
    auto txn = begin_read(store_);
    if (!txn) return std::unexpected(txn.error());
    auto headers = open_read<vost::BytesKey>(*txn, tables::headers);
    if (!headers) return std::unexpected(headers.error());
    return ancestors_at(*headers, parent,
                        std::max<size_t>(params.lwma_window + 1, params.median_time_span));
  }();
  if (!ancestors) {
    ADD_FAILURE() << store_error_fmt(ancestors.error());
    return block;
  }

  core::Transaction coinbase;
  coinbase.kind = core::TxKind::Coinbase;
  coinbase.height = height;
  const auto tag = u64_le(counter.fetch_add(1));
  coinbase.extra.assign(tag.begin(), tag.end());
  // coinbase_outputs overrides everything. Otherwise the single output pays coinbase_value if it
  // is set, or else the subsidy for this height plus the fees.
  coinbase.outputs = options.coinbase_outputs.value_or(std::vector{core::TxOut{
      .value = options.coinbase_value.value_or(consensus::block_subsidy(height) + options.fees),
      .lock = coinbase_lock_}});
  block.txs.push_back(std::move(coinbase));
  for (core::Transaction& tx : txs) block.txs.push_back(std::move(tx));
  block.header.version = 1;
  block.header.height = height;
  block.header.prev_hash = parent;
  // The merkle root is computed only after every transaction is appended. Adding a transaction
  // later would leave the header wrong.
  block.header.merkle_root = core::merkle_root(block.txs);
  block.header.time = options.time.value_or(params.genesis_time + 10 * height);
  // Explicit bits are used as given and then mined to. They are not checked against the difficulty
  // rule.
  block.header.bits = options.bits.value_or(pow::next_required_bits(params, *ancestors));
  if (options.mined) mine(block);
  return block;
}

void ChainBuilder::mine(core::Block& block) {
  core::BlockHeader& header = block.header;
  // The seed is the hash of the ancestor at seed_at. The walk starts at the parent and follows
  // prev_hash, bounded by height + 1 steps. A failed lookup stops it at the last hash reached.
  const uint64_t seed_at = seed_height(header.height, store_.params());
  Hash256 seed = header.prev_hash;
  for (uint64_t steps = 0; steps <= header.height; ++steps) {
    const auto record = header_by_hash(store_, seed);
    if (!record || !record->has_value()) break;
    if ((*record)->header.height == seed_at) break;
    seed = (*record)->header.prev_hash;
  }
  const auto target = core::bits_to_target(header.bits);
  // A failed conversion returns without a recorded failure and leaves the nonce untouched.
  if (!target) return;  // no target: nothing can meet it
  auto context = pow::randomx_cached_context(detail::StoreAccess::randomx(store_), seed.span());
  if (!context) {
    ADD_FAILURE() << pow::pow_error_text(context.error());
    return;
  }
  auto vm = pow::randomx_create_vm(*context);
  if (!vm) {
    ADD_FAILURE() << pow::pow_error_text(vm.error());
    return;
  }
  // Nonces are tried from 0 and the first one that meets the target is kept. If none is found, the
  // nonce is left at kMaxNonces.
  for (header.nonce = 0; header.nonce < kMaxNonces; ++header.nonce) {
    const auto bytes = core::encode_header(header);
    if (pow::hash_meets_target(pow::randomx_hash(*vm, bytes), *target)) return;
  }
  ADD_FAILURE() << "no nonce found";
}

std::expected<AcceptOutcome, StoreError> ChainBuilder::submit(const core::Block& block) {
  return submit_block(store_, block, kNow);
}

core::Block ChainBuilder::extend(std::vector<core::Transaction> txs, const Options& options) {
  const auto tip = chain_tip(store_);
  if (!tip) {
    ADD_FAILURE() << store_error_fmt(tip.error());
    return {};
  }
  core::Block block = build(tip->hash, std::move(txs), options);
  const auto outcome = submit(block);
  if (!outcome) {
    ADD_FAILURE() << store_error_fmt(outcome.error());
  } else if (*outcome != AcceptOutcome::new_tip(tip->record.header.height + 1, 0)) {
    ADD_FAILURE() << "extension gave " << debug_accept_outcome(*outcome);
  }
  return block;
}

core::Block unmined(core::Block block, pow::RandomXCache& cache, const Hash256& seed) {
  const auto target = core::bits_to_target(block.header.bits);
  // The nonce is incremented before each hash, so the given nonce itself is never tried. Hash
  // errors are skipped, and the first nonce whose hash misses the target is returned.
  for (int tries = 0; tries < 1000; ++tries) {
    ++block.header.nonce;
    const auto hash =
        pow::randomx_hash_with_cache(cache, seed.span(), core::encode_header(block.header));
    if (hash && !pow::hash_meets_target(*hash, *target)) return block;
  }
  ADD_FAILURE() << "every nonce met the target";
  return block;
}

core::Block unmined(core::Block block) {
  // The genesis hash serves as the seed, matching the seed under which test-chain blocks are
  // mined.
  return unmined(std::move(block), *shared_randomx_cache(),
                 core::block_hash(core::genesis_block(core::Network::Localnet)->header));
}

TableRows dump_tables(const ChainStore& store) {
  TableRows out;
  // All tables are read in a single read transaction, so the dump is one consistent view.
  auto txn = database(store).begin_read();
  if (!txn) {
    ADD_FAILURE() << vost::to_string(txn.error());
    return out;
  }
  // A generic lambda, instantiated once per key type, copies the raw key and value bytes of a
  // table into `out`. An existing table gets an entry even when it is empty, while a missing one
  // gets none.
  const auto dump = [&]<typename K>(std::string_view name) {
    auto table = txn->open_table<K>(name);
    if (!table) return;  // a table that does not exist has no rows
    auto& rows = out[std::string(name)];
    auto range = table->range(vost::RangeBound<K>::unbounded(), vost::RangeBound<K>::unbounded());
    for (;;) {
      auto entry = range.next_view();
      if (!entry) {
        // An iteration error records a failure and keeps the rows read so far for that table.
        ADD_FAILURE() << vost::to_string(entry.error());
        return;
      }
      if (!entry->has_value()) return;
      rows.emplace(Bytes((*entry)->key_bytes.begin(), (*entry)->key_bytes.end()),
                   Bytes((*entry)->value.begin(), (*entry)->value.end()));
    }
  };
  for (const auto name : {tables::headers, tables::blocks, tables::tx_index, tables::utxo,
                          tables::undo, tables::lock_utxo, tables::lock_tx}) {
    dump.template operator()<vost::BytesKey>(name);
  }
  // main_chain keys are stored as their U64Key encoding, and main_key below rebuilds the same
  // bytes.
  dump.template operator()<vost::U64Key>(tables::main_chain);
  dump.template operator()<vost::TextKey>(tables::meta);
  return out;
}

namespace {

using Rows = std::map<Bytes, Bytes>;

std::string hex(const Bytes& bytes) { return crypto::to_hex(bytes); }

// Nothing when equal, else the first key where the two differ.
std::expected<void, std::string> compare(std::string_view table, const Rows& found,
                                         const Rows& expected) {
  // The early return guarantees that the loop stops at a real difference, so the branches below
  // never see both iterators at their ends.
  if (found == expected) return {};
  auto f = found.begin();
  auto e = expected.begin();
  while (f != found.end() && e != expected.end() && *f == *e) {
    ++f;
    ++e;
  }
  std::string what = std::string(table) + ": ";
  // A found key with no match, either because expected is exhausted or because the found key sorts
  // first, is unexpected. The reverse case is missing, and equal keys with different values are
  // reported by value.
  if (e == expected.end() || (f != found.end() && f->first < e->first)) {
    what += "unexpected row " + hex(f->first);
  } else if (f == found.end() || e->first < f->first) {
    what += "missing row " + hex(e->first);
  } else {
    what += "row " + hex(e->first) + " holds " + hex(f->second) + ", expected " + hex(e->second);
  }
  return std::unexpected(what);
}

Bytes main_key(uint64_t height) {
  const auto key = vost::U64Key::encode(height);
  return {key.begin(), key.end()};
}

Bytes text_key(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace

std::expected<void, std::string> check_tables(const ChainStore& store) {
  const core::NetworkParams& params = store.params();
  // operator[] inserts an empty map for a table the dump lacks. std::map keeps references to its
  // values valid across those inserts.
  TableRows rows = dump_tables(store);
  const Rows& meta = rows[std::string(tables::meta)];
  const Rows& headers = rows[std::string(tables::headers)];
  const Rows& blocks = rows[std::string(tables::blocks)];
  const auto tip_row = meta.find(text_key(meta_keys::tip));
  if (tip_row == meta.end()) return std::unexpected("no tip");
  const auto tip_header = headers.find(tip_row->second);
  if (tip_header == headers.end()) return std::unexpected("no header for the tip");
  const auto tip_record = decode_header_record(tip_header->second);
  if (!tip_record) return std::unexpected("tip header does not decode");
  const uint64_t tip_height = tip_record->header.height;

  // The main chain: heights 0 to the tip, linked, each block stored and connected.
  const core::Block& genesis = *core::genesis_block(params.network);
  Rows expected_main;
  Rows expected_utxo;
  Rows expected_lock_utxo;
  Rows expected_lock_tx;
  Rows expected_tx_index;
  Rows expected_undo;
  // The replayed UTXO set starts from the genesis outputs. Genesis contributes a main_chain row, a
  // tx_index row and lock_tx rows at height 0, position 0, but no undo row.
  std::unordered_map<core::OutPoint, consensus::UtxoEntry> utxos;
  uint64_t mined = 0;
  // Block times are collected from genesis onward. Each block's spend time is the median of up to
  // the 11 most recent times.
  std::vector<uint64_t> times{genesis.header.time};
  const Hash256 genesis_txid = core::txid(genesis.txs[0]);
  expected_main[main_key(0)] = bytes_of(store.genesis_hash());
  expected_tx_index[bytes_of(genesis_txid)] = encode_tx_location(store.genesis_hash(), 0, 0);
  for (const auto& [out_point, entry] : consensus::tx_output_entries(genesis)) {
    utxos.emplace(out_point, entry);
    expected_lock_tx[lock_tx_key(entry.out.lock.hash, 0, 0, genesis_txid)] = {};
  }
  const Rows& main_rows = rows[std::string(tables::main_chain)];
  Hash256 parent = store.genesis_hash();
  // The lookup reads `utxos` as it stands, so each block sees the outputs left by every block
  // replayed before it.
  const consensus::UtxoLookup lookup =
      [&utxos](const core::OutPoint& out_point) -> consensus::LookupResult {
    const auto it = utxos.find(out_point);
    if (it == utxos.end()) return std::optional<consensus::UtxoEntry>();
    return std::optional<consensus::UtxoEntry>(it->second);
  };
  for (uint64_t height = 1; height <= tip_height; ++height) {
    const std::string at = "main block " + std::to_string(height) + ": ";
    const auto main_row = main_rows.find(main_key(height));
    if (main_row == main_rows.end()) return std::unexpected(at + "no main_chain row");
    const Bytes& hash_bytes = main_row->second;
    const auto hash = Hash256::from_span(hash_bytes);
    if (!hash) return std::unexpected(at + "main_chain value is not a hash");
    const auto block_row = blocks.find(hash_bytes);
    if (block_row == blocks.end()) return std::unexpected(at + "not stored");
    const auto block = core::decode_block_exact(block_row->second);
    if (!block) return std::unexpected(at + "does not decode");
    if (core::block_hash(block->header) != *hash || block->header.height != height ||
        block->header.prev_hash != parent) {
      return std::unexpected(at + "not linked to its parent");
    }
    const auto header_row = headers.find(hash_bytes);
    // A missing header becomes nullopt and a failed decode becomes an optional holding the error.
    // Both are rejected below.
    const auto record = header_row == headers.end()
                            ? std::nullopt
                            : std::optional(decode_header_record(header_row->second));
    if (!record || !*record || (*record)->status != HeaderStatus::Connected) {
      return std::unexpected(at + "header missing or not marked connected");
    }

    // At height 1, `recent` holds only the genesis time, and from height 11 it holds the last 11
    // times.
    const std::vector<uint64_t> recent(
        times.end() - static_cast<std::ptrdiff_t>(std::min<size_t>(times.size(), 11)), times.end());
    const consensus::SpendContext spend{.params = params,
                                        .chain_id = store.genesis_hash(),
                                        .height = height,
                                        .time = pow::median_time_past(recent, 11)};
    const auto delta = consensus::connect_block_utxo(*block, lookup, spend);
    if (!delta) return std::unexpected(at + consensus::fmt_connect_error(delta.error()));

    // Locks are gathered from the spent outputs first, then from each transaction's outputs as it
    // is walked. An input that spends an output created earlier in the same block therefore finds
    // its lock too.
    std::unordered_map<core::OutPoint, Hash256> locks;
    for (const auto& [out_point, entry] : delta->spent) {
      locks.emplace(out_point, entry.out.lock.hash);
      utxos.erase(out_point);
    }
    for (const auto& [out_point, entry] : delta->created) utxos.emplace(out_point, entry);
    mined += delta->minted;
    // The undo record keeps the delta's minted value and spent entries. A SpendLocks is added only
    // for transactions that have inputs, holding their position and the lock of each input in
    // order.
    UndoRecord undo{.minted = delta->minted, .spent = delta->spent, .spend_locks = {}};
    for (uint32_t p = 0; p < block->txs.size(); ++p) {
      const core::Transaction& tx = block->txs[p];
      const Hash256 txid = core::txid(tx);
      for (uint32_t v = 0; v < tx.outputs.size(); ++v) {
        locks.emplace(core::OutPoint{.txid = {txid}, .vout = v}, tx.outputs[v].lock.hash);
      }
      expected_tx_index[bytes_of(txid)] = encode_tx_location(*hash, height, p);
      SpendLocks spent_locks{.position = p, .locks = {}};
      for (const core::OutPoint& input : tx.inputs) {
        const Hash256& lock = locks.at(input);
        spent_locks.locks.push_back(lock);
        // Each transaction gets one lock_tx row for every lock it spends from and every lock it
        // pays to. A lock that appears twice in the same transaction gives one row, because the
        // map key is the same.
        expected_lock_tx[lock_tx_key(lock, height, p, txid)] = {};
      }
      for (const core::TxOut& out : tx.outputs) {
        expected_lock_tx[lock_tx_key(out.lock.hash, height, p, txid)] = {};
      }
      if (!spent_locks.locks.empty()) undo.spend_locks.push_back(std::move(spent_locks));
    }
    expected_undo[hash_bytes] = encode_undo(undo);
    expected_main[main_key(height)] = hash_bytes;
    times.push_back(block->header.time);
    parent = *hash;
  }
  // After the loop, `parent` is the block at tip height, or genesis when the tip is genesis. It
  // must be the hash the meta tip names.
  if (bytes_of(parent) != tip_row->second) {
    return std::unexpected("the main chain does not end at the tip");
  }

  // The expected utxo and lock_utxo rows come from the final replayed set, and the supply is the
  // sum of every unspent value, genesis outputs included.
  uint64_t supply = 0;
  for (const auto& [out_point, entry] : utxos) {
    expected_utxo[utxo_key(out_point)] = encode_utxo_entry(entry);
    expected_lock_utxo[lock_utxo_key(entry.out.lock.hash, out_point)] = {};
    supply += entry.out.value;
  }
  // Only the derived tables are compared row by row, in this order, and the first difference is
  // returned. The headers and blocks tables are checked only through the main chain and the work
  // scan below.
  for (const auto& [table, expected] :
       std::initializer_list<std::pair<std::string_view, const Rows*>>{
           {tables::main_chain, &expected_main},
           {tables::utxo, &expected_utxo},
           {tables::lock_utxo, &expected_lock_utxo},
           {tables::lock_tx, &expected_lock_tx},
           {tables::tx_index, &expected_tx_index},
           {tables::undo, &expected_undo}}) {
    if (auto same = compare(table, rows[std::string(table)], *expected); !same) return same;
  }
  // A missing meta key gives nullopt, which never equals the expected bytes, so an absent supply
  // or mined row is reported as differing.
  const auto meta_value = [&](std::string_view key) -> std::optional<Bytes> {
    const auto it = meta.find(text_key(key));
    if (it == meta.end()) return std::nullopt;
    return it->second;
  };
  // supply and mined are stored as 8 little-endian bytes.
  const auto supply_le = u64_le(supply);
  if (meta_value(meta_keys::supply) != Bytes(supply_le.begin(), supply_le.end())) {
    return std::unexpected("supply differs from the unspent outputs (" + std::to_string(supply) +
                           ")");
  }
  const auto mined_le = u64_le(mined);
  if (meta_value(meta_keys::mined) != Bytes(mined_le.begin(), mined_le.end())) {
    return std::unexpected("mined differs from the main-chain blocks (" + std::to_string(mined) +
                           ")");
  }

  // No stored header outside the invalid ones carries more work than the tip.
  for (const auto& [key, value] : headers) {
    const auto record = decode_header_record(value);
    if (!record) return std::unexpected("header " + hex(key) + " does not decode");
    // The comparison is strict, so another header with work equal to the tip passes.
    if (record->status != HeaderStatus::Invalid && record->work > tip_record->work) {
      return std::unexpected("header " + hex(key) + " has more work than the tip");
    }
  }
  return {};
}

namespace {

template <typename K>
void overwrite_row(const ChainStore& store, std::string_view table, const typename K::Type& key,
                   std::span<const uint8_t> value) {
  auto txn = begin_write(store);
  // A failed ASSERT returns from this function, so nothing is committed after a failure.
  ASSERT_TRUE(txn.has_value()) << store_error_fmt(txn.error());
  {
    // The table is closed before the commit.
    auto rows = open_write<K>(*txn, table);
    ASSERT_TRUE(rows.has_value()) << store_error_fmt(rows.error());
    const auto put = put_row(*rows, key, value);
    ASSERT_TRUE(put.has_value()) << store_error_fmt(put.error());
  }
  // The commit runs after the table handle is gone, and only a successful commit leaves the row
  // written.
  const auto done = commit(*txn);
  ASSERT_TRUE(done.has_value()) << store_error_fmt(done.error());
}

}  // namespace

void overwrite_supply(const ChainStore& store, uint64_t supply) {
  // The supply is stored as 8 little-endian bytes under the supply meta key. check_tables then
  // reports a mismatch unless the value equals the unspent total.
  overwrite_row<vost::TextKey>(store, tables::meta, meta_keys::supply, u64_le(supply));
}

void overwrite_block(const ChainStore& store, const Hash256& hash, const core::Block& block) {
  // Only the blocks row changes. If the new block's header hashes differently, check_tables
  // reports that main block as not linked to its parent.
  overwrite_row<vost::BytesKey>(store, tables::blocks, hash.span(), core::encode_block(block));
}

}  // namespace kzr::storage::testing
