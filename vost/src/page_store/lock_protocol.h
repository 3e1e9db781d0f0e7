// The byte-range lock protocol through which several processes share one store file.
//
// Processes coordinate only through byte-range locks taken on the file's backend (through the
// page cache, so that a failed cache refuses them). Except for the header range, the lock bytes lie
// at 2^62 and above, far past any file content:
//
// | Range                              | Role                                                    |
// |------------------------------------|---------------------------------------------------------|
// | [0, 320)                           | header lock: shared to read, exclusive to write the     |
// |                                    | header (a byte-range lock only in the multi-process     |
// |                                    | modes; a process-local mutex in every mode)             |
// | 2^62 + 0                           | writer byte: exclusive while a process may write        |
// | 2^62 + 1                           | open byte: exclusive (MultiExclusive), shared           |
// |                                    | (MultiShared)                                           |
// | 2^62 + 3                           | probed at open; nobody may hold it                      |
// | 2^62 + 4                           | held shared by every multi-process opener once built    |
// | 2^62 + 5                           | protocol byte of this protocol, held shared             |
// | [2^62 + 6, 2^62 + 0x46)            | protocol bytes of other protocol versions: probed       |
// | [2^62 + 0x380, 2^62 + 0x400)       | reserved for the backend's own locks                    |
// | 2^62 + 0x400 + id                  | reader byte of transaction id `id` (id < 2^62 - 0x400)  |
//
// `LockMode::Single` locks everything but the backend's reserved range exclusively, so no other
// opener of any mode gets in. The multi-process modes share the file: readers hold their
// transaction's reader byte shared, and `oldest_locked_transaction` finds the oldest id still read
// by any process by probing those bytes.
//
// Lock order: the process-local header mutex is always taken before the byte-range lock on
// [0, 320) and released after it. Guards release what they hold when dropped; a release that
// fails is not reported (nobody could act on it) but marks the page cache failed, so that every
// later operation fails with `PreviousIo`.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "page_store/cached_file.h"
#include "vost/backend.h"
#include "vost/error.h"
#include "vost/lock_mode.h"

namespace vost {

inline constexpr uint64_t LOCK_SPACE_BASE = 0x4000000000000000ULL;
inline constexpr uint64_t WRITER_LOCK_BYTE = LOCK_SPACE_BASE + 0;
inline constexpr uint64_t OPEN_LOCK_BYTE = LOCK_SPACE_BASE + 1;
inline constexpr uint64_t FORBIDDEN_LOCK_BYTE = LOCK_SPACE_BASE + 3;
inline constexpr uint64_t OPENED_LOCK_BYTE = LOCK_SPACE_BASE + 4;
inline constexpr uint64_t PROTOCOL_LOCK_BYTE = LOCK_SPACE_BASE + 5;
inline constexpr uint64_t OTHER_PROTOCOLS_START = LOCK_SPACE_BASE + 6;
inline constexpr uint64_t OTHER_PROTOCOLS_END = LOCK_SPACE_BASE + 0x46;
inline constexpr uint64_t READER_LOCK_BASE = LOCK_SPACE_BASE + 0x400;
// Transaction ids from here on have no reader byte.
inline constexpr uint64_t READER_LOCK_ID_LIMIT = 0x3FFFFFFFFFFFFC00ULL;
inline constexpr LockRange HEADER_LOCK_RANGE = LockRange::half_open(0, 320);

// The held header lock: the process-local header mutex and, in the multi-process modes, the
// byte-range lock on [0, 320). Move-only; dropping it releases the range, then the mutex.
class HeaderLockGuard {
 public:
  HeaderLockGuard(std::unique_lock<std::mutex> mutex, std::shared_ptr<PagedCachedFile> ranged)
      : mutex_(std::move(mutex)), ranged_(std::move(ranged)) {}
  HeaderLockGuard(HeaderLockGuard&&) noexcept = default;
  HeaderLockGuard& operator=(HeaderLockGuard&& other) noexcept;
  HeaderLockGuard(const HeaderLockGuard&) = delete;
  HeaderLockGuard& operator=(const HeaderLockGuard&) = delete;
  ~HeaderLockGuard() { release(); }

  [[nodiscard]] bool holds_range() const { return ranged_ != nullptr; }

 private:
  void release();

  std::unique_lock<std::mutex> mutex_;
  std::shared_ptr<PagedCachedFile> ranged_;
};

// Takes the header mutex, then in the multi-process modes the byte-range lock on [0, 320),
// blocking, exclusive or shared. On error the mutex is released again.
[[nodiscard]] std::expected<HeaderLockGuard, StorageError> header_lock_acquire(
    const std::shared_ptr<PagedCachedFile>& file, std::mutex& header_mutex, LockMode mode,
    bool exclusive);

// The writer byte, shared by the holders of one write permission. In `Single` mode it holds no
// range; in `MultiExclusive` mode the page store keeps one holding the writer byte from open to
// close; in `MultiShared` mode each write transaction takes its own. The last reference unlocks
// the range unless the page cache was closed meanwhile.
class WriterLockGuard {
 public:
  WriterLockGuard(std::optional<LockRange> range, std::shared_ptr<PagedCachedFile> file)
      : range_(range), file_(std::move(file)) {}
  WriterLockGuard(const WriterLockGuard&) = delete;
  WriterLockGuard& operator=(const WriterLockGuard&) = delete;
  ~WriterLockGuard();

  [[nodiscard]] const std::optional<LockRange>& range() const { return range_; }

 private:
  std::optional<LockRange> range_;
  std::shared_ptr<PagedCachedFile> file_;
};

// What the open-time locks leave to the page store: in `MultiExclusive` mode the writer byte.
struct OpenLocks {
  std::shared_ptr<WriterLockGuard> writer;
  // `MultiShared` holds the writer byte only while it opens; dropping this releases it.
  std::shared_ptr<WriterLockGuard> open_writer;
};

// Takes the locks an opener of `mode` needs before it reads the header (every attempt but the
// `MultiShared` writer byte is non-blocking). A range found held by another opener gives
// `DatabaseAlreadyOpen`, another protocol's byte `LockProtocolMismatch`. On an error the ranges
// taken so far are unlocked; after a refusal they stay until the backend is closed.
// In `Single` mode a file system that refuses byte-range locking (`Unsupported`) gets one lock
// over the whole file instead; refused again, the open goes on unlocked and `warn` is told so
// (another process could then open the file too).
[[nodiscard]] std::expected<OpenLocks, DatabaseError> acquire_open_locks(
    const std::shared_ptr<PagedCachedFile>& file, LockMode mode,
    const std::function<void()>& warn_unlocked);

}  // namespace vost
