/*
 * Builds a one-off mutation context over the transaction's allocator for a single in-place
 * replacement, then checks that the replacement released no page.
 */
#include "db/store_pages.h"

#include "fatal.h"

namespace vost {

std::expected<void, StorageError> system_tree_mutate(std::optional<BtreeHeader>& root,
                                                     const PageAllocator& allocator,
                                                     const TreeFormat& format,
                                                     std::span<const uint8_t> key,
                                                     std::span<const uint8_t> value) {
  TransactionPages pages(allocator, PageTracker::new_closed());
  std::vector<PageNumber> fake_freed_pages;
  BtreeMut tree{root, pages, fake_freed_pages, format};
  auto replaced = btree_replace_inplace(tree, key, value);
  // Any page left in this list would be lost, since the list is discarded on return.
  fatal_assert(fake_freed_pages.empty(), "fake_freed_pages.is_empty()");
  return replaced;
}

}  // namespace vost
