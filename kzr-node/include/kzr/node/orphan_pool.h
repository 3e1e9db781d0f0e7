// The orphan-transaction pool: transactions relayed by peers that spend outputs of parents the
// node does not know yet, kept until a parent arrives.
//
// The pool is small and bounded: at most MAX_ORPHAN_TXS entries, MAX_ORPHAN_TXS_PER_SOURCE from
// one peer, none larger than MAX_ORPHAN_TX_SIZE bytes, and an entry that has reached
// ORPHAN_TX_EXPIRY seconds of age is dropped at the next insertion (there is no timer). It lives
// in memory only and is never saved.
//
// No lock of its own: the node holds it in a `Guarded<TxOrphanPool>`, separate from the memory
// pool's (lock order: memory pool, then orphan pool). "Now" comes from the injected clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "kzr/core/tx.h"
#include "kzr/node/clock.h"
#include "kzr/node/keyed_hash.h"

namespace kzr::node {

inline constexpr size_t MAX_ORPHAN_TXS = 100;
inline constexpr size_t MAX_ORPHAN_TXS_PER_SOURCE = 20;
inline constexpr uint64_t ORPHAN_TX_EXPIRY = 1200;       // seconds
inline constexpr uint64_t MAX_ORPHAN_TX_SIZE = 100'000;  // bytes of the full encoding, inclusive

struct OrphanEntry {
  std::optional<uint64_t> source;  // the relaying peer's id, when the caller named one
  core::Transaction tx;
  HashSet<crypto::Hash256> missing;  // parent txids neither pooled nor confirmed when stored
  uint64_t added = 0;                // Unix seconds
};

class TxOrphanPool {
 public:
  explicit TxOrphanPool(Clock clock = unix_now) : clock_(std::move(clock)) {}

  // Keeps `tx`, waiting for the parents in `missing`. In order: refuses (false) an empty missing
  // set or a transaction over MAX_ORPHAN_TX_SIZE bytes; drops expired entries; answers true for
  // a txid already held (the held entry stays as it is); makes room under the per-source limit
  // (when `source` is given) and the total limit by removing the oldest entries (smallest
  // `added`, then smallest txid); stores the entry and answers true.
  bool insert(core::Transaction tx, HashSet<crypto::Hash256> missing,
              std::optional<uint64_t> source);

  // Removes and returns every entry waiting for `parent`, in unspecified order, even those that
  // still wait for other parents.
  [[nodiscard]] std::vector<core::Transaction> take_children(const crypto::Hash256& parent);

  [[nodiscard]] size_t size() const { return orphans_.size(); }
  [[nodiscard]] bool contains(const crypto::Hash256& txid) const { return orphans_.contains(txid); }
  [[nodiscard]] const HashMap<crypto::Hash256, OrphanEntry>& entries() const { return orphans_; }

 private:
  // Removes the oldest entry among those `in_scope` accepts; false when there is none.
  template <typename Pred>
  bool remove_oldest(Pred in_scope);

  Clock clock_;
  HashMap<crypto::Hash256, OrphanEntry> orphans_;
};

}  // namespace kzr::node
