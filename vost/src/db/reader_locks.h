// `ReaderLocks`: the reader bytes of one database opened in `MultiShared` mode.
//
// Another process decides which freed pages it may reuse by probing the reader bytes (one per
// transaction id, page_store/lock_protocol.h), so every transaction id read in this process
// holds its byte shared: the first read transaction of an id takes it, the last one to end
// releases it. Byte-range locks do not count (one unlock ends any number of locks of one
// file description), hence the per-id count here. The caller takes the byte under the shared
// header lock, so no commit of another process can probe between the header read that chose
// the id and the lock that protects it. Any thread may call; one mutex guards the counts and is
// held across the lock calls, so that a release and a new first reader of the same id cannot
// interleave their unlock and lock.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>

#include "page_store/page_manager.h"
#include "vost/error.h"

namespace vost {

class ReaderLocks {
 public:
  explicit ReaderLocks(std::shared_ptr<TransactionalMemory> memory) : memory_(std::move(memory)) {}

  // One more reader of `transaction_id`; the first takes its byte. On an error nothing counts.
  [[nodiscard]] std::expected<void, StorageError> acquire(uint64_t transaction_id);
  // One reader less; the last releases the byte (a failed unlock marks the page cache failed).
  void release(uint64_t transaction_id);

 private:
  std::shared_ptr<TransactionalMemory> memory_;
  std::mutex mutex_;
  std::map<uint64_t, uint64_t> counts_;
};

}  // namespace vost
