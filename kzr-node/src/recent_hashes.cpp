/*
 * Remembers up to capacity_ distinct hashes and drops the oldest insertion first; a repeated
 * insert returns false and does not refresh its place.
 */
#include "kzr/node/recent_hashes.h"

namespace kzr::node {

bool RecentHashes::insert(const crypto::Hash256& hash) {
  if (!set_.insert(hash).second) return false;
  order_.push_back(hash);
  while (order_.size() > capacity_) {
    set_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

void RecentHashes::clear() {
  order_.clear();
  set_.clear();
}

}  // namespace kzr::node
