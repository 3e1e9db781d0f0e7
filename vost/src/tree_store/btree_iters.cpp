/*
 * Builds range iterators over a tree and turns each `RangeCursor` entry into a key guard and a
 * value guard. Also counts a tree's entries and builds the key bounds for two fixed-size key
 * ranges.
 */
#include "tree_store/btree_iters.h"

namespace vost {

std::expected<std::optional<KeyValueGuards>, StorageError> BtreeRangeIter::step(Side side) {
  auto entry = cursor_.next(side);
  if (!entry) return std::unexpected(entry.error());
  if (!entry->has_value()) return std::nullopt;
  CursorEntry& found = **entry;
  const LeafEntryRange range = found.range;
  // The key guard takes a copy of the page handle and the value guard takes the moved original, so
  // both hold the leaf. The copy must be made before the move.
  AccessGuard key(EitherPage(PageImpl(found.page)), range.key_start,
                  range.key_end - range.key_start);
  AccessGuard value(EitherPage(std::move(found.page)), range.value_start,
                    range.value_end - range.value_start);
  return KeyValueGuards{std::move(key), std::move(value)};
}

TableRange table_range(const Btree& tree, KeyBound start, KeyBound end) {
  std::optional<PageNumber> root;
  // A tree with no root header gives no root, and the range cursor then reads no page.
  if (tree.root().has_value()) root = tree.root()->root;
  return TableRange(BtreeRangeIter(std::move(start), std::move(end), root, tree.mem(), tree.hint(),
                                   tree.format()),
                    tree.guard());
}

std::expected<uint64_t, StorageError> count_table_entries(std::optional<PageNumber> root,
                                                          std::shared_ptr<TreeMemory> mem,
                                                          ReadHint hint, TreeFormat format) {
  RangeCursor cursor(KeyBound::unbounded(), KeyBound::unbounded(), root, std::move(mem), hint,
                     format);
  uint64_t count = 0;
  for (;;) {
    // Each entry is dropped at the end of its iteration, so at most one page reference is held at
    // a time.
    const auto entry = cursor.next(Side::Front);
    if (!entry) return std::unexpected(entry.error());
    if (!entry->has_value()) return count;
    ++count;
  }
}

std::pair<KeyBound, KeyBound> allocator_state_key_range(std::span<const uint8_t, 5> first,
                                                        std::span<const uint8_t, 5> last,
                                                        bool exhausted) {
  // Equal bounds with the end excluded, which `key_range_is_empty` reports as empty, so the cursor
  // is used up from the start.
  if (exhausted) return {KeyBound::included(first), KeyBound::excluded(first)};
  return {KeyBound::included(first), KeyBound::included(last)};
}

std::pair<KeyBound, KeyBound> range_below_key(std::span<const uint8_t, 16> key) {
  return {KeyBound::unbounded(), KeyBound::excluded(key)};
}

}  // namespace vost
