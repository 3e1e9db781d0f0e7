// In-place editors of uncommitted node pages.
//
// A page the running write transaction allocated since its last commit is private to it, so the
// mutation edits it in place instead of rebuilding it. Whether a page is uncommitted is the
// caller's test; committed pages are never edited.
//
// Sole-reference rule: an uncommitted page may only be edited while nothing else holds its
// buffer (no `PageImpl`, value guard or other handle of the same page). Every edit takes the
// bytes through `PageMut::bytes_mut`, which ends the process when the buffer is shared, so a
// violation is caught at the edit, never silently. An editor must not outlive its `PageMut`.
//
// Every edit leaves the layout of btree_base.h: up to the used length an edited leaf holds the
// same bytes as a leaf written by `write_leaf_page` from the same pairs (byte 1 aside, which no
// edit touches). Bytes past the new used length keep what they held.
//
// Opening an editor validates the page (`Corrupted` on damage: an uncommitted page may have
// been spilled to the file and read back); after that, the editors return no errors. A page whose
// buffer never left memory since it was allocated (`PageMut::kept_in_memory`) holds only what the
// builders and these editors wrote, which is well formed, so its entry ends are not checked again.
// Whoever writes an uncommitted leaf from other bytes (a copy of a committed leaf) checks them
// whole first. The caller
// asks the fit tests first, and a violated precondition is a fatal internal error. Edits move
// bytes with overlap-safe block moves, never allocate, and run in O(n).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "page_store/page.h"
#include "tree_store/btree_base.h"

namespace vost {

// Whether a pair of these lengths can be inserted at position i (0..n) of the leaf in place: no
// when the count is at 65535, when i < n in a page of order above 0 (in a multi-page leaf only
// appends are done in place), when the free space is short or the used length would pass
// 2^32 - 1.
[[nodiscard]] bool leaf_fits_insert_in_place(const LeafAccessor& leaf, size_t i, size_t key_len,
                                             size_t value_len);
// Whether pair i's value can be replaced by one of `new_value_len` bytes in place (a shorter
// value always fits).
[[nodiscard]] std::expected<bool, StorageError> leaf_fits_replace_in_place(const LeafAccessor& leaf,
                                                                           size_t i,
                                                                           size_t new_value_len);

// Checks every end of the leaf: each inside its area and none below the one before it.
[[nodiscard]] std::expected<void, StorageError> check_leaf_ends(const LeafAccessor& leaf);

class LeafMutator {
 public:
  // An editor over a leaf page (type byte LEAF, fatal otherwise) after `check_leaf_ends`, which
  // is skipped when the page was kept in memory.
  [[nodiscard]] static std::expected<LeafMutator, StorageError> open(
      PageMut& page, std::optional<uint32_t> fixed_key_size,
      std::optional<uint32_t> fixed_value_size);

  // Inserts a new pair at position i (0..n). The page must have room (fatal otherwise).
  void insert(size_t i, std::span<const uint8_t> key, std::span<const uint8_t> value);
  // Removes pair i; the last pair of a leaf is never removed in place (fatal).
  void remove(size_t i);
  // Removes the pairs at the given strictly increasing indexes in one pass; at least one pair
  // stays (fatal otherwise).
  void remove_many(std::span<const size_t> indices);
  // Replaces pair i's value. The page must have room for a longer one (fatal otherwise).
  void update_value(size_t i, std::span<const uint8_t> value);
  // Adds delta to value-end[j]; nothing for fixed-width values. The result must fit a u32.
  // (Rewriting a value of an uncommitted multimap leaf in place is `open` on its writable page
  // followed by `update_value`.)
  void update_value_end(size_t j, int64_t delta);

 private:
  LeafMutator(PageMut& page, std::optional<uint32_t> fixed_key_size,
              std::optional<uint32_t> fixed_value_size)
      : page_(&page), fixed_key_size_(fixed_key_size), fixed_value_size_(fixed_value_size) {}
  void remove_sorted(std::span<const size_t> indices);

  PageMut* page_;
  std::optional<uint32_t> fixed_key_size_;
  std::optional<uint32_t> fixed_value_size_;
};

class BranchMutator {
 public:
  // An editor over a branch page (type byte BRANCH, fatal otherwise); a count of 0 or child
  // tables past the page are `Corrupted`.
  [[nodiscard]] static std::expected<BranchMutator, StorageError> open(PageMut& page);

  // Writes child i's checksum (bytes 8 + 16i) and page number (24 + 16n + 8i); i <= n (fatal
  // otherwise). The mutation passes `DEFERRED_CHECKSUM` for a rewritten child.
  void write_child(size_t i, PageNumber page, Checksum checksum);
  // Child c (c <= n) becomes `left`, followed by the new key `key` and the new child `right`: the
  // bytes a rebuild of the branch with child c's new sibling would write. The branch must be well
  // formed (built or edited in memory), below 65535 keys, and have room for one more child and
  // key in its page (fatal otherwise). The key-end table follows `fixed_key_size`.
  void insert_child(size_t c, BranchChild left, std::span<const uint8_t> key, BranchChild right,
                    std::optional<uint32_t> fixed_key_size);

 private:
  explicit BranchMutator(PageMut& page) : page_(&page) {}

  PageMut* page_;
};

}  // namespace vost
