// Inside the chain database: the handle's parts, the open over any storage backend, the store's
// errors turned into `StoreError`, and table helpers. Tests use these to reach the tables
// directly: the tables are a file format, so a fixture may write rows itself.
#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kzr/crypto/fatal.h"
#include "kzr/storage/chain_store.h"
#include "vost/backend.h"
#include "vost/database.h"
#include "vost/error.h"

namespace kzr::storage {

namespace detail {

struct StoreAccess {
  static vost::Database& db(const ChainStore& store) { return store.db_; }
  static pow::RandomXCache& randomx(const ChainStore& store) { return *store.randomx_; }
  static const consensus::ParallelFor& parallel(const ChainStore& store) { return store.parallel_; }
  static std::mutex& store_lock(ChainStore& store) { return store.store_lock_; }
  static std::mutex& orphan_mutex(const ChainStore& store) { return store.orphan_mutex_; }
  static OrphanPool& orphans(ChainStore& store) { return store.orphan_blocks_; }
  static const OrphanPool& orphans(const ChainStore& store) { return store.orphan_blocks_; }
  static std::mutex& disconnected_mutex(ChainStore& store) { return store.disconnected_mutex_; }
  static std::vector<core::Transaction>& disconnected(ChainStore& store) {
    return store.disconnected_txs_;
  }
  static OpenKey key() { return {}; }
};

}  // namespace detail

// The store behind the handle.
inline vost::Database& database(const ChainStore& store) { return detail::StoreAccess::db(store); }

// `open_chain_store` over a given backend (after the network check). `name` names the file in
// the store's warnings.
[[nodiscard]] std::expected<std::shared_ptr<ChainStore>, StoreError> open_chain_store_on(
    std::unique_ptr<vost::StorageBackend> backend, std::string name, core::Network network,
    std::shared_ptr<pow::RandomXCache> randomx, consensus::ParallelFor parallel = {});

// A lock of one of the handle's mutexes. A thread that unwinds past it failed while holding the
// mutex, leaving what it guards half-changed: the process ends rather than let another thread
// use it.
class GuardedLock {
 public:
  explicit GuardedLock(std::mutex& mutex) : lock_(mutex), unwinding_(std::uncaught_exceptions()) {}
  GuardedLock(const GuardedLock&) = delete;
  GuardedLock& operator=(const GuardedLock&) = delete;
  ~GuardedLock() {
    if (std::uncaught_exceptions() > unwinding_) {
      crypto::fatal_error("called `Result::unwrap()` on an `Err` value");
    }
  }

 private:
  std::unique_lock<std::mutex> lock_;
  int unwinding_;
};

// Any error of the store, as `Database` with its display text.
template <typename E>
[[nodiscard]] StoreError db_error(const E& error) {
  return StoreError::database(vost::to_string(error));
}

// A proof-of-work check that could not run here (no cache or machine could be made): a failure of
// this machine, as `Database`, never held against the block.
[[nodiscard]] inline StoreError pow_unavailable(pow::PowError error) {
  return StoreError::database("proof of work unavailable: " +
                              std::string(pow::pow_error_text(error)));
}

inline std::span<const uint8_t> bytes_of(const vost::BytesView& view) { return view.bytes(); }
inline std::span<const uint8_t> bytes_of(const std::vector<uint8_t>& bytes) { return bytes; }

[[nodiscard]] inline std::expected<vost::ReadTransaction, StoreError> begin_read(
    const ChainStore& store) {
  auto txn = database(store).begin_read();
  if (!txn) return std::unexpected(db_error(txn.error()));
  return std::move(*txn);
}

[[nodiscard]] inline std::expected<vost::WriteTransaction, StoreError> begin_write(
    const ChainStore& store) {
  auto txn = database(store).begin_write();
  if (!txn) return std::unexpected(db_error(txn.error()));
  return std::move(*txn);
}

[[nodiscard]] inline std::expected<void, StoreError> commit(vost::WriteTransaction& txn) {
  auto done = txn.commit();
  if (!done) return std::unexpected(db_error(done.error()));
  return {};
}

template <typename K>
[[nodiscard]] std::expected<vost::ReadOnlyTable<K>, StoreError> open_read(
    const vost::ReadTransaction& txn, std::string_view name) {
  auto table = txn.open_table<K>(name);
  if (!table) return std::unexpected(db_error(table.error()));
  return std::move(*table);
}

template <typename K>
[[nodiscard]] std::expected<vost::Table<K>, StoreError> open_write(vost::WriteTransaction& txn,
                                                                   std::string_view name) {
  auto table = txn.open_table<K>(name);
  if (!table) return std::unexpected(db_error(table.error()));
  return std::move(*table);
}

// A row of a table of either side: a view into a committed page (read) or a copy (write).
template <typename Table, typename Key>
[[nodiscard]] auto get_row(Table& table, const Key& key)
    -> std::expected<std::optional<std::remove_cvref_t<decltype(**table.get(key))>>, StoreError> {
  auto row = table.get(key);
  if (!row) return std::unexpected(db_error(row.error()));
  return std::move(*row);
}

template <typename Table, typename Key>
[[nodiscard]] std::expected<void, StoreError> put_row(Table& table, const Key& key,
                                                      std::span<const uint8_t> value) {
  auto done = table.insert(key, value);
  if (!done) return std::unexpected(db_error(done.error()));
  return {};
}

// Whether a row was removed.
template <typename Table, typename Key>
[[nodiscard]] std::expected<bool, StoreError> remove_row(Table& table, const Key& key) {
  auto done = table.remove(key);
  if (!done) return std::unexpected(db_error(done.error()));
  return done->has_value();
}

// A 32-byte value as a hash; any other length is Corrupt "hash".
[[nodiscard]] inline std::expected<Hash256, StoreError> hash_value(std::span<const uint8_t> bytes) {
  const auto hash = Hash256::from_span(bytes);
  if (!hash) return std::unexpected(StoreError::corrupt("hash"));
  return *hash;
}

}  // namespace kzr::storage
