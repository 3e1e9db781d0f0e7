// `ReadSnapshot`: one committed state as readers see it.
//
// Every read transaction pinned to the same commit shares one snapshot: the commit's id and data
// root, the page store as readers see it, the count of live readers registered on it, and the
// decoded definitions of the tables opened through it. All of it describes a commit, which never
// changes, so the cached definitions can never be stale: a later commit makes a new snapshot with
// an empty cache.
//
// Threads: any. The reader count is split over cache-line sized shards, so that readers on
// different threads do not write one shared counter; a thread counts into its own shard, and a
// reader may uncount on another thread than it counted on (only the sum means anything). Cache
// lookups take no lock; additions take a mutex.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/table_tree.h"
#include "page_store/page.h"
#include "page_store/page_manager.h"
#include "tree_store/btree_base.h"
#include "tree_store/tree_memory.h"

namespace vost {

// The page store as the readers of one snapshot see it. Branch pages read through it are kept
// (up to `MAX_KEPT` of them) and handed out by `kept_page` without a lock or a reference count:
// the upper levels of a tree are read by every lookup, and would otherwise make every reader
// write the same lock and counters. Pages of a commit do not change while it can be read, so a
// kept page is valid for every reader of the snapshot; the memory goes with the snapshot.
// Lookups run on any thread alongside additions: a slot, once set, is never changed.
class SnapshotMemory final : public TreeMemory {
 public:
  explicit SnapshotMemory(std::shared_ptr<TreeMemory> pages) : pages_(std::move(pages)) {}

  std::expected<PageImpl, StorageError> get_page(PageNumber page, ReadHint hint) override {
    auto got = pages_->get_page(page, hint);
    if (got && kept_count_.load(std::memory_order_relaxed) < MAX_KEPT && !got->bytes().empty() &&
        got->bytes()[0] == BRANCH) {
      keep(*got);
    }
    return got;
  }
  bool uncommitted(PageNumber /*page*/) override { return false; }
  std::expected<PageMut, StorageError> get_page_writable(PageNumber page) override {
    return pages_->get_page_writable(page);
  }
  const PageImpl* kept_page(PageNumber page) override {
    for (size_t i = slot_of(page), probes = 0; probes < SLOTS; i = (i + 1) % SLOTS, ++probes) {
      const PageImpl* kept = slots_[i].load(std::memory_order_acquire);
      if (kept == nullptr) return nullptr;
      if (kept->page_number() == page) return kept;
    }
    return nullptr;
  }

 private:
  static constexpr size_t MAX_KEPT = 512;
  static constexpr size_t SLOTS = 2 * MAX_KEPT;

  static size_t slot_of(PageNumber page) { return PageNumberHash{}(page) % SLOTS; }
  void keep(const PageImpl& page) {
    const std::lock_guard lock(keep_mutex_);
    if (kept_.size() >= MAX_KEPT) return;
    size_t i = slot_of(page.page_number());
    for (;; i = (i + 1) % SLOTS) {
      const PageImpl* kept = slots_[i].load(std::memory_order_relaxed);
      if (kept == nullptr) break;
      if (kept->page_number() == page.page_number()) return;
    }
    kept_.push_back(std::make_unique<const PageImpl>(page));
    slots_[i].store(kept_.back().get(), std::memory_order_release);
    kept_count_.store(kept_.size(), std::memory_order_relaxed);
  }

  std::shared_ptr<TreeMemory> pages_;
  std::array<std::atomic<const PageImpl*>, SLOTS> slots_{};
  std::atomic<size_t> kept_count_{0};
  std::mutex keep_mutex_;
  std::vector<std::unique_ptr<const PageImpl>> kept_;
};

// A table's definition as the snapshot's table tree stores it, with its root page read once,
// and for each user key shape whether the definition was found to match it (the check's
// verdict for a shape never changes, so readers run it once).
struct CachedTable {
  CachedTable(TableDefinition def, std::optional<PageImpl> root)
      : definition(std::move(def)), root_page(std::move(root)) {}

  TableDefinition definition;
  std::optional<PageImpl> root_page;
  mutable std::array<std::atomic<bool>, 3> matches_shape{};
};

class ReadSnapshot {
 public:
  // `pages`: the committed pages (nullptr where no reader reads pages, as in tracker tests).
  ReadSnapshot(const CommittedState& state, std::shared_ptr<TreeMemory> pages)
      : transaction_id(state.transaction_id),
        data_root(state.data_root),
        mem(pages == nullptr ? nullptr : std::make_shared<SnapshotMemory>(std::move(pages))) {}
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;

  const uint64_t transaction_id;
  const std::optional<BtreeHeader> data_root;
  const std::shared_ptr<TreeMemory> mem;
  // Read references registered on this commit (see `TransactionTracker`); sequentially
  // consistent, as the registration protocol needs.
  void add_reader() { own_shard().fetch_add(1); }
  void remove_reader() { own_shard().fetch_sub(1); }
  [[nodiscard]] int64_t reader_count() const {
    int64_t sum = 0;
    for (const Shard& shard : shards_) sum += shard.count.load();
    return sum;
  }

  // The cached definition of `name`, or nullptr when it was not cached yet. Takes no lock: the
  // cache is an immutable map replaced by a larger copy at each addition, and every version
  // lives as long as the snapshot, as does every cached definition.
  [[nodiscard]] const CachedTable* cached_table(std::string_view name) const {
    const TableMap* tables = tables_.load(std::memory_order_acquire);
    if (tables == nullptr) return nullptr;
    const auto it = tables->find(name);
    return it == tables->end() ? nullptr : it->second.get();
  }
  // Caches `table` under `name`; a definition cached meanwhile by another reader wins (both
  // were read from the same commit, so they are equal).
  const CachedTable* cache_table(std::string_view name, TableDefinition definition,
                                 std::optional<PageImpl> root_page) {
    const std::lock_guard lock(versions_mutex_);
    const TableMap* current = tables_.load(std::memory_order_relaxed);
    if (current != nullptr) {
      if (const auto it = current->find(name); it != current->end()) return it->second.get();
    }
    auto next =
        current == nullptr ? std::make_unique<TableMap>() : std::make_unique<TableMap>(*current);
    auto cached = std::make_shared<const CachedTable>(std::move(definition), std::move(root_page));
    next->emplace(std::string(name), cached);
    tables_.store(next.get(), std::memory_order_release);
    versions_.push_back(std::move(next));
    return cached.get();
  }

 private:
  static constexpr size_t SHARDS = 16;
  struct alignas(64) Shard {
    std::atomic<int64_t> count{0};
  };
  std::atomic<int64_t>& own_shard() {
    static std::atomic<size_t> next_thread{0};
    thread_local const size_t index = next_thread.fetch_add(1) % SHARDS;
    return shards_[index].count;
  }

  using TableMap = std::map<std::string, std::shared_ptr<const CachedTable>, std::less<>>;

  std::array<Shard, SHARDS> shards_;
  std::atomic<const TableMap*> tables_{nullptr};
  std::mutex versions_mutex_;
  std::vector<std::unique_ptr<const TableMap>> versions_;
};

}  // namespace vost
