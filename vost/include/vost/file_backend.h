// `FileBackend`: the storage backend over one operating-system file (POSIX).
//
// Reads and writes are positioned (pread/pwrite, repeated until the whole buffer is done), so
// concurrent calls at different offsets do not disturb each other. `sync_data` is fdatasync,
// `set_len` ftruncate. Byte-range locks are open-file-description locks (F_OFD_SETLK,
// F_OFD_SETLKW, F_OFD_GETLK): they belong to this backend's open file, so two backends on one
// path conflict with each other as two processes would, and closing the descriptor drops them.
//
// Locks stack: the operating system merges repeated locks of the same bytes into one, so the
// backend counts, per byte range, how many times this backend has locked it and releases the
// bytes only when the last of those locks is unlocked. Ranges are compared by the bytes they
// cover, not by how their bounds were written. An exclusive lock taken over a shared one of the
// same range converts it; unlocking drops an exclusive hold first (the range falls back to
// shared while shared holds remain). Distinct ranges that overlap share the operating system's
// per-byte state and should not be mixed.
//
// `probe_lock` asks the operating system (F_OFD_GETLK) whether anybody else holds a conflicting
// lock; it never takes the range. Lock offsets above 2^63 - 1 cannot be expressed to the system:
// a range that starts there is refused as unrepresentable, and one that reaches past it is
// locked up to the end of the lock space.
//
// Thread safety: every operation may be called from any thread. The lock bookkeeping has one
// mutex; a blocking lock waits in the operating system without holding it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "vost/backend.h"

namespace vost {

class FileBackend final : public StorageBackend {
 public:
  // Opens `path` for reading and writing (close-on-exec). With `create` a missing file is
  // created and its directory synced so that the new name is durable.
  [[nodiscard]] static std::expected<std::unique_ptr<FileBackend>, IoError> open(
      const std::filesystem::path& path, bool create);
  // Adopts an open descriptor with read and write access; the backend closes it when dropped.
  explicit FileBackend(int fd) : fd_(fd) {}
  ~FileBackend() override;
  FileBackend(const FileBackend&) = delete;
  FileBackend& operator=(const FileBackend&) = delete;

  std::expected<uint64_t, BackendError> len() override;
  std::expected<void, BackendError> read(uint64_t offset, std::span<uint8_t> buffer) override;
  std::expected<void, BackendError> set_len(uint64_t length) override;
  std::expected<void, BackendError> sync_data() override;
  std::expected<void, BackendError> write(uint64_t offset, std::span<const uint8_t> bytes) override;
  // One pwritev per up to IOV_MAX parts, repeated until every byte is written.
  std::expected<void, BackendError> write_gathered(
      uint64_t offset, std::span<const std::span<const uint8_t>> parts) override;
  std::expected<void, BackendError> close() override;
  std::expected<bool, BackendError> try_lock_exclusive(const LockRange& range) override;
  std::expected<bool, BackendError> try_lock_shared(const LockRange& range) override;
  std::expected<void, BackendError> lock_exclusive(const LockRange& range) override;
  std::expected<void, BackendError> lock_shared(const LockRange& range) override;
  std::expected<void, BackendError> unlock(const LockRange& range) override;
  std::expected<bool, BackendError> probe_lock(const LockRange& range) override;

  // Number of distinct byte ranges this backend holds (for tests and diagnostics).
  [[nodiscard]] size_t locked_range_count();

 private:
  // The range as the operating system sees it: first byte and length (0 = to the end).
  using OsRange = std::pair<int64_t, int64_t>;
  struct Holds {
    uint32_t shared = 0;
    uint32_t exclusive = 0;
    uint32_t pending = 0;  // blocking requests waiting in the operating system
  };

  std::expected<bool, BackendError> lock(const LockRange& range, bool exclusive, bool blocking);

  int fd_;
  std::mutex mutex_;
  std::map<OsRange, Holds> held_;
};

}  // namespace vost
