// `TransactionPages`: the page services of one write transaction, as the B-tree mutation sees
// them (`MutationPages`), over the page store.
//
// It binds the transaction's `PageAllocator` (the store, the transaction's set of pages allocated
// since the last commit, its lowest-address preference) and its `PageTracker`: allocations are
// recorded in both, `free_page` removes the page from the tracker and gives it back to its region.
// Used only by the write transaction's thread, except `get_page`, which the store allows from any.
#pragma once

#include <memory>

#include "page_store/page_manager.h"
#include "tree_store/btree_mutator.h"

namespace vost {

class TransactionPages final : public MutationPages {
 public:
  TransactionPages(PageAllocator allocator, std::shared_ptr<PageTracker> tracker)
      : allocator_(std::move(allocator)), tracker_(std::move(tracker)) {}

  [[nodiscard]] uint32_t page_size() const override { return allocator_.memory->page_size(); }
  [[nodiscard]] std::expected<PageImpl, StorageError> get_page(PageNumber page,
                                                               ReadHint hint) override {
    return allocator_.memory->get_page(page, hint);
  }
  [[nodiscard]] std::expected<PageMut, StorageError> get_page_writable(PageNumber page) override {
    return allocator_.memory->get_page_writable(page);
  }
  [[nodiscard]] std::expected<PageMut, StorageError> allocate_page(uint64_t size) override {
    return vost::allocate_page(allocator_, size, *tracker_);
  }
  [[nodiscard]] bool uncommitted(PageNumber page) override {
    return allocator_.uncommitted->uncommitted(page);
  }
  [[nodiscard]] bool free_if_uncommitted(PageNumber page) override {
    return allocator_.uncommitted->free_if_uncommitted(page);
  }
  void free_page(PageNumber page) override { allocator_.memory->free_page(page, *tracker_); }

  [[nodiscard]] const PageAllocator& allocator() const { return allocator_; }
  [[nodiscard]] const std::shared_ptr<PageTracker>& tracker() const { return tracker_; }

 private:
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
