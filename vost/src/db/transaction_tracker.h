// `TransactionTracker`: the in-process registry of one open database.
//
// It serialises writers on one write slot (Free -> Initializing -> Live -> Free; a writer that
// fails before it has an id goes back from Initializing to Free), hands out transaction ids
// (only growing: a new writer gets max(last id handed out, latest commit) + 1), counts the live
// read references of every committed transaction, keeps the persistent savepoints read from the
// file (each holds one read reference on its transaction), and parks a database close that
// arrives while a writer is live.
//
// Readers register on a `ReadSnapshot`, one per commit, shared by every reader of that commit
// and counting them. The latest commit's snapshot is published (`publish`) after each write;
// registering on it (`register_current`) takes no lock once the thread knows the snapshot (the
// first registration of a thread on a commit takes a short mutex to get a reference to it): the
// reader counts itself on the snapshot, then checks that the snapshot is still the published one,
// and if a newer one was published meanwhile it uncounts itself and starts again. A commit computes
// the oldest read only after the snapshot it replaced was unpublished, so with these sequentially
// consistent steps either the commit sees the reader's count or the reader sees the newer snapshot:
// the oldest-read bound stays exact. Each thread remembers the last snapshot it registered on, in a
// reference of its own that its readers share, so that registering again on the same commit
// writes no counter shared with other threads (a remembered snapshot keeps only its memory
// alive, never a read reference). `register_read(pin)` registers on whatever state `pin` reads
// (another process may have committed), under the mutex.
//
// One mutex guards the rest; writers waiting for the slot sleep on a condition variable and
// one is woken per freed slot. Any thread may call any operation.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "db/read_snapshot.h"

namespace vost {

class TransactionTracker {
 public:
  // `reader_mem` is the page store as readers see it, handed to every snapshot.
  explicit TransactionTracker(uint64_t last_transaction_id,
                              std::shared_ptr<TreeMemory> reader_mem = nullptr);

  // Blocks while a writer holds the slot, then takes it (Initializing).
  void wait_write_slot();
  // Initializing -> Live: the new id, max(last id, latest commit) + 1.
  [[nodiscard]] uint64_t start_write(uint64_t latest_commit);
  // Initializing or Live -> Free; wakes one waiting writer. Returns the parked close, if any.
  [[nodiscard]] std::function<void()> free_write_slot();
  // A close to run when the live writer ends; false (nothing kept) when no writer is live.
  [[nodiscard]] bool defer_close(std::function<void()> close);

  // Makes `state` the latest commit new readers register on (nothing changes when it is the
  // published one already).
  void publish(const CommittedState& state);
  // A read reference on the published snapshot, without taking the mutex; nullptr when nothing
  // was published yet.
  [[nodiscard]] std::shared_ptr<ReadSnapshot> register_current();
  // Under the tracker mutex: reads the state `pin` returns (a `CommittedState`) and takes a read
  // reference on its snapshot, so that no commit can release pages of that state in between.
  template <typename Fn>
  std::shared_ptr<ReadSnapshot> register_read(Fn&& pin) {
    const std::lock_guard lock(mutex_);
    auto snapshot = snapshot_for(pin());
    snapshot->add_reader();
    return snapshot;
  }
  // Gives back a read reference taken by `register_current` or `register_read`.
  static void release_read(ReadSnapshot& snapshot) { snapshot.remove_reader(); }
  // As above, by id (a snapshot of that id holds a read reference).
  void release_read(uint64_t transaction_id);
  // The smallest id with a live read reference.
  [[nodiscard]] std::optional<uint64_t> oldest_read();
  // Runs `fn(oldest read id or nothing)` under the mutex: a reader cannot register meanwhile
  // except on the published snapshot, whose id is at least the oldest.
  template <typename Fn>
  void with_oldest_read(Fn&& fn) {
    const std::lock_guard lock(mutex_);
    fn(oldest_read_locked());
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

  // The snapshot of `state`'s commit, made when it has none (mutex held).
  std::shared_ptr<ReadSnapshot> snapshot_for(const CommittedState& state);
  // Drops unpublished snapshots without readers, then gives the smallest read id (mutex held).
  std::optional<uint64_t> oldest_read_locked();

  std::mutex mutex_;
  std::condition_variable slot_freed_;
  Slot slot_ = Slot::Free;
  uint64_t last_id_;
  // Unique among the trackers of the process: tags each thread's remembered snapshot.
  const uint64_t serial_;
  std::shared_ptr<TreeMemory> reader_mem_;
  // Every snapshot that is published or may have readers, by transaction id.
  std::multimap<uint64_t, std::shared_ptr<ReadSnapshot>> snapshots_;
  // The published snapshot as a reference, under its own short mutex: a thread takes it once
  // per commit it registers on (it then remembers it), the commit's publication once.
  std::mutex current_mutex_;
  std::shared_ptr<ReadSnapshot> current_;
  // The published snapshot, for the registration check (no reference count touched); on a
  // cache line of its own, which changes only at a commit.
  alignas(64) std::atomic<const ReadSnapshot*> current_raw_{nullptr};
  // Read references of the persistent savepoints, by transaction id.
  std::map<uint64_t, uint64_t> savepoint_reads_;
  std::function<void()> parked_close_;
  uint64_t next_savepoint_ = 0;
  std::map<uint64_t, uint64_t> savepoints_;
};

}  // namespace vost
