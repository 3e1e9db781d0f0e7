// Byte-range locks kept in memory, for the in-memory test backends.
//
// Each backend handle on one in-memory file is an owner. Locks of one owner never conflict with
// each other and stack per byte range (a range locked twice needs two unlocks); locks of
// different owners conflict when they overlap and either is exclusive, as two processes'
// locks on one file would. Blocking requests wait on a condition variable. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <vector>

#include "vost/backend.h"

namespace vost::testing {

class LockTable {
 public:
  // A fresh owner id.
  [[nodiscard]] uint64_t new_owner();

  // The StorageBackend lock operations for one owner.
  [[nodiscard]] std::expected<bool, BackendError> lock(uint64_t owner, const LockRange& range,
                                                       bool exclusive, bool blocking);
  [[nodiscard]] std::expected<void, BackendError> unlock(uint64_t owner, const LockRange& range);
  [[nodiscard]] std::expected<bool, BackendError> probe(uint64_t owner, const LockRange& range);
  // Drops every lock of the owner.
  void release_all(uint64_t owner);
  // Number of distinct ranges the owner holds.
  [[nodiscard]] size_t held_by(uint64_t owner);

 private:
  struct Entry {
    uint64_t owner;
    ByteSpan span;
    uint32_t shared;
    uint32_t exclusive;
  };
  [[nodiscard]] bool conflicts(uint64_t owner, ByteSpan span, bool exclusive) const;

  std::mutex mutex_;
  std::condition_variable released_;
  std::vector<Entry> entries_;
  uint64_t next_owner_ = 1;
};

}  // namespace vost::testing
