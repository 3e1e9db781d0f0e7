// `ReadSnapshot`: one committed state as readers see it.
//
// Every read transaction pinned to the same commit shares one snapshot: the commit's id and data
// root, the page store as readers see it, the count of live readers registered on it, and the
// decoded definitions of the tables opened through it. All of it describes a commit, which never
// changes, so the cached definitions can never be stale: a later commit makes a new snapshot with
// an empty cache.
//
// Threads: any. The reader count is an atomic; the definition cache is guarded by its own
// reader-writer lock (lookups share it).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "db/table_tree.h"
#include "page_store/page.h"
#include "page_store/page_manager.h"
#include "tree_store/tree_memory.h"

namespace vost {

// A table's definition as the snapshot's table tree stores it, with its root page read once.
struct CachedTable {
  TableDefinition definition;
  std::optional<PageImpl> root_page;
};

class ReadSnapshot {
 public:
  ReadSnapshot(const CommittedState& state, std::shared_ptr<TreeMemory> mem)
      : transaction_id(state.transaction_id), data_root(state.data_root), mem(std::move(mem)) {}
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;

  const uint64_t transaction_id;
  const std::optional<BtreeHeader> data_root;
  // Committed pages only (nullptr where no reader reads pages, as in tracker tests).
  const std::shared_ptr<TreeMemory> mem;
  // Read references registered on this commit (see `TransactionTracker`).
  std::atomic<uint64_t> readers{0};

  // The cached definition of `name`, or nullptr when it was not cached yet.
  [[nodiscard]] std::shared_ptr<const CachedTable> cached_table(std::string_view name) const {
    const std::shared_lock lock(tables_mutex_);
    const auto it = tables_.find(name);
    return it == tables_.end() ? nullptr : it->second;
  }
  // Caches `table` under `name`; a definition cached meanwhile by another reader wins (both
  // were read from the same commit, so they are equal).
  std::shared_ptr<const CachedTable> cache_table(std::string_view name, CachedTable table) {
    const std::unique_lock lock(tables_mutex_);
    const auto it = tables_.find(name);
    if (it != tables_.end()) return it->second;
    auto cached = std::make_shared<const CachedTable>(std::move(table));
    tables_.emplace(std::string(name), cached);
    return cached;
  }

 private:
  mutable std::shared_mutex tables_mutex_;
  std::map<std::string, std::shared_ptr<const CachedTable>, std::less<>> tables_;
};

}  // namespace vost
