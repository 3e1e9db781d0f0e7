// Helpers of the chain database tests: stores on in-memory files, direct row writes, a dump of
// every table, and a fabricated chain of linked coinbase-only blocks written straight into the
// tables (no proof of work, no connect), for the queries.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bytes.h"
#include "kzr/core/ids.h"
#include "kzr/core/params.h"
#include "kzr/storage/chain_store.h"
#include "kzr/storage/queries.h"
#include "kzr/storage/records.h"
#include "kzr/storage/test_chain.h"
#include "store_access.h"
#include "vost/testing/memory_backend.h"

namespace kzr::storage::test {

using Bytes = std::vector<uint8_t>;

inline void PrintTo(const StoreError& error, std::ostream* os) { *os << store_error_fmt(error); }

// The value of a result that must succeed (a default value after a recorded failure).
template <typename T>
T must(std::expected<T, StoreError> result) {
  if (!result) {
    ADD_FAILURE() << store_error_fmt(result.error());
    return T{};
  }
  return std::move(*result);
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kzr-storage-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A store on an in-memory file (a new file unless one is given).
inline std::shared_ptr<ChainStore> open_memory_store(
    core::Network network = core::Network::Localnet,
    std::shared_ptr<vost::testing::MemoryFile> file =
        std::make_shared<vost::testing::MemoryFile>()) {
  auto store = open_chain_store_on(std::make_unique<vost::testing::MemoryBackend>(std::move(file)),
                                   "memory", network, pow::make_randomx_cache());
  if (!store) {
    ADD_FAILURE() << store_error_fmt(store.error());
    return nullptr;
  }
  return std::move(*store);
}

// Runs `write` in one write transaction of the store and commits.
inline void write_rows(const ChainStore& store,
                       const std::function<void(vost::WriteTransaction&)>& write) {
  auto txn = database(store).begin_write();
  ASSERT_TRUE(txn.has_value());
  write(*txn);
  ASSERT_TRUE(txn->commit().has_value());
}

template <typename K>
void put(vost::WriteTransaction& txn, std::string_view table, typename K::Type key,
         std::span<const uint8_t> value) {
  auto t = txn.open_table<K>(table);
  ASSERT_TRUE(t.has_value());
  ASSERT_TRUE(t->insert(key, value).has_value());
}

template <typename K>
void erase(vost::WriteTransaction& txn, std::string_view table, typename K::Type key) {
  auto t = txn.open_table<K>(table);
  ASSERT_TRUE(t.has_value());
  ASSERT_TRUE(t->remove(key).has_value());
}

inline std::span<const uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

using testing::dump_tables;
using testing::TableRows;

// A hash whose first eight bytes hold n.
inline Hash256 numbered_hash(uint64_t n, uint8_t tag = 0x5a) {
  Hash256::Bytes bytes{};
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(n >> (8 * i));
  bytes[31] = tag;
  return Hash256(bytes);
}

// A coinbase-only block on `parent`, timed genesis time + 10 s per height. `tag` tells apart
// blocks of different branches at the same height.
inline core::Block fabricated_block(const Hash256& parent, uint64_t height, uint8_t tag = 0) {
  core::Transaction coinbase;
  coinbase.kind = core::TxKind::Coinbase;
  coinbase.height = height;
  coinbase.extra = {tag};
  coinbase.outputs = {
      core::TxOut{.value = 1, .lock = {core::LockKind::KeyHash, numbered_hash(height)}}};
  core::Block block;
  block.header.height = height;
  block.header.prev_hash = parent;
  block.header.time = core::network_params(core::Network::Localnet).genesis_time + 10 * height;
  block.header.bits = 0x207fffff;
  block.txs = {coinbase};
  block.header.merkle_root = core::merkle_root(block.txs);
  return block;
}

// The lock under which the fabricated main chain records one history row per block.
inline const Hash256 kFabricatedLock = numbered_hash(0, 0xfa);

// Linked blocks written straight into the tables: headers, blocks and, for the main chain,
// main_chain, tx_index, a `lock_tx` row under kFabricatedLock and the meta tip.
class FabricatedChain {
 public:
  // `work_step`: the work each fabricated block adds (a real localnet block adds 2).
  explicit FabricatedChain(ChainStore& store, uint64_t work_step = 2)
      : store_(store), work_step_(work_step) {
    hashes_.push_back(store.genesis_hash());
    works_.push_back(2);
  }

  // Extends the main chain by n blocks in one commit.
  void extend(uint64_t n) {
    write_rows(store_, [&](vost::WriteTransaction& txn) {
      auto headers = txn.open_table<vost::BytesKey>(tables::headers);
      auto blocks = txn.open_table<vost::BytesKey>(tables::blocks);
      auto main_chain = txn.open_table<vost::U64Key>(tables::main_chain);
      auto tx_index = txn.open_table<vost::BytesKey>(tables::tx_index);
      auto lock_tx = txn.open_table<vost::BytesKey>(tables::lock_tx);
      auto meta = txn.open_table<vost::TextKey>(tables::meta);
      ASSERT_TRUE(headers && blocks && main_chain && tx_index && lock_tx && meta);
      for (uint64_t i = 0; i < n; ++i) {
        const uint64_t height = hashes_.size();
        const core::Block block = fabricated_block(hashes_.back(), height);
        const Hash256 hash = core::block_hash(block.header);
        const core::U256 work = works_.back() + work_step_;
        const HeaderRecord record{block.header, work, HeaderStatus::Connected};
        ASSERT_TRUE(headers->insert(hash.span(), encode_header_record(record)).has_value());
        ASSERT_TRUE(blocks->insert(hash.span(), core::encode_block(block)).has_value());
        ASSERT_TRUE(main_chain->insert(height, hash.span()).has_value());
        const Hash256 txid = core::txid(block.txs[0]);
        ASSERT_TRUE(tx_index->insert(txid.span(), encode_tx_location(hash, height, 0)).has_value());
        ASSERT_TRUE(
            lock_tx->insert(lock_tx_key(kFabricatedLock, height, 0, txid), Bytes{}).has_value());
        hashes_.push_back(hash);
        works_.push_back(work);
      }
      ASSERT_TRUE(meta->insert(meta_keys::tip, hashes_.back().span()).has_value());
    });
  }

  // Stores a side branch of n blocks on the main block at `fork_height` (headers and blocks
  // only, status 0) and returns its hashes, lowest first.
  std::vector<Hash256> side_branch(uint64_t fork_height, uint64_t n, uint8_t tag = 1) {
    std::vector<Hash256> out;
    write_rows(store_, [&](vost::WriteTransaction& txn) {
      auto headers = txn.open_table<vost::BytesKey>(tables::headers);
      auto blocks = txn.open_table<vost::BytesKey>(tables::blocks);
      ASSERT_TRUE(headers && blocks);
      Hash256 parent = hashes_.at(fork_height);
      core::U256 work = works_.at(fork_height);
      for (uint64_t i = 1; i <= n; ++i) {
        const core::Block block = fabricated_block(parent, fork_height + i, tag);
        const Hash256 hash = core::block_hash(block.header);
        work += work_step_;
        const HeaderRecord record{block.header, work, HeaderStatus::Stored};
        ASSERT_TRUE(headers->insert(hash.span(), encode_header_record(record)).has_value());
        ASSERT_TRUE(blocks->insert(hash.span(), core::encode_block(block)).has_value());
        out.push_back(hash);
        parent = hash;
      }
    });
    return out;
  }

  [[nodiscard]] const Hash256& hash(uint64_t height) const { return hashes_.at(height); }
  [[nodiscard]] uint64_t tip_height() const { return hashes_.size() - 1; }

 private:
  ChainStore& store_;
  uint64_t work_step_;
  std::vector<Hash256> hashes_;
  std::vector<core::U256> works_;
};

}  // namespace kzr::storage::test
