/*
 * Holds transactions whose parents are not yet known, keyed by txid, each with its missing parent
 * ids, optional source and the clock_ time it was added. insert drops expired entries, enforces a
 * per-source cap and then a global cap by evicting the oldest entries through remove_oldest, and
 * then stores the new entry. take_children later removes and returns every orphan that waits on a
 * given parent.
 */
#include "kzr/node/orphan_pool.h"

#include <algorithm>

#include "kzr/core/ids.h"

namespace kzr::node {

// Returns false only when no entry satisfies in_scope. Among equal `added` times, the smaller txid
// goes first, so the choice does not depend on the map's iteration order.
template <typename Pred>
bool TxOrphanPool::remove_oldest(Pred in_scope) {
  auto oldest = orphans_.end();
  for (auto it = orphans_.begin(); it != orphans_.end(); ++it) {
    if (!in_scope(it->second)) continue;
    if (oldest == orphans_.end() || it->second.added < oldest->second.added ||
        (it->second.added == oldest->second.added && it->first < oldest->first)) {
      oldest = it;
    }
  }
  if (oldest == orphans_.end()) return false;
  orphans_.erase(oldest);
  return true;
}

bool TxOrphanPool::insert(core::Transaction tx, HashSet<crypto::Hash256> missing,
                          std::optional<uint64_t> source) {
  // Transactions with no missing parents are refused, as are oversized ones.
  if (missing.empty() || core::tx_size(tx) > MAX_ORPHAN_TX_SIZE) return false;

  const uint64_t now = clock_();
  // An entry whose added time lies ahead of the clock counts as age 0, so a clock that steps back
  // never expires it early.
  std::erase_if(orphans_, [now](const auto& item) {
    const uint64_t added = item.second.added;
    return (now > added ? now - added : 0) >= ORPHAN_TX_EXPIRY;
  });

  const crypto::Hash256 id = core::txid(tx);
  // A duplicate reports success but keeps its first entry, time and missing set unchanged.
  if (orphans_.contains(id)) return true;

  // The loop always finds an entry to drop, because the count it tests is made of entries from
  // this source.
  if (source) {
    const auto from_source = [&](const OrphanEntry& e) { return e.source == source; };
    while (static_cast<size_t>(std::ranges::count_if(orphans_, [&](const auto& item) {
             return from_source(item.second);
           })) >= MAX_ORPHAN_TXS_PER_SOURCE) {
      remove_oldest(from_source);
    }
  }
  while (orphans_.size() >= MAX_ORPHAN_TXS) remove_oldest([](const OrphanEntry&) { return true; });

  orphans_.emplace(id, OrphanEntry{source, std::move(tx), std::move(missing), now});
  return true;
}

// Each orphan listing `parent` is taken whole, even if it still lists other missing parents; those
// parents are dropped along with the entry.
std::vector<core::Transaction> TxOrphanPool::take_children(const crypto::Hash256& parent) {
  std::vector<crypto::Hash256> children;
  for (const auto& [id, entry] : orphans_) {
    if (entry.missing.contains(parent)) children.push_back(id);
  }
  std::vector<core::Transaction> out;
  out.reserve(children.size());
  for (const auto& id : children) {
    auto node = orphans_.extract(id);
    out.push_back(std::move(node.mapped().tx));
  }
  return out;
}

}  // namespace kzr::node
