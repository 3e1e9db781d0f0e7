/*
 * Estimates network hashrate as the summed block difficulty over a trailing window of main-chain
 * headers, divided by the time those headers span. The result is cached per chain tip behind a
 * mutex. The overload without a tip reads it from the store, and both overloads consult the cache
 * before walking any headers.
 */
#include "kzr/node/rpc/hashrate.h"

#include <algorithm>

#include "kzr/node/rpc/chain_values.h"
#include "kzr/storage/queries.h"

namespace kzr::node::rpc {

std::optional<double> HashrateCache::lookup(const crypto::Hash256& tip) const {
  const std::lock_guard lock(mutex_);
  // An entry also records the window it was computed with, so a changed HASHRATE_WINDOW misses the
  // cache instead of returning an older figure.
  if (entry_ && entry_->tip == tip && entry_->window == HASHRATE_WINDOW) return entry_->value;
  return std::nullopt;
}

void HashrateCache::store(const crypto::Hash256& tip, double value) {
  const std::lock_guard lock(mutex_);
  entry_ = Entry{.tip = tip, .window = HASHRATE_WINDOW, .value = value};
}

namespace {

// The header of the main-chain block at `height`.
std::optional<core::BlockHeader> main_header(const storage::ChainStore& store, uint64_t height) {
  const auto hash = storage::main_hash_at(store, height);
  // Both a failed lookup and a height with no main-chain block give nothing.
  if (!hash || !*hash) return std::nullopt;
  const auto record = storage::header_by_hash(store, **hash);
  if (!record || !*record) return std::nullopt;
  return (*record)->header;
}

}  // namespace

double estimate_hashrate(uint64_t end, const MainHeaderAt& header_at) {
  // Heights 0 and 1 give 0. The window never reaches below height 1, so with end 5 and a larger
  // window, start is 1.
  if (end < 2) return 0.0;
  const uint64_t start = std::max<uint64_t>(saturating_sub(end, HASHRATE_WINDOW), 1);
  const auto first = header_at(start);
  const auto last = header_at(end);
  if (!first || !last) return 0.0;
  double sum = 0.0;
  // Work is counted from start+1 through end, and a height whose header is missing adds nothing.
  // For end 5 and start 1, the difficulties of heights 2 to 5 are summed and divided by time(5) -
  // time(1).
  for (uint64_t height = start + 1; height <= end; ++height) {
    if (const auto header = header_at(height)) sum += difficulty_of_bits(header->bits);
  }
  // A zero or backwards timespan is treated as one second, which avoids division by zero.
  const uint64_t span = std::max<uint64_t>(saturating_sub(last->time, first->time), 1);
  return sum / static_cast<double>(span);
}

double add_block_work(const storage::ChainStore& store, double sum, uint64_t height) {
  const auto header = main_header(store, height);
  return header ? sum + difficulty_of_bits(header->bits) : sum;
}

double est_network_hashrate(const storage::ChainStore& store, HashrateCache& cache,
                            const crypto::Hash256& tip, uint64_t tip_height) {
  if (const auto cached = cache.lookup(tip)) return *cached;
  const double value = estimate_hashrate(
      tip_height, [&store](uint64_t height) { return main_header(store, height); });
  cache.store(tip, value);
  return value;
}

double est_network_hashrate(const storage::ChainStore& store, HashrateCache& cache) {
  const auto tip = storage::chain_tip(store);
  if (!tip) return 0.0;
  return est_network_hashrate(store, cache, tip->hash, tip->record.header.height);
}

}  // namespace kzr::node::rpc
