/*
 * Replays the main chain from genesis inside a read transaction. For each block it re-checks
 * structure, header context, proof of work and spending against an in-memory UTXO set, then
 * compares the replayed total value with the stored supply. The first failing block becomes a
 * Failed outcome; store errors and proof-of-work faults on this machine return as errors. With the
 * store's parallel executor, hashes_ahead hashes a chunk of upcoming blocks at once, and the
 * replay uses each result only when its seed matches the one it derives. `times`, `hashes` and
 * `parent` carry state from each height to the next.
 */
#include "kzr/storage/verify.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

#include "kzr/consensus/context.h"
#include "kzr/consensus/structure.h"
#include "kzr/core/ids.h"
#include "kzr/pow/difficulty.h"
#include "kzr/pow/randomx.h"
#include "kzr/storage/accept.h"
#include "readers.h"
#include "store_access.h"
#include "verification.h"

namespace kzr::storage {

namespace {

// A header's proof-of-work hash computed ahead of its turn, under the seed it was computed with.
struct HashAhead {
  Hash256 seed;
  std::expected<pow::PowHash, pow::PowError> hash;
};

// The hashes of the main-chain blocks at heights [first, first + count), each under the hash of
// its seed block from `hashes` (the verified blocks), computed through `parallel`. A height whose
// block cannot be read, whose bits encode no target, or whose seed block is not verified yet gets
// nothing: the replay finds out about it in its turn.
template <typename MainChain, typename Blocks>
std::vector<std::optional<HashAhead>> hashes_ahead(const ChainStore& store, MainChain& main_chain,
                                                   Blocks& blocks,
                                                   const std::vector<Hash256>& hashes,
                                                   uint64_t first, uint64_t count,
                                                   const consensus::ParallelFor& parallel) {
  struct Job {
    core::BlockHeader header;
    Hash256 seed;
  };
  // Slot i is for height first + i; a slot left empty is skipped by the parallel step.
  std::vector<std::optional<Job>> jobs(count);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t height = first + i;
    const uint64_t seed_at = seed_height(height, store.params());
    // `hashes` holds only verified heights, so a seed at or beyond its size is not known yet.
    if (seed_at >= hashes.size()) continue;
    const auto hash = main_hash_in(main_chain, height);
    if (!hash || !hash->has_value()) continue;
    auto row = get_row(blocks, (*hash)->span());
    if (!row || !row->has_value()) continue;
    core::Decoder decoder(bytes_of(**row));
    auto header = core::decode_header(decoder);
    // A header whose bits decode to no target is left for the replay to reject in its turn.
    if (!header || !core::bits_to_target(header->bits)) continue;
    jobs[i] = Job{*header, hashes[seed_at]};
  }
  std::vector<std::optional<HashAhead>> out(count);
  // Each call writes only its own slot of `out`, so the parallel calls share no written state.
  parallel(static_cast<size_t>(count), [&](size_t i) {
    if (!jobs[i]) return;
    auto computed = precompute_pow(store, jobs[i]->header, jobs[i]->seed);
    if (computed) {
      out[i] = HashAhead{jobs[i]->seed, computed->hash};
    } else {
      // A failed precompute is kept as the slot's hash error under its seed, so the replay reports
      // it just as it would a failure computed in turn.
      out[i] = HashAhead{jobs[i]->seed, std::unexpected(computed.error())};
    }
  });
  return out;
}

}  // namespace

std::expected<VerifyOutcome, StoreError> verify_chain(const ChainStore& store) {
  // For example, randomx_lag 10 gives a chunk of 11, and randomx_lag 100 gives the full 64.
  const uint64_t lag_bound = store.params().randomx_lag + 1;
  return verify_chain_in_chunks(store, std::min<uint64_t>(kVerifyPowChunk, lag_bound));
}

std::expected<VerifyOutcome, StoreError> verify_chain_in_chunks(const ChainStore& store,
                                                                uint64_t chunk) {
  chunk = std::max<uint64_t>(chunk, 1);
  const core::NetworkParams& params = store.params();
  const auto failed = [](uint64_t height, consensus::ConsensusError error) {
    return VerifyOutcome{.kind = VerifyOutcome::Kind::Failed, .height = height, .error = error};
  };
  auto txn = begin_read(store);
  if (!txn) return std::unexpected(txn.error());
  const auto tip = read_chain_tip(*txn);
  if (!tip) return std::unexpected(tip.error());
  auto main_chain = open_read<vost::U64Key>(*txn, tables::main_chain);
  if (!main_chain) return std::unexpected(main_chain.error());
  auto blocks = open_read<vost::BytesKey>(*txn, tables::blocks);
  if (!blocks) return std::unexpected(blocks.error());
  const uint64_t tip_height = tip->record.header.height;

  // Genesis is not replayed: its outputs seed the UTXO set and the total, and the loop starts at
  // height 1.
  const core::Block& genesis = *core::genesis_block(params.network);
  std::unordered_map<core::OutPoint, consensus::UtxoEntry> utxos;
  uint64_t total = 0;
  for (const auto& [out_point, entry] : consensus::tx_output_entries(genesis)) {
    utxos.emplace(out_point, entry);
    total += entry.out.value;
  }
  std::vector<pow::BitsEntry> times{{genesis.header.time, genesis.header.bits}};
  // hashes[h] is the hash of the main-chain block at height h, which both parent_hash and seed
  // lookup index by height.
  std::vector<Hash256> hashes{store.genesis_hash()};
  core::BlockHeader parent = genesis.header;
  // Keeps enough recent entries for both the difficulty window (lwma_window + 1) and the median
  // time span.
  const size_t window = std::max<size_t>(params.lwma_window + 1, params.median_time_span);
  const consensus::UtxoLookup lookup =
      [&utxos](const core::OutPoint& out_point) -> consensus::LookupResult {
    const auto it = utxos.find(out_point);
    if (it == utxos.end()) return std::optional<consensus::UtxoEntry>();
    return std::optional<consensus::UtxoEntry>(it->second);
  };
  const consensus::ParallelFor& parallel = detail::StoreAccess::parallel(store);
  std::vector<std::optional<HashAhead>> ahead;
  uint64_t ahead_from = 1;

  for (uint64_t height = 1; height <= tip_height; ++height) {
    // Refills when the height passes the end of the current chunk; the first pass refills because
    // `ahead` starts empty. The count is capped by the blocks left: tip 100, height 97 and chunk
    // 64 give 4.
    if (parallel && height >= ahead_from + ahead.size()) {
      ahead_from = height;
      ahead = hashes_ahead(store, *main_chain, *blocks, hashes, height,
                           std::min(chunk, tip_height - height + 1), parallel);
    }
    const auto hash = main_hash_in(*main_chain, height);
    if (!hash) return std::unexpected(hash.error());
    if (!hash->has_value()) return std::unexpected(StoreError::corrupt("main block"));
    auto row = get_row(*blocks, (*hash)->span());
    if (!row) return std::unexpected(row.error());
    if (!row->has_value()) return std::unexpected(StoreError::corrupt("main block"));
    const auto block = core::decode_block_exact((*row)->bytes());
    if (!block) return std::unexpected(StoreError::corrupt("block"));
    const core::BlockHeader& header = block->header;

    if (auto ok = consensus::check_block_structure(*block); !ok) return failed(height, ok.error());
    // Takes the last min(size, window) entries, fewer near genesis.
    const std::vector<pow::BitsEntry> recent(
        times.end() - static_cast<std::ptrdiff_t>(std::min(times.size(), window)), times.end());
    const consensus::HeaderContext context{
        .parent = parent,
        .parent_hash = hashes[height - 1],
        .window = recent,
        .now = static_cast<uint64_t>(std::numeric_limits<int64_t>::max())};
    if (auto ok = consensus::check_header_context(params, header, context); !ok) {
      return failed(height, ok.error());
    }
    const Hash256& seed = hashes[seed_height(height, params)];
    const auto header_bytes = core::encode_header(header);
    const std::optional<HashAhead>* computed =
        height - ahead_from < ahead.size() ? &ahead[height - ahead_from] : nullptr;
    std::expected<void, pow::PowError> ok;
    // A precomputed hash is trusted only under the very seed the replay derives; otherwise the
    // hash is computed now.
    if (computed != nullptr && computed->has_value() && (*computed)->seed == seed) {
      const auto& pow_hash = (*computed)->hash;
      ok = pow_hash ? pow::check_pow_hash(header_bytes, *pow_hash)
                    : std::unexpected(pow_hash.error());
    } else {
      ok = pow::check_proof_of_work(detail::StoreAccess::randomx(store), seed, header_bytes);
    }
    if (!ok) {
      // A cache or machine that could not be made says nothing about the block.
      if (pow::is_local_fault(ok.error())) {
        return std::unexpected(pow_unavailable(ok.error()));
      }
      return failed(height, consensus::ConsensusError::of(consensus::ConsensusError::Kind::BadPow));
    }
    std::vector<uint64_t> recent_times;
    recent_times.reserve(recent.size());
    for (const pow::BitsEntry& entry : recent) recent_times.push_back(entry.time);
    const consensus::SpendContext spend{
        .params = params,
        .chain_id = store.genesis_hash(),
        .height = height,
        .time = pow::median_time_past(recent_times, params.median_time_span)};
    const auto delta = parallel ? consensus::connect_block_utxo(*block, lookup, spend, parallel)
                                : consensus::connect_block_utxo(*block, lookup, spend);
    if (!delta) {
      // The in-memory lookup never fails: every error is a broken rule.
      return failed(height, std::get<consensus::ConsensusError>(delta.error()));
    }
    // Spent outputs leave before created ones enter, mirroring the order the store applies on
    // connect.
    for (const auto& [out_point, entry] : delta->spent) {
      utxos.erase(out_point);
      total -= entry.out.value;
    }
    for (const auto& [out_point, entry] : delta->created) {
      utxos.emplace(out_point, entry);
      total += entry.out.value;
    }
    // These are appended only after the block passes every check, so the next height sees it as
    // its parent and in its window.
    times.push_back({header.time, header.bits});
    hashes.push_back(core::block_hash(header));
    parent = header;
  }
  // A replay that passes but ends with a different total is treated as store corruption, not as a
  // consensus failure.
  if (total != tip->supply) {
    return std::unexpected(StoreError::corrupt("supply mismatch on re-verification"));
  }
  return VerifyOutcome{.kind = VerifyOutcome::Kind::Verified, .height = tip_height};
}

}  // namespace kzr::storage
