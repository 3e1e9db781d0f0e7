// The network hash-rate estimate of the status answer, and the one-slot cache that spares a
// repeated poll at an unchanged tip every header read.
//
// The estimate over the tip at height `end` is the work of the main-chain blocks from
// max(end − 30, 1) + 1 to `end`, divided by the time between the blocks at max(end − 30, 1) and
// `end` (at least 1 second); 0.0 below height 2 or when a block it needs cannot be read. It is
// made without the cache's lock; two requests may compute it at once, and the later store wins.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "kzr/core/block.h"
#include "kzr/crypto/hash.h"
#include "kzr/storage/chain_store.h"

namespace kzr::node::rpc {

inline constexpr uint64_t HASHRATE_WINDOW = 30;

// One slot: the estimate made for one tip. Empty at first, overwritten by every computation,
// never cleared. Safe from any thread; its mutex is held only to compare or to store.
class HashrateCache {
 public:
  // The estimate stored for `tip` with the window `HASHRATE_WINDOW`, if that is what the slot
  // holds.
  [[nodiscard]] std::optional<double> lookup(const crypto::Hash256& tip) const;
  // Replaces whatever the slot holds.
  void store(const crypto::Hash256& tip, double value);

 private:
  struct Entry {
    crypto::Hash256 tip;
    uint64_t window = 0;
    double value = 0.0;
  };

  mutable std::mutex mutex_;
  std::optional<Entry> entry_;
};

// The header of the main-chain block at a height; nothing when there is none or it cannot be read.
using MainHeaderAt = std::function<std::optional<core::BlockHeader>(uint64_t height)>;

// The estimate for a tip at height `end` over the headers `header_at` reads.
[[nodiscard]] double estimate_hashrate(uint64_t end, const MainHeaderAt& header_at);

// `sum` plus the work (as a double) of the main-chain block at `height`; `sum` unchanged when
// there is none or a read fails.
[[nodiscard]] double add_block_work(const storage::ChainStore& store, double sum, uint64_t height);

// The estimate for the tip `tip` at `tip_height`: the cached value when the cache holds this tip,
// else computed and stored.
[[nodiscard]] double est_network_hashrate(const storage::ChainStore& store, HashrateCache& cache,
                                          const crypto::Hash256& tip, uint64_t tip_height);
// The same for the tip read now; 0.0, and the cache left alone, when it cannot be read.
[[nodiscard]] double est_network_hashrate(const storage::ChainStore& store, HashrateCache& cache);

}  // namespace kzr::node::rpc
