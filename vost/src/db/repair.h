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
#include <mutex>

#include "page_store/page_manager.h"
#include "tree_store/tree_memory.h"
#include "vost/database.h"

namespace vost {

struct RepairInputs {
  std::shared_ptr<PagedCachedFile> file;
  std::shared_ptr<std::mutex> header_mutex;
  LockMode mode = LockMode::Single;
  std::shared_ptr<WriterLockGuard> writer;
  DatabaseHeader header;
  std::function<void(RepairSession&)> callback;
};

// The page store of the repaired file, its allocators loaded.
[[nodiscard]] std::expected<std::shared_ptr<TransactionalMemory>, DatabaseError> repair_database(
    const RepairInputs& inputs);

// Whether every page of a table tree and of every table it lists matches its checksum. A
// malformed definition record is `Corrupted`; a read failure is returned as it came.
[[nodiscard]] std::expected<bool, StorageError> verify_table_tree(
    const std::shared_ptr<TreeMemory>& mem, const std::optional<BtreeHeader>& root,
    uint64_t& budget);

// Marks every page of a table tree and of every table it lists as allocated.
[[nodiscard]] std::expected<void, StorageError> mark_table_tree(
    TransactionalMemory& memory, const std::shared_ptr<TreeMemory>& mem,
    const std::optional<BtreeHeader>& root);

}  // namespace vost
