#include "db/transaction_tracker.h"

#include <algorithm>
#include <utility>

#include "fatal.h"

namespace vost {

void TransactionTracker::wait_write_slot() {
  std::unique_lock lock(mutex_);
  slot_freed_.wait(lock, [this] { return slot_ == Slot::Free; });
  slot_ = Slot::Initializing;
}

uint64_t TransactionTracker::start_write(uint64_t latest_commit) {
  const std::lock_guard lock(mutex_);
  fatal_assert(slot_ == Slot::Initializing, "state.write_slot == WriteSlotState::Initializing");
  last_id_ = std::max(last_id_, latest_commit) + 1;
  slot_ = Slot::Live;
  return last_id_;
}

std::function<void()> TransactionTracker::free_write_slot() {
  std::function<void()> parked;
  {
    const std::lock_guard lock(mutex_);
    fatal_assert(slot_ != Slot::Free, "write slot is held");
    slot_ = Slot::Free;
    parked = std::exchange(parked_close_, nullptr);
  }
  slot_freed_.notify_one();
  return parked;
}

bool TransactionTracker::defer_close(std::function<void()> close) {
  const std::lock_guard lock(mutex_);
  if (slot_ == Slot::Free) return false;
  parked_close_ = std::move(close);
  return true;
}

void TransactionTracker::release_read(uint64_t transaction_id) {
  const std::lock_guard lock(mutex_);
  const auto it = live_reads_.find(transaction_id);
  fatal_assert(it != live_reads_.end() && it->second > 0, "read reference is registered");
  if (--it->second == 0) live_reads_.erase(it);
}

std::optional<uint64_t> TransactionTracker::oldest_read() {
  const std::lock_guard lock(mutex_);
  if (live_reads_.empty()) return std::nullopt;
  return live_reads_.begin()->first;
}

uint64_t TransactionTracker::last_transaction_id() {
  const std::lock_guard lock(mutex_);
  return last_id_;
}

uint64_t TransactionTracker::read_count(uint64_t transaction_id) {
  const std::lock_guard lock(mutex_);
  const auto it = live_reads_.find(transaction_id);
  return it == live_reads_.end() ? 0 : it->second;
}

void TransactionTracker::raise_next_savepoint(uint64_t id) {
  const std::lock_guard lock(mutex_);
  next_savepoint_ = std::max(next_savepoint_, id);
}

uint64_t TransactionTracker::next_savepoint() {
  const std::lock_guard lock(mutex_);
  return next_savepoint_;
}

void TransactionTracker::register_savepoints(const std::map<uint64_t, uint64_t>& stored) {
  const std::lock_guard lock(mutex_);
  for (auto it = savepoints_.begin(); it != savepoints_.end();) {
    const auto found = stored.find(it->first);
    if (found != stored.end() && found->second == it->second) {
      ++it;
      continue;
    }
    const auto reads = live_reads_.find(it->second);
    fatal_assert(reads != live_reads_.end(), "savepoint read reference is registered");
    if (--reads->second == 0) live_reads_.erase(reads);
    it = savepoints_.erase(it);
  }
  for (const auto& [savepoint, transaction] : stored) {
    if (savepoints_.contains(savepoint)) continue;
    savepoints_.emplace(savepoint, transaction);
    ++live_reads_[transaction];
  }
}

bool TransactionTracker::has_savepoints() {
  const std::lock_guard lock(mutex_);
  return !savepoints_.empty();
}

}  // namespace vost
