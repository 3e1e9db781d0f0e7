// A page store for the mutation tests and benchmarks: the real page cache over an in-memory
// backend, one region with a real buddy allocator, a page tracker and an allocated-since-commit
// set. `commit` ends the transaction (the pages of the freed list are released, as a commit does
// once no reader can see them); `abort` frees every page still allocated since the last commit.
//
// It also holds the tree checks: `check_tree` walks a tree and verifies order, fill, separators,
// depth, stored checksums (placeholders only for pages written since the last commit) and that
// every page is reached once; `finalize_checksums` computes the deferred checksums bottom-up as
// the commit does; `allocated_pages` is what the allocator has handed out, for leak checks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "db/store_pages.h"
#include "page_store/buddy_allocator.h"
#include "page_store/cached_file.h"
#include "page_store/page.h"
#include "page_store/page_manager.h"
#include "tree_store/btree.h"
#include "tree_store/btree_mutator.h"
#include "tree_store/page_mutator.h"
#include "vost/testing/memory_backend.h"

namespace vost::testing {

class TestPageStore final : public MutationPages {
 public:
  explicit TestPageStore(uint32_t page_size, uint32_t pages = 1u << 16)
      : page_size_(page_size),
        file_(std::make_unique<MemoryBackend>(), page_size, uint64_t{1} << 34),
        buddy_(pages, pages),
        tracker_(PageTracker::new_tracking()) {}

  uint32_t page_size() const override { return page_size_; }

  std::expected<PageImpl, StorageError> get_page(PageNumber page) {
    return get_page(page, ReadHint::MaybeDirty);
  }
  std::expected<PageImpl, StorageError> get_page(PageNumber page, ReadHint hint) override {
    if (page.page_order > MAX_PAGE_ORDER) return std::unexpected(order_error(page));
    ++reads_;
    auto buffer = file_.cached_read(offset(page), page_length(page, page_size_), hint);
    if (!buffer) return std::unexpected(buffer.error());
    return PageImpl(std::move(*buffer), page);
  }

  std::expected<PageMut, StorageError> get_page_writable(PageNumber page) override {
    if (page.page_order > MAX_PAGE_ORDER) return std::unexpected(order_error(page));
    auto writable = file_.cached_write(offset(page), page_length(page, page_size_), false);
    if (!writable) return std::unexpected(writable.error());
    return PageMut(std::move(*writable), page);
  }

  std::expected<PageMut, StorageError> allocate_page(uint64_t size) override {
    if (fail_allocation_at_ == allocations_++) {
      return std::unexpected(StorageError::io(IoError::custom(IoErrorKind::Other, "injected")));
    }
    uint8_t order = 0;
    while ((uint64_t{page_size_} << order) < size) ++order;
    const auto index = buddy_.alloc(order);
    if (!index)
      return std::unexpected(
          StorageError::io(IoError::custom(IoErrorKind::StorageFull, "test region is full")));
    const PageNumber page{0, *index, order};
    tracker_->insert(page);
    uncommitted_.insert(page);
    EXPECT_TRUE(allocated_.insert(page).second) << "page handed out twice: " << to_string(page);
    auto writable = file_.cached_write(offset(page), page_length(page, page_size_), true);
    if (!writable) return std::unexpected(writable.error());
    return PageMut(std::move(*writable), page);
  }

  bool uncommitted(PageNumber page) override { return uncommitted_.contains(page); }
  bool free_if_uncommitted(PageNumber page) override { return uncommitted_.erase(page) == 1; }

  void free_page(PageNumber page) override {
    tracker_->remove(page);
    EXPECT_EQ(allocated_.erase(page), 1u) << "page freed twice: " << to_string(page);
    ++frees_;
    (void)buddy_.free(page.page_index, page.page_order);
    file_.invalidate_cache(offset(page), page_length(page, page_size_));
    file_.cancel_pending_write(offset(page));
  }

  // Ends the write transaction: the deferred pages are freed (no reader is left), and every page
  // becomes committed.
  void commit(std::vector<PageNumber>& freed, const std::optional<BtreeHeader>& = std::nullopt) {
    for (const PageNumber page : freed) {
      EXPECT_FALSE(uncommitted_.contains(page)) << "deferred an uncommitted page";
      free_page_committed(page);
    }
    freed.clear();
    uncommitted_.clear();
    tracker_ = PageTracker::new_tracking();
  }
  // Discards the write transaction: every page still allocated since the last commit is freed.
  void abort(std::vector<PageNumber>& freed) {
    const PageSet pending = uncommitted_;
    uncommitted_.clear();
    for (const PageNumber page : pending) free_page(page);
    freed.clear();
    tracker_ = PageTracker::new_tracking();
  }

  [[nodiscard]] const std::set<PageNumber>& allocated_pages() const { return allocated_; }
  [[nodiscard]] size_t allocations() const { return allocations_; }
  [[nodiscard]] size_t frees() const { return frees_; }
  [[nodiscard]] size_t reads() const { return reads_; }
  [[nodiscard]] const std::shared_ptr<PageTracker>& tracker() const { return tracker_; }
  // Makes allocation number `n` (counting every allocation from now) fail.
  void fail_allocation_after(size_t n) { fail_allocation_at_ = allocations_ + n; }
  void clear_allocation_failure() { fail_allocation_at_ = SIZE_MAX; }
  // Puts raw bytes into a page (for damaged-page tests).
  void poke(PageNumber page, size_t at, std::span<const uint8_t> bytes) {
    auto writable = get_page_writable(page);
    ASSERT_TRUE(writable.has_value());
    std::copy(bytes.begin(), bytes.end(), writable->bytes_mut().begin() + at);
  }

 private:
  static StorageError order_error(PageNumber page) {
    return StorageError::corrupted("Page " + to_string(page) +
                                   " has order greater than the maximum of 20");
  }
  [[nodiscard]] uint64_t offset(PageNumber page) const {
    return page_size_ + uint64_t{page.page_index} * page_length(page, page_size_);
  }
  void free_page_committed(PageNumber page) {
    // A committed page was never recorded by the current transaction's tracker.
    EXPECT_EQ(allocated_.erase(page), 1u) << "page freed twice: " << to_string(page);
    ++frees_;
    (void)buddy_.free(page.page_index, page.page_order);
    file_.invalidate_cache(offset(page), page_length(page, page_size_));
    file_.cancel_pending_write(offset(page));
  }

  uint32_t page_size_;
  PagedCachedFile file_;
  BuddyAllocator buddy_;
  std::shared_ptr<PageTracker> tracker_;
  PageSet uncommitted_;
  std::set<PageNumber> allocated_;
  size_t allocations_ = 0;
  size_t fail_allocation_at_ = SIZE_MAX;
  size_t frees_ = 0;
  size_t reads_ = 0;
};

// ---- Tree checks ------------------------------------------------------------------------------

struct TreeShape {
  std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> entries;
  std::set<PageNumber> pages;
  size_t depth = 0;  // levels; 0 for an empty tree
  size_t leaves = 0;
  size_t branches = 0;
};

namespace detail {

inline std::optional<Checksum> page_checksum(const PageImpl& page, const TreeFormat& format) {
  const auto type = check_page_type(page.bytes(), page.page_number());
  if (!type) return std::nullopt;
  const auto sum = *type == PageType::Leaf
                       ? leaf_checksum(page, format.fixed_key_size(), format.fixed_value_size)
                       : branch_checksum(page, format.fixed_key_size());
  if (!sum) return std::nullopt;
  return *sum;
}

struct Bounds {
  std::optional<std::vector<uint8_t>> lower;  // every key > lower
  std::optional<std::vector<uint8_t>> upper;  // every key <= upper
};

inline void check_node(MutationPages& store, const TreeFormat& format, PageNumber number,
                       Checksum stored, const Bounds& bounds, size_t level, TreeShape& shape) {
  SCOPED_TRACE("page " + to_string(number));
  ASSERT_LT(level, 64u);
  ASSERT_TRUE(shape.pages.insert(number).second) << "page reached twice";
  auto page = store.get_page(number, ReadHint::MaybeDirty);
  ASSERT_TRUE(page.has_value());
  if (stored == DEFERRED_CHECKSUM) {
    EXPECT_TRUE(store.uncommitted(number)) << "placeholder checksum for a committed page";
  } else {
    EXPECT_EQ(detail::page_checksum(*page, format), std::optional<Checksum>(stored))
        << "stored checksum does not match";
  }
  const uint32_t page_size = store.page_size();
  const auto type = check_page_type(page->bytes(), number);
  ASSERT_TRUE(type.has_value());
  const auto in_bounds = [&](std::span<const uint8_t> key) {
    if (bounds.lower && compare_keys(format.key.kind, key, *bounds.lower) <= 0) return false;
    if (bounds.upper && compare_keys(format.key.kind, key, *bounds.upper) > 0) return false;
    return true;
  };
  if (*type == PageType::Leaf) {
    if (shape.depth == 0) shape.depth = level + 1;
    EXPECT_EQ(shape.depth, level + 1) << "leaves at different depths";
    ++shape.leaves;
    const auto leaf = LeafAccessor::open(*page, format.fixed_key_size(), format.fixed_value_size);
    ASSERT_TRUE(leaf.has_value());
    // Fill: between 1 and 65535 entries (the accessor checks both), inside the page.
    EXPECT_LE(leaf->total_length(), page->bytes().size());
    for (size_t i = 0; i < leaf->num_pairs(); ++i) {
      const auto entry = leaf->leaf_entry(i);
      ASSERT_TRUE(entry.has_value() && entry->has_value());
      const auto key = (*entry)->key;
      EXPECT_TRUE(in_bounds(key)) << "key outside its separators";
      if (!shape.entries.empty()) {
        EXPECT_TRUE(compare_keys(format.key.kind, shape.entries.back().first, key) < 0)
            << "keys out of order";
      }
      shape.entries.emplace_back(
          std::vector<uint8_t>(key.begin(), key.end()),
          std::vector<uint8_t>((*entry)->value.begin(), (*entry)->value.end()));
    }
    return;
  }
  ++shape.branches;
  const auto branch = BranchAccessor::open(*page, format.fixed_key_size());
  ASSERT_TRUE(branch.has_value());
  EXPECT_LE(branch->total_length(), page->bytes().size());
  if (branch->num_keys() < 3) {
    // A branch of fewer than three keys is never divided, so it may be oversized; otherwise a
    // branch is built whole only when it fits one page.
  } else {
    EXPECT_LE(branch->total_length(), uint64_t{page_size} * 2) << "branch should have been divided";
  }
  std::vector<std::vector<uint8_t>> keys;
  for (size_t i = 0; i < branch->num_keys(); ++i) {
    const auto key = branch->branch_key(i);
    ASSERT_TRUE(key.has_value() && key->has_value());
    keys.emplace_back((*key)->begin(), (*key)->end());
    EXPECT_TRUE(in_bounds(keys.back())) << "separator outside the parent's bounds";
    if (i > 0) {
      EXPECT_TRUE(compare_keys(format.key.kind, keys[i - 1], keys[i]) < 0) << "separator order";
    }
  }
  for (size_t i = 0; i <= branch->num_keys(); ++i) {
    Bounds child_bounds;
    child_bounds.lower = i == 0 ? bounds.lower : std::optional(keys[i - 1]);
    child_bounds.upper = i == keys.size() ? bounds.upper : std::optional(keys[i]);
    const BranchChild child = branch->branch_child(i);
    check_node(store, format, child.page, child.checksum, child_bounds, level + 1, shape);
  }
}

}  // namespace detail

// Walks the tree and checks every invariant (gtest failures); returns what it saw.
inline TreeShape check_tree(MutationPages& store, const TreeFormat& format,
                            const std::optional<BtreeHeader>& root) {
  TreeShape shape;
  if (!root.has_value()) return shape;
  detail::check_node(store, format, root->root, root->checksum, {}, 0, shape);
  EXPECT_EQ(shape.entries.size(), root->length) << "root slot length";
  return shape;
}

// Replaces every deferred checksum of the tree with the real one, children first, as the commit
// does (the read path's dirty-checksum finalization).
inline void finalize_checksums(MutationPages& store, const TreeFormat& format,
                               std::optional<BtreeHeader>& root) {
  if (!root.has_value() || root->checksum != DEFERRED_CHECKSUM) return;
  const UntypedBtree tree{root, format.fixed_key_size(), format.fixed_value_size,
                          std::shared_ptr<TreeMemory>(&store, [](TreeMemory*) {})};
  const auto checksum = finalize_dirty_checksums(tree, root->root);
  ASSERT_TRUE(checksum.has_value());
  root->checksum = *checksum;
}

// The real page store on an in-memory file, one write transaction at a time, with the same test
// interface as `TestPageStore`.
class RealPageStore final : public MutationPages {
 public:
  explicit RealPageStore(uint32_t page_size) {
    PageStoreOptions options;
    options.page_size = page_size;
    options.cache_bytes = uint64_t{1} << 30;
    auto opened = open_page_store(std::make_unique<MemoryBackend>(), options);
    EXPECT_TRUE(opened.has_value());
    memory_ = *opened;
    memory_->reset_allocators_for_repair();
    begin();
  }

  uint32_t page_size() const override { return pages_->page_size(); }
  std::expected<PageImpl, StorageError> get_page(PageNumber page, ReadHint hint) override {
    ++reads_;
    return pages_->get_page(page, hint);
  }
  std::expected<PageMut, StorageError> get_page_writable(PageNumber page) override {
    return pages_->get_page_writable(page);
  }
  std::expected<PageMut, StorageError> allocate_page(uint64_t size) override {
    auto page = pages_->allocate_page(size);
    if (page) {
      ++allocations_;
      EXPECT_TRUE(allocated_.insert(page->page_number()).second) << "page handed out twice";
    }
    return page;
  }
  bool uncommitted(PageNumber page) override { return pages_->uncommitted(page); }
  bool free_if_uncommitted(PageNumber page) override { return pages_->free_if_uncommitted(page); }
  void free_page(PageNumber page) override {
    EXPECT_EQ(allocated_.erase(page), 1u) << "page freed twice: " << to_string(page);
    ++frees_;
    pages_->free_page(page);
  }

  void commit(std::vector<PageNumber>& freed, const std::optional<BtreeHeader>& root) {
    ASSERT_TRUE(memory_->commit(root, std::nullopt, ++transaction_id_, false, ShrinkPolicy::Never)
                    .has_value());
    (void)pages_->allocator().uncommitted->take_uncommitted_pages();
    PageTracker inactive(PageTracker::State::NotTracking);
    for (const PageNumber page : freed) {
      EXPECT_EQ(allocated_.erase(page), 1u) << "page freed twice: " << to_string(page);
      memory_->free_page(page, inactive);
    }
    freed.clear();
    begin();
  }
  void abort(std::vector<PageNumber>& freed) {
    for (const PageNumber page : pages_->allocator().uncommitted->take_uncommitted_pages()) {
      free_page(page);
    }
    freed.clear();
    begin();
  }
  [[nodiscard]] const std::set<PageNumber>& allocated_pages() const { return allocated_; }
  [[nodiscard]] size_t allocations() const { return allocations_; }
  [[nodiscard]] size_t frees() const { return frees_; }
  [[nodiscard]] size_t reads() const { return reads_; }
  [[nodiscard]] const PageAllocator& allocator() const { return pages_->allocator(); }

 private:
  void begin() {
    pages_.emplace(PageAllocator{memory_, std::make_shared<UncommittedPages>(), false},
                   PageTracker::new_tracking());
  }

  std::shared_ptr<TransactionalMemory> memory_;
  std::optional<TransactionPages> pages_;
  std::set<PageNumber> allocated_;
  uint64_t transaction_id_ = 0;
  size_t allocations_ = 0;
  size_t frees_ = 0;
  size_t reads_ = 0;
};

}  // namespace vost::testing
