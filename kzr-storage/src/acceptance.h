// Block acceptance and chain switching inside the chain database: the steps `submit_block` is
// made of, the readers they share, and the recovery of an interrupted activation at open.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "kzr/consensus/context.h"
#include "kzr/storage/accept.h"
#include "kzr/storage/chain_store.h"
#include "readers.h"
#include "store_access.h"

namespace kzr::storage {

// One block under `store_lock`, its proof-of-work hash computed outside the lock when `precomputed`
// is not the block's hash under the seed of its branch.
[[nodiscard]] std::expected<AcceptOutcome, StoreError> process_block(
    ChainStore& store, const core::Block& block, uint64_t now,
    std::optional<PowPrecomputed> precomputed = std::nullopt);

// The oldest held orphan whose parent is stored (the orphan mutex held, not `store_lock`).
[[nodiscard]] std::optional<core::Block> take_ready_orphan(ChainStore& store);

// Moves the main chain to `target` (stored, with more work than the tip) in one commit, or marks
// the failing part of its branch invalid. `store_lock` is held by the caller. `stored` is the
// target's block when the caller has it in memory.
[[nodiscard]] std::expected<AcceptOutcome, StoreError> activate_chain(
    ChainStore& store, const Hash256& target, const core::Block* stored = nullptr);

struct SwitchResult {
  enum class Kind : uint8_t { Switched, Failed };
  Kind kind = Kind::Switched;
  // Switched.
  uint64_t height = 0;
  uint64_t disconnected = 0;
  std::vector<core::Transaction> txs;  // regular transactions of the disconnected blocks
  // Failed: the block already marked invalid or failing to connect.
  Hash256 failed_hash;
  uint64_t failed_height = 0;
  consensus::ConsensusError error = consensus::ConsensusError::of({});

  [[nodiscard]] static SwitchResult failed(const Hash256& hash, uint64_t height,
                                           consensus::ConsensusError error) {
    SwitchResult result;
    result.kind = Kind::Failed;
    result.failed_hash = hash;
    result.failed_height = height;
    result.error = error;
    return result;
  }
};

// The switch inside an open write transaction (not committed here).
[[nodiscard]] std::expected<SwitchResult, StoreError> switch_chain(const ChainStore& store,
                                                                   vost::WriteTransaction& txn,
                                                                   const Hash256& target,
                                                                   const core::Block* stored);

// Removes meta "pending_best" when it names `hash`, in a commit of its own.
[[nodiscard]] std::expected<void, StoreError> clear_pending_best(const ChainStore& store,
                                                                 const Hash256& hash);

// Finishes an activation that a crash interrupted: the block "pending_best" names is activated
// when it is stored, not invalid and has more work than the tip; the marker is then removed.
// Nothing when there is no marker.
[[nodiscard]] std::expected<std::optional<AcceptOutcome>, StoreError> resume_pending_best(
    ChainStore& store);

// Whether `main_chain` at `height` holds exactly `hash` (any other value, or none, is not).
template <typename Table>
[[nodiscard]] std::expected<bool, StoreError> main_holds(Table& main_chain, uint64_t height,
                                                         const Hash256& hash) {
  auto row = get_row(main_chain, height);
  if (!row) return std::unexpected(row.error());
  if (!row->has_value()) return false;
  const auto bytes = bytes_of(**row);
  return bytes.size() == 32 && std::equal(bytes.begin(), bytes.end(), hash.bytes().begin());
}

// The hash of the ancestor at `height` on the branch of `header` (not yet stored), in a read or a
// write transaction. Each parent must lie exactly one height below its child. Labels:
// "ancestor_at", "ancestor below height", "main ancestor", "hash".
template <typename Headers, typename MainChain>
[[nodiscard]] std::expected<Hash256, StoreError> ancestor_at(Headers& headers,
                                                             MainChain& main_chain,
                                                             const core::BlockHeader& header,
                                                             uint64_t height) {
  if (header.height == 0) return std::unexpected(StoreError::corrupt("ancestor_at"));
  Hash256 cur = header.prev_hash;
  uint64_t expected = header.height - 1;
  for (;;) {
    const auto record = header_record_at(headers, cur);
    if (!record) return std::unexpected(record.error());
    // Heights fall by exactly one a step, so a damaged file cannot make the walk loop.
    if (!record->has_value() || (*record)->header.height != expected) {
      return std::unexpected(StoreError::corrupt("ancestor_at"));
    }
    const uint64_t at = (*record)->header.height;
    if (at == height) return cur;
    if (at < height) return std::unexpected(StoreError::corrupt("ancestor below height"));
    const auto on_main = main_holds(main_chain, at, cur);
    if (!on_main) return std::unexpected(on_main.error());
    if (*on_main) {
      const auto main = main_hash_in(main_chain, height);
      if (!main) return std::unexpected(main.error());
      if (!main->has_value()) return std::unexpected(StoreError::corrupt("main ancestor"));
      return **main;
    }
    cur = (*record)->header.prev_hash;
    expected = at - 1;
  }
}

// The stored block. Labels: "missing block", "block decode".
[[nodiscard]] std::expected<core::Block, StoreError> block_at(vost::Table<vost::BytesKey>& blocks,
                                                              const Hash256& hash);

// a + b in 256 bits; a sum past 2^256 - 1 can only come from a damaged stored record.
[[nodiscard]] inline std::expected<core::U256, StoreError> add_work(const core::U256& a,
                                                                    const core::U256& b) {
  const core::U256 sum = a + b;
  if (sum < a) return std::unexpected(StoreError::corrupt("work"));
  return sum;
}

}  // namespace kzr::storage
