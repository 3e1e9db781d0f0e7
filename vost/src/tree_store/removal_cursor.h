// `RangeCursorMut`: walks a key range of a writable tree from either end and removes entries as
// it passes them.
//
// A removal does not touch the page at once: the live end records the index of the removed entry
// in its current leaf and hands out guards over the unchanged leaf; the tree is rewritten when the
// end leaves the leaf or is flushed (leaf_rewrite.h). Exactly one end is live at a time; the other
// is parked as a key bound (re-sought after the live end's rewrites), together with a snapshot of
// its leaf when it still has unapplied removals. Activating a snapshot end whose leaf is unchanged
// keeps its removals pending; when the leaf changed meanwhile, the same entries are removed by
// key instead.
//
// Pages released by rewrites go to the tree's freed list (the transaction's freed-page list,
// locked through `freed_mutex` when one is given) once per operation: freed at once when this
// transaction allocated them.
//
// The owner must flush both ends (`flush_removals`) before it lets the cursor go; removals still
// recorded then are lost. After any failure the cursor is poisoned and every operation answers
// `StorageError::PreviousIo`; the write transaction must then be aborted.
//
// Guards handed out by `remove` hold their leaf page and stay valid after the rewrite. The tree,
// its root slot and the page services must outlive the cursor, and the tree must not be changed
// by anything else while the cursor lives. Only the write transaction's thread uses it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "tree_store/access_guard.h"
#include "tree_store/btree_cursor_range.h"
#include "tree_store/leaf_rewrite.h"

namespace vost {

class RangeCursorMut {
 public:
  struct Parked {
    KeyBound bound;
  };
  struct ParkedSnapshot {
    KeyBound bound;
    PageImpl leaf;
    std::vector<size_t> removed;
  };
  struct Live {
    std::unique_ptr<BtreeCursorMut> end;
  };
  using CursorEnd = std::variant<Parked, ParkedSnapshot, Live>;

  // The range [start, end] with the bounds' own inclusivity, over the tree whose root slot is
  // `root`. `freed` receives the committed pages the cursor's rewrites replace.
  RangeCursorMut(std::optional<BtreeHeader>& root, MutationPages& pages,
                 std::vector<PageNumber>& freed, std::mutex* freed_mutex, TreeFormat format,
                 KeyBound start, KeyBound end);

  RangeCursorMut(const RangeCursorMut&) = delete;
  RangeCursorMut& operator=(const RangeCursorMut&) = delete;

  // True when the end stands before an entry inside the range.
  [[nodiscard]] std::expected<bool, StorageError> settle(Side side);
  // The entry ahead of the end (not removed), or nothing when the range is used up.
  [[nodiscard]] std::expected<std::optional<CursorEntry>, StorageError> peek(Side side);
  // Records the entry ahead as removed and steps past it; its key and value guards, or nothing
  // when the range is used up.
  [[nodiscard]] std::expected<std::optional<std::pair<AccessGuard, AccessGuard>>, StorageError>
  remove(Side side);
  // Steps past the entry ahead without removing it; false when the range is used up.
  [[nodiscard]] std::expected<bool, StorageError> skip(Side side);
  // Applies everything the end still holds and parks it.
  [[nodiscard]] std::expected<void, StorageError> flush_removals(Side side);

  [[nodiscard]] std::expected<bool, StorageError> settle_front() { return settle(Side::Front); }
  [[nodiscard]] std::expected<std::optional<CursorEntry>, StorageError> peek_front() {
    return peek(Side::Front);
  }
  [[nodiscard]] std::expected<std::optional<std::pair<AccessGuard, AccessGuard>>, StorageError>
  remove_front() {
    return remove(Side::Front);
  }

  [[nodiscard]] bool poisoned() const { return poisoned_; }
  [[nodiscard]] const CursorEnd& end_state(Side side) const { return ends_[index_of(side)]; }

 private:
  static size_t index_of(Side side) { return side == Side::Front ? 0 : 1; }
  static Direction direction_of(Side side) {
    return side == Side::Front ? Direction::Forward : Direction::Backward;
  }
  static Side other(Side side) { return side == Side::Front ? Side::Back : Side::Front; }
  BtreeMut local_tree() { return BtreeMut{*root_, *pages_, local_freed_, format_}; }

  std::expected<void, StorageError> activate(Side side);
  std::expected<void, StorageError> park(Side side);
  std::expected<std::unique_ptr<BtreeCursorMut>, StorageError> unpark(Side side,
                                                                      const KeyBound& bound);
  // After an operation on a live end: its poison spreads to the cursor; released pages are
  // handed on.
  void put_back(Side side);
  void release_local_freed();
  BtreeCursorMut& live(Side side);
  // The entry ahead of a settled end, taken: the end steps past it. Its index in the leaf
  // (before the step), or nothing when the range is used up.
  struct Taken {
    size_t index;
    CursorEntry entry;
  };
  std::expected<std::optional<Taken>, StorageError> settle_and_take(Side side);
  [[nodiscard]] bool inside_far_bound(std::span<const uint8_t> key, Side side) const;

  std::vector<PageNumber> local_freed_;
  std::optional<BtreeHeader>* root_;
  MutationPages* pages_;
  std::vector<PageNumber>* freed_;
  std::mutex* freed_mutex_;
  TreeFormat format_;
  std::array<CursorEnd, 2> ends_;
  bool poisoned_ = false;
  std::array<bool, 2> unsettled_{true, true};
};

}  // namespace vost
