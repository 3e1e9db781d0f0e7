// The page store as the B-tree code sees it: the one bridge between `tree_store/` (which knows
// pages only through `TreeMemory` and `MutationPages`) and the page store (`TransactionalMemory`).
//
// - `PageStoreTreeMemory`: reads of one transaction's trees. A reader (or the repair) has no set
//   of pages allocated since the last commit, so nothing is uncommitted for it; a write
//   transaction passes its own set.
// - `TransactionPages`: a write transaction's mutation services. It binds the transaction's
//   `PageAllocator` (the store, its set of pages allocated since the last commit, its
//   lowest-address preference) and its `PageTracker`: allocations are recorded in both,
//   `free_page` removes the page from the tracker and gives it back to its region; reads go
//   through a `PageStoreTreeMemory` over the same set.
//
// Threads: `get_page` from any thread (the page store allows it); everything else only from the
// write transaction's thread.
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "page_store/page_manager.h"
#include "tree_store/btree_mutator.h"
#include "tree_store/tree_memory.h"

namespace vost {

class PageStoreTreeMemory final : public TreeMemory {
 public:
  PageStoreTreeMemory(std::shared_ptr<TransactionalMemory> memory,
                      std::shared_ptr<const UncommittedPages> uncommitted)
      : memory_(std::move(memory)), uncommitted_(std::move(uncommitted)) {}

  [[nodiscard]] std::expected<PageImpl, StorageError> get_page(PageNumber page,
                                                               ReadHint hint) override {
    return memory_->get_page(page, hint);
  }
  [[nodiscard]] bool uncommitted(PageNumber page) override {
    return uncommitted_ != nullptr && uncommitted_->uncommitted(page);
  }
  [[nodiscard]] std::expected<PageMut, StorageError> get_page_writable(PageNumber page) override {
    return memory_->get_page_writable(page);
  }
  [[nodiscard]] const std::shared_ptr<TransactionalMemory>& memory() const { return memory_; }

 private:
  std::shared_ptr<TransactionalMemory> memory_;
  std::shared_ptr<const UncommittedPages> uncommitted_;
};

class TransactionPages final : public MutationPages {
 public:
  TransactionPages(PageAllocator allocator, std::shared_ptr<PageTracker> tracker)
      : reads_(allocator.memory, allocator.uncommitted),
        allocator_(std::move(allocator)),
        tracker_(std::move(tracker)) {}

  [[nodiscard]] uint32_t page_size() const override { return allocator_.memory->page_size(); }
  [[nodiscard]] std::expected<PageImpl, StorageError> get_page(PageNumber page,
                                                               ReadHint hint) override {
    return reads_.get_page(page, hint);
  }
  [[nodiscard]] std::expected<PageMut, StorageError> get_page_writable(PageNumber page) override {
    return reads_.get_page_writable(page);
  }
  [[nodiscard]] bool uncommitted(PageNumber page) override { return reads_.uncommitted(page); }
  [[nodiscard]] std::expected<PageMut, StorageError> allocate_page(uint64_t size) override {
    return vost::allocate_page(allocator_, size, *tracker_);
  }
  [[nodiscard]] bool free_if_uncommitted(PageNumber page) override {
    return allocator_.uncommitted->free_if_uncommitted(page);
  }
  void free_page(PageNumber page) override { allocator_.memory->free_page(page, *tracker_); }

  [[nodiscard]] const PageAllocator& allocator() const { return allocator_; }
  [[nodiscard]] const std::shared_ptr<PageTracker>& tracker() const { return tracker_; }

 private:
  PageStoreTreeMemory reads_;
  PageAllocator allocator_;
  std::shared_ptr<PageTracker> tracker_;
};

// Runs the in-place value replacement on a system tree during the commit, when no page may be
// allocated or released any more: with a closed page tracker (an allocation would end the process
// with "Page tracker is closed") and a private freed list that must stay empty ("assertion
// failed: fake_freed_pages.is_empty()"). Errors of the replacement are returned unchanged.
[[nodiscard]] std::expected<void, StorageError> system_tree_mutate(std::optional<BtreeHeader>& root,
                                                                   const PageAllocator& allocator,
                                                                   const TreeFormat& format,
                                                                   std::span<const uint8_t> key,
                                                                   std::span<const uint8_t> value);

}  // namespace vost
