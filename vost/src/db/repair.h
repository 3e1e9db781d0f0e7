// Rebuilding the page allocators of a used file at open.
//
// The file's free space is not read from the file: the allocators start empty and every page
// reachable from the latest commit (the data table tree and every table it lists, the system
// table tree and every table it lists) is marked in use. Before that, the latest commit's trees
// are verified against their checksums; a commit whose pages did not all reach the disk (a
// single-phase commit cut short) fails that check, and the other commit slot, the commit before
// it, is used instead. The repaired state is then committed again, two-phase, under the next
// transaction id, so that the slot found damaged is overwritten.
//
// Steps and what the repair callback is told: 0.0 at the start; 0.3 when the latest commit
// failed verification and the other slot is tried; 0.6 before the rebuild; 0.9 after the data
// tree is marked. Setting `aborted` at any of them ends the open with `RepairAborted` before the
// file is changed.
#pragma once

#include <expected>
#include <functional>
#include <memory>

#include "page_store/page_manager.h"
#include "tree_store/tree_memory.h"
#include "vost/database.h"

namespace vost {

// Repairs the store `memory` opened (allocator state `NotLoaded`): on success its allocators are
// loaded and the repaired state is committed. `callback` is told the progress (see above).
[[nodiscard]] std::expected<void, DatabaseError> repair_database(
    const std::shared_ptr<TransactionalMemory>& memory,
    const std::function<void(RepairSession&)>& callback);

// Whether every page of a table tree and of every table it lists matches its checksum. A
// malformed definition record is `Corrupted`; a read failure is returned as it came.
[[nodiscard]] std::expected<bool, StorageError> verify_table_tree(
    const std::shared_ptr<TreeMemory>& mem, const std::optional<BtreeHeader>& root,
    uint64_t& budget);

// The roots of the latest commit with their entry counts recounted from the trees.
struct RepairedRoots {
  std::optional<BtreeHeader> data;
  std::optional<BtreeHeader> system;
};

// Rebuilds the allocators from scratch: every page reachable from the latest commit's data and
// system trees, every page of the persistent freed-page lists and every page waiting for release
// is marked used (a page marked twice is `Corrupted` "... overlaps a page that is already
// allocated"); everything else is free. `report`, when given, is told 0.9 after the data tree and
// may abort (`RepairAborted`). After an error the allocators are partly marked and unusable.
[[nodiscard]] std::expected<RepairedRoots, DatabaseError> rebuild_allocators(
    TransactionalMemory& memory, const std::shared_ptr<TransactionalMemory>& shared,
    const std::function<bool(double)>& report);

// Whether every page of the latest commit's data and system trees (and of every table they list)
// matches its checksum.
[[nodiscard]] std::expected<bool, StorageError> verify_committed_trees(
    const std::shared_ptr<TransactionalMemory>& memory);

// The integrity check: the latest commit's trees are verified ("Committed trees are corrupted"),
// the allocators rebuilt (and left in place), and the stored entry counts of the two root trees
// compared with the counted ones ("Committed table counts do not match the database trees").
[[nodiscard]] std::expected<void, StorageError> verify_integrity(
    const std::shared_ptr<TransactionalMemory>& memory);

// Marks every page of a table tree and of every table it lists as allocated.
[[nodiscard]] std::expected<void, StorageError> mark_table_tree(
    TransactionalMemory& memory, const std::shared_ptr<TreeMemory>& mem,
    const std::optional<BtreeHeader>& root);

}  // namespace vost
