/*
 * Keeps a per-id count of readers, under one mutex, so the store's lock call runs only when an id
 * gains its first reader and its unlock only when that id loses its last.
 */
#include "db/reader_locks.h"

#include "fatal.h"

namespace vost {

std::expected<void, StorageError> ReaderLocks::acquire(uint64_t transaction_id) {
  const std::lock_guard guard(mutex_);
  uint64_t& count = counts_[transaction_id];
  if (count == 0) {
    if (auto locked = memory_->lock_transaction_id(transaction_id); !locked) {
      // `operator[]` has just inserted a zero count; erasing it means a failed first reader leaves
      // no entry behind.
      counts_.erase(transaction_id);
      return locked;
    }
  }
  ++count;
  return {};
}

void ReaderLocks::release(uint64_t transaction_id) {
  const std::lock_guard guard(mutex_);
  const auto it = counts_.find(transaction_id);
  fatal_assert(it != counts_.end() && it->second > 0, "reader byte reference is registered");
  if (--it->second == 0) {
    counts_.erase(it);
    // A failed unlock has marked the page cache failed; later calls report it.
    (void)memory_->unlock_transaction_id(transaction_id);
  }
}

}  // namespace vost
