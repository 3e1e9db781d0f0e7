/*
 * Implements the tracker's write slot, its snapshot registry and its savepoint references. A
 * writer calls wait_write_slot, then start_write once it knows the latest commit, then
 * free_write_slot when done, and runs any close the returned function holds. After each commit,
 * publish makes that commit's snapshot the current one. Readers take references through
 * register_current or register_read and give them back with release_read. oldest_read and
 * with_oldest_read drop unread snapshots and report the smallest id still read, savepoint
 * references included. mutex_ guards the slot, the ids, the snapshot map and the savepoints;
 * current_mutex_ and the atomic pointer carry the published snapshot.
 */
#include "db/transaction_tracker.h"

#include <algorithm>
#include <utility>

#include "fatal.h"

namespace vost {

namespace {
// Shared by every tracker in the process and starting at 1, so a thread's default Remembered
// (tracker 0) never matches a live tracker's serial.
std::atomic<uint64_t> next_tracker_serial{1};
}  // namespace

TransactionTracker::TransactionTracker(uint64_t last_transaction_id,
                                       std::shared_ptr<TreeMemory> reader_mem)
    : last_id_(last_transaction_id),
      serial_(next_tracker_serial.fetch_add(1)),
      reader_mem_(std::move(reader_mem)) {}

void TransactionTracker::wait_write_slot() {
  std::unique_lock lock(mutex_);
  // The predicate is re-tested under the lock, so a spurious wakeup or a lost race with another
  // waiter just sleeps again; the first thread to see Free claims the slot before unlocking.
  slot_freed_.wait(lock, [this] { return slot_ == Slot::Free; });
  slot_ = Slot::Initializing;
}

uint64_t TransactionTracker::start_write(uint64_t latest_commit) {
  const std::lock_guard lock(mutex_);
  fatal_assert(slot_ == Slot::Initializing, "state.write_slot == WriteSlotState::Initializing");
  // Example: last_id_ 7 and latest_commit 9 give 10; last_id_ 12 and latest_commit 9 give 13. An
  // id is never handed out twice.
  last_id_ = std::max(last_id_, latest_commit) + 1;
  slot_ = Slot::Live;
  return last_id_;
}

std::function<void()> TransactionTracker::free_write_slot() {
  std::function<void()> parked;
  {
    const std::lock_guard lock(mutex_);
    // Freeing from Initializing is allowed, so a writer that failed before start_write can still
    // give the slot back.
    fatal_assert(slot_ != Slot::Free, "write slot is held");
    slot_ = Slot::Free;
    // The parked close is taken out under the lock but returned rather than run, so the caller
    // runs it with no tracker lock held.
    parked = std::exchange(parked_close_, nullptr);
  }
  // Notified after the lock is released, so the woken writer does not immediately block on mutex_.
  slot_freed_.notify_one();
  return parked;
}

bool TransactionTracker::defer_close(std::function<void()> close) {
  const std::lock_guard lock(mutex_);
  // With no writer holding the slot there is nothing to wait for, and the caller must close at
  // once. A second deferral while the slot is held replaces the one already parked.
  if (slot_ == Slot::Free) return false;
  parked_close_ = std::move(close);
  return true;
}

// Called with mutex_ held. A snapshot is matched on both id and data root, because the multimap
// may hold several per id. A state that matches none gets a new snapshot built on the reader
// memory.
std::shared_ptr<ReadSnapshot> TransactionTracker::snapshot_for(const CommittedState& state) {
  const auto [first, last] = snapshots_.equal_range(state.transaction_id);
  for (auto it = first; it != last; ++it) {
    if (it->second->data_root == state.data_root) return it->second;
  }
  auto snapshot = std::make_shared<ReadSnapshot>(state, reader_mem_);
  snapshots_.emplace(state.transaction_id, snapshot);
  return snapshot;
}

void TransactionTracker::publish(const CommittedState& state) {
  const std::lock_guard lock(mutex_);
  // Publishing the commit that is already published returns early, keeping its snapshot and
  // leaving current_ untouched.
  const ReadSnapshot* published = current_raw_.load();
  if (published != nullptr && published->transaction_id == state.transaction_id &&
      published->data_root == state.data_root) {
    return;
  }
  auto snapshot = snapshot_for(state);
  // Stored before the pointer readers test, so that a reader who sees the pointer finds the
  // snapshot it names (or a later one) in `current_`.
  const ReadSnapshot* const raw = snapshot.get();
  {
    const std::lock_guard current_lock(current_mutex_);
    current_ = std::move(snapshot);
  }
  current_raw_.store(raw);
}

// Loops until the snapshot it counted itself on is still the published one after counting; returns
// nullptr only when nothing has been published.
std::shared_ptr<ReadSnapshot> TransactionTracker::register_current() {
  // The thread's own reference to the snapshot it last registered on. Readers share ownership
  // of the snapshot through it, so that the counter they change is this thread's, not one that
  // every reading thread writes.
  struct Remembered {
    uint64_t tracker = 0;
    std::shared_ptr<const std::shared_ptr<ReadSnapshot>> snapshot;
  };
  thread_local Remembered remembered;
  for (;;) {
    const ReadSnapshot* const published = current_raw_.load();
    if (published == nullptr) return nullptr;
    // The thread's remembered reference is refreshed when it belongs to another tracker (a
    // different serial), was never set, or names another snapshot. Only this path takes
    // current_mutex_.
    if (remembered.tracker != serial_ || remembered.snapshot == nullptr ||
        remembered.snapshot->get() != published) {
      std::shared_ptr<ReadSnapshot> current;
      {
        const std::lock_guard lock(current_mutex_);
        current = current_;
      }
      // current_ may already be newer than `published`; the check after add_reader handles that
      // case like any other change of publication.
      remembered =
          Remembered{serial_, std::make_shared<const std::shared_ptr<ReadSnapshot>>(current)};
    }
    ReadSnapshot& snapshot = **remembered.snapshot;
    snapshot.add_reader();
    if (current_raw_.load() == &snapshot) {
      // The aliasing constructor makes the returned pointer share ownership with the thread's
      // remembered holder. Its count changes land on that per-thread control block, while it still
      // points at the snapshot.
      return std::shared_ptr<ReadSnapshot>(remembered.snapshot, &snapshot);
    }
    // A newer commit was published meanwhile: its writer may already have passed over this
    // snapshot's count, so this reference must not be used.
    snapshot.remove_reader();
  }
}

// Removes one reference from the first snapshot of that id that has readers, and aborts when none
// does. Savepoint references are never released here.
void TransactionTracker::release_read(uint64_t transaction_id) {
  const std::lock_guard lock(mutex_);
  const auto [first, last] = snapshots_.equal_range(transaction_id);
  for (auto it = first; it != last; ++it) {
    if (it->second->reader_count() > 0) {
      it->second->remove_reader();
      return;
    }
  }
  fatal_assert_failed("read reference is registered");
}

std::optional<uint64_t> TransactionTracker::oldest_read_locked() {
  const ReadSnapshot* published = current_raw_.load();
  std::optional<uint64_t> oldest;
  // Example: id 3 with 2 readers, id 5 unpublished with none, id 6 published with none. Id 5 is
  // erased, id 6 is kept, and the oldest is 3. The map is ordered by id, so the first read entry
  // found is the smallest.
  for (auto it = snapshots_.begin(); it != snapshots_.end();) {
    if (it->second->reader_count() > 0) {
      if (!oldest.has_value()) oldest = it->first;
      ++it;
    } else if (it->second.get() != published) {
      // Unpublished and unread: no reader can register on it any more (see the class comment).
      it = snapshots_.erase(it);
    } else {
      ++it;
    }
  }
  // savepoint_reads_ is ordered, so its first key is the smallest id a savepoint holds; it wins
  // when it is below every live reader's id.
  if (!savepoint_reads_.empty()) {
    const uint64_t saved = savepoint_reads_.begin()->first;
    if (!oldest.has_value() || saved < *oldest) oldest = saved;
  }
  return oldest;
}

std::optional<uint64_t> TransactionTracker::oldest_read() {
  const std::lock_guard lock(mutex_);
  return oldest_read_locked();
}

uint64_t TransactionTracker::last_transaction_id() {
  const std::lock_guard lock(mutex_);
  return last_id_;
}

// Sums the readers of every snapshot with that id, plus the savepoint references on it.
uint64_t TransactionTracker::read_count(uint64_t transaction_id) {
  const std::lock_guard lock(mutex_);
  uint64_t count = 0;
  const auto [first, last] = snapshots_.equal_range(transaction_id);
  for (auto it = first; it != last; ++it) {
    count += static_cast<uint64_t>(it->second->reader_count());
  }
  const auto saved = savepoint_reads_.find(transaction_id);
  return saved == savepoint_reads_.end() ? count : count + saved->second;
}

void TransactionTracker::raise_next_savepoint(uint64_t id) {
  const std::lock_guard lock(mutex_);
  // Only raises the value: an id below the current one changes nothing.
  next_savepoint_ = std::max(next_savepoint_, id);
}

uint64_t TransactionTracker::next_savepoint() {
  const std::lock_guard lock(mutex_);
  return next_savepoint_;
}

void TransactionTracker::register_savepoints(const std::map<uint64_t, uint64_t>& stored) {
  const std::lock_guard lock(mutex_);
  // First pass: an entry is kept only when stored has the same savepoint with the same
  // transaction. Any other entry drops one reference on its transaction, and a count that reaches
  // zero is erased.
  for (auto it = savepoints_.begin(); it != savepoints_.end();) {
    const auto found = stored.find(it->first);
    if (found != stored.end() && found->second == it->second) {
      ++it;
      continue;
    }
    const auto reads = savepoint_reads_.find(it->second);
    fatal_assert(reads != savepoint_reads_.end(), "savepoint read reference is registered");
    if (--reads->second == 0) savepoint_reads_.erase(reads);
    it = savepoints_.erase(it);
  }
  // Second pass: each savepoint not kept is added and takes one reference. Example: registered
  // {1→4}, stored {1→5, 2→4}. Pass one removes 1→4, so 4's count hits 0 and is erased. Pass two
  // adds 1→5 and 2→4, leaving counts 4:1 and 5:1.
  for (const auto& [savepoint, transaction] : stored) {
    if (savepoints_.contains(savepoint)) continue;
    savepoints_.emplace(savepoint, transaction);
    ++savepoint_reads_[transaction];
  }
}

bool TransactionTracker::has_savepoints() {
  const std::lock_guard lock(mutex_);
  return !savepoints_.empty();
}

}  // namespace vost
