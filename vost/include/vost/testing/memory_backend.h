// `MemoryBackend`: a storage backend over bytes in memory, for tests.
//
// The bytes live in a shared `MemoryFile`, so a test can drop a backend and open the same
// "file" again with a new one, or open two backends on one file to play two processes: their
// locks conflict as two openers' would (see `LockTable`). Nothing is ever lost: `sync_data` does
// nothing. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "vost/backend.h"
#include "vost/testing/lock_table.h"

namespace vost::testing {

class MemoryFile {
 public:
  MemoryFile() = default;
  explicit MemoryFile(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

  [[nodiscard]] std::vector<uint8_t> bytes() const {
    const std::lock_guard guard(mutex_);
    return bytes_;
  }
  void set_bytes(std::vector<uint8_t> bytes) {
    const std::lock_guard guard(mutex_);
    bytes_ = std::move(bytes);
  }
  LockTable& locks() { return locks_; }

 private:
  friend class MemoryBackend;
  mutable std::mutex mutex_;
  std::vector<uint8_t> bytes_;
  LockTable locks_;
};

class MemoryBackend final : public StorageBackend {
 public:
  // A backend on a new, empty file.
  MemoryBackend() : MemoryBackend(std::make_shared<MemoryFile>()) {}
  explicit MemoryBackend(std::shared_ptr<MemoryFile> file)
      : file_(std::move(file)), owner_(file_->locks().new_owner()) {}
  ~MemoryBackend() override { file_->locks().release_all(owner_); }
  MemoryBackend(const MemoryBackend&) = delete;
  MemoryBackend& operator=(const MemoryBackend&) = delete;

  [[nodiscard]] const std::shared_ptr<MemoryFile>& file() const { return file_; }
  // Number of distinct ranges this backend holds locked.
  [[nodiscard]] size_t locked_range_count() { return file_->locks().held_by(owner_); }

  std::expected<uint64_t, BackendError> len() override;
  std::expected<void, BackendError> read(uint64_t offset, std::span<uint8_t> buffer) override;
  std::expected<void, BackendError> set_len(uint64_t length) override;
  std::expected<void, BackendError> sync_data() override { return {}; }
  std::expected<void, BackendError> write(uint64_t offset, std::span<const uint8_t> bytes) override;
  std::expected<void, BackendError> close() override {
    file_->locks().release_all(owner_);
    return {};
  }
  std::expected<bool, BackendError> try_lock_exclusive(const LockRange& range) override {
    return file_->locks().lock(owner_, range, true, false);
  }
  std::expected<bool, BackendError> try_lock_shared(const LockRange& range) override {
    return file_->locks().lock(owner_, range, false, false);
  }
  std::expected<void, BackendError> lock_exclusive(const LockRange& range) override;
  std::expected<void, BackendError> lock_shared(const LockRange& range) override;
  std::expected<void, BackendError> unlock(const LockRange& range) override {
    return file_->locks().unlock(owner_, range);
  }
  std::expected<bool, BackendError> probe_lock(const LockRange& range) override {
    return file_->locks().probe(owner_, range);
  }

 private:
  std::shared_ptr<MemoryFile> file_;
  uint64_t owner_;
};

}  // namespace vost::testing
