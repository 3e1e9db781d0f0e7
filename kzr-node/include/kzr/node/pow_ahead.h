// Proof-of-work hashes of blocks computed on the blocking pool ahead of their acceptance.
//
// A peer session that has read blocks further than the one being processed starts their RandomX
// hashes here (`PowAhead::start`, with the seed the chain database expects for the block) and
// hands each block's `PendingPow` to acceptance with the block. Acceptance `take`s the result:
// the hash of a finished task at once, the hash of a task being computed when it is done, and for
// a task no worker has started yet the hash computed on the taking thread itself, so that a block
// whose turn has come never waits behind hashes queued for later blocks. The chain database checks
// the hash it is given against the block and the seed of its branch, and computes it again when
// either differs, so a wrong guess costs time, never a wrong outcome.
//
// At most `width` tasks are hashed at once, each on a job of the blocking pool; the others wait in
// the order they were started. The pool thus keeps threads for the other jobs (acceptance among
// them), and the processor is not shared among more hashes than it runs at once.
//
// A `PendingPow` dropped without being taken cancels its task: a task not started yet is never
// hashed (the blocks of a session that ends, a block that is dropped unprocessed).
//
// Threads: any thread may start, take and cancel; tasks keep the chain database alive while they
// exist. Jobs on the pool keep the queue alive; the pool must be joined before the runtime goes,
// as for every blocking job.
#pragma once

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "kzr/core/block.h"
#include "kzr/crypto/hash.h"
#include "kzr/storage/accept.h"
#include "kzr/storage/chain_store.h"

namespace kzr::node {

class PowTask;

// The caller's hold on one started hash; move-only. Dropping it unused cancels the task.
class PendingPow {
 public:
  PendingPow() = default;
  explicit PendingPow(std::shared_ptr<PowTask> task) : task_(std::move(task)) {}
  PendingPow(PendingPow&&) noexcept = default;
  PendingPow& operator=(PendingPow&& other) noexcept;
  PendingPow(const PendingPow&) = delete;
  PendingPow& operator=(const PendingPow&) = delete;
  ~PendingPow();

  [[nodiscard]] bool started() const { return task_ != nullptr; }
  // The hash (nothing when none was started or it failed on this machine). Blocks while another
  // thread hashes it; hashes it here when nobody has begun. Leaves this hold empty.
  [[nodiscard]] std::optional<storage::PowPrecomputed> take();

 private:
  std::shared_ptr<PowTask> task_;
};

class PowAhead {
 public:
  PowAhead(std::weak_ptr<boost::asio::thread_pool> pool, size_t width,
           std::shared_ptr<const storage::ChainStore> chain);
  PowAhead(const PowAhead&) = delete;
  PowAhead& operator=(const PowAhead&) = delete;

  // Queues the hash of `header` under `seed`; a worker on the pool computes it when one is free
  // (when the pool is gone, only `take` computes it).
  [[nodiscard]] PendingPow start(const core::BlockHeader& header, const crypto::Hash256& seed);
  // Hashes started here since the node opened.
  [[nodiscard]] uint64_t started() const { return started_.load(); }

 private:
  struct Queue;
  std::weak_ptr<boost::asio::thread_pool> pool_;
  std::shared_ptr<const storage::ChainStore> chain_;
  std::shared_ptr<Queue> queue_;
  std::atomic<uint64_t> started_{0};
};

}  // namespace kzr::node
