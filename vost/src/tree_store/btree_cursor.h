// `BtreeCursor`: positioned, ordered access to the entries of one B-tree.
//
// A cursor stands in a gap between two entries of a leaf, never on an entry: gap i lies just
// before entry i, gap `count` after the leaf's last entry. The gap after the last entry of one
// leaf and the gap before the first entry of the next leaf are the same place in key order;
// `settle` turns the first into the second when an entry is wanted in that direction.
//
// The cursor keeps its position as shared page handles plus indexes: the branch pages from the
// root down to the current leaf's parent (`path`, each with the child index followed) and the
// leaf. It never copies a key or a value: entries are handed out as a `CursorEntry`, a new
// reference to the leaf plus the byte ranges of its key and value.
//
// A `CursorEntry` holds its leaf like any other handle: while it lives the leaf's buffer is
// shared, so an uncommitted leaf must not be edited in place (see access_guard.h).
//
// Failures: a failed page read, a stored key malformed for its type, a damaged page ("Invalid page
// type byte ...", the checked view texts) or a path of more than 128 branch pages ("Btree exceeded
// maximum depth") poisons the cursor; while poisoned, `settle` answers `StorageError::PreviousIo`
// until the next `seek`.
//
// One thread at a time. The cursor reads only through `TreeMemory::get_page` and never writes;
// pages reachable from a committed root do not change while it holds them (copy-on-write).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "page_store/page.h"
#include "tree_store/btree.h"
#include "tree_store/btree_base.h"
#include "tree_store/tree_memory.h"

namespace vost {

// At most this many branch pages lie on a cursor's path.
inline constexpr size_t MAX_BTREE_DEPTH = 128;

enum class Direction : uint8_t { Forward, Backward };

// One entry taken out of a cursor: a reference to its leaf and where its key and value lie.
struct CursorEntry {
  PageImpl page;
  LeafEntryRange range;

  [[nodiscard]] std::span<const uint8_t> key() const {
    return page.bytes().subspan(range.key_start, range.key_end - range.key_start);
  }
  [[nodiscard]] std::span<const uint8_t> value() const {
    return page.bytes().subspan(range.value_start, range.value_end - range.value_start);
  }
};

class BtreeCursor {
 public:
  struct PathElement {
    PageImpl page;
    size_t child = 0;
    size_t num_keys = 0;
  };

  // Unpositioned: empty path, no leaf, not poisoned.
  BtreeCursor(PageNumber root, std::shared_ptr<TreeMemory> mem, ReadHint hint, TreeFormat format)
      : mem_(std::move(mem)), root_(root), hint_(hint), format_(format) {}

  // Positions the cursor from the root (keys in the tree's stored encoding). Clears `poisoned`.
  [[nodiscard]] std::expected<void, StorageError> seek(const CursorTarget& target);
  // True when an entry lies ahead in `direction`, moving to the neighbouring leaf when this one
  // is used up; false when the tree has no more entries that way (the cursor stays put).
  [[nodiscard]] std::expected<bool, StorageError> settle(Direction direction);
  // Moves to the first gap (forward) or last gap (backward) of the neighbouring leaf, without
  // looking at the current index; false when there is none (the cursor stays put).
  [[nodiscard]] std::expected<bool, StorageError> move_to_next_leaf(Direction direction);

  // After `settle(Forward)` returned true: entry `index`, then index + 1.
  [[nodiscard]] std::expected<CursorEntry, StorageError> take_forward();
  // After `settle(Backward)` returned true: index - 1, then entry `index`.
  [[nodiscard]] std::expected<CursorEntry, StorageError> take_backward();
  // As the two above, giving only where the entry lies in `leaf()` (no page reference taken).
  [[nodiscard]] std::expected<LeafEntryRange, StorageError> take_forward_range();
  [[nodiscard]] std::expected<LeafEntryRange, StorageError> take_backward_range();

  // Whether the current leaf holds an entry ahead in `direction` (what `settle` answers true
  // without moving); the cheap test before a step that stays in the leaf.
  [[nodiscard]] bool entry_ahead_in_leaf(Direction direction) const {
    if (poisoned_ || !leaf_.has_value()) return false;
    return direction == Direction::Forward ? index_ < count_ : index_ > 0;
  }
  [[nodiscard]] bool poisoned() const { return poisoned_; }
  [[nodiscard]] bool positioned() const { return leaf_.has_value(); }
  [[nodiscard]] const std::optional<PageImpl>& leaf() const { return leaf_; }
  [[nodiscard]] size_t index() const { return index_; }
  [[nodiscard]] size_t count() const { return count_; }
  [[nodiscard]] const std::vector<PathElement>& path() const { return path_; }
  [[nodiscard]] PageNumber root() const { return root_; }
  [[nodiscard]] const TreeFormat& format() const { return format_; }

 private:
  // Descends from `page` to a leaf: by `target` when given, else along the first (forward) or
  // last (backward) child, placing the cursor at that end of the leaf.
  std::expected<void, StorageError> descend(PageImpl page, const CursorTarget* target,
                                            Direction direction);
  std::expected<LeafEntryRange, StorageError> range_at(size_t i);
  std::expected<CursorEntry, StorageError> entry_at(size_t i);
  template <typename T>
  std::expected<T, StorageError> poison(StorageError error) {
    poisoned_ = true;
    return std::unexpected(std::move(error));
  }

  std::vector<PathElement> path_;
  std::shared_ptr<TreeMemory> mem_;
  std::optional<PageImpl> leaf_;
  // The checked view of `leaf_`; it borrows the leaf's buffer, which `leaf_` keeps alive.
  std::optional<LeafAccessor> leaf_view_;
  size_t index_ = 0;
  size_t count_ = 0;
  PageNumber root_;
  ReadHint hint_;
  TreeFormat format_;
  bool poisoned_ = false;
};

}  // namespace vost
