// `FaultInjectingBackend`: an in-memory storage backend that fails on request and models what a
// power cut leaves on disk, for crash tests.
//
// The state lives in a shared `SimulatedDisk`, which the test keeps while the store owns the
// backend. The disk keeps two images: the one reads see, and the durable one as of the last
// successful `sync_data`, together with the list of writes and length changes made since.
//
// Faults (ordinals are 1-based and count every call of that kind since the disk was made):
// - `fail_write(n)`, `fail_sync(n)`, `fail_set_len(n)`: that one call fails with an I/O error
//   (EIO) and changes nothing; later calls work again.
// - `cut_power_at(n)`: the n-th mutating call (write, set_len or sync_data, counted together)
//   and every call after it fail with EIO and change nothing, as if the machine had stopped just
//   before it. `close` still succeeds. `cut_power_now()` stops at once.
// A crash image is what a fresh store may find after a power cut: the durable image plus any
// subset of the changes made since the last sync, applied in their order (`crash_image`).
// Each change is whole: a write is either kept or dropped entirely.
//
// Locks behave as in `MemoryBackend`. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vost/backend.h"
#include "vost/testing/lock_table.h"

namespace vost::testing {

class SimulatedDisk {
 public:
  // A disk whose durable contents are `image`.
  explicit SimulatedDisk(std::vector<uint8_t> image = {});

  void fail_write(uint64_t n);
  void fail_sync(uint64_t n);
  void fail_set_len(uint64_t n);
  void cut_power_at(uint64_t mutation);
  void cut_power_now();
  [[nodiscard]] bool powered_off() const;

  // Calls made so far (failed ones included).
  [[nodiscard]] uint64_t writes() const;
  [[nodiscard]] uint64_t syncs() const;
  [[nodiscard]] uint64_t set_lens() const;
  [[nodiscard]] uint64_t mutations() const;

  // What reads see now.
  [[nodiscard]] std::vector<uint8_t> image() const;
  // What the last successful sync made durable.
  [[nodiscard]] std::vector<uint8_t> durable_image() const;
  // Writes and length changes since the last successful sync.
  [[nodiscard]] size_t unsynced_changes() const;
  // The durable image plus the unsynced changes i (0-based, in order) with keep(i) true.
  [[nodiscard]] std::vector<uint8_t> crash_image(const std::function<bool(size_t)>& keep) const;
  // A crash image keeping each unsynced change with probability one half, drawn from `seed`.
  [[nodiscard]] std::vector<uint8_t> crash_image_random(uint64_t seed) const;

  LockTable& locks() { return locks_; }

  // One write or length change not yet synced.
  struct Change {
    bool is_write;
    uint64_t offset;  // write offset, or the new length
    std::vector<uint8_t> bytes;
  };
  // The unsynced changes in order, for crash images built by hand (torn or reordered writes).
  [[nodiscard]] std::vector<Change> unsynced() const;
  // Applies one change to an image.
  static void apply(std::vector<uint8_t>& image, const Change& change);

 private:
  friend class FaultInjectingBackend;
  enum class Call : uint8_t { Read, Len, Write, Sync, SetLen };
  // Counts the call and tells whether it must fail. Called with `mutex_` held.
  [[nodiscard]] bool should_fail(Call call);

  mutable std::mutex mutex_;
  std::vector<uint8_t> image_;
  std::vector<uint8_t> durable_;
  std::vector<Change> unsynced_;
  uint64_t writes_ = 0, syncs_ = 0, set_lens_ = 0, mutations_ = 0;
  std::optional<uint64_t> fail_write_, fail_sync_, fail_set_len_, cut_at_;
  bool powered_off_ = false;
  LockTable locks_;
};

class FaultInjectingBackend final : public StorageBackend {
 public:
  explicit FaultInjectingBackend(std::shared_ptr<SimulatedDisk> disk)
      : disk_(std::move(disk)), owner_(disk_->locks().new_owner()) {}
  ~FaultInjectingBackend() override { disk_->locks().release_all(owner_); }
  FaultInjectingBackend(const FaultInjectingBackend&) = delete;
  FaultInjectingBackend& operator=(const FaultInjectingBackend&) = delete;

  std::expected<uint64_t, BackendError> len() override;
  std::expected<void, BackendError> read(uint64_t offset, std::span<uint8_t> buffer) override;
  std::expected<void, BackendError> set_len(uint64_t length) override;
  std::expected<void, BackendError> sync_data() override;
  std::expected<void, BackendError> write(uint64_t offset, std::span<const uint8_t> bytes) override;
  std::expected<void, BackendError> close() override;
  std::expected<bool, BackendError> try_lock_exclusive(const LockRange& range) override;
  std::expected<bool, BackendError> try_lock_shared(const LockRange& range) override;
  std::expected<void, BackendError> lock_exclusive(const LockRange& range) override;
  std::expected<void, BackendError> lock_shared(const LockRange& range) override;
  std::expected<void, BackendError> unlock(const LockRange& range) override;
  std::expected<bool, BackendError> probe_lock(const LockRange& range) override;

 private:
  [[nodiscard]] bool dead() const;

  std::shared_ptr<SimulatedDisk> disk_;
  uint64_t owner_;
};

}  // namespace vost::testing
