#include "tree_store/btree_cursor.h"

#include <string>
#include <utility>

#include "fatal.h"
#include "prefetch.h"

namespace vost {
namespace {

// How much of a leaf a cursor loads ahead on arriving at it: a whole leaf at the usual page
// sizes, and the start of a larger one.
constexpr size_t SCAN_PREFETCH_BYTES = 8192;

}  // namespace

std::expected<void, StorageError> BtreeCursor::seek(const CursorTarget& target) {
  poisoned_ = false;
  path_.clear();
  auto root = mem_->get_page(root_, hint_);
  if (!root) return poison<void>(root.error());
  return descend(std::move(*root), &target, Direction::Forward);
}

std::expected<void, StorageError> BtreeCursor::descend(PageImpl page, const CursorTarget* target,
                                                       Direction direction) {
  const bool forward = direction == Direction::Forward;
  for (;;) {
    const auto type = check_page_type(page.bytes(), page.page_number());
    if (!type) return poison<void>(type.error());
    if (*type == PageType::Leaf) {
      // A cursor usually goes on to read every entry of the leaf, in either direction: loading
      // its lines at once overlaps their misses (a large leaf only in part).
      prefetch_page(page.bytes(), SCAN_PREFETCH_BYTES);
      auto view = LeafAccessor::open(page, format_.fixed_key_size(), format_.fixed_value_size);
      if (!view) return poison<void>(view.error());
      size_t index = forward ? 0 : view->num_pairs();
      if (target != nullptr) {
        const auto position = view->leaf_bound_position(format_.key, *target);
        if (!position) return poison<void>(position.error());
        index = *position;
      }
      count_ = view->num_pairs();
      index_ = index;
      // The view borrows the page's buffer, which moving the handle into `leaf_` keeps.
      leaf_view_ = *view;
      leaf_ = std::move(page);
      return {};
    }
    const auto branch = BranchAccessor::open(page, format_.fixed_key_size());
    if (!branch) return poison<void>(branch.error());
    const size_t n = branch->num_keys();
    size_t child = forward ? 0 : n;
    if (target != nullptr) {
      switch (target->kind) {
        case CursorTarget::Kind::Start:
          child = 0;
          break;
        case CursorTarget::Kind::End:
          child = n;
          break;
        case CursorTarget::Kind::BeforeKey:
        case CursorTarget::Kind::AfterKey: {
          const auto found = branch->branch_child_for_key(format_.key, target->key);
          if (!found) return poison<void>(found.error());
          child = found->index;
          break;
        }
      }
    }
    if (path_.size() >= MAX_BTREE_DEPTH) {
      return poison<void>(StorageError::corrupted("Btree exceeded maximum depth"));
    }
    const PageNumber child_page = *branch->branch_child_page(child);
    path_.push_back({std::move(page), child, n});
    auto next = mem_->get_page(child_page, hint_);
    if (!next) return poison<void>(next.error());
    page = std::move(*next);
  }
}

std::expected<bool, StorageError> BtreeCursor::settle(Direction direction) {
  if (poisoned_) return std::unexpected(StorageError::previous_io());
  if (!leaf_.has_value()) return false;
  const bool forward = direction == Direction::Forward;
  // Leaves are never empty (the checked view refuses a count of 0), so one move reaches an entry.
  for (int moves = 0; moves < 2; ++moves) {
    if (forward ? index_ < count_ : index_ > 0) return true;
    const auto moved = move_to_next_leaf(direction);
    if (!moved || !*moved) return moved;
  }
  return forward ? index_ < count_ : index_ > 0;
}

std::expected<bool, StorageError> BtreeCursor::move_to_next_leaf(Direction direction) {
  const bool forward = direction == Direction::Forward;
  size_t level = path_.size();
  while (level > 0) {
    const PathElement& element = path_[level - 1];
    if (forward ? element.child + 1 <= element.num_keys : element.child > 0) break;
    --level;
  }
  if (level == 0) return false;
  path_.erase(path_.begin() + static_cast<std::ptrdiff_t>(level), path_.end());
  PathElement& element = path_.back();
  element.child = forward ? element.child + 1 : element.child - 1;
  PageNumber child_page;
  {
    const auto branch = BranchAccessor::open(element.page, format_.fixed_key_size());
    if (!branch) return poison<bool>(branch.error());
    child_page = *branch->branch_child_page(element.child);
  }
  auto child = mem_->get_page(child_page, hint_);
  if (!child) return poison<bool>(child.error());
  if (auto descended = descend(std::move(*child), nullptr, direction); !descended) {
    return std::unexpected(descended.error());
  }
  return true;
}

std::expected<LeafEntryRange, StorageError> BtreeCursor::range_at(size_t i) {
  fatal_assert(leaf_.has_value(), "cursor must be positioned");
  fatal_assert(i < count_, "cursor entry must exist");
  LeafEntryRange at;
  if (!leaf_view_->try_entry_at(i, at)) [[unlikely]] {
    const auto range = leaf_view_->leaf_entry_at(i);
    fatal_assert(!range, "an entry out of place is reported");
    return poison<LeafEntryRange>(range.error());
  }
  // Entries are compared with bounds and by callers in the key type's order, whose comparison
  // ends the process on a malformed key; a damaged stored key is reported here instead.
  if (!stored_key_is_valid(format_.key,
                           leaf_->bytes().subspan(at.key_start, at.key_end - at.key_start)))
      [[unlikely]] {
    return poison<LeafEntryRange>(
        leaf_corrupted(leaf_->page_number(), "Invalid key in pair " + std::to_string(i)));
  }
  return at;
}

std::expected<CursorEntry, StorageError> BtreeCursor::entry_at(size_t i) {
  const auto at = range_at(i);
  if (!at) return std::unexpected(at.error());
  return CursorEntry{*leaf_, *at};
}

std::expected<CursorEntry, StorageError> BtreeCursor::take_forward() {
  auto entry = entry_at(index_);
  if (entry) ++index_;
  return entry;
}

std::expected<CursorEntry, StorageError> BtreeCursor::take_backward() {
  fatal_assert(index_ > 0, "cursor entry must exist");
  auto entry = entry_at(index_ - 1);
  if (entry) --index_;
  return entry;
}

std::expected<LeafEntryRange, StorageError> BtreeCursor::take_forward_range() {
  auto at = range_at(index_);
  if (at) ++index_;
  return at;
}

std::expected<LeafEntryRange, StorageError> BtreeCursor::take_backward_range() {
  fatal_assert(index_ > 0, "cursor entry must exist");
  auto at = range_at(index_ - 1);
  if (at) --index_;
  return at;
}

}  // namespace vost
