/*
 * Implements the guards and open-time steps of the store file's byte-range lock protocol.
 * `header_lock_acquire` pairs the process-local header mutex with a blocking lock on the header
 * range, and `HeaderLockGuard` gives both up in reverse order. `acquire_open_locks` runs an
 * opener's checks in a fixed order: protocol byte, other protocols, forbidden byte, then the bytes
 * of its own mode. Each range it takes is recorded in a `TakenRanges`, so an error unlocks them
 * all, while a refusal leaves them held. `WriterLockGuard` unlocks the writer byte when its last
 * shared reference goes.
 */
#include "page_store/lock_protocol.h"

#include <vector>

namespace vost {

HeaderLockGuard& HeaderLockGuard::operator=(HeaderLockGuard&& other) noexcept {
  // The self-move check keeps `release` from dropping the very locks this guard would then take
  // over.
  if (this != &other) {
    // This guard's own locks are given up before the other's are taken, so overwriting a guard
    // leaks no lock.
    release();
    mutex_ = std::move(other.mutex_);
    ranged_ = std::move(other.ranged_);
  }
  return *this;
}

void HeaderLockGuard::release() {
  // The range is released before the mutex, the reverse of acquisition. A closed page cache is not
  // unlocked, but the pointer is still dropped.
  if (ranged_ != nullptr) {
    if (!ranged_->closed()) {
      // Nobody can act on a failed release; the sticky failure makes later calls report it.
      if (!ranged_->unlock(HEADER_LOCK_RANGE)) ranged_->mark_failed();
    }
    ranged_.reset();
  }
  if (mutex_.owns_lock()) mutex_.unlock();
}

std::expected<HeaderLockGuard, StorageError> header_lock_acquire(
    const std::shared_ptr<PagedCachedFile>& file, std::mutex& header_mutex, LockMode mode,
    bool exclusive) {
  // The mutex is taken first in every mode. Any early return below destroys `mutex` and so
  // releases it again.
  std::unique_lock mutex(header_mutex);
  if (mode == LockMode::Single) return HeaderLockGuard(std::move(mutex), nullptr);
  // A failed page cache is reported before blocking on the range lock.
  if (file->io_failed()) return std::unexpected(file->failure());
  auto locked =
      exclusive ? file->lock_exclusive(HEADER_LOCK_RANGE) : file->lock_shared(HEADER_LOCK_RANGE);
  if (!locked) return std::unexpected(locked.error());
  return HeaderLockGuard(std::move(mutex), file);
}

WriterLockGuard::~WriterLockGuard() {
  // A guard without a range (`Single` mode), or one whose page cache is already closed, unlocks
  // nothing.
  if (range_.has_value() && file_ != nullptr && !file_->closed()) {
    if (!file_->unlock(*range_)) file_->mark_failed();
  }
}

namespace {

// The ranges an open has taken so far, unlocked again when the open fails with an error.
class TakenRanges {
 public:
  explicit TakenRanges(PagedCachedFile& file) : file_(file) {}
  void add(LockRange range) { ranges_.push_back(range); }
  DatabaseError fail(StorageError error) {
    // Unlock results are ignored here, because the caller gets the original error.
    for (const LockRange& range : ranges_) (void)file_.unlock(range);
    ranges_.clear();
    return DatabaseError(std::move(error));
  }
  // Unlocks every range taken so far; a failed unlock marks the page cache failed.
  std::expected<void, DatabaseError> release() {
    // Returns at the first failed unlock, after clearing the list, so a later `fail` does not
    // touch these ranges again.
    for (const LockRange& range : ranges_) {
      if (auto unlocked = file_.unlock(range); !unlocked) {
        file_.mark_failed();
        ranges_.clear();
        return std::unexpected(DatabaseError(unlocked.error()));
      }
    }
    ranges_.clear();
    return {};
  }

 private:
  PagedCachedFile& file_;
  std::vector<LockRange> ranges_;
};

enum class Attempt : uint8_t { Exclusive, Shared };

// One non-blocking attempt: true when taken (and recorded), false when held elsewhere.
std::expected<bool, DatabaseError> attempt(PagedCachedFile& file, TakenRanges& taken,
                                           LockRange range, Attempt kind) {
  auto got =
      kind == Attempt::Exclusive ? file.try_lock_exclusive(range) : file.try_lock_shared(range);
  // An error unlocks every range taken so far. A refusal (false) records nothing and leaves the
  // earlier ranges held.
  if (!got) return std::unexpected(taken.fail(got.error()));
  if (*got) taken.add(range);
  return *got;
}

// Tests whether another opener holds `range` without taking it, so nothing is recorded.
std::expected<bool, DatabaseError> probe(PagedCachedFile& file, TakenRanges& taken,
                                         LockRange range) {
  auto held = file.probe_lock(range);
  if (!held) return std::unexpected(taken.fail(held.error()));
  return *held;
}

// `Single` mode: everything but the backend's reserved range, exclusively. Where the file system
// refuses byte-range locks, one lock over the whole file; refused again, no lock at all.
std::expected<void, DatabaseError> single_process_locks(
    PagedCachedFile& file, TakenRanges& taken, const std::function<void()>& warn_unlocked) {
  // Together the three ranges cover every byte except [BACKEND_RESERVED_LOCK_START,
  // READER_LOCK_BASE), the backend's reserved range. The writer byte lies in the third range.
  const LockRange ranges[] = {
      LockRange::half_open(OPEN_LOCK_BYTE, BACKEND_RESERVED_LOCK_START),
      LockRange{Bound::included(READER_LOCK_BASE), Bound::unbounded()},
      LockRange::half_open(0, OPEN_LOCK_BYTE),
  };
  for (const LockRange& range : ranges) {
    auto got = file.try_lock_exclusive(range);
    if (got) {
      if (!*got) return std::unexpected(DatabaseError::already_open());
      taken.add(range);
      continue;
    }
    // `Unsupported` may come on the second or third range, after earlier ones were taken, so those
    // are released before the whole-file attempt.
    if (got.error().kind() != StorageError::Kind::Unsupported) {
      return std::unexpected(taken.fail(got.error()));
    }
    if (auto released = taken.release(); !released) return std::unexpected(released.error());
    auto whole = file.try_lock_exclusive(LockRange{Bound::unbounded(), Bound::unbounded()});
    if (whole) {
      if (!*whole) return std::unexpected(DatabaseError::already_open());
      return {};
    }
    if (whole.error().kind() != StorageError::Kind::Unsupported) {
      return std::unexpected(DatabaseError(whole.error()));
    }
    if (warn_unlocked) warn_unlocked();
    return {};
  }
  return {};
}

}  // namespace

std::expected<OpenLocks, DatabaseError> acquire_open_locks(
    const std::shared_ptr<PagedCachedFile>& file, LockMode mode,
    const std::function<void()>& warn_unlocked) {
  TakenRanges taken(*file);
  OpenLocks locks;
  if (mode == LockMode::Single) {
    if (auto locked = single_process_locks(*file, taken, warn_unlocked); !locked) {
      return std::unexpected(locked.error());
    }
    // `Single` keeps a writer guard without a range, so dropping it unlocks nothing.
    locks.writer = std::make_shared<WriterLockGuard>(std::nullopt, file);
    return locks;
  }

  // A `Single` opener holds [OPEN_LOCK_BYTE, BACKEND_RESERVED_LOCK_START) exclusively, and that
  // range contains the protocol byte. This shared attempt is then refused, and the open reports
  // `already_open`.
  auto protocol = attempt(*file, taken, LockRange::byte(PROTOCOL_LOCK_BYTE), Attempt::Shared);
  if (!protocol) return std::unexpected(protocol.error());
  if (!*protocol) return std::unexpected(DatabaseError::already_open());
  auto other =
      probe(*file, taken, LockRange::half_open(OTHER_PROTOCOLS_START, OTHER_PROTOCOLS_END));
  if (!other) return std::unexpected(other.error());
  // If anyone holds any byte of another protocol version, a different protocol shares the file.
  if (*other) return std::unexpected(DatabaseError::lock_protocol_mismatch());
  auto forbidden = probe(*file, taken, LockRange::byte(FORBIDDEN_LOCK_BYTE));
  if (!forbidden) return std::unexpected(forbidden.error());
  if (*forbidden) return std::unexpected(DatabaseError::already_open());

  if (mode == LockMode::MultiShared) {
    auto open = attempt(*file, taken, LockRange::byte(OPEN_LOCK_BYTE), Attempt::Shared);
    if (!open) return std::unexpected(open.error());
    if (!*open) return std::unexpected(DatabaseError::already_open());
    auto again = probe(*file, taken, LockRange::byte(FORBIDDEN_LOCK_BYTE));
    if (!again) return std::unexpected(again.error());
    if (*again) return std::unexpected(DatabaseError::already_open());
    // This lock blocks until the current writer releases the writer byte. On error, every range
    // taken so far is unlocked.
    if (auto writer = file->lock_exclusive(LockRange::byte(WRITER_LOCK_BYTE)); !writer) {
      return std::unexpected(taken.fail(writer.error()));
    }
    locks.open_writer = std::make_shared<WriterLockGuard>(LockRange::byte(WRITER_LOCK_BYTE), file);
    return locks;
  }

  // Both bytes are taken exclusive and non-blocking. A `MultiShared` opener holding the open byte
  // shared, or another `MultiExclusive` opener, makes this fail with `already_open`.
  for (const uint64_t byte : {OPEN_LOCK_BYTE, WRITER_LOCK_BYTE}) {
    auto got = attempt(*file, taken, LockRange::byte(byte), Attempt::Exclusive);
    if (!got) return std::unexpected(got.error());
    if (!*got) return std::unexpected(DatabaseError::already_open());
  }
  // The returned guard keeps the writer byte locked for as long as the page store holds it.
  locks.writer = std::make_shared<WriterLockGuard>(LockRange::byte(WRITER_LOCK_BYTE), file);
  return locks;
}

}  // namespace vost
