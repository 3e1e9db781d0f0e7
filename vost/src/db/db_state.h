// The shared state behind the public handles of database.h.
//
// `DatabaseState` is shared by the `Database` handle and every transaction; `WriteState` by a
// `WriteTransaction` and its tables; `ReadState` by a `ReadTransaction`, its tables, ranges and
// values. A handle keeps the state it needs alive, so nothing dangles when handles outlive
// their transaction or database.
//
// Pages a commit replaced are kept in the system table "data_pages_unreachable" until no reader
// can see them (freed_pages.h).
//
// Commit of write transaction T, step by step (what a crash during or after the step leaves):
//   1. the roots of the tables closed in T are written into the data table tree and the
//      checksums of every page T wrote are computed (memory and unsynced pages only: T - 1);
//   2. the freed-page lists no reader needs are released (their pages may be reused by the
//      following steps: T - 1 reaches none of them) and T's own list is stored; the system
//      tree's checksums are computed (T - 1);
//   3. the header commit: both roots and T go into the other commit slot, the primary bit flips
//      and everything is flushed and synced (before the sync returns: T - 1, or T when the
//      header and every page landed; a header that landed without all of T's pages fails
//      verification at the next open, which falls back to T - 1);
//   4. the pages of T's set of new pages become committed, and the system-tree pages T replaced
//      are freed at once: no reader reads the system tree (T).
// A failure in steps 1 to 3 is reported and discards the allocator state (every later write
// transaction is refused until the database is reopened); nothing after step 3 can fail.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/cow_tree.h"
#include "db/read_snapshot.h"
#include "db/reader_locks.h"
#include "db/store_pages.h"
#include "db/transaction_tracker.h"
#include "page_store/page_manager.h"
#include "tree_store/btree.h"
#include "tree_store/btree_iters.h"
#include "tree_store/tree_memory.h"
#include "vost/database.h"

namespace vost {

[[nodiscard]] TreeFormat user_format(uint8_t shape);

namespace detail {

struct DatabaseState {
  std::shared_ptr<TransactionalMemory> mem;
  std::shared_ptr<TransactionTracker> tracker;
  // `MultiShared` mode only: the reader bytes of the ids read in this process.
  std::shared_ptr<ReaderLocks> reader_locks;
  std::function<void(std::string_view)> warning;

  std::atomic<bool> close_requested{false};
  std::mutex close_mutex;
  bool closed = false;

  // Records the allocator state (clearing *recovery required* when that succeeds), flushes and
  // closes the page cache once; later calls succeed doing nothing. `self` owns this state.
  [[nodiscard]] std::expected<void, StorageError> close_now(
      const std::shared_ptr<DatabaseState>& self);
  void warn(std::string_view message) const;
};

// The close's recording commit: an empty write transaction that saves the allocator state.
// True when it committed; false when the state could not be recorded (nothing is reported: the
// next open then repairs). `writer` is the writer byte the close holds in `MultiShared` mode.
[[nodiscard]] bool record_clean_close(const std::shared_ptr<DatabaseState>& db,
                                      std::shared_ptr<WriterLockGuard> writer);

struct OpenTable {
  SourceLocation where;
  std::optional<BtreeHeader> root;
  TreeFormat format;
};

struct PendingUpdate {
  std::optional<BtreeHeader> root;
  bool root_uncommitted = false;
};

struct WriteState {
  std::shared_ptr<DatabaseState> db;
  uint64_t id = 0;
  // The write permission: the page store's guard, or in `MultiShared` mode the writer byte
  // taken for this transaction (or lent by the open or close); dropped when the write ends.
  std::shared_ptr<WriterLockGuard> writer_lock;
  PageAllocator allocator;
  std::shared_ptr<PageTracker> tracker;
  std::shared_ptr<PageStoreTreeMemory> tree_mem;
  DatabaseLayout start_layout;

  std::mutex tables_mutex;
  std::optional<BtreeHeader> data_root;
  std::optional<BtreeHeader> system_root;
  std::map<std::string, PendingUpdate, std::less<>> pending;
  std::map<std::string, OpenTable, std::less<>> open_tables;
  std::vector<PageNumber> freed;
  bool completed = false;
  // Set when a change met damage (`Corrupted`): the commit then aborts instead.
  bool poisoned = false;
  // The commit saves the allocator state (and is two-phase).
  bool record_allocator_state = false;

  [[nodiscard]] TreeWriter writer(TreeFormat format) {
    return TreeWriter{format.key, format.fixed_value_size, &allocator, tracker, &freed};
  }
};

struct ReadState {
  // The commit this transaction reads, with one read reference registered for it.
  std::shared_ptr<ReadSnapshot> snapshot;
  // `MultiShared` mode: holds the reader byte of the snapshot's id for this transaction.
  std::shared_ptr<ReaderLocks> reader_locks;

  ReadState() = default;
  ReadState(const ReadState&) = delete;
  ReadState& operator=(const ReadState&) = delete;
  ~ReadState() {
    if (snapshot != nullptr) {
      TransactionTracker::release_read(*snapshot);
      if (reader_locks != nullptr) reader_locks->release(snapshot->transaction_id);
    }
  }
  // The snapshot's pages, as a handle that keeps this transaction (and so the snapshot) alive.
  [[nodiscard]] static std::shared_ptr<TreeMemory> tree_mem(const std::shared_ptr<ReadState>& txn) {
    return {txn, txn->snapshot->mem.get()};
  }
};

struct ReadTableState {
  std::shared_ptr<ReadState> txn;
  Btree tree;
  std::string name;
};

struct RangeState {
  // Read side: a live iterator over committed pages, keeping its transaction alive.
  std::shared_ptr<ReadState> txn;
  std::optional<BtreeRangeIter> iter;
  // The leaf each end (front, back) last yielded from, with the transaction: every entry of that
  // leaf hands out this one holder instead of a holder of its own.
  std::array<std::shared_ptr<const void>, 2> leaves;
  std::array<const uint8_t*, 2> leaf_bytes{};
  // Write side: copies taken when the range was made, and the copy last lent by `next_view`.
  std::deque<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> copies;
  std::pair<std::vector<uint8_t>, std::vector<uint8_t>> lent;
};

}  // namespace detail
}  // namespace vost
