// Copy-on-write mutation of the store's B-trees: insert, remove, in-place value replacement of
// system trees, and the release of the pages a change replaces.
//
// One untyped algorithm serves every tree. What depends on the key type (width, order, separator
// rule) comes from the tree's `KeyFormat`; values are byte strings, of a fixed width only where
// the tree says so. Keys are passed in their stored encoding (a u64 key as its 8 little-endian
// bytes), and the callers have already bounded key and value lengths.
//
// Copy-on-write rules:
// - a page of the last commit (committed) is never written: a change writes a new page in its
//   place and releases the old one;
// - a page allocated since the last commit (uncommitted) is edited in place whenever the change
//   fits into it;
// - every page whose content changes is referenced by its parent, or by the root slot, with
//   `DEFERRED_CHECKSUM`; the commit computes the real checksums (dirty-checksum finalization).
//   No operation here computes a checksum.
//
// Page release (`conditional_free`, `btree_free_page`): a replaced page that is uncommitted is
// reachable by nobody but the running write transaction, so it leaves the allocated-since-commit
// set and is freed at once (its space may be handed out again by the next allocation). Any other
// replaced page stays allocated and readable; its number is appended to the operation's freed
// list, and the commit frees it once no reader can still see it. A page always leaves the
// allocated-since-commit set before it is freed, so an abort (which frees every page still in
// that set) never frees it a second time. New pages are written before the page they replace is
// released, and a build that fails releases nothing.
//
// Damage is never copied: a committed page whose bytes a change would carry into a new page (a
// copy, a rebuild, a merge) is first checked against the checksum its parent, or the root slot,
// holds for it; a mismatch is `Corrupted` "Page {page} does not match the checksum its parent
// holds for it". Pages only passed through, and every read, stay unchecked.
//
// Failures: page fetch, writable fetch and allocation errors are returned as `StorageError`
// unchanged. Anything decoded from stored bytes that is malformed (a page type byte, a count or
// offset, a child of order above 20, a tree deeper than 128 levels, leaves at different depths)
// is `StorageError::Corrupted`, never fatal. After an error the root slot is as it was before
// the call, but pages below the point of failure may already have been released: the caller
// must abort the write transaction. Broken caller contracts (documented per operation) are fatal.
//
// Threads: only the single write transaction's thread mutates; nothing here locks. An in-place
// edit requires that nothing else holds the page's buffer: value guards and inserted-value
// handles into a tree must be released before the tree is used again.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "page_store/header.h"
#include "page_store/layout.h"
#include "page_store/page.h"
#include "page_store/xxh3.h"
#include "tree_store/access_guard.h"
#include "tree_store/btree.h"
#include "tree_store/btree_base.h"
#include "tree_store/key_format.h"
#include "tree_store/page_builder.h"
#include "tree_store/tree_memory.h"
#include "vost/error.h"

namespace vost {

// The page services a mutation uses, bound to one write transaction: page reads and writable
// fetches (`TreeMemory`; an order above 20 is `Corrupted` "Page {} has order greater than the
// maximum of {}"), allocation (`NodePageAllocator`; recorded in the transaction's page tracker and
// allocated-since-commit set), the `uncommitted` test, and page freeing. `TransactionPages`
// (db/store_pages.h) binds them to the page store.
class MutationPages : public TreeMemory, public NodePageAllocator {
 public:
  // The byte length of a page of order 0.
  [[nodiscard]] virtual uint32_t page_size() const = 0;
  // Removes the page from the allocated-since-commit set; true when it was there.
  [[nodiscard]] virtual bool free_if_uncommitted(PageNumber page) = 0;
  // Frees the page now: it leaves the page tracker, its space returns to its region and its
  // cached bytes are discarded (holders of the old buffer keep reading it). It does not touch
  // the allocated-since-commit set.
  virtual void free_page(PageNumber page) = 0;
};

// Frees `page` at once when it is uncommitted, else appends it to `freed`.
void conditional_free(MutationPages& pages, PageNumber page, std::vector<PageNumber>& freed);
// `conditional_free` of a page the caller holds: the handle is dropped first (an uncommitted page
// may be handed out again at once, and no handle may read it then).
void release_page(MutationPages& pages, PageImpl& page, std::vector<PageNumber>& freed);
// The same rule under the name the batched leaf rewrite uses.
inline void free_or_defer(MutationPages& pages, PageNumber page, std::vector<PageNumber>& freed) {
  conditional_free(pages, page, freed);
}
// Frees `page` at once, whatever its state (it leaves the allocated-since-commit set first).
// The caller knows that no committed state and no reader can reach it.
void btree_free_page(MutationPages& pages, PageNumber page);

// Everything one insert, remove or replacement of one tree works with: the tree's root slot
// (absent for an empty tree), the transaction's page services, and the operation's freed list
// (owned by the caller, who hands it to the write transaction afterwards).
struct BtreeMut {
  std::optional<BtreeHeader>& root;
  MutationPages& pages;
  std::vector<PageNumber>& freed;
  TreeFormat format;
};

// ---- Insert ---------------------------------------------------------------------------------

// Where an inserted value lies: a page held for writing (out of the page cache's write buffer
// until released), the value's offset in it and its length.
struct InsertedValue {
  PageMut page;
  size_t offset = 0;
  size_t length = 0;

  [[nodiscard]] std::span<const uint8_t> bytes() const {
    return page.bytes().subspan(offset, length);
  }
};

struct InsertResult {
  // Present when the key was already there: a private copy (a value replaced in place), or the
  // old leaf's buffer (the page itself deferred, or freed at once when it was uncommitted).
  std::optional<AccessGuard> old_value;
  InsertedValue inserted;
};

// Inserts `key` with `value`, or replaces the value of an existing key (handing the old value
// back). On success the root slot is rewritten (its length grows by one for a new key); on error
// it is left as it was. Leaves are edited in place when uncommitted and the change fits, copied
// when a committed leaf gets a value of the same length, appended to by a new one-entry leaf when
// ascending keys overflow the tree's last leaf or a leaf holds one entry of a page or more,
// copied and then edited when a committed leaf of one page takes a new key and stays one page,
// and otherwise rebuilt (divided bytewise into two when they pass a page or 65535 entries); a copy
// and an edit give the bytes a rebuild would. Branches are left untouched when their child entry
// already reads (same page, same checksum), edited in place when uncommitted, copied when
// committed, and take a child's new sibling in place when uncommitted, never read back from the
// file and still within one page, else are rebuilt with it (divided by count into two when they
// pass a page or 65535 keys and hold at least 3 keys). A root that divides gets a new root branch
// with one key: the tree grows by one level.
[[nodiscard]] std::expected<InsertResult, StorageError> btree_insert(
    BtreeMut& tree, std::span<const uint8_t> key, std::span<const uint8_t> value);

// ---- Remove ---------------------------------------------------------------------------------

// The children and separator keys of a branch being rebuilt. Keys are borrowed from pages the
// caller keeps alive, or owned.
class BranchContent {
 public:
  void push_child(BranchChild child) { children_.push_back(child); }
  void push_key(std::span<const uint8_t> key) {
    keys_.push_back(key);
    key_bytes_ += key.size();
  }
  void push_key_owned(std::vector<uint8_t> key) {
    owned_.push_back(std::move(key));
    push_key(owned_.back());
  }

  [[nodiscard]] const std::vector<BranchChild>& children() const { return children_; }
  [[nodiscard]] const std::vector<std::span<const uint8_t>>& keys() const { return keys_; }
  [[nodiscard]] uint64_t required_size(std::optional<uint32_t> fixed_key_size) const {
    return branch_node_size(keys_.size(), key_bytes_, fixed_key_size);
  }
  // A builder holding this content (the content must outlive it).
  [[nodiscard]] BranchBuilder builder(NodePageAllocator& allocator,
                                      std::optional<uint32_t> fixed_key_size) const;

 private:
  std::vector<BranchChild> children_;
  std::vector<std::span<const uint8_t>> keys_;
  std::deque<std::vector<uint8_t>> owned_;
  uint64_t key_bytes_ = 0;
};

// The outcome of one delete step for the subtree below one page.
struct DeleteRewritten {
  PageNumber page;  // the subtree's (possibly new) head, stored with DEFERRED_CHECKSUM
};
struct DeleteDeletedLeaf {};
struct DeletePartialLeaf {
  PageImpl page;                // the leaf's bytes, with the removed entries still in them
  std::vector<size_t> removed;  // ascending
};
struct DeletePartialBranch {
  std::vector<BranchChild> children;
  std::vector<std::vector<uint8_t>> keys;  // one fewer than children
};
struct DeleteCollapsedBranch {
  BranchChild child;  // takes the branch's place with the checksum the branch stored for it
};
using DeleteStepResult = std::variant<DeleteRewritten, DeleteDeletedLeaf, DeletePartialLeaf,
                                      DeletePartialBranch, DeleteCollapsedBranch>;

struct RemoveOptions {
  // With false, a leaf that would be edited in place (uncommitted, still at least a third of a
  // page) is rebuilt into a new page instead (the freed-page-list tables use this).
  bool allow_in_place = true;
};

// Removes `key`, handing back its value; nothing when the key is absent (then nothing changed).
// The guard holds the old leaf's buffer, or, when the leaf is uncommitted and stays at least a
// third of a page full, the leaf itself for writing with the removal pending: the entry leaves
// the leaf when the guard is released, which must happen before the tree is used again.
// A leaf or branch falling below a third of a page (page_size / 3, integer division) is merged
// into its left neighbour (the first child into its right one) with the separator between them
// dropped (leaves) or moved down (branches); a merged node that outgrows a page or 65535 entries
// is divided again. A leaf whose neighbour holds a single entry of a page or more is rebuilt
// alone. A branch left with one child gives way to it; at the root the tree loses a level. A
// root leaf is never merged. Pages replaced or dropped are released by `conditional_free`.
[[nodiscard]] std::expected<std::optional<AccessGuard>, StorageError> btree_remove(
    BtreeMut& tree, std::span<const uint8_t> key, RemoveOptions options = {});

// Brings branch `branch` up to date after the step on its child `child_index` came back with
// `child_result`: rewrites its child entry, drops the child, merges a partial child with its
// neighbour, and finishes with `btree_finish_branch_delete`. Replaced pages are released.
[[nodiscard]] std::expected<DeleteStepResult, StorageError> btree_delete_branch(
    BtreeMut& tree, PageImpl branch, size_t child_index, DeleteStepResult child_result);
// Turns a branch's new content into its outcome: one child collapses, content below a third of a
// page is handed up unbuilt as a partial branch, anything else is written as one branch (never
// divided).
[[nodiscard]] std::expected<DeleteStepResult, StorageError> btree_finish_branch_delete(
    const BranchContent& content, MutationPages& pages, std::optional<uint32_t> fixed_key_size);
// Installs the outcome of the top delete step as the new root with `new_length` entries: a
// deleted leaf empties the tree, a partial leaf or branch is written as one page, a collapsed
// branch gives way to its child. A failed write leaves the root slot as it was.
[[nodiscard]] std::expected<void, StorageError> btree_root_from_delete_result(
    BtreeMut& tree, DeleteStepResult result, uint64_t new_length);
// One new leaf holding every entry of `leaf` except the listed ones (ascending); the old leaf is
// not released. Within one page the new leaf is a copy with the entries removed in place.
[[nodiscard]] std::expected<BranchChild, StorageError> btree_leaf_rebuild(
    BtreeMut& tree, const PageImpl& leaf, std::span<const size_t> excluded);

// The names under which the batched leaf rewrite of the freed-page-list tables calls the steps
// above; they are the same operations.
[[nodiscard]] inline std::expected<DeleteStepResult, StorageError> rebuild_root(
    const BranchContent& content, MutationPages& pages, std::optional<uint32_t> fixed_key_size) {
  return btree_finish_branch_delete(content, pages, fixed_key_size);
}
[[nodiscard]] inline std::expected<DeleteStepResult, StorageError> btree_delete_branch_freed_tree(
    BtreeMut& tree, PageImpl branch, size_t child_index, DeleteStepResult child_result) {
  return btree_delete_branch(tree, std::move(branch), child_index, std::move(child_result));
}
[[nodiscard]] inline std::expected<void, StorageError> btree_root_from_delete_result_freed_tree(
    BtreeMut& tree, DeleteStepResult result, uint64_t new_length) {
  return btree_root_from_delete_result(tree, std::move(result), new_length);
}
[[nodiscard]] inline std::expected<BranchChild, StorageError> btree_leaf_rebuild_freed_tree(
    BtreeMut& tree, const PageImpl& leaf, std::span<const size_t> excluded) {
  return btree_leaf_rebuild(tree, leaf, excluded);
}

// ---- In-place value replacement ---------------------------------------------------------------

// Overwrites the value of a key the tree already holds with one no longer than it, on pages the
// running transaction already wrote: no page is allocated, copied, moved or released, and the
// tree keeps its shape, root page and length; the path's stored checksums and the root slot's
// become DEFERRED_CHECKSUM. Fatal: an empty tree ("Key not found (tree is empty)"), a committed
// page on the path ("assertion failed: self.page_allocator.uncommitted(page.get_page_number())",
// tested before anything else of that page), an absent key ("assertion failed: found"), a longer
// value ("assertion failed: value.len() <= old_len"). Returned: page fetch errors and
// `Corrupted`, with nothing changed.
[[nodiscard]] std::expected<void, StorageError> btree_replace_inplace(
    BtreeMut& tree, std::span<const uint8_t> key, std::span<const uint8_t> value);

// ---- Pure decisions -----------------------------------------------------------------------------

// A third of a page: a node whose content falls below it is merged.
[[nodiscard]] constexpr uint64_t merge_threshold(uint32_t page_size) { return page_size / 3; }
// Whether a leaf of `pairs` entries and `used` bytes must be divided in two.
[[nodiscard]] constexpr bool leaf_needs_split(uint64_t pairs, uint64_t used, uint32_t page_size) {
  return pairs >= 2 && (used > page_size || pairs > MAX_NODE_ENTRIES);
}
// Whether a branch of `keys` keys and `used` bytes must be divided in two (it needs 3 keys).
[[nodiscard]] constexpr bool branch_needs_split(uint64_t keys, uint64_t used, uint32_t page_size) {
  return keys >= 3 && (used > page_size || keys > MAX_NODE_ENTRIES);
}

// Deepest path a mutation follows before it reports the tree as corrupted.
inline constexpr size_t MAX_MUTATION_DEPTH = MAX_WALK_DEPTH;

}  // namespace vost
