/*
 * Opens a chain store on a file or on any storage backend and makes sure it holds this network's
 * chain before handing it out. open_chain_store refuses a network without a genesis block, opens
 * the file backend and passes it to open_chain_store_on. That function opens the vost database,
 * builds the ChainStore, and asks needs_genesis whether the genesis row is present and matches.
 * When it is absent, create_chain writes the genesis rows in one write transaction, and a mismatch
 * stops the open. Only after that does resume_pending_best get to finish an interrupted
 * activation, so it runs against a store whose genesis rows are in place.
 */
#include <algorithm>
#include <utility>

#include "acceptance.h"
#include "bytes.h"
#include "kzr/consensus/context.h"
#include "kzr/core/ids.h"
#include "kzr/pow/difficulty.h"
#include "kzr/storage/chain_store.h"
#include "store_access.h"
#include "vost/file_backend.h"

namespace kzr::storage {

namespace {

// The genesis check of an existing file. True when the chain must be created: no `main_chain`
// table, or no row at height 0 in it.
std::expected<bool, StoreError> needs_genesis(const ChainStore& store) {
  auto txn = begin_read(store);
  if (!txn) return std::unexpected(txn.error());
  auto main_chain = txn->open_table<vost::U64Key>(tables::main_chain);
  if (!main_chain) {
    // A fresh file has no tables yet, so a missing main_chain table means the chain still has to
    // be created; any other table error is passed on as a database error.
    if (main_chain.error().kind() == vost::TableError::Kind::TableDoesNotExist) return true;
    return std::unexpected(db_error(main_chain.error()));
  }
  auto row = get_row(*main_chain, uint64_t{0});
  if (!row) return std::unexpected(row.error());
  if (!row->has_value()) return true;
  const auto bytes = (*row)->bytes();
  // A height-0 row that is not exactly the 32-byte genesis hash of this network means the file
  // belongs to another network or genesis; the open is refused and nothing is overwritten.
  if (bytes.size() != 32 ||
      !std::equal(bytes.begin(), bytes.end(), store.genesis_hash().bytes().begin())) {
    return std::unexpected(StoreError::genesis_mismatch());
  }
  return false;
}

// The genesis rows, in one write transaction: nothing of them is kept unless all are.
std::expected<void, StoreError> create_chain(const ChainStore& store, const core::Block& genesis) {
  const Hash256& genesis_hash = store.genesis_hash();
  const auto target = core::bits_to_target(genesis.header.bits);
  // The genesis work is derived from its bits, and a genesis whose bits decode to no target stops
  // the process through crypto::fatal_error instead of returning a StoreError.
  if (!target) crypto::fatal_error("genesis bits encode no target");
  auto txn = begin_write(store);
  if (!txn) return std::unexpected(txn.error());
  {
    auto main_chain = open_write<vost::U64Key>(*txn, tables::main_chain);
    if (!main_chain) return std::unexpected(main_chain.error());
    // A failed put returns at once, before commit is reached.
    if (auto done = put_row(*main_chain, uint64_t{0}, genesis_hash.span()); !done) return done;

    auto blocks = open_write<vost::BytesKey>(*txn, tables::blocks);
    if (!blocks) return std::unexpected(blocks.error());
    if (auto done = put_row(*blocks, genesis_hash.span(), core::encode_block(genesis)); !done) {
      return done;
    }

    auto headers = open_write<vost::BytesKey>(*txn, tables::headers);
    if (!headers) return std::unexpected(headers.error());
    // Genesis is stored with status Connected and its own block work, so the header walks and work
    // sums of later blocks start from it.
    const HeaderRecord record{.header = genesis.header,
                              .work = pow::block_work(*target),
                              .status = HeaderStatus::Connected};
    if (auto done = put_row(*headers, genesis_hash.span(), encode_header_record(record)); !done) {
      return done;
    }

    auto utxo = open_write<vost::BytesKey>(*txn, tables::utxo);
    if (!utxo) return std::unexpected(utxo.error());
    auto lock_utxo = open_write<vost::BytesKey>(*txn, tables::lock_utxo);
    if (!lock_utxo) return std::unexpected(lock_utxo.error());
    auto lock_tx = open_write<vost::BytesKey>(*txn, tables::lock_tx);
    if (!lock_tx) return std::unexpected(lock_tx.error());
    uint64_t supply = 0;
    // Each genesis output gets three rows: its utxo entry keyed by out-point, an empty lock_utxo
    // row keyed by lock hash then out-point, and an empty lock_tx row keyed by lock hash, two zero
    // fields and the txid, which utxos_by_lock and history_by_lock later find by lock-hash prefix.
    for (const auto& [out_point, entry] : consensus::tx_output_entries(genesis)) {
      if (auto done = put_row(*utxo, utxo_key(out_point), encode_utxo_entry(entry)); !done) {
        return done;
      }
      const Hash256& lock = entry.out.lock.hash;
      if (auto done = put_row(*lock_utxo, lock_utxo_key(lock, out_point), {}); !done) return done;
      if (auto done = put_row(*lock_tx, lock_tx_key(lock, 0, 0, out_point.txid.hash), {}); !done) {
        return done;
      }
      // The genesis outputs add up to the treasury total, far below the u64 range.
      supply += entry.out.value;
    }

    auto tx_index = open_write<vost::BytesKey>(*txn, tables::tx_index);
    if (!tx_index) return std::unexpected(tx_index.error());
    // Only the first genesis transaction is entered in tx_index, pointing at the genesis block
    // with both numbers zero.
    const Hash256 txid = core::txid(genesis.txs.front());
    if (auto done = put_row(*tx_index, txid.span(), encode_tx_location(genesis_hash, 0, 0));
        !done) {
      return done;
    }

    auto meta = open_write<vost::TextKey>(*txn, tables::meta);
    if (!meta) return std::unexpected(meta.error());
    // The tip starts at genesis, supply at the sum of the genesis outputs and mined at zero, the
    // two counters as 8 little-endian bytes that meta_u64 reads back.
    if (auto done = put_row(*meta, meta_keys::tip, genesis_hash.span()); !done) return done;
    if (auto done = put_row(*meta, meta_keys::supply, u64_le(supply)); !done) return done;
    if (auto done = put_row(*meta, meta_keys::mined, u64_le(0)); !done) return done;
  }
  // Every genesis row becomes visible together here; on failure the error is returned and
  // open_chain_store_on stops the open.
  return commit(*txn);
}

}  // namespace

// Requires genesis_block(network) to be non-null, since its header is read to set genesis_hash_;
// open_chain_store_on checks this first. The detail::OpenKey parameter, obtained through
// StoreAccess::key(), limits who can call this constructor.
ChainStore::ChainStore(detail::OpenKey, vost::Database db, core::Network network,
                       std::shared_ptr<pow::RandomXCache> randomx, consensus::ParallelFor parallel)
    : db_(std::move(db)),
      genesis_hash_(core::block_hash(core::genesis_block(network)->header)),
      params_(&core::network_params(network)),
      randomx_(std::move(randomx)),
      parallel_(std::move(parallel)) {}

// Takes ownership of any storage backend; `name` is handed to the database as its name, and
// open_chain_store passes the file path here.
std::expected<std::shared_ptr<ChainStore>, StoreError> open_chain_store_on(
    std::unique_ptr<vost::StorageBackend> backend, std::string name, core::Network network,
    std::shared_ptr<pow::RandomXCache> randomx, consensus::ParallelFor parallel) {
  const core::Block* genesis = core::genesis_block(network);
  if (genesis == nullptr) return std::unexpected(StoreError::network_disabled(network));

  vost::DatabaseOptions options;
  options.backend = std::move(backend);
  // The database may be created when the backend is empty, with 4096-byte pages and a 1 GiB cache
  // (1 << 30 bytes).
  options.allow_create = true;
  options.page_size = 4096;
  options.cache_size = uint64_t{1} << 30;
  options.lock_mode = vost::LockMode::Single;
  options.name = std::move(name);
  auto db = vost::Database::open(std::move(options));
  if (!db) return std::unexpected(db_error(db.error()));

  auto store = std::make_shared<ChainStore>(detail::StoreAccess::key(), std::move(*db), network,
                                            std::move(randomx), std::move(parallel));
  // The genesis check and any creation run before the resume below, so resume_pending_best never
  // meets a store without its genesis rows.
  const auto create = needs_genesis(*store);
  if (!create) return std::unexpected(create.error());
  if (*create) {
    if (auto done = create_chain(*store, *genesis); !done) return std::unexpected(done.error());
  }
  // Finishing an interrupted activation is best effort: whatever it meets, the store opens with
  // the state it holds, and a marker still present is tried again at the next open.
  static_cast<void>(resume_pending_best(*store));
  return store;
}

std::expected<std::shared_ptr<ChainStore>, StoreError> open_chain_store(
    const std::filesystem::path& path, core::Network network,
    std::shared_ptr<pow::RandomXCache> randomx, consensus::ParallelFor parallel) {
  // Refused before the file is touched.
  if (core::genesis_block(network) == nullptr) {
    return std::unexpected(StoreError::network_disabled(network));
  }
  // With create set, a missing file is created; a backend failure is wrapped as an io StorageError
  // and reported as a database error.
  auto backend = vost::FileBackend::open(path, /*create=*/true);
  if (!backend) return std::unexpected(db_error(vost::StorageError::io(backend.error())));
  return open_chain_store_on(std::move(*backend), path.string(), network, std::move(randomx),
                             std::move(parallel));
}

}  // namespace kzr::storage
