/*
 * Implements the B-tree's read paths and its commit-time passes over pages. The read paths are a
 * point lookup, the last entry, and depth-first page walks with depth and cycle checks. Pages come
 * from TreeMemory: committed pages through get_page or kept_page, and pages of the running
 * transaction through get_page_writable. At commit, finalize_dirty_checksums walks only the
 * uncommitted pages, from the bottom up. It writes each child's real checksum into its parent's
 * slot and seals each page over its used bytes. Bad file data is returned as a StorageError, while
 * a broken invariant ends the process.
 */
#include "tree_store/btree.h"

#include <algorithm>
#include <string>

#include "fatal.h"
#include "prefetch.h"
#include "tree_store/page_mutator.h"

namespace vost {
namespace {

// How much of a page a point read loads ahead: the header and the offset tables of a leaf of a
// few dozen entries.
constexpr size_t POINT_READ_PREFETCH_BYTES = 512;

StorageError depth_exceeded() { return StorageError::corrupted("Btree exceeded maximum depth"); }

// A linear scan is enough because every walk bounds the length of its path.
bool on_path(const PagePath& path, PageNumber page) {
  return std::find(path.begin(), path.end(), page) != path.end();
}

// Only an uncommitted page may be finalized, and any other page is fatal. A page order above
// MAX_PAGE_ORDER is treated as corrupted data.
std::expected<void, StorageError> check_finalizable(const UntypedBtree& tree, PageNumber page) {
  fatal_assert(tree.mem->uncommitted(page), "self.page_allocator.uncommitted(page_number)");
  if (page.page_order > MAX_PAGE_ORDER) {
    return std::unexpected(StorageError::corrupted("Page " + to_string(page) +
                                                   " has order greater than the maximum of " +
                                                   std::to_string(MAX_PAGE_ORDER)));
  }
  return {};
}

// The checksum of a finished page of the running transaction, over its used bytes. The page
// cache is told that the rest need not reach the file: a large page often holds far less than
// its size (a value of 3 MB takes a 4 MiB page).
std::expected<Checksum, StorageError> seal_used(PageMut& page,
                                                std::expected<uint64_t, StorageError> used) {
  if (!used) return std::unexpected(used.error());
  // The written length is limited before the checksum is taken. Example: a 4096-byte leaf with 300
  // used bytes has only those 300 bytes checksummed and flushed.
  page.limit_written_length(*used);
  return checksum_of(page.bytes().first(*used));
}

}  // namespace

// The root page is read once here, so each later lookup starts from it without going to the cache.
// An empty tree has no root page. On a failed read, the error is returned before any field is set.
std::expected<Btree, StorageError> Btree::open(std::optional<BtreeHeader> root, TreeFormat format,
                                               std::shared_ptr<TreeMemory> mem, ReadHint hint,
                                               TransactionGuardRef guard) {
  Btree tree;
  if (root.has_value()) {
    auto page = mem->get_page(root->root, hint);
    if (!page) return std::unexpected(page.error());
    tree.root_page_ = std::move(*page);
  }
  tree.root_ = root;
  tree.format_ = format;
  tree.mem_ = std::move(mem);
  tree.guard_ = std::move(guard);
  tree.hint_ = hint;
  return tree;
}

// The root page is borrowed through a raw pointer, so it must stay alive for as long as this Btree
// reads through it.
Btree Btree::with_root_page(std::optional<BtreeHeader> root, const PageImpl* root_page,
                            TreeFormat format, std::shared_ptr<TreeMemory> mem, ReadHint hint,
                            TransactionGuardRef guard) {
  fatal_assert(root.has_value() == (root_page != nullptr), "a root page is given with a root");
  Btree tree;
  tree.root_ = root;
  tree.borrowed_root_ = root_page;
  tree.format_ = format;
  tree.mem_ = std::move(mem);
  tree.guard_ = std::move(guard);
  tree.hint_ = hint;
  return tree;
}

std::expected<std::optional<AccessGuard>, StorageError> Btree::get(
    std::span<const uint8_t> key) const {
  const PageImpl* current = root_page();
  if (current == nullptr) return std::nullopt;
  // The root is borrowed from the handle; pages below it are owned by the descent.
  std::optional<PageImpl> owned;
  // level is 1 at the root, and the depth limit is checked only before stepping down to a child.
  for (uint64_t level = 1;; ++level) {
    const auto type = check_page_type(current->bytes(), current->page_number());
    if (!type) return std::unexpected(type.error());
    if (*type == PageType::Leaf) break;
    PageNumber child_page;
    {
      const auto branch = BranchAccessor::open(*current, format_.fixed_key_size());
      if (!branch) return std::unexpected(branch.error());
      const auto child = branch->branch_child_for_key(format_.key, key);
      if (!child) return std::unexpected(child.error());
      child_page = child->page;
    }
    // A kept page is used through its pointer with no cache lookup, and it is still subject to the
    // same depth limit.
    if (const PageImpl* kept = mem_->kept_page(child_page); kept != nullptr) {
      if (level >= MAX_LOOKUP_LEVELS) return std::unexpected(depth_exceeded());
      current = kept;
      continue;
    }
    auto child = mem_->get_page(child_page, hint_);
    if (!child) return std::unexpected(child.error());
    if (level >= MAX_LOOKUP_LEVELS) return std::unexpected(depth_exceeded());
    owned = std::move(*child);
    current = &*owned;
    // A page from the cache is usually cold: its header, offset tables and first keys are read
    // next, and loading those lines together saves waiting for each in turn.
    prefetch_page(current->bytes(), POINT_READ_PREFETCH_BYTES);
  }

  const auto leaf =
      LeafAccessor::open(*current, format_.fixed_key_size(), format_.fixed_value_size);
  if (!leaf) return std::unexpected(leaf.error());
  const auto found = leaf->leaf_find(format_.key, key);
  if (!found) return std::unexpected(found.error());
  // A missing key is not an error: the result is simply empty.
  if (!found->found) return std::nullopt;
  const auto range = leaf->value_range(found->position);
  if (!range) return std::unexpected(range.error());
  // The guard takes its own copy of the page handle, so the value stays readable after this
  // descent ends and after the borrowed root is gone.
  return AccessGuard(EitherPage(PageImpl(*current)), range->start, range->end - range->start);
}

// Follows the last child at every level, which is index num_keys because n keys separate n + 1
// children. depth continues from the caller's value and is checked against MAX_LAST_DEPTH at each
// level.
std::expected<KeyValueGuards, StorageError> btree_last(const Btree& tree, PageImpl page,
                                                       uint64_t depth) {
  const TreeFormat& format = tree.format();
  for (;; ++depth) {
    if (depth > MAX_LAST_DEPTH) return std::unexpected(depth_exceeded());
    const auto type = check_page_type(page.bytes(), page.page_number());
    if (!type) return std::unexpected(type.error());
    if (*type == PageType::Leaf) break;
    PageNumber last_child;
    {
      const auto branch = BranchAccessor::open(page, format.fixed_key_size());
      if (!branch) return std::unexpected(branch.error());
      last_child = *branch->branch_child_page(branch->num_keys());
    }
    auto child = tree.mem()->get_page(last_child, tree.hint());
    if (!child) return std::unexpected(child.error());
    page = std::move(*child);
  }
  LeafEntryRange range;
  {
    const auto leaf = LeafAccessor::open(page, format.fixed_key_size(), format.fixed_value_size);
    if (!leaf) return std::unexpected(leaf.error());
    const auto entry = leaf->leaf_entry_at(leaf->num_pairs() - 1);
    if (!entry) return std::unexpected(entry.error());
    range = **entry;
  }
  // The key guard copies the page handle and the value guard takes the original, so both keep the
  // page alive.
  AccessGuard key(EitherPage(PageImpl(page)), range.key_start, range.key_end - range.key_start);
  AccessGuard value(EitherPage(std::move(page)), range.value_start,
                    range.value_end - range.value_start);
  return KeyValueGuards{std::move(key), std::move(value)};
}

// The walk is depth-first. The visitor sees each path before its last page is read, so a visitor
// error stops the walk before any read. The check against on_path reports a cycle as corruption.
std::expected<void, StorageError> visit_pages_checked(const UntypedBtree& tree, PagePath& path,
                                                      const PageVisitor& visitor) {
  if (path.size() > MAX_CHECKED_PATH) return std::unexpected(depth_exceeded());
  if (auto visited = visitor(path); !visited) return visited;
  const PageNumber number = path.back();
  const auto page = tree.mem->get_page(number, tree.hint);
  if (!page) return std::unexpected(page.error());
  const auto type = check_page_type(page->bytes(), number);
  if (!type) return std::unexpected(type.error());
  if (*type == PageType::Leaf) return {};
  const auto branch = BranchAccessor::open(*page, tree.fixed_key_size);
  if (!branch) return std::unexpected(branch.error());
  for (size_t i = 0; i < branch->count_children(); ++i) {
    const PageNumber child = *branch->branch_child_page(i);
    if (on_path(path, child)) {
      return std::unexpected(StorageError::corrupted("Cycle detected in Btree pages"));
    }
    path.push_back(child);
    auto walked = visit_pages_checked(tree, path, visitor);
    // The child is popped before its result is checked, so the caller's path is restored on errors
    // too.
    path.pop_back();
    if (!walked) return walked;
  }
  return {};
}

std::expected<void, StorageError> btree_visit_all_pages(const UntypedBtree& tree,
                                                        const PageVisitor& visitor,
                                                        const MultimapLeafReader& leaf_reader) {
  if (!tree.root.has_value()) return {};
  // This wraps the visitor: after visiting a leaf, it reads that leaf's multimap subtree roots and
  // walks each subtree with the plain visitor. Each subtree starts a fresh path.
  const PageVisitor with_subtrees = [&](const PagePath& path) -> std::expected<void, StorageError> {
    if (auto visited = visitor(path); !visited) return visited;
    const auto page = tree.mem->get_page(path.back(), tree.hint);
    if (!page) return std::unexpected(page.error());
    const auto type = check_page_type(page->bytes(), path.back());
    if (!type) return std::unexpected(type.error());
    if (*type != PageType::Leaf) return {};
    const auto roots = leaf_reader(*page);
    if (!roots) return std::unexpected(roots.error());
    for (const BtreeHeader& root : *roots) {
      const UntypedBtree subtree{root, tree.fixed_value_size, 0, tree.mem, tree.hint};
      PagePath subtree_path{root.root};
      if (auto walked = visit_pages_checked(subtree, subtree_path, visitor); !walked) {
        return walked;
      }
    }
    return {};
  };
  PagePath path{tree.root->root};
  return visit_pages_checked(tree, path, with_subtrees);
}

// Returns false, not an error, for a mismatch, a bad page type, a cycle, a path at MAX_VERIFY_PATH
// or an exhausted budget. Only a failed read is an error. budget is shared by the whole walk and
// drops by one per page. Example: with a budget of 3 and a root with three leaf children, the root
// and two leaves are checked, and the third leaf returns false.
std::expected<bool, StorageError> verify_tree_checksums(const UntypedBtree& tree, PageNumber page,
                                                        Checksum expected, PagePath& path,
                                                        uint64_t& budget) {
  if (path.size() >= MAX_VERIFY_PATH || on_path(path, page)) return false;
  if (budget == 0) return false;
  --budget;
  path.push_back(page);
  const auto read = tree.mem->get_page(page, tree.hint);
  if (!read) return std::unexpected(read.error());
  const auto type = check_page_type(read->bytes(), page);
  if (!type) return false;
  if (*type == PageType::Leaf) {
    const auto checksum = leaf_checksum(*read, tree.fixed_key_size, tree.fixed_value_size);
    if (!checksum || *checksum != expected) return false;
  } else {
    const auto checksum = branch_checksum(*read, tree.fixed_key_size);
    if (!checksum || *checksum != expected) return false;
    const auto branch = BranchAccessor::open(*read, tree.fixed_key_size);
    if (!branch) return false;
    for (size_t i = 0; i < branch->count_children(); ++i) {
      const auto valid = verify_tree_checksums(tree, *branch->branch_child_page(i),
                                               branch->branch_child_checksum(i), path, budget);
      // The walk stops at the first false or error and passes it up as it is.
      if (!valid || !*valid) return valid;
    }
  }
  path.pop_back();
  return true;
}

// Finalizes in post-order: uncommitted children come first and their checksums are written into
// this branch's slots, then this page is sealed. Committed children keep the checksums already
// stored. The value returned is this page's own checksum, for its parent's slot.
std::expected<Checksum, StorageError> finalize_dirty_checksums(const UntypedBtree& tree,
                                                               PageNumber page) {
  if (auto checked = check_finalizable(tree, page); !checked) {
    return std::unexpected(checked.error());
  }
  auto writable = tree.mem->get_page_writable(page);
  if (!writable) return std::unexpected(writable.error());
  // A page of this transaction may have been spilled to the file and read back, so its type
  // byte is checked like any other page's.
  const auto type = check_page_type(writable->bytes(), page);
  if (!type) return std::unexpected(type.error());
  if (*type == PageType::Leaf) {
    return seal_used(*writable, leaf_used_length(writable->bytes(), page, tree.fixed_key_size,
                                                 tree.fixed_value_size));
  }

  // Child results are collected while the accessor views the page and written only after its scope
  // closes, so no accessor is reading the page while the mutator edits it.
  struct Finalized {
    size_t index;
    PageNumber page;
    Checksum checksum;
  };
  std::vector<Finalized> finalized;
  {
    const auto branch = BranchAccessor::open(*writable, tree.fixed_key_size);
    if (!branch) return std::unexpected(branch.error());
    for (size_t i = 0; i < branch->count_children(); ++i) {
      const PageNumber child = *branch->branch_child_page(i);
      if (!tree.mem->uncommitted(child)) continue;
      auto checksum = finalize_dirty_checksums(tree, child);
      if (!checksum) return std::unexpected(checksum.error());
      finalized.push_back({i, child, *checksum});
    }
  }
  // A mutator is opened only when some child changed. A branch whose children are all committed is
  // only sealed.
  if (!finalized.empty()) {
    auto mutator = BranchMutator::open(*writable);
    if (!mutator) return std::unexpected(mutator.error());
    for (const Finalized& child : finalized) {
      mutator->write_child(child.index, child.page, child.checksum);
    }
  }
  // The used length and checksum are taken after the child slots have been rewritten, so the
  // checksum covers the final values.
  return seal_used(*writable, branch_used_length(writable->bytes(), page, tree.fixed_key_size));
}

// Visits only the uncommitted pages and hands each uncommitted leaf to leaf_step. The uncommitted
// children are listed first, and recursion starts only after the branch accessor's scope closes.
std::expected<void, StorageError> finalize_multimap_subtrees(
    const UntypedBtree& tree, PageNumber page, const MultimapLeafFinalizer& leaf_step) {
  if (auto checked = check_finalizable(tree, page); !checked) return checked;
  auto writable = tree.mem->get_page_writable(page);
  if (!writable) return std::unexpected(writable.error());
  const auto type = check_page_type(writable->bytes(), page);
  if (!type) return std::unexpected(type.error());
  if (*type == PageType::Leaf) return leaf_step(*writable);
  std::vector<PageNumber> children;
  {
    const auto branch = BranchAccessor::open(*writable, tree.fixed_key_size);
    if (!branch) return std::unexpected(branch.error());
    for (size_t i = 0; i < branch->count_children(); ++i) {
      const PageNumber child = *branch->branch_child_page(i);
      if (tree.mem->uncommitted(child)) children.push_back(child);
    }
  }
  for (const PageNumber child : children) {
    if (auto done = finalize_multimap_subtrees(tree, child, leaf_step); !done) return done;
  }
  return {};
}

// Moves a local batch of freed pages into the shared list with one lock. The local list is cleared
// so no page is appended twice, and an empty batch never takes the lock.
void append_freed_pages(FreedPages& shared, std::vector<PageNumber>& local) {
  if (local.empty()) return;
  const std::lock_guard guard(shared.mutex);
  shared.pages.insert(shared.pages.end(), local.begin(), local.end());
  local.clear();
}

}  // namespace vost
