// `TransactionTracker`: the in-process registry of one open database.
//
// It serialises writers on one write slot (Free -> Initializing -> Live -> Free; a writer that
// fails before it has an id goes back from Initializing to Free), hands out transaction ids
// (only growing: a new writer gets max(last id handed out, latest commit) + 1), counts the live
// read references of every committed transaction, keeps the persistent savepoints read from the
// file (each holds one read reference on its transaction), and parks a database close that
// arrives while a writer is live.
//
// One mutex guards everything; writers waiting for the slot sleep on a condition variable and
// one is woken per freed slot. Any thread may call any operation.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace vost {

class TransactionTracker {
 public:
  explicit TransactionTracker(uint64_t last_transaction_id) : last_id_(last_transaction_id) {}

  // Blocks while a writer holds the slot, then takes it (Initializing).
  void wait_write_slot();
  // Initializing -> Live: the new id, max(last id, latest commit) + 1.
  [[nodiscard]] uint64_t start_write(uint64_t latest_commit);
  // Initializing or Live -> Free; wakes one waiting writer. Returns the parked close, if any.
  [[nodiscard]] std::function<void()> free_write_slot();
  // A close to run when the live writer ends; false (nothing kept) when no writer is live.
  [[nodiscard]] bool defer_close(std::function<void()> close);

  // Under the tracker mutex: reads the state `pin` returns and takes a read reference on its
  // id, so that no commit can release pages of that state in between.
  template <typename Fn>
  auto register_read(Fn&& pin) {
    const std::lock_guard lock(mutex_);
    auto state = pin();
    ++live_reads_[state.transaction_id];
    return state;
  }
  void release_read(uint64_t transaction_id);
  // The smallest id with a live read reference.
  [[nodiscard]] std::optional<uint64_t> oldest_read();
  // Runs `fn(oldest read id or nothing)` under the mutex: a reader cannot register meanwhile.
  template <typename Fn>
  void with_oldest_read(Fn&& fn) {
    const std::lock_guard lock(mutex_);
    fn(live_reads_.empty() ? std::nullopt : std::optional<uint64_t>(live_reads_.begin()->first));
  }

  [[nodiscard]] uint64_t last_transaction_id();
  [[nodiscard]] uint64_t read_count(uint64_t transaction_id);

  // Savepoints read from the file.
  void raise_next_savepoint(uint64_t id);
  [[nodiscard]] uint64_t next_savepoint();
  // Makes the registered persistent savepoints equal to `stored` (savepoint id -> transaction
  // id): dropped ones release their read reference, new ones take one.
  void register_savepoints(const std::map<uint64_t, uint64_t>& stored);
  [[nodiscard]] bool has_savepoints();

 private:
  enum class Slot : uint8_t { Free, Initializing, Live };

  std::mutex mutex_;
  std::condition_variable slot_freed_;
  Slot slot_ = Slot::Free;
  uint64_t last_id_;
  std::map<uint64_t, uint64_t> live_reads_;
  std::function<void()> parked_close_;
  uint64_t next_savepoint_ = 0;
  std::map<uint64_t, uint64_t> savepoints_;
};

}  // namespace vost
