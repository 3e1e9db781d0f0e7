// Reading one B-tree: lookups, page walks, checksum verification and finalization.
//
// `Btree` is the read handle on one tree: its root record, the root page (read once, when the
// handle is made, and held for the handle's life), the page store it reads through, the read
// hint passed to every page read, and a reference that keeps the opening transaction alive.
// Lookups take no lock, write nothing and never verify checksums; they read counts and offsets
// only through the checked page views, so a damaged page is `StorageError::Corrupted`.
//
// Depth limits (each guards against a damaged tree whose pages loop; they differ by one on
// purpose and each is kept as stated):
// - `btree_get`: the root is level 1; leaves are found down to level 128. A branch at level 128
//   reads its child and then fails with "Btree exceeded maximum depth".
// - `btree_last`: the root is depth 0; pages down to depth 128 are read (129 pages on a path),
//   a page at depth 129 fails.
// - `visit_pages_checked`: a path of more than 128 pages fails before the 129th is reported.
// - `verify_tree_checksums`: a page met when the path already holds 128 pages makes the tree
//   invalid.
//
// Checksums: `verify_tree_checksums` (the integrity check) recomputes every page's checksum from
// the root down and compares it with the one stored in the parent; damage gives `false`, only an
// unreadable page gives an error. `finalize_dirty_checksums` (the commit) computes, bottom-up, the
// checksums of every page the running write transaction wrote, stores each in its parent in
// place of `DEFERRED_CHECKSUM` and returns the root's. Pages of earlier commits are neither read
// nor rewritten.
//
// Handles and walks are used by one thread at a time; many threads may each use their own over
// the same committed pages. Finalization runs only in the write transaction's thread, while no
// other handle holds the pages it rewrites.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "page_store/header.h"
#include "page_store/page.h"
#include "tree_store/access_guard.h"
#include "tree_store/btree_base.h"
#include "tree_store/key_format.h"
#include "tree_store/tree_memory.h"

namespace vost {

// The key type and the value width of one tree.
struct TreeFormat {
  KeyFormat key = KeyFormat::bytes();
  std::optional<uint32_t> fixed_value_size;

  [[nodiscard]] std::optional<uint32_t> fixed_key_size() const { return key.fixed_width(); }
};

// Keeps the transaction that opened a tree alive while a handle or iterator over it exists.
using TransactionGuardRef = std::shared_ptr<const void>;

// Path limits, see the header comment.
inline constexpr uint64_t MAX_LOOKUP_LEVELS = 128;
inline constexpr uint64_t MAX_LAST_DEPTH = 128;
inline constexpr size_t MAX_CHECKED_PATH = 128;
inline constexpr size_t MAX_VERIFY_PATH = 128;

class Btree {
 public:
  // Reads the root page (when there is a root) with `hint`; a failed read makes no handle.
  [[nodiscard]] static std::expected<Btree, StorageError> open(std::optional<BtreeHeader> root,
                                                               TreeFormat format,
                                                               std::shared_ptr<TreeMemory> mem,
                                                               ReadHint hint,
                                                               TransactionGuardRef guard);
  // As `open`, borrowing a root page read already: `root_page` is `root`'s page (present exactly
  // when `root` is) and must outlive the tree, kept alive by whatever `guard` keeps alive.
  [[nodiscard]] static Btree with_root_page(std::optional<BtreeHeader> root,
                                            const PageImpl* root_page, TreeFormat format,
                                            std::shared_ptr<TreeMemory> mem, ReadHint hint,
                                            TransactionGuardRef guard);

  [[nodiscard]] const std::optional<BtreeHeader>& root() const { return root_; }
  // The root page, owned or borrowed; nullptr for an empty tree.
  [[nodiscard]] const PageImpl* root_page() const {
    return root_page_.has_value() ? &*root_page_ : borrowed_root_;
  }
  [[nodiscard]] const TreeFormat& format() const { return format_; }
  [[nodiscard]] const std::shared_ptr<TreeMemory>& mem() const { return mem_; }
  [[nodiscard]] ReadHint hint() const { return hint_; }
  [[nodiscard]] const TransactionGuardRef& guard() const { return guard_; }

  // The value stored under `key` (stored encoding of the tree's key type), nothing when absent.
  [[nodiscard]] std::expected<std::optional<AccessGuard>, StorageError> get(
      std::span<const uint8_t> key) const;

 private:
  Btree() = default;

  std::optional<BtreeHeader> root_;
  std::optional<PageImpl> root_page_;
  const PageImpl* borrowed_root_ = nullptr;
  TreeFormat format_;
  std::shared_ptr<TreeMemory> mem_;
  TransactionGuardRef guard_;
  ReadHint hint_ = ReadHint::MaybeDirty;
};

[[nodiscard]] inline std::expected<std::optional<AccessGuard>, StorageError> btree_get(
    const Btree& tree, std::span<const uint8_t> key) {
  return tree.get(key);
}

struct KeyValueGuards {
  AccessGuard key;
  AccessGuard value;
};

// The greatest entry below `page`, which lies at `depth` (the root at 0). Both guards view the
// same leaf.
[[nodiscard]] std::expected<KeyValueGuards, StorageError> btree_last(const Btree& tree,
                                                                     PageImpl page, uint64_t depth);

// The description of one tree that walks and checksum work operate on.
struct UntypedBtree {
  std::optional<BtreeHeader> root;
  std::optional<uint32_t> fixed_key_size;
  std::optional<uint32_t> fixed_value_size;
  std::shared_ptr<TreeMemory> mem;
  ReadHint hint = ReadHint::MaybeDirty;
};

// Root first, ending with the page being visited.
using PagePath = std::vector<PageNumber>;
// Receives the path of the page about to be visited (before the page is read).
using PageVisitor = std::function<std::expected<void, StorageError>(const PagePath&)>;

// Depth-first, pre-order, children in ascending order, from the last page of `path` (the
// caller passes a path holding only the root). Fails with `Corrupted` "Btree exceeded maximum
// depth" for a path of more than 128 pages and "Cycle detected in Btree pages" for a child
// that is already on the path; a page reachable from two parents is visited once per parent.
// The first error (of a read, a type check or the visitor) ends the walk. `path` is restored
// when the walk succeeds.
[[nodiscard]] std::expected<void, StorageError> visit_pages_checked(const UntypedBtree& tree,
                                                                    PagePath& path,
                                                                    const PageVisitor& visitor);

// The roots of the value sub-trees held by the entries of one multimap leaf, in entry order.
using MultimapLeafReader =
    std::function<std::expected<std::vector<BtreeHeader>, StorageError>(const PageImpl& leaf)>;

// The checked walk of a multimap table: each leaf's value sub-trees (keys: the table's values,
// values empty) are walked, each with its own path, right after the leaf and before its right
// siblings. Success at once for an empty tree.
[[nodiscard]] std::expected<void, StorageError> btree_visit_all_pages(
    const UntypedBtree& tree, const PageVisitor& visitor, const MultimapLeafReader& leaf_reader);

// Recomputes the checksums of the subtree at `page` and compares each with the one stored for it
// (`expected` for `page`). False for a mismatch, a malformed page, an unknown type byte, a page
// already on `path`, a page met when `path` holds 128 pages, or when `budget` (pages still
// allowed to be read, shared by the whole verification) runs out. Errors only for failed reads.
[[nodiscard]] std::expected<bool, StorageError> verify_tree_checksums(
    const UntypedBtree& tree, PageNumber page, Checksum expected, PagePath& path, uint64_t& budget);

// Computes the checksum of `page`, which the running write transaction wrote (fatal otherwise),
// first finalizing its children written in this transaction and storing their checksums in the
// page. Children of earlier commits keep their stored checksums and are not read.
[[nodiscard]] std::expected<Checksum, StorageError> finalize_dirty_checksums(
    const UntypedBtree& tree, PageNumber page);

// The multimap leaf step of the commit: finalizes the uncommitted value sub-trees of one leaf
// and records their new roots in it.
using MultimapLeafFinalizer = std::function<std::expected<void, StorageError>(PageMut& leaf)>;

// Runs `leaf_step` on every uncommitted leaf below `page` (uncommitted, fatal otherwise),
// descending only into uncommitted children; writes nothing into the branches.
[[nodiscard]] std::expected<void, StorageError> finalize_multimap_subtrees(
    const UntypedBtree& tree, PageNumber page, const MultimapLeafFinalizer& leaf_step);

// A write transaction's list of pages that become free when it commits, shared by its trees.
struct FreedPages {
  std::mutex mutex;
  std::vector<PageNumber> pages;
};

// Moves every page of `local` to the end of `shared` (no lock for an empty list); `local` keeps
// its storage for reuse.
void append_freed_pages(FreedPages& shared, std::vector<PageNumber>& local);

}  // namespace vost
