// The byte store under a database: `StorageBackend`.
//
// The store never calls the operating system's file interface itself. Everything it reads,
// writes, resizes, syncs or locks goes through one `StorageBackend`: positioned whole-buffer
// reads and writes, a durable sync, and shared or exclusive byte-range locks that other openers
// of the same file honour. Lock ranges may lie far beyond the end of the file (the lock protocol
// uses offsets of 2^62 and above); closing the backend releases every lock it holds.
//
// Database open takes ownership of the backend; from then on the page cache is its only user.
// Every operation may be called from several threads at once.
//
// Implementations: `FileBackend` (vost/file_backend.h) over one file, and for tests
// `MemoryBackend` and `FaultInjectingBackend` (vost/testing/).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "vost/error.h"

namespace vost {

// One end of a byte range.
struct Bound {
  enum class Kind : uint8_t { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  uint64_t value = 0;

  [[nodiscard]] static constexpr Bound included(uint64_t x) { return {Kind::Included, x}; }
  [[nodiscard]] static constexpr Bound excluded(uint64_t x) { return {Kind::Excluded, x}; }
  [[nodiscard]] static constexpr Bound unbounded() { return {Kind::Unbounded, 0}; }

  friend constexpr bool operator==(const Bound&, const Bound&) = default;
};

// A lock range as the caller wrote it: start and end bound.
struct LockRange {
  Bound start;
  Bound end;

  // The single byte `at`.
  [[nodiscard]] static constexpr LockRange byte(uint64_t at) {
    return {Bound::included(at), Bound::included(at)};
  }
  // The half-open range [first, end).
  [[nodiscard]] static constexpr LockRange half_open(uint64_t first, uint64_t end) {
    return {Bound::included(first), Bound::excluded(end)};
  }

  friend constexpr bool operator==(const LockRange&, const LockRange&) = default;
};

// The first byte and the byte count a lock range covers. An unbounded end stops before the byte
// 2^64 - 1.
struct ByteSpan {
  uint64_t first = 0;
  uint64_t length = 0;
  friend constexpr bool operator==(const ByteSpan&, const ByteSpan&) = default;
};

// Bytes [2^62 + 0x380, 2^62 + 0x400) belong to the backend's own use; callers may not lock them
// unless they lock the whole file.
inline constexpr uint64_t BACKEND_RESERVED_LOCK_START = 0x4000000000000380ULL;
inline constexpr uint64_t BACKEND_RESERVED_LOCK_END = 0x4000000000000400ULL;

// The error of every backend operation.
class BackendError {
 public:
  enum class Kind : uint8_t { Io, Other, Unsupported };

  // NOLINTNEXTLINE(google-explicit-constructor)
  BackendError(IoError error) : kind_(Kind::Io), io_(std::move(error)) {}
  [[nodiscard]] static BackendError other(BackendOtherError error) {
    BackendError e(Kind::Other);
    e.other_ = std::move(error);
    return e;
  }
  [[nodiscard]] static BackendError unsupported() { return BackendError(Kind::Unsupported); }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const IoError& io() const { return io_; }
  [[nodiscard]] const BackendOtherError& other() const { return other_; }

  friend bool operator==(const BackendError&, const BackendError&) = default;

 private:
  explicit BackendError(Kind kind) : kind_(kind) {}

  Kind kind_;
  IoError io_;
  BackendOtherError other_;
};

// How the store reports a backend failure: the backend's "unsupported" and an I/O error of the
// unsupported kind give `Unsupported`; other I/O errors `Io`; an error of the backend's own kind
// `Backend`, unless it wraps an I/O error, which is then mapped as one.
[[nodiscard]] StorageError map_backend_error(const BackendError& error);

// The first byte and length of a lock range, or an I/O error of the invalid-input kind "empty or
// unrepresentable lock range".
[[nodiscard]] std::expected<ByteSpan, IoError> lock_range_bytes(const LockRange& range);
// Start Unbounded or Included(0), end Unbounded.
[[nodiscard]] bool is_whole_file_range(const LockRange& range);
// Whether the range touches the backend-reserved bytes (tested on the bounds, before conversion).
[[nodiscard]] bool overlaps_backend_reserved(const LockRange& range);
// The checks every backend makes before locking: the reserved bytes (unless `allow_whole_file`
// and the range is the whole file), then the conversion above.
[[nodiscard]] std::expected<ByteSpan, IoError> checked_lock_range(const LockRange& range,
                                                                  bool allow_whole_file);

class StorageBackend {
 public:
  virtual ~StorageBackend() = default;

  // Current length in bytes.
  [[nodiscard]] virtual std::expected<uint64_t, BackendError> len() = 0;
  // Fills all of `buffer` from `offset`; a short file is an UnexpectedEof error "failed to fill
  // whole buffer".
  [[nodiscard]] virtual std::expected<void, BackendError> read(uint64_t offset,
                                                               std::span<uint8_t> buffer) = 0;
  [[nodiscard]] virtual std::expected<void, BackendError> set_len(uint64_t length) = 0;
  // Makes every write and length change made so far durable.
  [[nodiscard]] virtual std::expected<void, BackendError> sync_data() = 0;
  [[nodiscard]] virtual std::expected<void, BackendError> write(uint64_t offset,
                                                                std::span<const uint8_t> bytes) = 0;
  // Writes `parts` one after the other from `offset`, as `write` of their concatenation would.
  // By default each part is one `write`; a backend may gather them into fewer calls.
  [[nodiscard]] virtual std::expected<void, BackendError> write_gathered(
      uint64_t offset, std::span<const std::span<const uint8_t>> parts);
  // Releases every lock this backend holds.
  [[nodiscard]] virtual std::expected<void, BackendError> close() = 0;

  // Non-blocking: true when the lock was taken, false when another holder has part of the range.
  [[nodiscard]] virtual std::expected<bool, BackendError> try_lock_exclusive(
      const LockRange& range) = 0;
  [[nodiscard]] virtual std::expected<bool, BackendError> try_lock_shared(
      const LockRange& range) = 0;
  // Blocking: waits until the lock is granted.
  [[nodiscard]] virtual std::expected<void, BackendError> lock_exclusive(
      const LockRange& range) = 0;
  [[nodiscard]] virtual std::expected<void, BackendError> lock_shared(const LockRange& range) = 0;
  // Releases one lock of the range taken earlier through this backend.
  [[nodiscard]] virtual std::expected<void, BackendError> unlock(const LockRange& range) = 0;
  // True when another holder has a lock overlapping the range, so that an exclusive lock could
  // not be taken now. Takes nothing. The whole file cannot be probed.
  [[nodiscard]] virtual std::expected<bool, BackendError> probe_lock(const LockRange& range) = 0;
};

}  // namespace vost
