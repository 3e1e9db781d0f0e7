/*
 * Applies the removals a mutable cursor records in the current leaf, once the scan leaves that
 * leaf. `settle` calls `flush_leaf` at each leaf end. A leaf that stays at least at the merge
 * threshold is rewritten alone: in place when its page is uncommitted, otherwise rebuilt. The
 * branch path above it is then rebuilt up to a new root. An emptied or underfull leaf instead
 * joins a run of adjacent children of the same parent. `flush_run` gathers the run's surviving
 * entries, possibly with one neighbour, recuts them into new leaves and replaces the run in the
 * parent. After either write, the cursor is dropped and reseeks past the key of the leaf it
 * finished.
 */
#include "tree_store/leaf_rewrite.h"

#include <algorithm>

#include "fatal.h"
#include "tree_store/page_mutator.h"

namespace vost {

namespace {

bool is_forward(Direction direction) { return direction == Direction::Forward; }

std::expected<LeafAccessor, StorageError> open_leaf_page(const PageImpl& page,
                                                         const TreeFormat& format) {
  // The page type is checked first, so a branch or damaged page gives a corruption error instead
  // of being read as a leaf.
  const auto type = check_page_type(page.bytes(), page.page_number());
  if (!type) return std::unexpected(type.error());
  if (*type != PageType::Leaf) {
    return std::unexpected(
        StorageError::corrupted("Expected a leaf page at " + to_string(page.page_number())));
  }
  return LeafAccessor::open(page, format.fixed_key_size(), format.fixed_value_size);
}

}  // namespace

// Greedy split of `pairs` into half-open index ranges, each fitting one leaf: at most
// MAX_NODE_ENTRIES entries and `leaf_node_size` no greater than `page_size`. Empty input gives no
// chunks.
std::vector<std::pair<size_t, size_t>> plan_leaf_chunks(std::span<const LeafPair> pairs,
                                                        std::optional<uint32_t> fixed_key_size,
                                                        std::optional<uint32_t> fixed_value_size,
                                                        uint32_t page_size) {
  std::vector<std::pair<size_t, size_t>> chunks;
  size_t start = 0;
  uint64_t key_bytes = 0;
  uint64_t value_bytes = 0;
  for (size_t i = 0; i < pairs.size(); ++i) {
    const uint64_t count = i - start;
    const uint64_t keys = key_bytes + pairs[i].key.size();
    const uint64_t values = value_bytes + pairs[i].value.size();
    // Because of `count >= 1`, a chunk always takes its first entry, even one that alone is larger
    // than a page.
    if (count >= 1 &&
        (count + 1 > MAX_NODE_ENTRIES ||
         leaf_node_size(count + 1, keys, values, fixed_key_size, fixed_value_size) > page_size)) {
      chunks.emplace_back(start, i);
      start = i;
      // The new chunk starts with entry i's own sizes.
      key_bytes = pairs[i].key.size();
      value_bytes = pairs[i].value.size();
      continue;
    }
    key_bytes = keys;
    value_bytes = values;
  }
  // Closes the final, still open chunk.
  if (start < pairs.size()) chunks.emplace_back(start, pairs.size());
  return chunks;
}

std::expected<std::vector<uint8_t>, StorageError> copy_entry_key(const PageImpl& leaf,
                                                                 const TreeFormat& format,
                                                                 size_t index) {
  const auto accessor = open_leaf_page(leaf, format);
  if (!accessor) return std::unexpected(accessor.error());
  fatal_assert(index < accessor->num_pairs(), "cursor entry must exist");
  const auto key = accessor->leaf_key(index);
  if (!key) return std::unexpected(key.error());
  // The key is copied out so it stays valid after the page is released or rewritten.
  return std::vector<uint8_t>(key->begin(), key->end());
}

BtreeCursorMut::BtreeCursorMut(MutationPages& pages, std::optional<BtreeHeader>& root,
                               TreeFormat format)
    : pages_(&pages),
      root_(&root),
      format_(format),
      mem_(std::shared_ptr<TreeMemory>(&pages, [](TreeMemory*) {})) {}

void BtreeCursorMut::poison() {
  poisoned_ = true;
  // After this, every public step returns `PreviousIo`.
  position_.reset();
  run_.reset();
}

std::expected<void, StorageError> BtreeCursorMut::seek(const CursorTarget& target) {
  if (poisoned_) return std::unexpected(StorageError::previous_io());
  // A pending run or removal list refers to the current leaf's indexes, so it must be flushed
  // before the position is thrown away.
  fatal_assert(!run_.has_value(), "seek requires no open leaf run");
  fatal_assert(removed_.empty(), "seek requires no pending removals");
  position_.reset();
  keep_page_ = false;
  // An empty tree leaves the cursor unpositioned, so `next_leaf` and `settle` then return false.
  if (!root_->has_value()) return {};
  position_.emplace((*root_)->root, mem_, ReadHint::MaybeDirty, format_);
  if (auto sought = position_->seek(target); !sought) return fail<void>(sought.error());
  return {};
}

std::expected<bool, StorageError> BtreeCursorMut::next_leaf(Direction direction) {
  if (poisoned_) return std::unexpected(StorageError::previous_io());
  if (!positioned()) return false;
  auto moved = position_->move_to_next_leaf(direction);
  if (!moved) return fail<bool>(moved.error());
  // `keep_page_` belongs to the current leaf, so it is cleared whenever the leaf changes.
  if (*moved) keep_page_ = false;
  return *moved;
}

// Returns true once the position rests on an entry in `direction`, flushing each leaf the scan
// leaves. Returns false when the tree has no more entries that way.
std::expected<bool, StorageError> BtreeCursorMut::settle(Direction direction, BtreeMut& tree) {
  if (poisoned_) return std::unexpected(StorageError::previous_io());
  if (!positioned()) return false;
  const bool forward = is_forward(direction);
  if (!removed_.empty()) {
    // Forward removals lie behind the position (below `index`). Backward removals lie at or above
    // it, since a backward position sits one past its next entry.
    fatal_assert(
        forward ? removed_.back() < position_->index() : removed_.back() >= position_->index(),
        "pending removals must match the scan direction");
  }
  // Each pass leaves one leaf behind; a tree has finitely many, and a reposition lands past the
  // key just left.
  for (;;) {
    // Forward has an entry at `index`; backward has one at `index - 1`.
    if (forward ? position_->index() < position_->count() : position_->index() > 0) return true;
    auto outcome = flush_leaf(direction, tree);
    if (!outcome) return std::unexpected(outcome.error());
    if (std::holds_alternative<FlushNoChange>(*outcome)) {
      auto moved = next_leaf(direction);
      // With no change and no further leaf, the scan is over.
      if (!moved || !*moved) return moved;
    } else if (std::holds_alternative<FlushRunContinues>(*outcome)) {
      auto moved = next_leaf(direction);
      if (!moved) return moved;
      // A continuing run means the parent has another child that way, so the step must succeed.
      fatal_assert(*moved, "stepped");
    } else {
      const auto& key = std::get<FlushReposition>(*outcome).key;
      // The write dropped the position. Seeking strictly past the finished leaf's edge key means
      // no entry is visited twice.
      auto sought = seek(forward ? CursorTarget::after_key(key) : CursorTarget::before_key(key));
      if (!sought) return std::unexpected(sought.error());
      if (!positioned()) return false;
    }
  }
}

std::expected<FlushOutcome, StorageError> BtreeCursorMut::flush_leaf(Direction direction,
                                                                     BtreeMut& tree) {
  if (poisoned_) return std::unexpected(StorageError::previous_io());
  fatal_assert(positioned(), "cursor must be positioned");
  if (removed_.empty()) {
    // A leaf with no removals ends an open run without joining it.
    if (run_.has_value()) return close_run(direction, tree);
    return FlushNoChange{};
  }
  // The leaf's size once the removals are applied (the view is dropped before a rewrite, which
  // may edit the page in place).
  const size_t count = position_->count();
  // Each recorded index must be distinct and below `count`.
  const size_t remaining = count - removed_.size();
  uint64_t size = 0;
  {
    const auto leaf = open_leaf_page(*position_->leaf(), format_);
    if (!leaf) return fail<FlushOutcome>(leaf.error());
    fatal_assert(count == leaf->num_pairs(), "cursor count matches its leaf");
    uint64_t removed_keys = 0;
    uint64_t removed_values = 0;
    for (const size_t i : removed_) {
      fatal_assert(i < count, "removed index names an entry of the leaf");
      const auto key = leaf->key_range(i);
      if (!key) return fail<FlushOutcome>(key.error());
      const auto value = leaf->value_range(i);
      if (!value) return fail<FlushOutcome>(value.error());
      removed_keys += key->end - key->start;
      removed_values += value->end - value->start;
    }
    const auto all = leaf->leaf_length_of_pairs(0, count);
    if (!all) return fail<FlushOutcome>(all.error());
    const auto keys = leaf->leaf_length_of_keys(0, count);
    if (!keys) return fail<FlushOutcome>(keys.error());
    // Value bytes are all pair bytes minus key bytes. Example: pairs 100, keys 40, removing key 10
    // and value 20 leaves keys 30 and values 40.
    size = leaf_node_size(remaining, *keys - removed_keys, (*all - *keys) - removed_values,
                          format_.fixed_key_size(), format_.fixed_value_size);
  }
  const uint32_t page_size = pages_->page_size();
  const bool underfull = size < merge_threshold(page_size);
  const bool has_parent = !position_->path().empty();

  const auto take_indexes = [&] {
    std::vector<size_t> indexes = std::move(removed_);
    removed_.clear();
    std::sort(indexes.begin(), indexes.end());
    return indexes;
  };

  // Only a leaf with a parent can join a run. A root leaf is always rewritten directly.
  if (has_parent && (remaining == 0 || underfull)) {
    const auto& parent = position_->path().back();
    // A parent with n keys has children 0..n. Example: with n = 3, forward at child 3 gives 4 <=
    // 3, which is false, so the run must close here.
    const bool further =
        is_forward(direction) ? parent.child + 1 <= parent.num_keys : parent.child > 0;
    const std::vector<size_t> indexes = take_indexes();
    // The leaf's page is replaced by the run, so the keep flag no longer applies.
    keep_page_ = false;
    if (auto added = add_leaf_to_run(direction, indexes); !added) {
      return fail<FlushOutcome>(added.error());
    }
    if (further) return FlushRunContinues{};
    return close_run(direction, tree);
  }
  // An open run also takes in a leaf that is not underfull, so the run stays contiguous.
  if (has_parent && run_.has_value()) {
    const std::vector<size_t> indexes = take_indexes();
    if (auto added = add_leaf_to_run(direction, indexes); !added) {
      return fail<FlushOutcome>(added.error());
    }
    const auto& parent = position_->path().back();
    const bool further =
        is_forward(direction) ? parent.child + 1 <= parent.num_keys : parent.child > 0;
    // The run continues only while this leaf fits one page on its own and the parent has another
    // child that way.
    if (remaining <= MAX_NODE_ENTRIES && size <= page_size && further) return FlushRunContinues{};
    return close_run(direction, tree);
  }
  return rewrite_leaf(direction, tree);
}

std::expected<FlushOutcome, StorageError> BtreeCursorMut::close_run(Direction direction,
                                                                    BtreeMut& tree) {
  const size_t count = position_->count();
  // The key of the leaf's last entry in the scan direction is copied before `flush_run` drops the
  // position. The reseek starts from it.
  auto key = copy_entry_key(*position_->leaf(), format_, is_forward(direction) ? count - 1 : 0);
  if (!key) return fail<FlushOutcome>(key.error());
  if (auto flushed = flush_run(tree); !flushed) return std::unexpected(flushed.error());
  return FlushReposition{std::move(*key)};
}

std::expected<void, StorageError> BtreeCursorMut::add_leaf_to_run(Direction direction,
                                                                  std::span<const size_t> indexes) {
  fatal_assert(positioned(), "cursor must be positioned");
  fatal_assert(!position_->path().empty(), "leaf runs require a parent branch");
  const PageImpl leaf_page = *position_->leaf();
  const auto& parent = position_->path().back();
  const size_t c = parent.child;
  const bool forward = is_forward(direction);
  if (!run_.has_value()) {
    LeafRun run;
    // The run is a half-open range of child indexes. It starts empty at c (forward) or c + 1
    // (backward), so the growth checks below hold for its first leaf.
    run.start = run.end = forward ? c : c + 1;
    run.parent = parent.page.page_number();
    run.direction = direction;
    run_ = std::move(run);
  }
  LeafRun& run = *run_;
  fatal_assert(run.parent == parent.page.page_number(), "run.parent == parent");
  fatal_assert(run.direction == direction, "run.direction == direction");
  const auto leaf = open_leaf_page(leaf_page, format_);
  if (!leaf) return std::unexpected(leaf.error());
  // Collects the leaf's entries, except `indexes`, into the run: appended when scanning forward,
  // prepended when backward.
  auto collected = leaf_run_collect(run.content, *leaf, indexes, forward);
  if (!collected) return collected;
  if (forward) {
    fatal_assert(c == run.end, "c == replaced_children.end");
    run.end = c + 1;
  } else {
    fatal_assert(c + 1 == run.start, "c + 1 == replaced_children.start");
    run.start = c;
  }
  // Counts entries removed from the tree, later subtracted from the root's length.
  run.removed += indexes.size();
  return {};
}

std::expected<void, StorageError> BtreeCursorMut::flush_run(BtreeMut& tree) {
  if (poisoned_) return std::unexpected(StorageError::previous_io());
  if (!run_.has_value()) return {};
  auto flushed = flush_run_body(tree);
  if (!flushed) return fail<void>(flushed.error());
  return {};
}

std::expected<void, StorageError> BtreeCursorMut::flush_run_body(BtreeMut& tree) {
  fatal_assert(position_.has_value(), "open run requires a position");
  // The run and the path are both taken out of the cursor, which stays unpositioned afterwards.
  LeafRun run = std::move(*run_);
  run_.reset();
  // Take the path out of the cursor: an uncommitted ancestor may be edited in place, and no other
  // handle may hold its buffer then.
  std::vector<BtreeCursor::PathElement> path = position_->path();
  position_.reset();
  keep_page_ = false;
  fatal_assert(!path.empty(), "leaf child replacement requires a parent branch");
  fatal_assert(path.back().page.page_number() == run.parent, "deepest path element is the parent");
  fatal_assert(run.start < run.end, "!replaced_children.is_empty()");
  fatal_assert(root_->has_value(), "replace requires a root");
  const PageImpl parent_page = std::move(path.back().page);
  // The parent page is moved out, so `path` now holds only the parent's ancestors.
  path.pop_back();
  const auto parent = BranchAccessor::open(parent_page, format_.fixed_key_size());
  if (!parent) return std::unexpected(parent.error());
  fatal_assert(run.end <= parent->num_keys() + 1, "replaced_children.end <= old_children");

  std::vector<LeafPair> pairs;
  // Entries are gathered from the run, possibly widened by one neighbour, then recut and placed
  // into a new parent.
  if (auto taken = take_in_neighbour(run, *parent, pairs); !taken) return taken;
  RecutLeaves leaves;
  if (auto cut = recut_leaves(pairs, leaves); !cut) return cut;
  auto result = rebuild_parent(*parent, run, leaves);
  if (!result) return std::unexpected(result.error());
  // The rebuild climbs from the deepest ancestor to the top; each level puts the result into its
  // child slot.
  for (size_t level = path.size(); level > 0; --level) {
    auto climbed = btree_delete_branch_freed_tree(tree, std::move(path[level - 1].page),
                                                  path[level - 1].child, std::move(*result));
    if (!climbed) return std::unexpected(climbed.error());
    result = std::move(*climbed);
  }
  const uint64_t length = (*root_)->length;
  fatal_assert(length >= run.removed, "cursor removed more entries than the tree contains");
  auto installed =
      btree_root_from_delete_result_freed_tree(tree, std::move(*result), length - run.removed);
  if (!installed) return installed;

  // The old run children and the old parent are freed or deferred only after the new root is
  // installed.
  for (size_t j = run.start; j < run.end; ++j) {
    free_or_defer(*pages_, parent->branch_child(j).page, tree.freed);
  }
  free_or_defer(*pages_, parent_page.page_number(), tree.freed);
  return {};
}

std::expected<void, StorageError> BtreeCursorMut::take_in_neighbour(LeafRun& run,
                                                                    const BranchAccessor& parent,
                                                                    std::vector<LeafPair>& pairs) {
  leaf_run_entries(run.content, pairs);
  // An empty run takes no neighbour; `rebuild_parent` then simply drops its children.
  if (pairs.empty()) return {};
  const uint32_t page_size = pages_->page_size();
  uint64_t bytes = 0;
  for (const auto& pair : pairs) bytes += pair.key.size() + pair.value.size();
  // This estimates the run's size, with every key and value byte passed as one total.
  const uint64_t size =
      leaf_node_size(pairs.size(), 0, bytes, format_.fixed_key_size(), format_.fixed_value_size);
  // A run that already reaches the merge threshold is kept as it is.
  if (size >= merge_threshold(page_size)) return {};
  // A small run takes in a neighbour: the left one when there is one, else the right one.
  std::optional<size_t> neighbour;
  // The left neighbour (start - 1) is preferred. The right neighbour (end) is used only when it
  // exists, that is, when end <= num_keys.
  if (run.start > 0) {
    neighbour = run.start - 1;
  } else if (run.end <= parent.num_keys()) {
    neighbour = run.end;
  }
  if (!neighbour.has_value()) return {};
  const auto page = pages_->get_page(*parent.branch_child_page(*neighbour), ReadHint::MaybeDirty);
  if (!page) return std::unexpected(page.error());
  const auto leaf = open_leaf_page(*page, format_);
  if (!leaf) return std::unexpected(leaf.error());
  // A neighbour holding one entry of a page or more stays as it is.
  if (leaf->num_pairs() == 1 && leaf->total_length() >= page_size) return {};
  const bool left = *neighbour + 1 == run.start;
  // All of the neighbour's entries are kept. A left neighbour is prepended and a right one
  // appended, so key order holds.
  auto collected = leaf_run_collect(run.content, *leaf, {}, !left);
  if (!collected) return std::unexpected(collected.error());
  if (left) {
    run.start = *neighbour;
  } else {
    run.end = *neighbour + 1;
  }
  pairs.clear();
  // The pairs are rebuilt so they include the neighbour's entries.
  leaf_run_entries(run.content, pairs);
  return {};
}

std::expected<void, StorageError> BtreeCursorMut::recut_leaves(std::span<const LeafPair> pairs,
                                                               RecutLeaves& out) {
  const auto fixed_key = format_.fixed_key_size();
  const auto fixed_value = format_.fixed_value_size;
  const uint32_t page_size = pages_->page_size();
  const auto chunks = plan_leaf_chunks(pairs, fixed_key, fixed_value, page_size);
  const auto chunk_size = [&](std::pair<size_t, size_t> chunk) {
    uint64_t keys = 0;
    uint64_t values = 0;
    for (size_t i = chunk.first; i < chunk.second; ++i) {
      keys += pairs[i].key.size();
      values += pairs[i].value.size();
    }
    return leaf_node_size(chunk.second - chunk.first, keys, values, fixed_key, fixed_value);
  };
  // A last chunk below a third of a page is not written alone: it and the chunk before it are
  // divided into two leaves as a split would.
  const bool split_last =
      chunks.size() >= 2 && chunk_size(chunks.back()) < merge_threshold(page_size);
  // Every chunk except a split-off last pair is written as its own leaf.
  const size_t whole = split_last ? chunks.size() - 2 : chunks.size();
  for (size_t c = 0; c < whole; ++c) {
    LeafBuilder builder(*pages_, chunks[c].second - chunks[c].first, fixed_key, fixed_value);
    for (size_t i = chunks[c].first; i < chunks[c].second; ++i) {
      builder.push(pairs[i].key, pairs[i].value);
    }
    auto page = builder.build();
    if (!page) return std::unexpected(page.error());
    out.leaves.push_back({page->page_number(), DEFERRED_CHECKSUM});
    // Each new leaf's greatest key becomes its separator in the rebuilt parent.
    out.last_keys.push_back(pairs[chunks[c].second - 1].key);
  }
  if (split_last) {
    const size_t first = chunks[chunks.size() - 2].first;
    const size_t last = chunks.back().second;
    LeafBuilder builder(*pages_, last - first, fixed_key, fixed_value);
    for (size_t i = first; i < last; ++i) builder.push(pairs[i].key, pairs[i].value);
    auto split = builder.build_split();
    if (!split) return std::unexpected(split.error());
    out.leaves.push_back({split->left.page_number(), DEFERRED_CHECKSUM});
    // `left_pairs` is how many entries went to the left leaf, so this is the left leaf's greatest
    // key.
    out.last_keys.push_back(pairs[first + split->left_pairs - 1].key);
    out.leaves.push_back({split->right.page_number(), DEFERRED_CHECKSUM});
    out.last_keys.push_back(pairs[last - 1].key);
  }
  return {};
}

std::expected<DeleteStepResult, StorageError> BtreeCursorMut::rebuild_parent(
    const BranchAccessor& parent, const LeafRun& run, const RecutLeaves& leaves) {
  // The parent's new content: children before the run, the new leaves, children after it; each
  // child is followed by its largest key, and the last one's is dropped.
  const size_t n = parent.num_keys();
  std::vector<BranchChild> children;
  std::vector<std::span<const uint8_t>> keys;
  // Walks the old children 0..n. The new leaves are inserted where the run started, and children
  // inside [start, end) are dropped.
  for (size_t j = 0; j <= n; ++j) {
    if (j == run.start) {
      children.insert(children.end(), leaves.leaves.begin(), leaves.leaves.end());
      keys.insert(keys.end(), leaves.last_keys.begin(), leaves.last_keys.end());
    }
    if (j >= run.start && j < run.end) continue;
    children.push_back(parent.branch_child(j));
    if (j < n) {
      const auto key = parent.branch_key(j);
      if (!key) return std::unexpected(key.error());
      keys.push_back(**key);
    } else {
      // The last child has no key of its own. This placeholder keeps the two lists aligned and is
      // never pushed.
      keys.emplace_back();
    }
  }
  // A parent left with no children is reported upward as a deleted node.
  if (children.empty()) return DeleteDeletedLeaf{};
  BranchContent content;
  for (size_t j = 0; j < children.size(); ++j) {
    content.push_child(children[j]);
    // Keys go only between children, so the key after the final child is dropped.
    if (j + 1 < children.size()) content.push_key(keys[j]);
  }
  return rebuild_root(content, *pages_, format_.fixed_key_size());
}

std::expected<FlushOutcome, StorageError> BtreeCursorMut::rewrite_leaf(Direction direction,
                                                                       BtreeMut& tree) {
  fatal_assert(!removed_.empty(), "!self.state.removed_indexes.is_empty()");
  fatal_assert(!run_.has_value(), "no leaf run is open for a direct rewrite");
  fatal_assert(root_->has_value(), "delete requires a root");
  std::vector<size_t> removed = std::move(removed_);
  removed_.clear();
  std::sort(removed.begin(), removed.end());
  const size_t count = position_->count();
  fatal_assert(removed.back() < count, "removed index below the leaf's count");
  // The edge key is copied before the position is reset.
  auto key = copy_entry_key(*position_->leaf(), format_, is_forward(direction) ? count - 1 : 0);
  if (!key) return fail<FlushOutcome>(key.error());
  PageImpl leaf_page = *position_->leaf();
  std::vector<BtreeCursor::PathElement> path = position_->path();
  position_.reset();
  // The keep flag is read before it is cleared; it decides whether an in-place edit is allowed.
  const bool keep = keep_page_;
  keep_page_ = false;
  const PageNumber number = leaf_page.page_number();

  const auto rewritten = [&]() -> std::expected<DeleteStepResult, StorageError> {
    const auto leaf = open_leaf_page(leaf_page, format_);
    if (!leaf) return std::unexpected(leaf.error());
    // Removing every entry deletes the leaf, which is reported upward.
    if (removed.size() == count) return DeleteDeletedLeaf{};
    const auto all = leaf->leaf_length_of_pairs(0, count);
    if (!all) return std::unexpected(all.error());
    const auto keys = leaf->leaf_length_of_keys(0, count);
    if (!keys) return std::unexpected(keys.error());
    uint64_t removed_keys = 0;
    uint64_t removed_values = 0;
    for (const size_t i : removed) {
      const auto k = leaf->key_range(i);
      if (!k) return std::unexpected(k.error());
      const auto v = leaf->value_range(i);
      if (!v) return std::unexpected(v.error());
      removed_keys += k->end - k->start;
      removed_values += v->end - v->start;
    }
    const uint64_t size = leaf_node_size(count - removed.size(), *keys - removed_keys,
                                         (*all - *keys) - removed_values, format_.fixed_key_size(),
                                         format_.fixed_value_size);
    if (size < merge_threshold(pages_->page_size())) {
      // An underfull leaf is passed upward with its removal indexes, not rewritten here.
      return DeletePartialLeaf{leaf_page, removed};
    }
    if (!keep && pages_->uncommitted(number)) {
      // The read handle's buffer is dropped before the writable page is taken, so no other handle
      // to it is held during the edit.
      leaf_page = PageImpl(nullptr, number);
      auto writable = pages_->get_page_writable(number);
      if (!writable) return std::unexpected(writable.error());
      auto mutator =
          LeafMutator::open(*writable, format_.fixed_key_size(), format_.fixed_value_size);
      if (!mutator) return std::unexpected(mutator.error());
      mutator->remove_many(removed);
      return DeleteRewritten{number};
    }
    // Otherwise a new page is built without the removed entries.
    auto rebuilt = btree_leaf_rebuild_freed_tree(tree, leaf_page, removed);
    if (!rebuilt) return std::unexpected(rebuilt.error());
    return DeleteRewritten{rebuilt->page};
  }();
  if (!rewritten) return fail<FlushOutcome>(rewritten.error());
  DeleteStepResult result = std::move(*rewritten);
  // An in-place edit keeps the same page number, and that page must not be freed.
  const bool in_place = std::holds_alternative<DeleteRewritten>(result) &&
                        std::get<DeleteRewritten>(result).page == number;
  for (size_t level = path.size(); level > 0; --level) {
    auto climbed = btree_delete_branch_freed_tree(tree, std::move(path[level - 1].page),
                                                  path[level - 1].child, std::move(result));
    if (!climbed) return fail<FlushOutcome>(climbed.error());
    result = std::move(*climbed);
  }
  const uint64_t length = (*root_)->length;
  fatal_assert(length >= removed.size(), "cursor removed more entries than the tree contains");
  auto installed =
      btree_root_from_delete_result_freed_tree(tree, std::move(result), length - removed.size());
  if (!installed) return fail<FlushOutcome>(installed.error());
  // Only a replaced leaf page is freed or deferred.
  if (!in_place) free_or_defer(*pages_, number, tree.freed);
  return FlushReposition{std::move(*key)};
}

}  // namespace vost
