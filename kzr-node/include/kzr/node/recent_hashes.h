// A set of hashes that remembers the newest ones only: first in, first out, at most `capacity`.
// Not synchronised: its owner's lock guards it.
#pragma once

#include <cstddef>
#include <deque>

#include "kzr/crypto/hash.h"
#include "kzr/node/keyed_hash.h"

namespace kzr::node {

class RecentHashes {
 public:
  explicit RecentHashes(size_t capacity) : capacity_(capacity) {}

  [[nodiscard]] bool contains(const crypto::Hash256& hash) const { return set_.contains(hash); }
  // Appends a hash not held yet, then forgets the oldest beyond the capacity; a hash already held
  // keeps its place. True when the hash was not held.
  bool insert(const crypto::Hash256& hash);
  void clear();
  [[nodiscard]] size_t size() const { return order_.size(); }
  [[nodiscard]] const std::deque<crypto::Hash256>& order() const { return order_; }

 private:
  size_t capacity_;
  std::deque<crypto::Hash256> order_;
  HashSet<crypto::Hash256> set_;
};

}  // namespace kzr::node
