/*
 * Precomputes proof-of-work data for headers on a thread pool before it is needed, with a bounded
 * number of workers. `start` queues a task and posts a worker when fewer than `width` are running,
 * and each worker drains the shared queue oldest first and exits when it is empty. The caller's
 * PendingPow either collects the result with `take`, which computes it on the calling thread if no
 * worker has begun, or cancels a still-queued task when it is dropped or overwritten. A task is
 * hashed at most once, because the Queued-to-Running step under its mutex picks exactly one of
 * worker or taker.
 */
#include "kzr/node/pow_ahead.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <utility>

namespace kzr::node {

// One hash: queued, then claimed by a worker or by `take` (exactly once), then done; or cancelled
// while still queued.
class PowTask {
 public:
  PowTask(std::shared_ptr<const storage::ChainStore> chain, const core::BlockHeader& header,
          const crypto::Hash256& seed)
      : chain_(std::move(chain)), header_(header), seed_(seed) {}

  // Computes the hash when nobody has claimed the task; false when it was claimed or cancelled.
  bool run_if_unclaimed() {
    {
      const std::lock_guard lock(mutex_);
      if (state_ != State::Queued) return false;
      state_ = State::Running;
    }
    compute();
    return true;
  }

  std::optional<storage::PowPrecomputed> take() {
    std::unique_lock lock(mutex_);
    if (state_ == State::Queued) {
      state_ = State::Running;
      // The lock is released while hashing so that workers and cancel are not blocked; with the
      // state already Running, nobody else computes.
      lock.unlock();
      compute();
      lock.lock();
    }
    // Waits out a worker that claimed the task first.
    done_.wait(lock, [&] { return state_ == State::Done || state_ == State::Cancelled; });
    return result_;
  }

  void cancel() {
    const std::lock_guard lock(mutex_);
    if (state_ == State::Queued) state_ = State::Cancelled;
  }

 private:
  enum class State : uint8_t { Queued, Running, Done, Cancelled };

  void compute() {
    auto computed = storage::precompute_pow(*chain_, header_, seed_);
    {
      const std::lock_guard lock(mutex_);
      // A failed precompute leaves result_ empty, so take yields nullopt, yet waiters are still
      // woken.
      if (computed) result_ = *computed;
      state_ = State::Done;
    }
    done_.notify_all();
  }

  const std::shared_ptr<const storage::ChainStore> chain_;
  const core::BlockHeader header_;
  const crypto::Hash256 seed_;
  std::mutex mutex_;
  std::condition_variable done_;
  State state_ = State::Queued;
  std::optional<storage::PowPrecomputed> result_;
};

PendingPow& PendingPow::operator=(PendingPow&& other) noexcept {
  if (task_) task_->cancel();
  task_ = std::move(other.task_);
  return *this;
}

PendingPow::~PendingPow() {
  if (task_) task_->cancel();
}

std::optional<storage::PowPrecomputed> PendingPow::take() {
  if (!task_) return std::nullopt;
  // Moving the task out makes a second take return nullopt and keeps the destructor from
  // cancelling a task that is already collected.
  const std::shared_ptr<PowTask> task = std::move(task_);
  return task->take();
}

struct PowAhead::Queue {
  const size_t width;
  std::mutex mutex;
  std::deque<std::shared_ptr<PowTask>> tasks;
  // Posted workers not yet exited, kept at or below width under mutex.
  size_t workers = 0;

  explicit Queue(size_t w) : width(w) {}

  // A worker: hashes queued tasks, oldest first, until none is left.
  static void work(const std::shared_ptr<Queue>& queue) {
    for (;;) {
      std::shared_ptr<PowTask> task;
      {
        const std::lock_guard lock(queue->mutex);
        if (queue->tasks.empty()) {
          // The count drops under the same lock that saw the queue empty, so a concurrent start
          // either has its task picked up here or spawns a new worker.
          --queue->workers;
          return;
        }
        task = std::move(queue->tasks.front());
        queue->tasks.pop_front();
      }
      // Tasks already taken or cancelled are popped and skipped here.
      task->run_if_unclaimed();
    }
  }
};

PowAhead::PowAhead(std::weak_ptr<boost::asio::thread_pool> pool, size_t width,
                   std::shared_ptr<const storage::ChainStore> chain)
    : pool_(std::move(pool)),
      chain_(std::move(chain)),
      queue_(std::make_shared<Queue>(std::max<size_t>(width, 1))) {}

PendingPow PowAhead::start(const core::BlockHeader& header, const crypto::Hash256& seed) {
  auto task = std::make_shared<PowTask>(chain_, header, seed);
  started_.fetch_add(1);
  const auto pool = pool_.lock();
  // Without a live pool the task stays Queued and is only computed when its owner calls take.
  if (!pool) return PendingPow(std::move(task));
  bool spawn = false;
  {
    const std::lock_guard lock(queue_->mutex);
    queue_->tasks.push_back(task);
    if (queue_->workers < queue_->width) {
      ++queue_->workers;
      spawn = true;
    }
  }
  if (spawn) boost::asio::post(*pool, [queue = queue_] { Queue::work(queue); });
  return PendingPow(std::move(task));
}

}  // namespace kzr::node
