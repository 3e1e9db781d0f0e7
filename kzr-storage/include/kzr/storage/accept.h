// Blocks entering the chain database.
//
// `submit_block` is the one road by which a block enters the store after the open. Under
// `store_lock` it decides whether the block is a duplicate, structurally invalid, an orphan (held
// in the bounded orphan pool), invalid against its parent, on a branch with too little work, or
// acceptable, in this order:
//   1. duplicate: the hash is stored already (whatever its status);
//   2. the context-free structure check;
//   3. the work floor: the work of the main-chain block WORK_FLOOR_DEPTH below the tip;
//   4. the parent: missing -> orphan (kept when its height is at most tip + ORPHAN_HEIGHT_WINDOW);
//      marked invalid -> Invalid(BadHeight);
//   5. the header against its parent and 61 ancestors, decided before the work floor;
//   6. proof of work with the seed of the block's own branch, last of the checks;
//   7. one commit stores the header record (status 0), the block and, when its chain has more
//      work than the tip, the "pending_best" marker naming it;
//   8. with more work than the tip, the main chain switches to it in a second commit (or the
//      failing branch is marked invalid in a third), and the marker is cleared in a last one.
// A crash after step 7 leaves the block stored and the marker naming it; the next open finishes
// the switch. Then every held orphan whose parent is now stored is processed the same way.
//
// The RandomX hash of step 6 is never computed under `store_lock`. A caller may hand in the hash
// computed ahead (`PowPrecomputed`, from `precompute_pow` on the seed `branch_seed` gave); step 6
// uses it when it names the block's hash and the seed the branch has inside the write
// transaction, and then only compares it with the target. Otherwise steps 1 to 5 and the seed
// are read under the lock, the lock is given up, the hash computed, and the block processed
// again from step 1 with it; the second pass finds the same seed (a stored block's ancestors
// never change), so only a store whose rows changed under it hashes in its lock. Released
// orphans are hashed together through the store's parallel executor before they are processed.
// The outcome, and every row written, are the same whether or not a hash was handed in.
//
// A chain switch is all or nothing: it disconnects the old blocks down to the fork with their
// undo records, connects the new branch against the unspent outputs read through the same write
// transaction, keeps the transaction index, the address index, "supply" and "mined" in step, and
// checks the supply invariant, in one commit. The regular transactions of disconnected blocks
// are kept for `take_disconnected_txs`.
//
// Threads: any thread; blocks are processed one at a time. Readers keep seeing the last commit.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "kzr/consensus/error.h"
#include "kzr/core/block.h"
#include "kzr/pow/randomx.h"
#include "kzr/storage/chain_store.h"
#include "kzr/storage/error.h"

namespace kzr::storage {

// Depth below the tip of the main-chain block whose chain work a new block's chain must reach.
inline constexpr uint64_t WORK_FLOOR_DEPTH = 1000;
// How far above the tip an orphan may be and still be kept.
inline constexpr uint64_t ORPHAN_HEIGHT_WINDOW = 1000;

struct AcceptOutcome {
  enum class Kind : uint8_t {
    Duplicate,      // the hash is stored already
    Orphan,         // the parent is not stored; offered to the orphan pool
    SideChain,      // stored; its chain has no more work than the tip
    NewTip,         // the main chain switched to it (or to an orphan it released)
    Invalid,        // the block, its parent or a block of its branch broke a rule
    TooLittleWork,  // its chain stays below the work floor
  };

  Kind kind = Kind::Duplicate;
  uint64_t height = 0;        // NewTip: the new tip height
  uint64_t disconnected = 0;  // NewTip: blocks taken off the old main chain
  consensus::ConsensusError error = consensus::ConsensusError::of({});  // Invalid

  [[nodiscard]] static AcceptOutcome of(Kind kind) { return AcceptOutcome{.kind = kind}; }
  [[nodiscard]] static AcceptOutcome new_tip(uint64_t height, uint64_t disconnected) {
    return AcceptOutcome{.kind = Kind::NewTip, .height = height, .disconnected = disconnected};
  }
  [[nodiscard]] static AcceptOutcome invalid(consensus::ConsensusError error) {
    return AcceptOutcome{.kind = Kind::Invalid, .error = error};
  }

  friend bool operator==(const AcceptOutcome&, const AcceptOutcome&) = default;
};

// "Duplicate", "Orphan", "SideChain", "TooLittleWork", "NewTip { height: 5, disconnected: 2 }",
// "Invalid(BadBits { got: 1, expected: 2 })".
[[nodiscard]] std::string debug_accept_outcome(const AcceptOutcome& outcome);

// A block's RandomX hash computed ahead of its acceptance: the hash of the header whose block hash
// is `block_hash`, under `seed`.
struct PowPrecomputed {
  Hash256 block_hash;
  Hash256 seed;
  pow::PowHash hash{};

  friend bool operator==(const PowPrecomputed&, const PowPrecomputed&) = default;
};

// Offers a block; `now` (Unix seconds, the caller's clock) bounds how far in the future its time
// may lie. The outcome describes the offered block, raised to NewTip when an orphan it released
// moved the tip. A failure of the store is an error; errors met while processing released orphans
// end that work silently (the orphans not yet taken stay held). `precomputed`, when given, is the
// block's proof-of-work hash computed ahead; one that names another block or another seed is
// ignored.
[[nodiscard]] std::expected<AcceptOutcome, StoreError> submit_block(
    ChainStore& store, core::Block block, uint64_t now,
    std::optional<PowPrecomputed> precomputed = std::nullopt);

// Headers of blocks that are not stored (yet) by block hash, such as the blocks further ahead in
// a sync batch or the held orphans; null for a hash it does not hold.
using UnstoredHeaders = std::function<const core::BlockHeader*(const Hash256&)>;

// The seed that keys the proof of work of the block with this header: its ancestor at
// `seed_height` on its own branch, reached through the blocks `unstored` holds and then through
// the stored headers, as acceptance finds it. Nothing when the branch does not reach a stored
// block (or passes an unstored header of the wrong height). Labels of `ancestor_at`.
[[nodiscard]] std::expected<std::optional<Hash256>, StoreError> branch_seed(
    const ChainStore& store, const core::BlockHeader& header, const UnstoredHeaders& unstored = {});

// The header's RandomX hash under `seed`, with the store's RandomX contexts (a light machine over
// the shared cache of the seed); any thread may call it. Fails only with a local fault.
[[nodiscard]] std::expected<PowPrecomputed, pow::PowError> precompute_pow(
    const ChainStore& store, const core::BlockHeader& header, const Hash256& seed);

// The total block subsidy of heights 1 to h.
[[nodiscard]] uint64_t scheduled_emission(uint64_t height);

}  // namespace kzr::storage
