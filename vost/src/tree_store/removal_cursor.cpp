/*
 * Runs a mutable range scan whose front and back ends move toward each other, removing or skipping
 * entries, with at most one end backed by a live `BtreeCursorMut` at a time. A parked end keeps a
 * `KeyBound` that re-seeks its gap, or a `ParkedSnapshot` that also keeps the leaf and its pending
 * removed indexes. `activate` parks the other end and re-seeks this one. It then either reattaches
 * those indexes, when the leaf is byte-identical, or removes the same keys one by one. `peek`,
 * `remove` and `skip` all pass through `settle`, which stops an end at the far end's bound. Freed
 * pages gathered locally go to the shared list on every put-back or park.
 */
#include "tree_store/removal_cursor.h"

#include <algorithm>

#include "fatal.h"

namespace vost {

namespace {

// The gap a parked bound re-creates, sought from the given side.
CursorTarget target_of(Side side, const KeyBound& bound) {
  // Front with an Included key seeks before the key, so the key itself is the next entry, and with
  // an Excluded key it seeks after it. The back end mirrors this.
  switch (bound.kind) {
    case KeyBound::Kind::Included:
      return side == Side::Front ? CursorTarget::before_key(bound.key)
                                 : CursorTarget::after_key(bound.key);
    case KeyBound::Kind::Excluded:
      return side == Side::Front ? CursorTarget::after_key(bound.key)
                                 : CursorTarget::before_key(bound.key);
    case KeyBound::Kind::Unbounded:
      return side == Side::Front ? CursorTarget::start() : CursorTarget::end();
  }
  // Reached only by a kind outside the three handled above.
  return CursorTarget::start();
}

// The bound that re-creates a positioned end's gap among the keys that remain after its
// removals are applied.
std::expected<KeyBound, StorageError> bound_of(Side side, const BtreeCursorMut& end) {
  const BtreeCursor& position = *end.position();
  const PageImpl& leaf = *position.leaf();
  const size_t index = position.index();
  const size_t count = position.count();
  // Front: when an entry lies ahead, its key is included. At the leaf's end, the last key is
  // excluded. The back end looks at index - 1, and at the leaf's start it excludes key 0. The
  // removed entries lie behind the end, so the entry ahead is one that stays.
  if (side == Side::Front) {
    if (index < count) {
      auto key = copy_entry_key(leaf, end.format(), index);
      if (!key) return std::unexpected(key.error());
      return KeyBound{KeyBound::Kind::Included, std::move(*key)};
    }
    auto key = copy_entry_key(leaf, end.format(), count - 1);
    if (!key) return std::unexpected(key.error());
    return KeyBound{KeyBound::Kind::Excluded, std::move(*key)};
  }
  if (index > 0) {
    auto key = copy_entry_key(leaf, end.format(), index - 1);
    if (!key) return std::unexpected(key.error());
    return KeyBound{KeyBound::Kind::Included, std::move(*key)};
  }
  auto key = copy_entry_key(leaf, end.format(), 0);
  if (!key) return std::unexpected(key.error());
  return KeyBound{KeyBound::Kind::Excluded, std::move(*key)};
}

const KeyBound& parked_bound(const RangeCursorMut::CursorEnd& end) {
  // Both parked forms carry a bound, and a live end has none, which is fatal.
  if (const auto* parked = std::get_if<RangeCursorMut::Parked>(&end)) return parked->bound;
  const auto* snapshot = std::get_if<RangeCursorMut::ParkedSnapshot>(&end);
  fatal_assert(snapshot != nullptr, "end must be parked");
  return snapshot->bound;
}

// The entry ahead of a settled end: entry `index` forward, `index - 1` backward.
std::expected<CursorEntry, StorageError> entry_ahead(const BtreeCursorMut& end, Side side) {
  fatal_assert(end.positioned(), "end is positioned");
  const BtreeCursor& position = *end.position();
  const PageImpl& leaf = *position.leaf();
  fatal_assert(side == Side::Front ? position.index() < position.count() : position.index() > 0,
               "cursor entry must exist");
  // Forward, the entry ahead is at the cursor's index; backward, it is the one just before it.
  const size_t i = side == Side::Front ? position.index() : position.index() - 1;
  const auto accessor =
      LeafAccessor::open(leaf, end.format().fixed_key_size(), end.format().fixed_value_size);
  if (!accessor) return std::unexpected(accessor.error());
  const auto range = accessor->leaf_entry_at(i);
  if (!range) return std::unexpected(range.error());
  fatal_assert(range->has_value(), "cursor entry must exist");
  return CursorEntry{leaf, **range};
}

}  // namespace

// Both ends start parked on the caller's bounds. No cursor is built until an end is first settled.
RangeCursorMut::RangeCursorMut(std::optional<BtreeHeader>& root, MutationPages& pages,
                               std::vector<PageNumber>& freed, std::mutex* freed_mutex,
                               TreeFormat format, KeyBound start, KeyBound end)
    : root_(&root),
      pages_(&pages),
      freed_(&freed),
      freed_mutex_(freed_mutex),
      format_(format),
      ends_{Parked{std::move(start)}, Parked{std::move(end)}} {}

BtreeCursorMut& RangeCursorMut::live(Side side) {
  auto* live = std::get_if<Live>(&ends_[index_of(side)]);
  fatal_assert(live != nullptr, "end must be live");
  return *live->end;
}

void RangeCursorMut::release_local_freed() {
  if (local_freed_.empty()) return;
  // The lock is taken only when a shared mutex was given. Otherwise the freed list is updated
  // unguarded.
  std::unique_lock<std::mutex> lock;
  if (freed_mutex_ != nullptr) lock = std::unique_lock<std::mutex>(*freed_mutex_);
  for (const PageNumber page : local_freed_) conditional_free(*pages_, page, *freed_);
  local_freed_.clear();
}

// Carries the live end's poison over to the whole range before releasing the locally freed pages.
void RangeCursorMut::put_back(Side side) {
  if (const auto* live = std::get_if<Live>(&ends_[index_of(side)]);
      live != nullptr && live->end->poisoned()) {
    poisoned_ = true;
  }
  release_local_freed();
}

// Every unpark builds a fresh cursor from the current root, so it sees the tree as the other end
// left it.
std::expected<std::unique_ptr<BtreeCursorMut>, StorageError> RangeCursorMut::unpark(
    Side side, const KeyBound& bound) {
  auto end = std::make_unique<BtreeCursorMut>(*pages_, *root_, format_);
  if (auto sought = end->seek(target_of(side, bound)); !sought) {
    return std::unexpected(sought.error());
  }
  return end;
}

std::expected<void, StorageError> RangeCursorMut::park(Side side) {
  // Marked unsettled first, so the next settle re-seeks even when this end was already parked.
  unsettled_[index_of(side)] = true;
  auto* live = std::get_if<Live>(&ends_[index_of(side)]);
  if (live == nullptr) return {};
  std::unique_ptr<BtreeCursorMut> end = std::move(live->end);
  // The slot holds an unbounded bound while the cursor is held locally. If the bound cannot be
  // taken, the end stays parked unbounded, and its cursor is poisoned.
  ends_[index_of(side)] = Parked{KeyBound::unbounded()};
  std::expected<void, StorageError> result;
  CursorEnd parked = Parked{KeyBound::unbounded()};
  if (!end->positioned()) {
    fatal_assert(end->removed_indexes().empty(), "pending removals require a position");
  } else {
    auto bound = bound_of(side, *end);
    if (!bound) {
      end->poison();
      result = std::unexpected(bound.error());
    } else if (!end->removed_indexes().empty()) {
      // Pending removals move into the snapshot together with the leaf, and the cursor's list is
      // emptied.
      parked = ParkedSnapshot{std::move(*bound), *end->position()->leaf(),
                              std::move(end->removed_indexes())};
      end->removed_indexes().clear();
    } else {
      parked = Parked{std::move(*bound)};
    }
  }
  // The run is flushed only when no error came earlier. The parked form is stored whatever the
  // flush returns.
  if (result && end->run().has_value()) {
    BtreeMut tree = local_tree();
    result = end->flush_run(tree);
  }
  if (end->poisoned()) poisoned_ = true;
  ends_[index_of(side)] = std::move(parked);
  release_local_freed();
  return result;
}

std::expected<void, StorageError> RangeCursorMut::activate(Side side) {
  CursorEnd& slot = ends_[index_of(side)];
  if (std::holds_alternative<Live>(slot)) return {};
  // Parking the other end first keeps only one end live.
  if (auto parked = park(other(side)); !parked) return parked;
  const KeyBound bound = parked_bound(slot);
  auto end = unpark(side, bound);
  if (!end) return std::unexpected(end.error());
  if (auto* snapshot = std::get_if<ParkedSnapshot>(&slot)) {
    const auto old_bytes = snapshot->leaf.bytes();
    // A leaf with the same bytes as at park time means the recorded indexes still name the same
    // entries.
    const bool unchanged = (*end)->positioned() && [&] {
      const auto new_bytes = (*end)->position()->leaf()->bytes();
      return new_bytes.size() == old_bytes.size() &&
             std::equal(new_bytes.begin(), new_bytes.end(), old_bytes.begin());
    }();
    if (unchanged) {
      (*end)->removed_indexes() = std::move(snapshot->removed);
      (*end)->set_keep_page();
    } else {
      // A rewrite changed the leaf since the park: the same entries are removed by key.
      end->reset();
      ParkedSnapshot taken = std::move(*snapshot);
      // The slot becomes a plain bound before any removal, so a failure midway leaves no snapshot
      // to replay, and sets poisoned_.
      slot = Parked{bound};
      for (const size_t index : taken.removed) {
        auto key = copy_entry_key(taken.leaf, format_, index);
        if (!key) {
          poisoned_ = true;
          return std::unexpected(key.error());
        }
        BtreeMut tree = local_tree();
        // Each key is removed through the tree without in-place edits, and the end is sought again
        // afterwards because these removals change the tree.
        auto removed = btree_remove(tree, *key, RemoveOptions{.allow_in_place = false});
        release_local_freed();
        if (!removed) {
          poisoned_ = true;
          return std::unexpected(removed.error());
        }
      }
      end = unpark(side, bound);
      if (!end) return std::unexpected(end.error());
    }
  }
  slot = Live{std::move(*end)};
  return {};
}

// Example: a front entry with key k, and a back end parked on Excluded m, is inside only when k <
// m; with Included m, k <= m also counts.
bool RangeCursorMut::inside_far_bound(std::span<const uint8_t> key, Side side) const {
  const CursorEnd& far = ends_[index_of(other(side))];
  fatal_assert(!std::holds_alternative<Live>(far),
               "peer end must be parked while this end is live");
  const KeyBound& bound = parked_bound(far);
  if (bound.kind == KeyBound::Kind::Unbounded) return true;
  const auto order = format_.key.compare(key, bound.key);
  if (side == Side::Front) {
    return bound.kind == KeyBound::Kind::Included ? order <= 0 : order < 0;
  }
  return bound.kind == KeyBound::Kind::Included ? order >= 0 : order > 0;
}

std::expected<bool, StorageError> RangeCursorMut::settle(Side side) {
  // Once poisoned, every later settle fails with previous_io.
  if (poisoned_) return std::unexpected(StorageError::previous_io());
  if (!unsettled_[index_of(side)]) return true;
  if (auto activated = activate(side); !activated) return std::unexpected(activated.error());
  BtreeCursorMut& end = live(side);
  BtreeMut tree = local_tree();
  auto settled = end.settle(direction_of(side), tree);
  put_back(side);
  // An error, or no entry in this direction, returns here and leaves the end unsettled.
  if (!settled || !*settled) return settled;
  auto entry = entry_ahead(end, side);
  if (!entry) {
    end.poison();
    put_back(side);
    return std::unexpected(entry.error());
  }
  // An entry past the far bound ends the scan without marking the end settled, so each call checks
  // again.
  if (!inside_far_bound(entry->key(), side)) return false;
  unsettled_[index_of(side)] = false;
  return true;
}

std::expected<std::optional<CursorEntry>, StorageError> RangeCursorMut::peek(Side side) {
  auto settled = settle(side);
  if (!settled) return std::unexpected(settled.error());
  if (!*settled) return std::nullopt;
  auto entry = entry_ahead(live(side), side);
  if (!entry) return std::unexpected(entry.error());
  return std::optional<CursorEntry>(std::move(*entry));
}

std::expected<std::optional<RangeCursorMut::Taken>, StorageError> RangeCursorMut::settle_and_take(
    Side side) {
  auto settled = settle(side);
  if (!settled) return std::unexpected(settled.error());
  if (!*settled) return std::nullopt;
  // Taking moves the end past its entry, so it is unsettled again. The underlying cursor is
  // settled again because `settle` returns early for an end already marked settled.
  unsettled_[index_of(side)] = true;
  BtreeCursorMut& end = live(side);
  BtreeMut tree = local_tree();
  auto again = end.settle(direction_of(side), tree);
  if (!again) {
    put_back(side);
    return std::unexpected(again.error());
  }
  fatal_assert(*again, "a settled entry can be taken");
  BtreeCursor& position = *end.position();
  const bool forward = side == Side::Front;
  // The index is read before the take moves the position, so it names the taken entry's slot in
  // the leaf.
  const size_t index = forward ? position.index() : position.index() - 1;
  auto entry = forward ? position.take_forward() : position.take_backward();
  if (!entry) {
    end.poison();
    put_back(side);
    return std::unexpected(entry.error());
  }
  return std::optional<Taken>(Taken{index, std::move(*entry)});
}

std::expected<std::optional<std::pair<AccessGuard, AccessGuard>>, StorageError>
RangeCursorMut::remove(Side side) {
  auto taken = settle_and_take(side);
  if (!taken) return std::unexpected(taken.error());
  if (!taken->has_value()) return std::nullopt;
  BtreeCursorMut& end = live(side);
  std::vector<size_t>& removed = end.removed_indexes();
  const size_t index = (*taken)->index;
  // Front removals must grow and back removals must shrink, the order the leaf flush relies on.
  fatal_assert(
      removed.empty() || (side == Side::Front ? index > removed.back() : index < removed.back()),
      "removed indexes must be recorded monotonically in the scan direction");
  removed.push_back(index);
  // The index is only recorded here; the leaf keeps the entry until the removals are flushed.
  end.set_keep_page();
  CursorEntry& entry = (*taken)->entry;
  const LeafEntryRange& range = entry.range;
  // The key guard takes a handle on the entry's page and the value guard takes over the entry's
  // own, so the key must be built first.
  AccessGuard key(EitherPage(entry.page), range.key_start, range.key_end - range.key_start);
  AccessGuard value(EitherPage(std::move(entry.page)), range.value_start,
                    range.value_end - range.value_start);
  put_back(side);
  return std::optional<std::pair<AccessGuard, AccessGuard>>(std::in_place, std::move(key),
                                                            std::move(value));
}

std::expected<bool, StorageError> RangeCursorMut::skip(Side side) {
  auto taken = settle_and_take(side);
  if (!taken) return std::unexpected(taken.error());
  if (!taken->has_value()) return false;
  // The taken entry is dropped, and nothing is recorded for it.
  put_back(side);
  return true;
}

std::expected<void, StorageError> RangeCursorMut::flush_removals(Side side) {
  if (poisoned_) return std::unexpected(StorageError::previous_io());
  CursorEnd& slot = ends_[index_of(side)];
  // A plain parked end has no pending removals. A snapshot is made live first, so its removals are
  // either reattached or already applied by key.
  if (std::holds_alternative<Parked>(slot)) return {};
  if (std::holds_alternative<ParkedSnapshot>(slot)) {
    if (auto activated = activate(side); !activated) return activated;
  }
  BtreeCursorMut& end = live(side);
  std::expected<void, StorageError> result;
  // The end keeps its place: the bound is taken before the rewrite drops the position.
  std::optional<KeyBound> bound;
  if (end.poisoned()) {
    result = std::unexpected(StorageError::previous_io());
  } else if (end.positioned()) {
    auto taken = bound_of(side, end);
    if (!taken) {
      end.poison();
      result = std::unexpected(taken.error());
    } else {
      bound = std::move(*taken);
    }
  }
  if (result) {
    BtreeMut tree = local_tree();
    if (end.positioned() && !end.removed_indexes().empty()) {
      // Flushing uses the open run's direction when there is one, otherwise this end's scan
      // direction.
      const Direction direction = end.run().has_value() ? end.run()->direction : direction_of(side);
      auto flushed = end.flush_leaf(direction, tree);
      if (!flushed) result = std::unexpected(flushed.error());
    }
    if (result) result = end.flush_run(tree);
  }
  put_back(side);
  // If the flush dropped the position, the end parks on the bound taken before. The run is already
  // flushed, so no second park is needed.
  if (result && bound.has_value() && !end.positioned()) {
    unsettled_[index_of(side)] = true;
    slot = Parked{std::move(*bound)};
    return {};
  }
  // Otherwise `park` records the current bound. A flush error takes precedence over one from
  // parking.
  auto parked = park(side);
  if (!result) return result;
  return parked;
}

}  // namespace vost
