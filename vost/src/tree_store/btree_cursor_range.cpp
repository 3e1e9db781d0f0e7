/*
 * Carries out the two-ended range scan. `step` creates each side's `BtreeCursor` from the matching
 * bound the first time that side is used, and every later entry comes through `step`, or through
 * `take_in_leaf` when a one-ended scan stays inside its leaf. `step` decides when the range ends:
 * by `ends_met` while both ends are live, by the far bound while the other end is unused, or when
 * a cursor runs off the tree. Each of these calls `finish`, which drops both cursors. `failed_` is
 * set only by `next_view_stepping` and `take_in_leaf`.
 */
#include "tree_store/btree_cursor_range.h"

#include <algorithm>
#include <utility>

#include "fatal.h"

namespace vost {

// An unbounded side never makes the range empty here. With both bounds included, the range is
// empty only when start sorts after end, so [5, 5] still holds 5. With either bound excluded,
// equal bounds are empty as well, e.g. [5, 5) or (5, 5].
bool key_range_is_empty(KeyKind kind, const KeyBound& start, const KeyBound& end) {
  if (!start.keyed() || !end.keyed()) return false;
  const auto c = compare_keys(kind, start.key, end.key);
  if (start.kind == KeyBound::Kind::Included && end.kind == KeyBound::Kind::Included) {
    return c > 0;
  }
  return c >= 0;
}

RangeCursor::RangeCursor(KeyBound start, KeyBound end, std::optional<PageNumber> root,
                         std::shared_ptr<TreeMemory> mem, ReadHint hint, TreeFormat format)
    : start_(std::move(start)),
      end_(std::move(end)),
      root_(root),
      mem_(std::move(mem)),
      hint_(hint),
      format_(format) {
  // The used-up state is set here so that `step` returns nothing at once for either side without
  // reading a page. The root is dropped too, so nothing can be sought later.
  if (!root_.has_value() || key_range_is_empty(format_.key.kind, start_, end_)) {
    start_ = KeyBound::unbounded();
    end_ = KeyBound::unbounded();
    slot_ = {SlotState::Exhausted, SlotState::Exhausted};
    root_.reset();
  }
}

void RangeCursor::finish() {
  root_.reset();
  cursor_[0].reset();
  cursor_[1].reset();
  slot_ = {SlotState::Exhausted, SlotState::Exhausted};
}

bool RangeCursor::within_far_bound(const CursorEntry& entry, Side side) const {
  return key_within_far_bound(entry.key(), side);
}

bool RangeCursor::key_within_far_bound(std::span<const uint8_t> key, Side side) const {
  // The front side is tested against the end bound and the back side against the start bound. An
  // unbounded far side accepts every key.
  const KeyBound& bound = side == Side::Front ? end_ : start_;
  if (!bound.keyed()) return true;
  const auto c = compare_keys(format_.key.kind, key, bound.key);
  const bool included = bound.kind == KeyBound::Kind::Included;
  if (side == Side::Front) return included ? c <= 0 : c < 0;
  return included ? c >= 0 : c > 0;
}

std::expected<bool, StorageError> RangeCursor::ends_met() {
  BtreeCursor& front = *cursor_[0];
  const BtreeCursor& back = *cursor_[1];
  if (front.poisoned()) return std::unexpected(StorageError::previous_io());
  // The front end in the end gap of its leaf stands where the next leaf starts: move it there
  // so that it can be compared with a back end standing in that leaf.
  if (front.positioned() && front.index() == front.count()) {
    const auto moved = front.move_to_next_leaf(Direction::Forward);
    if (!moved) return std::unexpected(moved.error());
  }
  fatal_assert(front.positioned() && back.positioned(), "cursor must be positioned");
  // On the same leaf the ends have met once the front's gap index reaches the back's. For example,
  // front 3 and back 3 leave no entry between them.
  if (front.leaf()->page_number() == back.leaf()->page_number()) {
    return front.index() >= back.index();
  }
  // Both paths start at the root; the first level where they take different children orders
  // the two leaves. The paths are compared over their common length only: a damaged tree may
  // hold leaves at different depths.
  const auto& front_path = front.path();
  const auto& back_path = back.path();
  const size_t common = std::min(front_path.size(), back_path.size());
  // The paths are compared level by level. For example, front children [2, 0] and back children
  // [1, 4] differ at level 0, and 2 >= 1 shows the front leaf lies beyond the back leaf.
  for (size_t level = 0; level < common; ++level) {
    const size_t f = front_path[level].child;
    const size_t b = back_path[level].child;
    if (f != b) return f >= b;
  }
  fatal("distinct cursor pages must diverge in their branch path");
}

std::expected<std::optional<CursorEntry>, StorageError> RangeCursor::next(Side side) {
  auto view = next_view(side);
  if (!view) return std::unexpected(view.error());
  if (!view->has_value()) return std::nullopt;
  // The page handle is copied out of the borrowed view, so the returned entry holds its own
  // reference to the leaf and outlives the next call.
  return std::optional<CursorEntry>(CursorEntry{*(*view)->page, (*view)->range});
}

std::expected<std::optional<RangeCursor::EntryView>, StorageError> RangeCursor::next_view_stepping(
    Side side) {
  if (failed_) return std::unexpected(StorageError::previous_io());
  auto entry = step(side);
  if (!entry) failed_ = true;
  return entry;
}

std::expected<std::optional<RangeCursor::EntryView>, StorageError> RangeCursor::take_in_leaf(
    Side side) {
  BtreeCursor& cursor = *cursor_[index_of(side)];
  const auto at = side == Side::Front ? cursor.take_forward_range() : cursor.take_backward_range();
  if (!at) {
    failed_ = true;
    return std::unexpected(at.error());
  }
  const EntryView entry{&*cursor.leaf(), *at};
  if (!key_within_far_bound(entry.key(), side)) {
    finish();
    return std::nullopt;
  }
  return std::optional<EntryView>(entry);
}

std::expected<std::optional<RangeCursor::EntryView>, StorageError> RangeCursor::step(Side side) {
  const size_t me = index_of(side);
  const size_t other = 1 - me;
  if (slot_[me] == SlotState::Uninitialized) {
    fatal_assert(root_.has_value(), "range cursor must have a root");
    BtreeCursor cursor(*root_, mem_, hint_, format_);
    // The front stops at the gap that leaves an included start key ahead of it, or passes an
    // excluded one. The back mirrors this from the end bound, so an included end key is the first
    // one a backward take gives.
    const KeyBound& bound = side == Side::Front ? start_ : end_;
    CursorTarget target;
    switch (bound.kind) {
      case KeyBound::Kind::Included:
        target = side == Side::Front ? CursorTarget::before_key(bound.key)
                                     : CursorTarget::after_key(bound.key);
        break;
      case KeyBound::Kind::Excluded:
        target = side == Side::Front ? CursorTarget::after_key(bound.key)
                                     : CursorTarget::before_key(bound.key);
        break;
      case KeyBound::Kind::Unbounded:
        target = side == Side::Front ? CursorTarget::start() : CursorTarget::end();
        break;
    }
    // A failed seek stores no cursor and leaves the slot uninitialized; `next_view_stepping` then
    // marks the range failed.
    if (auto sought = cursor.seek(target); !sought) return std::unexpected(sought.error());
    cursor_[me].emplace(std::move(cursor));
    slot_[me] = SlotState::Live;
  }
  if (slot_[me] != SlotState::Live) return std::nullopt;

  // While both ends are live, they are compared before every step and the scan stops once they
  // meet, so no entry is given out by both sides.
  if (slot_[other] == SlotState::Live) {
    const auto met = ends_met();
    if (!met) return std::unexpected(met.error());
    if (*met) {
      finish();
      return std::nullopt;
    }
  }
  if (slot_[other] == SlotState::Exhausted) {
    finish();
    return std::nullopt;
  }

  BtreeCursor& cursor = *cursor_[me];
  const Direction direction = side == Side::Front ? Direction::Forward : Direction::Backward;
  const auto ahead = cursor.settle(direction);
  if (!ahead) return std::unexpected(ahead.error());
  if (!*ahead) {
    finish();
    return std::nullopt;
  }
  const auto at = side == Side::Front ? cursor.take_forward_range() : cursor.take_backward_range();
  if (!at) return std::unexpected(at.error());
  const EntryView entry{&*cursor.leaf(), *at};
  // While the other end is unused, this test is the only thing that stops the scan at the far
  // bound. Once both ends are live, `ends_met` takes over.
  if (slot_[other] == SlotState::Uninitialized && !key_within_far_bound(entry.key(), side)) {
    finish();
    return std::nullopt;
  }
  return std::optional<EntryView>(entry);
}

}  // namespace vost
