// The live end of a removal cursor (`BtreeCursorMut`) and the batched rewrite of the leaves it
// removed entries from.
//
// A live end records removals as indexes of its current leaf and applies them only when it
// leaves the leaf (`flush_leaf`) or is asked to. A leaf that keeps at least a third of a page is
// rewritten alone (with its ancestors); a leaf that is emptied or thinned below a third of a
// page joins a leaf run: the surviving entries of consecutive sibling leaves under one parent,
// copied into one buffer. `flush_run` replaces all those children of the parent in one step,
// merging a neighbour when the run's content is small, re-cutting the entries into full leaves,
// and rebuilding the parent. Ancestors above the parent and the root slot are updated through the
// delete steps of the B-tree mutation (btree_mutator.h).
//
// Pages made obsolete are released through the `BtreeMut` passed in (freed at once when this
// transaction allocated them, else appended to its freed list). A leaf from which entries were
// handed out (`keep_page`) is never edited in place.
//
// Failures: reads, allocations and writes return the page store's `StorageError`; any failed
// flush poisons the end (it drops its position and run), after which it answers
// `StorageError::PreviousIo`. After such a failure pages below the failure may already have been
// released: the write transaction must be aborted.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "tree_store/btree_cursor.h"
#include "tree_store/btree_mutator.h"
#include "tree_store/page_builder.h"

namespace vost {

// Surviving entries of consecutive sibling leaves under `parent`, in key order, replacing its
// children [start, end).
struct LeafRun {
  LeafRunRewrite content;
  size_t start = 0;
  size_t end = 0;
  uint64_t removed = 0;
  PageNumber parent;
  Direction direction = Direction::Forward;
};

struct FlushNoChange {};
struct FlushRunContinues {};
// The tree was rewritten under the end, which lost its position: it seeks past `key` (after it
// moving forward, before it moving backward).
struct FlushReposition {
  std::vector<uint8_t> key;
};
using FlushOutcome = std::variant<FlushNoChange, FlushRunContinues, FlushReposition>;

// The index ranges [first, second) of `pairs` that become one leaf each: a chunk closes before a
// pair that would take it past 65535 pairs or past `page_size` bytes, but never before it holds
// one pair (a pair larger than a page gets a leaf of its own).
[[nodiscard]] std::vector<std::pair<size_t, size_t>> plan_leaf_chunks(
    std::span<const LeafPair> pairs, std::optional<uint32_t> fixed_key_size,
    std::optional<uint32_t> fixed_value_size, uint32_t page_size);

// The key bytes of entry `index` of a leaf ("cursor entry must exist" when out of range).
[[nodiscard]] std::expected<std::vector<uint8_t>, StorageError> copy_entry_key(
    const PageImpl& leaf, const TreeFormat& format, size_t index);

class BtreeCursorMut {
 public:
  // Without a position; `seek` places it. Pages are read with `ReadHint::MaybeDirty`.
  BtreeCursorMut(MutationPages& pages, std::optional<BtreeHeader>& root, TreeFormat format);

  // Positions the end from the tree's current root (no root: no position). Requires no open run
  // and no recorded removals. A failed descent poisons the end.
  [[nodiscard]] std::expected<void, StorageError> seek(const CursorTarget& target);
  // True when an entry lies ahead in `direction`, applying the removals of every leaf it leaves
  // (through `tree`, whose freed list receives the released pages).
  [[nodiscard]] std::expected<bool, StorageError> settle(Direction direction, BtreeMut& tree);
  // Moves to the neighbouring leaf in `direction`; false at the end of the tree.
  [[nodiscard]] std::expected<bool, StorageError> next_leaf(Direction direction);

  // Applies the current leaf's removals (see the header comment).
  [[nodiscard]] std::expected<FlushOutcome, StorageError> flush_leaf(Direction direction,
                                                                     BtreeMut& tree);
  // Adds the current leaf's surviving entries (all but `indexes`, ascending) to the run.
  [[nodiscard]] std::expected<void, StorageError> add_leaf_to_run(Direction direction,
                                                                  std::span<const size_t> indexes);
  // Replaces the run's children of its parent; nothing without an open run. The end loses its
  // position.
  [[nodiscard]] std::expected<void, StorageError> flush_run(BtreeMut& tree);
  void poison();

  [[nodiscard]] bool poisoned() const { return poisoned_; }
  [[nodiscard]] bool positioned() const { return position_.has_value() && position_->positioned(); }
  [[nodiscard]] const std::optional<BtreeCursor>& position() const { return position_; }
  [[nodiscard]] std::optional<BtreeCursor>& position() { return position_; }
  [[nodiscard]] std::vector<size_t>& removed_indexes() { return removed_; }
  [[nodiscard]] const std::optional<LeafRun>& run() const { return run_; }
  [[nodiscard]] bool keep_page() const { return keep_page_; }
  void set_keep_page() { keep_page_ = true; }
  [[nodiscard]] const TreeFormat& format() const { return format_; }

 private:
  std::expected<FlushOutcome, StorageError> close_run(Direction direction, BtreeMut& tree);
  std::expected<FlushOutcome, StorageError> rewrite_leaf(Direction direction, BtreeMut& tree);
  // `flush_run` in its phases: take in a neighbour when the run is small, re-cut the entries into
  // leaves, rebuild the parent with them; then the ancestors and the root follow.
  std::expected<void, StorageError> flush_run_body(BtreeMut& tree);
  // The leaves a run was re-cut into, each with its largest key.
  struct RecutLeaves {
    std::vector<BranchChild> leaves;
    std::vector<std::span<const uint8_t>> last_keys;
  };
  // `pairs` receives the run's entries, with those of a neighbour leaf taken in when the run holds
  // less than a third of a page (`run` then covers the neighbour too).
  std::expected<void, StorageError> take_in_neighbour(LeafRun& run, const BranchAccessor& parent,
                                                      std::vector<LeafPair>& pairs);
  std::expected<void, StorageError> recut_leaves(std::span<const LeafPair> pairs, RecutLeaves& out);
  // The parent with the run's children replaced by the new leaves, as a delete step's outcome.
  std::expected<DeleteStepResult, StorageError> rebuild_parent(const BranchAccessor& parent,
                                                               const LeafRun& run,
                                                               const RecutLeaves& leaves);
  template <typename T>
  std::expected<T, StorageError> fail(StorageError error) {
    poison();
    return std::unexpected(std::move(error));
  }

  MutationPages* pages_;
  std::optional<BtreeHeader>* root_;
  TreeFormat format_;
  std::shared_ptr<TreeMemory> mem_;
  std::vector<size_t> removed_;
  std::optional<BtreeCursor> position_;
  std::optional<LeafRun> run_;
  bool keep_page_ = false;
  bool poisoned_ = false;
};

}  // namespace vost
