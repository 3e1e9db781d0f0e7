/*
 * Keeps the byte-range locks that the testing backends of one file share, with each backend
 * identified by an id from new_owner. An entry holds one owner's locks on one exact span, with
 * separate counts of exclusive and shared holds. Two locks conflict only when their owners differ,
 * their spans overlap and at least one of them is exclusive. A blocking lock waits on released_,
 * which unlock and release_all signal.
 */
#include "vost/testing/lock_table.h"

#include <algorithm>

namespace vost::testing {
namespace {

// The span ends are computed in 128 bits so first + length cannot wrap. Spans are half-open:
// [0,10) and [10,20) give 10 < 10, which is false, so they do not overlap.
bool overlap(ByteSpan a, ByteSpan b) {
  const unsigned __int128 a_end = static_cast<unsigned __int128>(a.first) + a.length;
  const unsigned __int128 b_end = static_cast<unsigned __int128>(b.first) + b.length;
  return a.first < b_end && b.first < a_end;
}

}  // namespace

uint64_t LockTable::new_owner() {
  const std::lock_guard guard(mutex_);
  return next_owner_++;
}

// An owner never conflicts with its own entries, so it can take a lock again or add an exclusive
// hold over its own shared one. This runs with mutex_ held.
bool LockTable::conflicts(uint64_t owner, ByteSpan span, bool exclusive) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.owner != owner && overlap(e.span, span) && (exclusive || e.exclusive > 0);
  });
}

std::expected<bool, BackendError> LockTable::lock(uint64_t owner, const LockRange& range,
                                                  bool exclusive, bool blocking) {
  const auto span = checked_lock_range(range, true);
  if (!span) return std::unexpected(span.error());
  std::unique_lock guard(mutex_);
  // The condition is checked again after every wake, because notify_all wakes all waiters and
  // another one may take the range first.
  while (conflicts(owner, *span, exclusive)) {
    if (!blocking) return false;
    released_.wait(guard);
  }
  // Holds by the same owner on exactly the same span share one entry. An overlapping but different
  // span gets an entry of its own.
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.owner == owner && e.span == *span; });
  if (it == entries_.end()) it = entries_.insert(entries_.end(), Entry{owner, *span, 0, 0});
  if (exclusive) {
    ++it->exclusive;
  } else {
    ++it->shared;
  }
  return true;
}

std::expected<void, BackendError> LockTable::unlock(uint64_t owner, const LockRange& range) {
  const auto span = lock_range_bytes(range);
  if (!span) return std::unexpected(span.error());
  const std::lock_guard guard(mutex_);
  const auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const Entry& e) { return e.owner == owner && e.span == *span; });
  if (it == entries_.end()) {
    return std::unexpected(
        IoError::custom(IoErrorKind::InvalidInput, "unlock of a range that is not locked"));
  }
  // When an entry has both kinds of hold, an exclusive hold is dropped before any shared one.
  if (it->exclusive > 0) {
    --it->exclusive;
  } else {
    --it->shared;
  }
  if (it->exclusive == 0 && it->shared == 0) entries_.erase(it);
  released_.notify_all();
  return {};
}

std::expected<bool, BackendError> LockTable::probe(uint64_t owner, const LockRange& range) {
  if (is_whole_file_range(range)) {
    return std::unexpected(
        IoError::custom(IoErrorKind::InvalidInput, "lock range overlaps backend-reserved bytes"));
  }
  const auto span = checked_lock_range(range, false);
  if (!span) return std::unexpected(span.error());
  const std::lock_guard guard(mutex_);
  // Shared holds by other owners are reported too, because the test is made as if for an exclusive
  // lock.
  return conflicts(owner, *span, true);
}

void LockTable::release_all(uint64_t owner) {
  const std::lock_guard guard(mutex_);
  std::erase_if(entries_, [owner](const Entry& e) { return e.owner == owner; });
  released_.notify_all();
}

// Counts entries, not holds: two shared holds on one span count as 1.
size_t LockTable::held_by(uint64_t owner) {
  const std::lock_guard guard(mutex_);
  return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(),
                                           [owner](const Entry& e) { return e.owner == owner; }));
}

}  // namespace vost::testing
