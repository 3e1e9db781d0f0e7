// `RangeCursor`: the entries of one tree whose keys lie in a range, taken from either end.
//
// The front end moves forward from the start bound, the back end backward from the end bound;
// calls for the two sides may be mixed freely and together yield every entry of the range once.
// Each end is a `BtreeCursor` created and positioned only when that side is first used, so a
// forward-only scan never descends to the end bound: it tests each entry against the end bound
// instead. The range is used up when the ends meet (compared by leaf page and branch path, no
// page read), when a side runs off the tree or past the far bound; from then on both sides
// yield nothing.
//
// Errors: the first error (of a seek or a step) is returned as it came; from then on every call
// answers `StorageError::PreviousIo`, on both sides, without touching the tree.
//
// One thread at a time; the ends share only immutable pages and the page-store handle.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tree_store/btree_cursor.h"

namespace vost {

// One end of a key range; the key is owned, in the key type's stored encoding.
struct KeyBound {
  enum class Kind : uint8_t { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  std::vector<uint8_t> key;

  [[nodiscard]] static KeyBound included(std::span<const uint8_t> key) {
    return {Kind::Included, {key.begin(), key.end()}};
  }
  [[nodiscard]] static KeyBound excluded(std::span<const uint8_t> key) {
    return {Kind::Excluded, {key.begin(), key.end()}};
  }
  [[nodiscard]] static KeyBound unbounded() { return {Kind::Unbounded, {}}; }
  [[nodiscard]] bool keyed() const { return kind != Kind::Unbounded; }
};

enum class Side : uint8_t { Front, Back };

class RangeCursor {
 public:
  enum class SlotState : uint8_t { Uninitialized, Live, Exhausted };

  // Never fails. An empty range (no root; or start after end, or start equal to end with
  // either bound excluded) is made used up: both bounds unbounded, both slots exhausted.
  RangeCursor(KeyBound start, KeyBound end, std::optional<PageNumber> root,
              std::shared_ptr<TreeMemory> mem, ReadHint hint, TreeFormat format);

  // The next entry from the front (ascending) or back (descending), nothing when used up.
  [[nodiscard]] std::expected<std::optional<CursorEntry>, StorageError> next(Side side);
  // An entry as `next_view` gives it: its leaf is borrowed from the cursor and stays valid until
  // the next call on this range cursor.
  struct EntryView {
    const PageImpl* page = nullptr;
    LeafEntryRange range;
    [[nodiscard]] std::span<const uint8_t> key() const {
      return page->bytes().subspan(range.key_start, range.key_end - range.key_start);
    }
    [[nodiscard]] std::span<const uint8_t> value() const {
      return page->bytes().subspan(range.value_start, range.value_end - range.value_start);
    }
  };
  // As `next`, without taking a reference to the entry's page. A step that stays inside the
  // leaf of a one-ended scan is taken here directly; the rest go through `step`.
  [[nodiscard]] std::expected<std::optional<EntryView>, StorageError> next_view(Side side) {
    const size_t me = index_of(side);
    const Direction direction = side == Side::Front ? Direction::Forward : Direction::Backward;
    if (!failed_ && slot_[me] == SlotState::Live && slot_[1 - me] == SlotState::Uninitialized &&
        cursor_[me]->entry_ahead_in_leaf(direction)) {
      return take_in_leaf(side);
    }
    return next_view_stepping(side);
  }
  // Whether a call has returned an error.
  [[nodiscard]] bool failed() const { return failed_; }
  // Whether an entry's key lies within the bound of the side opposite `side`.
  [[nodiscard]] bool within_far_bound(const CursorEntry& entry, Side side) const;
  // Releases both ends and marks the range used up.
  void finish();

  [[nodiscard]] SlotState slot(Side side) const { return slot_[index_of(side)]; }
  [[nodiscard]] const KeyBound& start() const { return start_; }
  [[nodiscard]] const KeyBound& end() const { return end_; }
  [[nodiscard]] const std::optional<PageNumber>& root() const { return root_; }

 private:
  static size_t index_of(Side side) { return side == Side::Front ? 0 : 1; }
  std::expected<std::optional<EntryView>, StorageError> step(Side side);
  std::expected<std::optional<EntryView>, StorageError> next_view_stepping(Side side);
  // The next entry of the current leaf of `side`'s cursor, which has one ahead, while the other
  // end is unused: checked against the far bound as `step` does.
  std::expected<std::optional<EntryView>, StorageError> take_in_leaf(Side side);
  [[nodiscard]] bool key_within_far_bound(std::span<const uint8_t> key, Side side) const;
  std::expected<bool, StorageError> ends_met();

  KeyBound start_;
  KeyBound end_;
  std::array<SlotState, 2> slot_{SlotState::Uninitialized, SlotState::Uninitialized};
  std::array<std::optional<BtreeCursor>, 2> cursor_;
  std::optional<PageNumber> root_;
  std::shared_ptr<TreeMemory> mem_;
  ReadHint hint_;
  TreeFormat format_;
  bool failed_ = false;
};

// Whether the range [start, end] (each bound as given) holds no key at all by its bounds alone.
[[nodiscard]] bool key_range_is_empty(KeyKind kind, const KeyBound& start, const KeyBound& end);

}  // namespace vost
