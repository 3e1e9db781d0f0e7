// Range iterators: `BtreeRangeIter` and `TableRange`.
//
// A range iterator yields the entries of a tree whose keys lie in a range, ascending from the
// front (`next`), descending from the back (`next_back`), or both alternately; together the two
// yield every entry of the range once. It wraps a `RangeCursor` and turns each entry into a key
// guard and a value guard over the same leaf (one page reference each, no copy).
//
// Sticky failure: the first error of a step is returned as it came; every later step of the
// same iterator answers `StorageError::PreviousIo`, even if the cause has gone away.
// Construction never fails: a missing root or crossed bounds give an empty iterator that reads
// no page.
//
// An iterator belongs to one thread at a time. `TableRange` also holds a reference to the
// transaction that opened the table, so that the pages it reads stay alive.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "tree_store/access_guard.h"
#include "tree_store/btree.h"
#include "tree_store/btree_cursor_range.h"

namespace vost {

class BtreeRangeIter {
 public:
  BtreeRangeIter(KeyBound start, KeyBound end, std::optional<PageNumber> root,
                 std::shared_ptr<TreeMemory> mem, ReadHint hint, TreeFormat format)
      : cursor_(std::move(start), std::move(end), root, std::move(mem), hint, format) {}

  [[nodiscard]] std::expected<std::optional<KeyValueGuards>, StorageError> next() {
    return step(Side::Front);
  }
  [[nodiscard]] std::expected<std::optional<KeyValueGuards>, StorageError> next_back() {
    return step(Side::Back);
  }
  // The next entry from `side` as the cursor gives it: its leaf page, borrowed until the next
  // step, and where the key and the value lie in it (no guards made, no page reference taken).
  [[nodiscard]] std::expected<std::optional<RangeCursor::EntryView>, StorageError> next_view(
      Side side) {
    return cursor_.next_view(side);
  }
  [[nodiscard]] bool failed() const { return cursor_.failed(); }
  [[nodiscard]] const RangeCursor& cursor() const { return cursor_; }

 private:
  std::expected<std::optional<KeyValueGuards>, StorageError> step(Side side);

  RangeCursor cursor_;
};

[[nodiscard]] inline std::expected<std::optional<KeyValueGuards>, StorageError> range_iter_next(
    BtreeRangeIter& iter) {
  return iter.next();
}
[[nodiscard]] inline std::expected<std::optional<KeyValueGuards>, StorageError>
range_iter_next_back(BtreeRangeIter& iter) {
  return iter.next_back();
}

class TableRange {
 public:
  TableRange(BtreeRangeIter iter, TransactionGuardRef guard)
      : iter_(std::move(iter)), guard_(std::move(guard)) {}

  [[nodiscard]] std::expected<std::optional<KeyValueGuards>, StorageError> next() {
    return iter_.next();
  }
  [[nodiscard]] std::expected<std::optional<KeyValueGuards>, StorageError> next_back() {
    return iter_.next_back();
  }
  [[nodiscard]] const BtreeRangeIter& iter() const { return iter_; }

 private:
  BtreeRangeIter iter_;
  TransactionGuardRef guard_;
};

// The entries of `tree` between the two bounds (keys in the tree's stored encoding).
[[nodiscard]] TableRange table_range(const Btree& tree, KeyBound start, KeyBound end);

// The number of entries of a tree, releasing each entry's page reference at once; the first
// error of a step instead of the count.
[[nodiscard]] std::expected<uint64_t, StorageError> count_table_entries(
    std::optional<PageNumber> root, std::shared_ptr<TreeMemory> mem, ReadHint hint,
    TreeFormat format);

// Bounds of the inclusive range [first, last] of allocator-state keys (their 5-byte form); an
// exhausted range gives [first, first), which is empty.
[[nodiscard]] std::pair<KeyBound, KeyBound> allocator_state_key_range(
    std::span<const uint8_t, 5> first, std::span<const uint8_t, 5> last, bool exhausted);
// Every key below the given 16-byte key: (unbounded, excluded key).
[[nodiscard]] std::pair<KeyBound, KeyBound> range_below_key(std::span<const uint8_t, 16> key);

}  // namespace vost
