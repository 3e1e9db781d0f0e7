/*
 * Accepts blocks into the chain store and keeps the orphan pool. `process_block` runs
 * `process_locked` under `store_lock` at most twice: the first pass stops at the proof of work
 * with NeedsPow when no matching hash was given, the hash is then computed with the lock released,
 * and the second pass checks everything again. A pass that passes every check stores the header,
 * the block and, when it has more work than the tip, the "pending_best" marker in one write
 * transaction, then calls `activate_chain` and clears the marker. `submit_block` then drains
 * orphans whose parent became stored, with their hashes computed ahead through the parallel
 * executor. `resume_pending_best` finishes an activation that a crash cut short.
 */
#include <algorithm>
#include <limits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "acceptance.h"
#include "kzr/consensus/structure.h"
#include "kzr/core/ids.h"
#include "kzr/pow/difficulty.h"
#include "kzr/pow/randomx.h"

namespace kzr::storage {

namespace {

using consensus::ConsensusError;

// Adds `core::kHeaderSize`, four more bytes and each transaction's size without building the
// encoding; the orphan pool's byte accounting rests on this figure.
uint64_t encoded_size(const core::Block& block) {
  uint64_t size = core::kHeaderSize + 4;
  for (const core::Transaction& tx : block.txs) size += core::tx_size(tx);
  return size;
}

// The work of the main-chain block WORK_FLOOR_DEPTH below a tip at `tip_height` (0 near the
// start of the chain).
std::expected<core::U256, StoreError> work_floor(const ChainStore& store, uint64_t tip_height) {
  // While the tip is at most WORK_FLOOR_DEPTH high the floor is zero, so no block can be
  // TooLittleWork. At a tip of WORK_FLOOR_DEPTH + 1 the floor is the work of the block at height
  // 1.
  if (tip_height <= WORK_FLOOR_DEPTH) return core::U256(0);
  // `process_locked` holds `store_lock` here, so this read and the header read below see the same
  // committed main chain.
  const auto hash = main_hash_at(store, tip_height - WORK_FLOOR_DEPTH);
  if (!hash) return std::unexpected(hash.error());
  // A height at or below the tip with no `main_chain` row breaks the chain's own invariant, so it
  // is Corrupt rather than "unknown".
  if (!hash->has_value()) return std::unexpected(StoreError::corrupt("main chain"));
  auto txn = begin_read(store);
  if (!txn) return std::unexpected(txn.error());
  auto headers = open_read<vost::BytesKey>(*txn, tables::headers);
  if (!headers) return std::unexpected(headers.error());
  const auto record = header_record_at(*headers, **hash);
  if (!record) return std::unexpected(record.error());
  if (!record->has_value()) return std::unexpected(StoreError::corrupt("main header"));
  return (*record)->work;
}

// One window serves both rules: LWMA needs `lwma_window + 1` ancestors and the median needs
// `median_time_span`. With 60 and 11 the walk fetches 61 ancestors.
size_t ancestor_window(const core::NetworkParams& params) {
  return std::max<size_t>(params.lwma_window + 1, params.median_time_span);
}

// A locked pass that reached the proof of work without the block's hash under `seed`.
struct NeedsPow {
  // The RandomX key the pass derived; the hash is computed under it with the lock released.
  Hash256 seed;
};
using PassResult = std::variant<AcceptOutcome, NeedsPow>;

// `process_block`'s steps under `store_lock`. Without a matching `precomputed`, the pass ends at
// the proof of work with NeedsPow (abandoning its write transaction) unless `hash_under_lock`.
std::expected<PassResult, StoreError> process_locked(ChainStore& store, const core::Block& block,
                                                     uint64_t now,
                                                     const PowPrecomputed* precomputed,
                                                     bool structure_checked, bool hash_under_lock);

// The hashes of the held orphans whose branch reaches a stored block through other held orphans,
// under the seeds of their branches, computed through the store's parallel executor. Nothing
// without an executor: the drain then hashes each orphan in its turn, as it would anyway.
std::unordered_map<Hash256, PowPrecomputed, Hash256Hasher> precompute_released_orphans(
    ChainStore& store) {
  // An empty map is a valid result: `process_locked` then hashes each orphan itself.
  std::unordered_map<Hash256, PowPrecomputed, Hash256Hasher> out;
  const consensus::ParallelFor& parallel = detail::StoreAccess::parallel(store);
  if (!parallel) return out;
  std::unordered_map<Hash256, core::BlockHeader, Hash256Hasher> held;
  {
    // The headers are copied out so that the orphan mutex is not held during the store reads and
    // the hashing below.
    const GuardedLock lock(detail::StoreAccess::orphan_mutex(store));
    for (const auto& [hash, entry] : detail::StoreAccess::orphans(store).blocks) {
      held.emplace(hash, entry.first.header);
    }
  }
  if (held.empty()) return out;
  const UnstoredHeaders unstored = [&held](const Hash256& hash) -> const core::BlockHeader* {
    const auto it = held.find(hash);
    return it == held.end() ? nullptr : &it->second;
  };
  struct Job {
    const core::BlockHeader* header;
    Hash256 seed;
  };
  std::vector<Job> jobs;
  // The job pointers point into `held`, which is no longer changed, so they stay valid during the
  // parallel run.
  for (const auto& [hash, header] : held) {
    // A read that fails leaves the orphan to be hashed in its turn.
    const auto stored = has_header(store, hash);
    // An orphan whose header is already stored would be answered Duplicate, so hashing it is
    // wasted.
    if (!stored || *stored) continue;
    const auto seed = branch_seed(store, header, unstored);
    // A branch that breaks off or never reaches a stored block has no seed and gets no job.
    if (seed && seed->has_value()) jobs.push_back({&header, **seed});
  }
  if (jobs.empty()) return out;
  std::vector<std::optional<PowPrecomputed>> results(jobs.size());
  // Each job writes only its own slot of `results`, so the workers share nothing that needs a
  // lock.
  parallel(jobs.size(), [&](size_t i) {
    if (auto computed = precompute_pow(store, *jobs[i].header, jobs[i].seed))
      results[i] = *computed;
  });
  // A hash that could not be computed is left out, and its block is hashed later in its own pass.
  // An entry computed under a seed that no longer applies is not matched by `process_locked`, so
  // it does no harm.
  for (std::optional<PowPrecomputed>& result : results) {
    if (result) out.emplace(result->block_hash, *result);
  }
  return out;
}

}  // namespace

// A hash already held is ignored. A block whose encoding alone exceeds the byte cap is dropped
// without evicting anything.
void OrphanPool::insert(const Hash256& hash, core::Block block) {
  if (blocks.contains(hash)) return;
  const uint64_t size = encoded_size(block);
  if (size > ORPHAN_POOL_MAX_BYTES) return;
  // Example: with 33,000,000 bytes held, a 1,000,000-byte block would make 34,000,000, which is
  // over 33,554,432, so the oldest blocks go until the total with the new one fits. With 256
  // blocks held, exactly one is evicted.
  while (!arrival_order.empty() &&
         (blocks.size() >= ORPHAN_POOL_MAX_BLOCKS || total_bytes + size > ORPHAN_POOL_MAX_BYTES)) {
    const Hash256 oldest = arrival_order.front();
    arrival_order.pop_front();
    const auto it = blocks.find(oldest);
    // A queued hash with no entry in `blocks` is dropped without changing the byte total.
    if (it == blocks.end()) continue;
    total_bytes -= it->second.second;
    blocks.erase(it);
    std::erase(arrival_order, oldest);
  }
  total_bytes += size;
  arrival_order.push_back(hash);
  blocks.emplace(hash, std::pair(std::move(block), size));
}

// Scans oldest arrival first, so when several orphans are ready the earliest is released. The
// function returns right after erasing through `order`, so the now invalid iterator is never used
// again.
std::optional<core::Block> OrphanPool::take_ready(
    const std::function<bool(const Hash256& parent)>& parent_known) {
  for (auto order = arrival_order.begin(); order != arrival_order.end(); ++order) {
    const auto it = blocks.find(*order);
    if (it == blocks.end() || !parent_known(it->second.first.header.prev_hash)) continue;
    core::Block block = std::move(it->second.first);
    total_bytes -= it->second.second;
    blocks.erase(it);
    arrival_order.erase(order);
    return block;
  }
  return std::nullopt;
}

// Only NewTip and Invalid carry details in the text. The empty return covers a `kind` value
// outside the enumerators.
std::string debug_accept_outcome(const AcceptOutcome& outcome) {
  switch (outcome.kind) {
    case AcceptOutcome::Kind::Duplicate:
      return "Duplicate";
    case AcceptOutcome::Kind::Orphan:
      return "Orphan";
    case AcceptOutcome::Kind::SideChain:
      return "SideChain";
    case AcceptOutcome::Kind::NewTip:
      return "NewTip { height: " + std::to_string(outcome.height) +
             ", disconnected: " + std::to_string(outcome.disconnected) + " }";
    case AcceptOutcome::Kind::Invalid:
      return "Invalid(" + consensus::debug_consensus_error(outcome.error) + ")";
    case AcceptOutcome::Kind::TooLittleWork:
      return "TooLittleWork";
  }
  return {};
}

std::optional<core::Block> take_ready_orphan(ChainStore& store) {
  // The callback reads the store while the orphan mutex is held. `store_lock` is not taken here,
  // so the lock order stays intact.
  const GuardedLock lock(detail::StoreAccess::orphan_mutex(store));
  return detail::StoreAccess::orphans(store).take_ready([&](const Hash256& parent) {
    // A failed read counts as "not stored": the orphan stays for a later drain.
    return has_header(store, parent).value_or(false);
  });
}

// Only SideChain and NewTip store the block, and only then can held orphans have become
// connectable. Every other outcome returns at once.
std::expected<AcceptOutcome, StoreError> submit_block(ChainStore& store, core::Block block,
                                                      uint64_t now,
                                                      std::optional<PowPrecomputed> precomputed) {
  auto outcome = process_block(store, block, now, std::move(precomputed));
  if (!outcome) return outcome;
  if (outcome->kind != AcceptOutcome::Kind::SideChain &&
      outcome->kind != AcceptOutcome::Kind::NewTip) {
    return outcome;
  }
  // The hashes are computed once before the drain. Orphans released later in the same drain may
  // still find their entry here, because the map is keyed by block hash.
  const std::unordered_map<Hash256, PowPrecomputed, Hash256Hasher> ahead =
      precompute_released_orphans(store);
  // Each round removes one orphan from the pool; none goes back, its parent being stored.
  while (auto orphan = take_ready_orphan(store)) {
    const auto found = ahead.find(core::block_hash(orphan->header));
    const auto r = process_block(
        store, *orphan, now, found == ahead.end() ? std::nullopt : std::optional(found->second));
    // A store error on one orphan stops the drain, but the submitted block's outcome is still
    // returned. That orphan has already left the pool.
    if (!r) break;
    if (r->kind != AcceptOutcome::Kind::NewTip) continue;
    // The reported height is that of the latest orphan to make a new tip, and `disconnected` is
    // the largest seen. Example: submitted NewTip{disconnected 2}, then orphan NewTip{height 51,
    // disconnected 0}, gives NewTip{51, 2}. A submitted SideChain that an orphan lifts becomes
    // that orphan's NewTip.
    const uint64_t disconnected = outcome->kind == AcceptOutcome::Kind::NewTip
                                      ? std::max(outcome->disconnected, r->disconnected)
                                      : r->disconnected;
    *outcome = AcceptOutcome::new_tip(r->height, disconnected);
  }
  return outcome;
}

std::expected<AcceptOutcome, StoreError> process_block(ChainStore& store, const core::Block& block,
                                                       uint64_t now,
                                                       std::optional<PowPrecomputed> precomputed) {
  bool structure_checked = false;
  // The first pass has `last` false. The second has it true, and with `hash_under_lock` set
  // `process_locked` never returns NeedsPow, so there are at most two passes.
  for (bool last = false;; last = true) {
    auto pass = process_locked(store, block, now, precomputed ? &*precomputed : nullptr,
                               structure_checked, last);
    if (!pass) return std::unexpected(pass.error());
    if (const auto* outcome = std::get_if<AcceptOutcome>(&*pass)) return *outcome;
    // The lock is given up for the hash; the second pass checks the block again from the start.
    const Hash256& seed = std::get<NeedsPow>(*pass).seed;
    auto computed = precompute_pow(store, block.header, seed);
    if (!computed) return std::unexpected(pow_unavailable(computed.error()));
    precomputed = *computed;
    // The structure of the block does not depend on the chain, so the second pass skips that
    // check.
    structure_checked = true;
  }
}

namespace {

std::expected<PassResult, StoreError> process_locked(ChainStore& store, const core::Block& block,
                                                     uint64_t now,
                                                     const PowPrecomputed* precomputed,
                                                     bool structure_checked, bool hash_under_lock) {
  // The lock covers the whole pass, activation included, so blocks are processed one at a time.
  const GuardedLock lock(detail::StoreAccess::store_lock(store));
  const core::NetworkParams& params = store.params();
  const core::BlockHeader& header = block.header;
  const Hash256 hash = core::block_hash(header);

  const auto duplicate = has_header(store, hash);
  if (!duplicate) return std::unexpected(duplicate.error());
  // Any stored header, an Invalid one too, makes the block a Duplicate before any check runs.
  if (*duplicate) return AcceptOutcome::of(AcceptOutcome::Kind::Duplicate);

  if (!structure_checked) {
    if (auto structure = consensus::check_block_structure(block); !structure) {
      return AcceptOutcome::invalid(structure.error());
    }
  }

  const auto floor_tip = chain_tip(store);
  if (!floor_tip) return std::unexpected(floor_tip.error());
  // The floor is taken at the tip's height before the write transaction begins.
  const auto floor = work_floor(store, floor_tip->record.header.height);
  if (!floor) return std::unexpected(floor.error());
  const auto tip = chain_tip(store);
  if (!tip) return std::unexpected(tip.error());
  const core::U256& tip_work = tip->record.work;

  // Every early return below leaves this transaction uncommitted, so an orphan, an invalid block
  // or one with too little work writes nothing to the file.
  auto txn = begin_write(store);
  if (!txn) return std::unexpected(txn.error());
  core::U256 work;
  {
    auto headers = open_write<vost::BytesKey>(*txn, tables::headers);
    if (!headers) return std::unexpected(headers.error());
    const auto parent = header_record_at(*headers, header.prev_hash);
    if (!parent) return std::unexpected(parent.error());
    // The parent is not stored, so the block is an orphan. It is pooled only when it is at most
    // ORPHAN_HEIGHT_WINDOW above the tip, and the limit saturates instead of overflowing. A failed
    // tip read counts as height 0. The outcome is Orphan even when the block is not kept.
    if (!parent->has_value()) {
      constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
      const auto now_tip = chain_tip(store);
      const uint64_t tip_height = now_tip ? now_tip->record.header.height : 0;
      const uint64_t limit =
          tip_height > kMax - ORPHAN_HEIGHT_WINDOW ? kMax : tip_height + ORPHAN_HEIGHT_WINDOW;
      if (header.height <= limit) {
        // Taken while `store_lock` is held, which matches the order the handle requires.
        const GuardedLock orphans(detail::StoreAccess::orphan_mutex(store));
        detail::StoreAccess::orphans(store).insert(hash, block);
      }
      return AcceptOutcome::of(AcceptOutcome::Kind::Orphan);
    }
    const HeaderRecord& parent_record = **parent;
    if (parent_record.status == HeaderStatus::Invalid) {
      // A child of an Invalid block is refused as BadHeight without further checks.
      return AcceptOutcome::invalid(ConsensusError::of(ConsensusError::Kind::BadHeight));
    }

    auto ancestors = ancestors_at(*headers, header.prev_hash, ancestor_window(params));
    if (!ancestors) return std::unexpected(ancestors.error());

    const auto target = core::bits_to_target(header.bits);
    bool too_little = false;
    // Bits that do not decode to a target skip the floor test and are left to the header checks.
    if (target) {
      const auto reach = add_work(parent_record.work, pow::block_work(*target));
      if (!reach) return std::unexpected(reach.error());
      too_little = *reach < *floor;
    }
    const consensus::HeaderContext context{.parent = parent_record.header,
                                           .parent_hash = header.prev_hash,
                                           .window = std::move(*ancestors),
                                           .now = now};
    if (auto checked = consensus::check_header_context(params, header, context); !checked) {
      return AcceptOutcome::invalid(checked.error());
    }
    // This comes after the context check, so a header that is both invalid and short on work is
    // reported Invalid.
    if (too_little) return AcceptOutcome::of(AcceptOutcome::Kind::TooLittleWork);

    auto main_chain = open_write<vost::U64Key>(*txn, tables::main_chain);
    if (!main_chain) return std::unexpected(main_chain.error());
    // The seed is the ancestor at `seed_height` on this block's own branch, reached from its
    // parent.
    const auto seed =
        ancestor_at(*headers, *main_chain, header, seed_height(header.height, params));
    if (!seed) return std::unexpected(seed.error());
    const auto header_bytes = core::encode_header(header);
    std::expected<void, pow::PowError> pow_ok;
    // A precomputed hash is used only when both the block hash and the seed match. A seed that
    // changed while the lock was released, through a chain switch, falls through to NeedsPow or to
    // hashing under the lock.
    if (precomputed != nullptr && precomputed->block_hash == hash && precomputed->seed == *seed) {
      pow_ok = pow::check_pow_hash(header_bytes, precomputed->hash);
    } else if (!hash_under_lock) {
      return NeedsPow{*seed};
    } else {
      pow_ok = pow::check_proof_of_work(detail::StoreAccess::randomx(store), *seed, header_bytes);
    }
    if (!pow_ok) {
      // A cache or machine that could not be made is this machine's failure, not the block's.
      if (pow::is_local_fault(pow_ok.error())) {
        return std::unexpected(pow_unavailable(pow_ok.error()));
      }
      return AcceptOutcome::invalid(ConsensusError::of(ConsensusError::Kind::BadPow));
    }

    // Reached only when the bits failed to decode but the header checks passed.
    if (!target) return std::unexpected(StoreError::corrupt("bits"));
    const auto summed = add_work(parent_record.work, pow::block_work(*target));
    if (!summed) return std::unexpected(summed.error());
    work = *summed;
    // A new header always starts as Stored; activation is what changes its status.
    const HeaderRecord record{.header = header, .work = work, .status = HeaderStatus::Stored};
    if (auto done = put_row(*headers, hash.span(), encode_header_record(record)); !done) {
      return std::unexpected(done.error());
    }
    auto blocks = open_write<vost::BytesKey>(*txn, tables::blocks);
    if (!blocks) return std::unexpected(blocks.error());
    if (auto done = put_row(*blocks, hash.span(), core::encode_block(block)); !done) {
      return std::unexpected(done.error());
    }
    // The marker goes into the same commit as the block, so a crash before activation finishes
    // leaves it for the next open.
    if (work > tip_work) {
      auto meta = open_write<vost::TextKey>(*txn, tables::meta);
      if (!meta) return std::unexpected(meta.error());
      if (auto done = put_row(*meta, meta_keys::pending_best, hash.span()); !done) {
        return std::unexpected(done.error());
      }
    }
  }
  if (auto done = commit(*txn); !done) return std::unexpected(done.error());

  // The block is stored for good. The first block to reach an amount of work stays the tip.
  const auto now_tip = chain_tip(store);
  if (!now_tip) return std::unexpected(now_tip.error());
  // The tip is read again after the commit. Equal work keeps the current tip, so of two branches
  // with the same work, the first to arrive wins.
  if (work <= now_tip->record.work) return AcceptOutcome::of(AcceptOutcome::Kind::SideChain);
  // A failure from here on leaves the marker, and the next open resumes the activation.
  auto outcome = activate_chain(store, hash, &block);
  if (!outcome) return std::unexpected(outcome.error());
  // Runs only after a successful activation.
  if (auto cleared = clear_pending_best(store, hash); !cleared) {
    return std::unexpected(cleared.error());
  }
  return *outcome;
}

}  // namespace

// Returns the seed hash for a block whose ancestors may still sit in the orphan pool. The walk
// steps back through `unstored` headers while their heights fall one by one, returning the held
// hash if it reaches the seed height first. Otherwise it continues from the first stored ancestor.
// It gives nothing for genesis, for a height gap, for an unstored header at height 0, or for a
// branch that ends at an unknown hash.
std::expected<std::optional<Hash256>, StoreError> branch_seed(const ChainStore& store,
                                                              const core::BlockHeader& header,
                                                              const UnstoredHeaders& unstored) {
  if (header.height == 0) return std::optional<Hash256>();
  const uint64_t seed_at = seed_height(header.height, store.params());
  Hash256 cur = header.prev_hash;
  uint64_t at = header.height - 1;
  while (unstored) {
    const core::BlockHeader* held = unstored(cur);
    if (held == nullptr) break;
    // Example: with `header.height` 100 the held parent must be at 99. A held header at height 0
    // cannot lead to a stored block.
    if (held->height != at || at == 0) return std::optional<Hash256>();
    if (at == seed_at) return std::optional(cur);
    cur = held->prev_hash;
    --at;
  }
  auto txn = begin_read(store);
  if (!txn) return std::unexpected(txn.error());
  auto headers = open_read<vost::BytesKey>(*txn, tables::headers);
  if (!headers) return std::unexpected(headers.error());
  const auto record = header_record_at(*headers, cur);
  if (!record) return std::unexpected(record.error());
  if (!record->has_value()) return std::optional<Hash256>();
  auto main_chain = open_read<vost::U64Key>(*txn, tables::main_chain);
  if (!main_chain) return std::unexpected(main_chain.error());
  // The walk starts at `cur`, as it does from the parent of a block at the next height.
  core::BlockHeader child;
  // `ancestor_at` expects the child of the walk's start, so a header holding only the height and
  // the parent hash stands in for the next block.
  child.height = at + 1;
  child.prev_hash = cur;
  const auto seed = ancestor_at(*headers, *main_chain, child, seed_at);
  if (!seed) return std::unexpected(seed.error());
  return std::optional(*seed);
}

// Takes no lock, so it may run on any worker at the same time as block processing. The block hash
// and seed are kept with the result so that `process_locked` uses it only for that block under
// that seed.
std::expected<PowPrecomputed, pow::PowError> precompute_pow(const ChainStore& store,
                                                            const core::BlockHeader& header,
                                                            const Hash256& seed) {
  const auto hash = pow::proof_of_work_hash(detail::StoreAccess::randomx(store), seed,
                                            core::encode_header(header));
  if (!hash) return std::unexpected(hash.error());
  return PowPrecomputed{.block_hash = core::block_hash(header), .seed = seed, .hash = *hash};
}

std::expected<core::Block, StoreError> block_at(vost::Table<vost::BytesKey>& blocks,
                                                const Hash256& hash) {
  auto row = get_row(blocks, hash.span());
  if (!row) return std::unexpected(row.error());
  // Used for rows the chain must hold, so a missing row is Corrupt, not an empty answer.
  if (!row->has_value()) return std::unexpected(StoreError::corrupt("missing block"));
  auto block = core::decode_block_exact(**row);
  if (!block) return std::unexpected(StoreError::corrupt("block decode"));
  return std::move(*block);
}

// Removes the marker only when it still names `hash`, and leaves a marker naming another block.
// The transaction is committed even when nothing was removed.
std::expected<void, StoreError> clear_pending_best(const ChainStore& store, const Hash256& hash) {
  auto txn = begin_write(store);
  if (!txn) return std::unexpected(txn.error());
  {
    auto meta = open_write<vost::TextKey>(*txn, tables::meta);
    if (!meta) return std::unexpected(meta.error());
    const auto holds = [&]() -> std::expected<bool, StoreError> {
      auto row = get_row(*meta, meta_keys::pending_best);
      if (!row) return std::unexpected(row.error());
      return row->has_value() &&
             **row == std::vector<uint8_t>(hash.bytes().begin(), hash.bytes().end());
    }();
    if (!holds) return std::unexpected(holds.error());
    if (*holds) {
      if (auto removed = remove_row(*meta, meta_keys::pending_best); !removed) {
        return std::unexpected(removed.error());
      }
    }
  }
  return commit(*txn);
}

std::expected<std::optional<AcceptOutcome>, StoreError> resume_pending_best(ChainStore& store) {
  // Takes `store_lock` like any block processing, so it cannot interleave with a pass.
  const GuardedLock lock(detail::StoreAccess::store_lock(store));
  Hash256 pending;
  {
    auto txn = begin_read(store);
    if (!txn) return std::unexpected(txn.error());
    auto meta = open_read<vost::TextKey>(*txn, tables::meta);
    if (!meta) return std::unexpected(meta.error());
    auto row = get_row(*meta, meta_keys::pending_best);
    if (!row) return std::unexpected(row.error());
    if (!row->has_value()) return std::optional<AcceptOutcome>();
    // A marker that does not hold a valid hash is returned as an error, and the marker stays.
    const auto hash = hash_value((*row)->bytes());
    if (!hash) return std::unexpected(hash.error());
    pending = *hash;
  }
  std::optional<HeaderRecord> record;
  {
    auto txn = begin_read(store);
    if (!txn) return std::unexpected(txn.error());
    auto headers = open_read<vost::BytesKey>(*txn, tables::headers);
    if (!headers) return std::unexpected(headers.error());
    auto read = header_record_at(*headers, pending);
    if (!read) return std::unexpected(read.error());
    record = std::move(*read);
  }
  const auto tip = chain_tip(store);
  if (!tip) return std::unexpected(tip.error());
  std::optional<AcceptOutcome> outcome;
  // Activation happens only for a stored, non-Invalid header with more work than the current tip.
  // A missing header, an Invalid one or one that has since been overtaken just has its marker
  // cleared.
  if (record && record->status != HeaderStatus::Invalid && record->work > tip->record.work) {
    auto activated = activate_chain(store, pending);
    if (!activated) return std::unexpected(activated.error());
    outcome = *activated;
  }
  // Cleared whether or not activation ran, so a marker that no longer applies does not come back
  // at every open. An activation error returns earlier and keeps the marker.
  if (auto cleared = clear_pending_best(store, pending); !cleared) {
    return std::unexpected(cleared.error());
  }
  return outcome;
}

}  // namespace kzr::storage
