// The chain database handle: one `ChainStore` per node over `chain.vost`.
//
// `open_chain_store` refuses a disabled network, checks that an existing file belongs to the
// network's genesis block, writes the genesis rows into a new file and returns the handle. Its
// callers share it through the returned reference-counted pointer; the file is closed when the
// last reference goes. The operations on it are free functions (queries.h, accept.h, verify.h).
//
// Threads: any thread may use the handle at any time. Reads take no lock of the handle; each
// runs in a read transaction of its own and sees the last committed state. Block processing is
// serialised by `store_lock`, under which every write after the open is made. The orphan pool
// and the list of disconnected transactions have their own mutexes, taken for short steps; when
// one is taken together with `store_lock`, `store_lock` comes first. A thread that fails while
// holding one of these mutexes ends the process ("called `Result::unwrap()` on an `Err`
// value"): no later holder can trust what it guarded.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kzr/consensus/context.h"
#include "kzr/core/block.h"
#include "kzr/core/params.h"
#include "kzr/pow/randomx.h"
#include "kzr/storage/error.h"
#include "kzr/storage/records.h"
#include "vost/database.h"

namespace kzr::storage {

inline constexpr size_t ORPHAN_POOL_MAX_BLOCKS = 256;
inline constexpr uint64_t ORPHAN_POOL_MAX_BYTES = 33'554'432;

// Blocks whose parent is not stored yet, in memory only; guarded by the store's orphan mutex.
// At most ORPHAN_POOL_MAX_BLOCKS blocks and ORPHAN_POOL_MAX_BYTES bytes of encodings; the
// oldest arrivals are evicted first, silently.
struct OrphanPool {
  // Each block with the length of its chain encoding.
  std::unordered_map<Hash256, std::pair<core::Block, uint64_t>, Hash256Hasher> blocks;
  std::deque<Hash256> arrival_order;  // oldest at the front
  uint64_t total_bytes = 0;

  // Keeps the block unless its hash is held already or its encoding alone is over the byte
  // limit; evicts the oldest blocks until it fits.
  void insert(const Hash256& hash, core::Block block);
  // Removes and returns the oldest block whose parent `parent_known` reports stored.
  [[nodiscard]] std::optional<core::Block> take_ready(
      const std::function<bool(const Hash256& parent)>& parent_known);
};

namespace detail {
struct StoreAccess;
// Only the open functions can make one.
class OpenKey {
  friend struct StoreAccess;
  OpenKey() = default;
};
}  // namespace detail

class ChainStore {
 public:
  ChainStore(detail::OpenKey, vost::Database db, core::Network network,
             std::shared_ptr<pow::RandomXCache> randomx, consensus::ParallelFor parallel);
  ChainStore(const ChainStore&) = delete;
  ChainStore& operator=(const ChainStore&) = delete;
  ChainStore(ChainStore&&) = delete;
  ChainStore& operator=(ChainStore&&) = delete;
  ~ChainStore() = default;

  // The block hash of the network's genesis block.
  [[nodiscard]] const Hash256& genesis_hash() const { return genesis_hash_; }
  [[nodiscard]] const core::NetworkParams& params() const { return *params_; }

 private:
  friend struct detail::StoreAccess;

  mutable vost::Database db_;
  Hash256 genesis_hash_;
  const core::NetworkParams* params_;
  std::shared_ptr<pow::RandomXCache> randomx_;
  // Runs signature checks in parallel; empty: serially on the calling thread.
  consensus::ParallelFor parallel_;
  std::mutex store_lock_;
  mutable std::mutex orphan_mutex_;
  OrphanPool orphan_blocks_;
  std::mutex disconnected_mutex_;
  std::vector<core::Transaction> disconnected_txs_;
};

// Opens (creating when missing) the chain store at `path` for `network`:
//   1. mainnet, or a network without a genesis block, is NetworkDisabled before the file is
//      touched;
//   2. the file is opened (created when missing, never truncated) and the store on it, with
//      4096-byte pages and a 1 GiB page cache; a failure is Database;
//   3. in one read transaction: `main_chain` at height 0 equal to the genesis hash accepts the
//      file, any other value there is GenesisMismatch, no table or no row means a new chain;
//   4. a new chain gets the genesis rows in one write transaction: a crash before its commit
//      leaves no partial chain, and the next open writes them again;
//   5. a block that "pending_best" names (stored with more work than the tip, its activation cut
//      short by a crash) is activated and the marker removed; a failure here is not reported and
//      the marker stays for the next open.
// `parallel`, when given, runs the signature checks of connected blocks.
[[nodiscard]] std::expected<std::shared_ptr<ChainStore>, StoreError> open_chain_store(
    const std::filesystem::path& path, core::Network network,
    std::shared_ptr<pow::RandomXCache> randomx, consensus::ParallelFor parallel = {});

}  // namespace kzr::storage
