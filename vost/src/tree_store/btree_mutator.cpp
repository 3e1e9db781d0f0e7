/*
 * Changes one B-tree by copy-on-write: inserting or replacing a pair (`Inserter`), removing a key
 * (`Remover` and the branch-delete helpers), and overwriting a value in place along a path of
 * uncommitted pages. Each change descends recursively from the root to a leaf, and each level
 * returns a step result to its parent. On insert that is the child to store plus an optional
 * sibling with its separator; on delete it says whether the child was rewritten, emptied, left
 * partial or collapsed. A page of the running transaction is edited in place where it fits. A
 * committed page is first checked against the checksum its parent holds, then copied or rebuilt,
 * and its number is queued in `tree.freed`; an uncommitted page that is replaced is freed at once.
 * The root header's page, checksum and length are written last, by `btree_insert`, `btree_remove`
 * or `btree_replace_inplace`.
 */
#include "tree_store/btree_mutator.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "fatal.h"
#include "prefetch.h"
#include "tree_store/page_mutator.h"

namespace vost {
namespace {

// Passes on the error of a failed result whatever its value type, so each check below stays one
// line.
template <typename T>
std::unexpected<StorageError> fail(const std::expected<T, StorageError>& result) {
  return std::unexpected(result.error());
}

// Reported when the stored length disagrees with the entries actually present. For example, a
// stored 7 against a root leaf left with 6 is corruption.
StorageError length_mismatch(uint64_t stored, uint64_t found) {
  return StorageError::corrupted("Btree length " + std::to_string(stored) + " does not match the " +
                                 std::to_string(found) + " entries found");
}

StorageError too_deep() { return StorageError::corrupted("Btree exceeded maximum depth"); }

// Used when a merge partner found beside a child turns out to be the wrong node type.
StorageError wrong_node_kind(PageNumber page, std::string_view expected) {
  return StorageError::corrupted("Page " + to_string(page) + " is not a " + std::string(expected) +
                                 " where the tree needs one");
}

std::vector<uint8_t> copy_of(std::span<const uint8_t> bytes) {
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// A guard reading a value through a shared reference to its old page's buffer.
AccessGuard shared_guard(PageImpl page, ByteRange range) {
  // The guard holds the reference it is given. The callers below make it before they free or
  // release that page, so the old value is still read from the old buffer.
  return AccessGuard(EitherPage(std::move(page)), range.start, range.end - range.start);
}

// Opens `page` as a leaf and returns where entry i's value begins; this is the offset handed back
// in an `InsertedValue`.
std::expected<size_t, StorageError> value_start_in(const PageMut& page, const TreeFormat& format,
                                                   size_t i) {
  const auto leaf = LeafAccessor::open(page, format.fixed_key_size(), format.fixed_value_size);
  if (!leaf) return fail(leaf);
  const auto range = leaf->value_range(i);
  if (!range) return fail(range);
  return range->start;
}

// A new page with a copy of the used bytes of `leaf`, for an in-place edit that leaves it with
// `new_used` bytes; nothing when the leaf or the edited leaf passes one page (the copy would not
// be the page a rebuild allocates). The leaf is checked whole first: the copy is edited without
// another check. The bytes equal a rebuild's, since every edit leaves the builders' layout.
std::expected<std::optional<PageMut>, StorageError> copy_leaf_for_edit(MutationPages& pages,
                                                                       const LeafAccessor& leaf,
                                                                       uint64_t new_used) {
  const uint64_t used = leaf.total_length();
  // For example, with a 4096-byte page, a leaf using 4000 bytes that would grow to 4030 gets
  // nothing here, and the caller rebuilds it instead (possibly splitting).
  if (used > pages.page_size() || new_used > pages.page_size()) return std::optional<PageMut>();
  if (auto ends = check_leaf_ends(leaf); !ends) return std::unexpected(ends.error());
  auto copy = pages.allocate_page(new_used);
  if (!copy) return fail(copy);
  std::memcpy(copy->bytes_mut().data(), leaf.page().data(), used);
  return std::optional<PageMut>(std::move(*copy));
}

// A committed page whose bytes a change is about to carry into a new page, checked against the
// checksum its parent (or the root slot) holds for it. Reads trust the file, but a copy would
// seal damaged bytes under a fresh checksum at the commit, and the damage could no longer be
// found. Pages of the running transaction are not checked: they never left its control.
std::expected<void, StorageError> check_before_copy(MutationPages& pages, const PageImpl& page,
                                                    Checksum expected, const TreeFormat& format) {
  const PageNumber number = page.page_number();
  if (pages.uncommitted(number)) return {};
  const auto type = check_page_type(page.bytes(), number);
  if (!type) return fail(type);
  // The checksum is recomputed from the bytes and the page number by the page's own type, leaf or
  // branch, and then compared with the stored one.
  const auto actual =
      *type == PageType::Leaf
          ? leaf_checksum(page.bytes(), number, format.fixed_key_size(), format.fixed_value_size)
          : branch_checksum(page.bytes(), number, format.fixed_key_size());
  if (!actual) return fail(actual);
  if (*actual != expected) {
    return std::unexpected(StorageError::corrupted(
        "Page " + to_string(number) + " does not match the checksum its parent holds for it"));
  }
  return {};
}

// A leaf a change is about to search and edit: the search reads scattered lines of it, and the
// edit (in place or on a copy) moves or copies most of it. A page from the cache is usually cold,
// so up to one page of it is loaded at once and those misses overlap instead of following each
// other. Only a hint: it changes no result.
void prefetch_leaf(const PageImpl& leaf, size_t page_size) {
  prefetch_page(leaf.bytes(), page_size);
}

// ---- Insert -------------------------------------------------------------------------------------

struct Sibling {
  // The key the parent stores between the step's `new_root` and `child`, made by
  // `separator_between` from the keys on either side.
  std::vector<uint8_t> separator;
  BranchChild child;
};

// The outcome of one level of an insert. `new_root` replaces the child the parent followed. With
// `sibling`, the parent also gains a key and a child to the right of `new_root`. `inserted` gives
// the new value's page and place. `old_value` holds the replaced value and is set only when the
// key was already present.
struct InsertStep {
  BranchChild new_root;
  std::optional<Sibling> sibling;
  InsertedValue inserted;
  std::optional<AccessGuard> old_value;
};

// Carries one key and one value down the tree; `step` recurses once per level. The format, fixed
// sizes and page size are read from the tree once, at construction.
class Inserter {
 public:
  Inserter(BtreeMut& tree, std::span<const uint8_t> key, std::span<const uint8_t> value)
      : tree_(tree),
        pages_(tree.pages),
        format_(tree.format),
        fixed_key_(tree.format.fixed_key_size()),
        fixed_value_(tree.format.fixed_value_size),
        page_size_(tree.pages.page_size()),
        key_(key),
        value_(value) {}

  // `checksum` is what the parent (or the root slot) holds for `page`. `rightmost` stays true only
  // while every branch above followed its last child. `depth` counts the pages above this one;
  // reaching MAX_MUTATION_DEPTH is reported as corruption.
  std::expected<InsertStep, StorageError> step(PageImpl page, Checksum checksum, bool rightmost,
                                               size_t depth) {
    if (depth >= MAX_MUTATION_DEPTH) return std::unexpected(too_deep());
    const auto type = check_page_type(page.bytes(), page.page_number());
    if (!type) return fail(type);
    if (*type == PageType::Leaf) {
      prefetch_leaf(page, page_size_);
      return leaf_step(std::move(page), checksum, rightmost);
    }
    return branch_step(std::move(page), checksum, rightmost, depth);
  }

  // A one-entry leaf holding the new pair.
  std::expected<InsertedValue, StorageError> lone_leaf() {
    LeafBuilder builder(pages_, 1, fixed_key_, fixed_value_);
    builder.push(key_, value_);
    auto page = builder.build();
    if (!page) return fail(page);
    // The value's offset is read back from the built page, not worked out here, so it always
    // matches the builder's layout.
    const auto offset = value_start_in(*page, format_, 0);
    if (!offset) return fail(offset);
    return InsertedValue{std::move(*page), *offset, value_.size()};
  }

 private:
  [[nodiscard]] uint64_t entry_cost() const {
    // The bytes one new pair adds to a leaf: the key and the value, plus 4 for each of them
    // without a fixed size. For example, a variable 10-byte key with a fixed 8-byte value costs 10
    // + 8 + 4 = 22.
    return key_.size() + value_.size() + (fixed_key_ ? 0 : 4) + (fixed_value_ ? 0 : 4);
  }

  std::expected<InsertStep, StorageError> leaf_step(PageImpl page, Checksum checksum,
                                                    bool rightmost) {
    const PageNumber number = page.page_number();
    const auto leaf = LeafAccessor::open(page, fixed_key_, fixed_value_);
    if (!leaf) return fail(leaf);
    // `found` gives the key's position when it is present, otherwise the position it would take
    // among the n entries (0 to n).
    const auto found = leaf->leaf_find(format_.key, key_);
    if (!found) return fail(found);
    const size_t n = leaf->num_pairs();
    const uint64_t used = leaf->total_length();
    // Whether the leaf belongs to the running transaction decides every path below. Only an
    // uncommitted leaf is edited in place; a committed one is checked, then copied or rebuilt.
    const bool uncommitted = pages_.uncommitted(number);

    // The key is present, so its value is replaced. The old value comes back as `old_value`, which
    // also tells `btree_insert` not to count a new entry.
    if (found->found) {
      const size_t i = found->position;
      const auto old_range = leaf->value_range(i);
      if (!old_range) return fail(old_range);
      const size_t old_len = old_range->end - old_range->start;
      // A committed leaf is always copied or rebuilt for a replace, so its checksum is checked
      // first.
      if (!uncommitted) {
        if (auto checked = check_before_copy(pages_, page, checksum, format_); !checked) {
          return fail(checked);
        }
      }
      if (uncommitted) {
        // `leaf_fits_replace_in_place` decides whether entry i can take the new value within this
        // page. When it cannot, the uncommitted leaf falls through to the rebuild below.
        const auto fits = leaf_fits_replace_in_place(*leaf, i, value_.size());
        if (!fits) return fail(fits);
        if (*fits) {
          // The old value is copied out before the edit overwrites it; this guard owns its bytes
          // rather than holding the page.
          auto old = AccessGuard::owned(copy_of(page.bytes().subspan(old_range->start, old_len)));
          // The read reference is dropped before the page is asked for writing, so this step
          // shares no handle to the buffer it edits.
          page = PageImpl(nullptr, number);
          auto writable = pages_.get_page_writable(number);
          if (!writable) return fail(writable);
          auto mutator = LeafMutator::open(*writable, fixed_key_, fixed_value_);
          if (!mutator) return fail(mutator);
          mutator->update_value(i, value_);
          return InsertStep{{number, DEFERRED_CHECKSUM},
                            std::nullopt,
                            {std::move(*writable), old_range->start, value_.size()},
                            std::move(old)};
        }
      } else if (old_len == value_.size()) {
        // Only a committed leaf gets here: an uncommitted one always takes the in-place path.
        // The copy is edited in place later without another check, so it is checked whole now.
        if (auto ends = check_leaf_ends(*leaf); !ends) return fail(ends);
        // The copy has the old page's full size and differs from it only in the value's bytes. The
        // old page stays readable through `shared_guard` while its number waits in `freed`.
        auto copy = pages_.allocate_page(page.bytes().size());
        if (!copy) return fail(copy);
        const std::span<uint8_t> out = copy->bytes_mut();
        std::memcpy(out.data(), page.bytes().data(), page.bytes().size());
        // An empty value has nothing to copy, and the data pointer of an empty span may be null,
        // which memcpy must not be given.
        if (!value_.empty()) std::memcpy(out.data() + old_range->start, value_.data(), old_len);
        const PageNumber copy_number = copy->page_number();
        tree_.freed.push_back(number);
        return InsertStep{{copy_number, DEFERRED_CHECKSUM},
                          std::nullopt,
                          {std::move(*copy), old_range->start, value_.size()},
                          shared_guard(std::move(page), *old_range)};
      }
      // Every other replace rebuilds the leaf: an uncommitted leaf whose value does not fit in
      // place, or a committed leaf whose value changes length.
      return rebuild_leaf(std::move(page), *leaf, i, true, uncommitted, *old_range);
    }

    const size_t j = found->position;
    if (n == 1 && used >= page_size_) {
      // The one entry fills a page or more: it is never copied; the new pair gets its own leaf.
      const auto existing = leaf->leaf_key(0);
      if (!existing) return fail(existing);
      auto lone = lone_leaf();
      if (!lone) return fail(lone);
      // The old leaf is kept as it stands with its stored checksum, so its large entry is neither
      // copied nor checked.
      const BranchChild old_child{number, checksum};
      const BranchChild new_child{lone->page.page_number(), DEFERRED_CHECKSUM};
      // j is 0 or 1 here because the leaf holds one entry. With j == 1 the new key sorts after the
      // existing one, so the old leaf stays on the left and the new leaf becomes its sibling. With
      // j == 0 the two swap places.
      if (j == 1) {
        return InsertStep{old_child,
                          Sibling{separator_between(format_.key, *existing, key_), new_child},
                          std::move(*lone), std::nullopt};
      }
      return InsertStep{new_child,
                        Sibling{separator_between(format_.key, key_, *existing), old_child},
                        std::move(*lone), std::nullopt};
    }
    // An uncommitted leaf with room takes the pair in place and keeps its page number.
    if (uncommitted && leaf_fits_insert_in_place(*leaf, j, key_.size(), value_.size())) {
      page = PageImpl(nullptr, number);
      auto writable = pages_.get_page_writable(number);
      if (!writable) return fail(writable);
      auto mutator = LeafMutator::open(*writable, fixed_key_, fixed_value_);
      if (!mutator) return fail(mutator);
      mutator->insert(j, key_, value_);
      const auto offset = value_start_in(*writable, format_, j);
      if (!offset) return fail(offset);
      return InsertStep{{number, DEFERRED_CHECKSUM},
                        std::nullopt,
                        {std::move(*writable), *offset, value_.size()},
                        std::nullopt};
    }
    // This covers appending past the last key of the tree's last leaf when that leaf is full, by
    // bytes or by entry count. The leaf is left unchanged with its stored checksum, and the pair
    // starts a new leaf to its right. For example, with a 4096-byte page, 4080 used plus a cost of
    // 22 gives 4102 > 4096.
    if (rightmost && j == n && (used + entry_cost() > page_size_ || n == MAX_NODE_ENTRIES)) {
      // Ascending inserts fill the last leaf to a page, then start the next one.
      const auto last = leaf->leaf_key(n - 1);
      if (!last) return fail(last);
      auto lone = lone_leaf();
      if (!lone) return fail(lone);
      return InsertStep{{number, checksum},
                        Sibling{separator_between(format_.key, *last, key_),
                                {lone->page.page_number(), DEFERRED_CHECKSUM}},
                        std::move(*lone),
                        std::nullopt};
    }
    // A committed leaf is copied or rebuilt from here on, so it is checked first. An uncommitted
    // leaf reaches this point only when it lacks room for the pair.
    if (!uncommitted) {
      if (auto checked = check_before_copy(pages_, page, checksum, format_); !checked) {
        return fail(checked);
      }
    }
    // `n < MAX_NODE_ENTRIES` keeps the edited copy within the entry limit. When the bytes would
    // pass a page, `copy_leaf_for_edit` gives nothing and the leaf is rebuilt below.
    if (!uncommitted && n < MAX_NODE_ENTRIES) {
      // A committed leaf that keeps one page: copied and edited instead of rebuilt entry by entry.
      auto copy = copy_leaf_for_edit(pages_, *leaf, used + entry_cost());
      if (!copy) return fail(copy);
      if (copy->has_value()) {
        PageMut& edited = **copy;
        auto mutator = LeafMutator::open(edited, fixed_key_, fixed_value_);
        if (!mutator) return fail(mutator);
        mutator->insert(j, key_, value_);
        const auto offset = value_start_in(edited, format_, j);
        if (!offset) return fail(offset);
        const PageNumber copy_number = edited.page_number();
        // The old page is given up. Since it is committed here, its number joins `freed` rather
        // than being freed at once.
        release_page(pages_, page, tree_.freed);
        return InsertStep{{copy_number, DEFERRED_CHECKSUM},
                          std::nullopt,
                          {std::move(edited), *offset, value_.size()},
                          std::nullopt};
      }
    }
    // Reached by an uncommitted leaf without room, or by a committed leaf too full or too large to
    // copy. It is rebuilt entry by entry and split if needed.
    return rebuild_leaf(std::move(page), *leaf, j, false, uncommitted, ByteRange{});
  }

  // Rebuilds the leaf with entry `index` replaced (found) or the new pair inserted at `index`.
  std::expected<InsertStep, StorageError> rebuild_leaf(PageImpl page, const LeafAccessor& leaf,
                                                       size_t index, bool found, bool uncommitted,
                                                       ByteRange old_range) {
    const size_t n = leaf.num_pairs();
    // The builder gets room for n + 1 entries to cover an inserted pair; a replace pushes only n.
    LeafBuilder builder(pages_, n + 1, fixed_key_, fixed_value_);
    for (size_t e = 0; e < n; ++e) {
      // The new pair is pushed just before entry `index` so the order stays sorted. When `index ==
      // n`, it is pushed after the loop instead.
      if (!found && e == index) builder.push(key_, value_);
      const auto entry = leaf.leaf_entry(e);
      if (!entry) return fail(entry);
      builder.push((*entry)->key, found && e == index ? value_ : (*entry)->value);
    }
    if (!found && index == n) builder.push(key_, value_);

    BranchChild new_root;
    std::optional<Sibling> sibling;
    std::optional<InsertedValue> inserted;
    // The rebuilt entries go into one page when they fit. Otherwise `build_split` makes two
    // leaves, and the leaf holding `index` gives the inserted value's place.
    if (!leaf_needs_split(builder.num_pairs(), builder.required_size(), page_size_)) {
      auto single = builder.build();
      if (!single) return fail(single);
      const auto offset = value_start_in(*single, format_, index);
      if (!offset) return fail(offset);
      new_root = {single->page_number(), DEFERRED_CHECKSUM};
      inserted.emplace(InsertedValue{std::move(*single), *offset, value_.size()});
    } else {
      auto split = builder.build_split();
      if (!split) return fail(split);
      std::vector<uint8_t> separator =
          separator_between(format_.key, split->last_left_key, split->first_right_key);
      new_root = {split->left.page_number(), DEFERRED_CHECKSUM};
      sibling = Sibling{std::move(separator), {split->right.page_number(), DEFERRED_CHECKSUM}};
      PageMut& holder = index < split->left_pairs ? split->left : split->right;
      // For example, 10 pairs split 6 and 4, so index 7 lies in the right leaf at 7 - 6 = 1.
      const size_t at = index < split->left_pairs ? index : index - split->left_pairs;
      const auto offset = value_start_in(holder, format_, at);
      if (!offset) return fail(offset);
      inserted.emplace(InsertedValue{std::move(holder), *offset, value_.size()});
    }
    InsertStep result{new_root, std::move(sibling), std::move(*inserted), std::nullopt};

    const PageNumber number = page.page_number();
    // A replaced value stays readable through its old page, and the guard is taken before that
    // page is dealt with. An uncommitted page is freed at once; a committed one is queued in
    // `freed`. A plain insert only releases the old page.
    if (found) {
      if (uncommitted) {
        result.old_value = shared_guard(std::move(page), old_range);
        btree_free_page(pages_, number);
      } else {
        tree_.freed.push_back(number);
        result.old_value = shared_guard(std::move(page), old_range);
      }
    } else {
      release_page(pages_, page, tree_.freed);
    }
    return result;
  }

  // The chosen child is stepped first. Its outcome decides whether this branch stays as it is,
  // takes a new child pointer (in place or in a copy), or is rebuilt with an extra child.
  std::expected<InsertStep, StorageError> branch_step(PageImpl page, Checksum checksum,
                                                      bool rightmost, size_t depth) {
    const PageNumber number = page.page_number();
    const auto branch = BranchAccessor::open(page, fixed_key_);
    if (!branch) return fail(branch);
    const auto target = branch->branch_child_for_key(format_.key, key_);
    if (!target) return fail(target);
    const size_t c = target->index;
    const size_t k = branch->num_keys();
    const BranchChild stored = branch->branch_child(c);
    auto child = pages_.get_page(stored.page, ReadHint::MaybeDirty);
    if (!child) return fail(child);
    // `rightmost` carries on only along the last child, where c == k.
    auto below = step(std::move(*child), stored.checksum, rightmost && c == k, depth + 1);
    if (!below) return fail(below);

    if (!below->sibling.has_value()) {
      // The child's step returned exactly the child stored here, so this branch is unchanged and
      // reports its own page and checksum.
      if (below->new_root == stored) {
        below->new_root = {number, checksum};
        return std::move(*below);
      }
      // An uncommitted branch takes the new child pointer in place and keeps its number.
      if (pages_.uncommitted(number)) {
        page = PageImpl(nullptr, number);
        auto writable = pages_.get_page_writable(number);
        if (!writable) return fail(writable);
        auto mutator = BranchMutator::open(*writable);
        if (!mutator) return fail(mutator);
        mutator->write_child(c, below->new_root.page, below->new_root.checksum);
        below->new_root = {number, DEFERRED_CHECKSUM};
        return std::move(*below);
      }
      // A committed branch is checked, copied whole and only child c's pointer rewritten, since no
      // key or child count changes.
      if (auto checked = check_before_copy(pages_, page, checksum, format_); !checked) {
        return fail(checked);
      }
      auto copy = pages_.allocate_page(page.bytes().size());
      if (!copy) return fail(copy);
      std::memcpy(copy->bytes_mut().data(), page.bytes().data(), page.bytes().size());
      auto mutator = BranchMutator::open(*copy);
      if (!mutator) return fail(mutator);
      mutator->write_child(c, below->new_root.page, below->new_root.checksum);
      below->new_root = {copy->page_number(), DEFERRED_CHECKSUM};
      release_page(pages_, page, tree_.freed);
      return std::move(*below);
    }

    // An uncommitted branch that never left memory takes the new child in place when the
    // rebuild would write one page of the same order: the same bytes without a new page.
    const uint64_t grown =
        branch->total_length() + 24 + (fixed_key_ ? 0 : 4) + below->sibling->separator.size();
    // For example, total_length 3000 with variable keys and a 12-byte separator gives grown 3000 +
    // 24 + 4 + 12 = 3040. That fits a 4096-byte page, so an order-0 uncommitted branch below the
    // entry limit is a candidate for the in-place insert.
    if (number.page_order == 0 && k + 1 <= MAX_NODE_ENTRIES && grown <= page_size_ &&
        pages_.uncommitted(number)) {
      page = PageImpl(nullptr, number);
      auto writable = pages_.get_page_writable(number);
      if (!writable) return fail(writable);
      if (writable->kept_in_memory()) {
        auto mutator = BranchMutator::open(*writable);
        if (!mutator) return fail(mutator);
        mutator->insert_child(c, below->new_root, below->sibling->separator, below->sibling->child,
                              fixed_key_);
        below->new_root = {number, DEFERRED_CHECKSUM};
        below->sibling.reset();
        return std::move(*below);
      }
      // Read back from the file: rebuilt from its bytes, checked like any other branch's.
      return rebuild_branch_from(std::move(*writable), c, k, std::move(*below));
    }
    // Every other branch is rebuilt with the extra child. A committed branch is checked first; an
    // uncommitted one passes at once inside `check_before_copy`.
    if (auto checked = check_before_copy(pages_, page, checksum, format_); !checked) {
      return fail(checked);
    }
    return rebuild_branch(page, *branch, c, k, std::move(*below));
  }

  // `rebuild_branch` for a branch held for writing: the handle is given back first and the page
  // read again.
  std::expected<InsertStep, StorageError> rebuild_branch_from(PageMut writable, size_t c, size_t k,
                                                              InsertStep below) {
    const PageNumber number = writable.page_number();
    { const PageMut given_back = std::move(writable); }
    // The block above ends the writable handle before the page is read again as a shared page for
    // the rebuild.
    auto page = pages_.get_page(number, ReadHint::MaybeDirty);
    if (!page) return fail(page);
    const auto branch = BranchAccessor::open(*page, fixed_key_);
    if (!branch) return fail(branch);
    fatal_assert(branch->num_keys() == k, "num_keys unchanged");
    return rebuild_branch(*page, *branch, c, k, std::move(below));
  }

  // Rebuilds the branch with child c's outcome (new root and sibling) put in: one page, or two
  // when it must be divided. The old page is released.
  std::expected<InsertStep, StorageError> rebuild_branch(PageImpl& page,
                                                         const BranchAccessor& branch_view,
                                                         size_t c, size_t k, InsertStep step) {
    // Children are pushed in order, with key x after child x. At c, the child's outcome takes the
    // place of one child: `new_root`, the separator, then the sibling. For example, k = 2 and c =
    // 1 give children 0, new_root, sibling, 2 with keys 0, separator, 1.
    const BranchAccessor* branch = &branch_view;
    InsertStep* below = &step;
    BranchContent content;
    for (size_t x = 0; x <= k; ++x) {
      if (x == c) {
        content.push_child(below->new_root);
        content.push_key(below->sibling->separator);
        content.push_child(below->sibling->child);
      } else {
        content.push_child(branch->branch_child(x));
      }
      if (x < k) {
        const auto key = branch->branch_key(x);
        if (!key) return fail(key);
        content.push_key(**key);
      }
    }
    BranchBuilder builder = content.builder(pages_, fixed_key_);
    // When the result is too big for one page, it becomes two branches, and the middle key rises
    // as this level's sibling separator. Otherwise the one new branch ends the growth.
    if (branch_needs_split(builder.num_keys(), builder.required_size(), page_size_)) {
      auto split = builder.build_split();
      if (!split) return fail(split);
      below->new_root = {split->left.page_number(), DEFERRED_CHECKSUM};
      below->sibling =
          Sibling{std::move(split->middle_key), {split->right.page_number(), DEFERRED_CHECKSUM}};
    } else {
      auto single = builder.build();
      if (!single) return fail(single);
      below->new_root = {single->page_number(), DEFERRED_CHECKSUM};
      below->sibling.reset();
    }
    release_page(pages_, page, tree_.freed);
    return step;
  }

  BtreeMut& tree_;
  MutationPages& pages_;
  const TreeFormat format_;
  const std::optional<uint32_t> fixed_key_;
  const std::optional<uint32_t> fixed_value_;
  const uint32_t page_size_;
  // Borrowed spans: the caller's key and value must outlive the inserter.
  const std::span<const uint8_t> key_;
  const std::span<const uint8_t> value_;
};

// ---- Remove -------------------------------------------------------------------------------------

struct DeleteStep {
  // What the parent must do with this child. `guard` holds the removed value and is present only
  // when the key was found.
  DeleteStepResult result;
  std::optional<AccessGuard> guard;
};

// Opens a page that must be a leaf (a merge partner beside a leaf).
std::expected<LeafAccessor, StorageError> open_leaf(const PageImpl& page, const TreeFormat& f) {
  // The type is checked before the page is opened as a leaf, so a branch in a leaf's place is
  // reported by name and kind.
  const auto type = check_page_type(page.bytes(), page.page_number());
  if (!type) return fail(type);
  if (*type != PageType::Leaf) return std::unexpected(wrong_node_kind(page.page_number(), "leaf"));
  return LeafAccessor::open(page, f.fixed_key_size(), f.fixed_value_size);
}

std::expected<BranchAccessor, StorageError> open_branch(const PageImpl& page, const TreeFormat& f) {
  const auto type = check_page_type(page.bytes(), page.page_number());
  if (!type) return fail(type);
  if (*type != PageType::Branch) {
    return std::unexpected(wrong_node_kind(page.page_number(), "branch"));
  }
  return BranchAccessor::open(page, f.fixed_key_size());
}

// Carries one key down the tree. Each level returns a `DeleteStepResult` for its parent and passes
// the removed value's guard upward. A missing key shows as the absence of a guard, and then
// nothing on the path is copied.
class Remover {
 public:
  Remover(BtreeMut& tree, std::span<const uint8_t> key, RemoveOptions options)
      : tree_(tree), key_(key), options_(options) {}

  // `checksum`: what the parent (or the root slot) holds for `page`.
  std::expected<DeleteStep, StorageError> step(PageImpl page, Checksum checksum, size_t depth) {
    if (depth >= MAX_MUTATION_DEPTH) return std::unexpected(too_deep());
    const auto type = check_page_type(page.bytes(), page.page_number());
    if (!type) return fail(type);
    if (*type == PageType::Leaf) {
      prefetch_leaf(page, tree_.pages.page_size());
      return leaf_step(std::move(page), checksum);
    }
    return branch_step(std::move(page), checksum, depth);
  }

 private:
  std::expected<DeleteStep, StorageError> leaf_step(PageImpl page, Checksum checksum) {
    const TreeFormat& f = tree_.format;
    MutationPages& pages = tree_.pages;
    const PageNumber number = page.page_number();
    const auto leaf = LeafAccessor::open(page, f.fixed_key_size(), f.fixed_value_size);
    if (!leaf) return fail(leaf);
    const auto found = leaf->leaf_find(f.key, key_);
    if (!found) return fail(found);
    // The key is absent: the leaf is reported as rewritten to its own number with no guard, and
    // every level above then leaves itself untouched.
    if (!found->found) return DeleteStep{DeleteRewritten{number}, std::nullopt};
    const size_t i = found->position;
    fatal_assert(i < leaf->num_pairs(), "position < accessor.num_pairs()");
    const size_t n = leaf->num_pairs();
    const auto all = leaf->leaf_length_of_pairs(0, n);
    if (!all) return fail(all);
    const auto own = leaf->leaf_length_of_pairs(i, i + 1);
    if (!own) return fail(own);
    const auto keys = leaf->leaf_length_of_keys(0, n);
    if (!keys) return fail(keys);
    const auto own_key = leaf->leaf_key(i);
    if (!own_key) return fail(own_key);
    // The leaf's size without entry i is derived from its lengths. For example, pairs totalling
    // 500 bytes, of which 200 are keys, with entry i taking 30 bytes and a 10-byte key, leave 190
    // key bytes and (500 - 200) - (30 - 10) = 280 value bytes.
    const uint64_t remaining_keys = *keys - own_key->size();
    const uint64_t remaining_values = (*all - *keys) - (*own - own_key->size());
    const uint64_t used_without = leaf_node_size(n - 1, remaining_keys, remaining_values,
                                                 f.fixed_key_size(), f.fixed_value_size);
    const auto range = leaf->value_range(i);
    if (!range) return fail(range);

    enum class Shape { Deleted, Partial, Full };
    // A lone entry makes the leaf vanish. Falling below `merge_threshold` without the entry makes
    // it partial, handed up to be merged with a neighbour. Otherwise it is full and stays a leaf
    // of its own.
    const Shape shape = n == 1                                              ? Shape::Deleted
                        : used_without < merge_threshold(pages.page_size()) ? Shape::Partial
                                                                            : Shape::Full;
    const bool uncommitted = pages.uncommitted(number);
    // A full, uncommitted leaf where in-place edits are allowed is not moved now. The guard takes
    // the writable page together with the pending removal of entry i, and the leaf keeps its
    // number.
    if (shape == Shape::Full && uncommitted && options_.allow_in_place) {
      page = PageImpl(nullptr, number);
      auto writable = pages.get_page_writable(number);
      if (!writable) return fail(writable);
      return DeleteStep{DeleteRewritten{number},
                        AccessGuard::with_pending_removal(
                            std::move(*writable), range->start, range->end - range->start,
                            PendingRemoval{i, f.fixed_key_size(), f.fixed_value_size})};
    }

    // A partial leaf's entries are merged into a neighbour, a full one is rebuilt: both copy it.
    if (shape != Shape::Deleted && !uncommitted) {
      if (auto checked = check_before_copy(pages, page, checksum, f); !checked)
        return fail(checked);
    }
    DeleteStepResult result = DeleteDeletedLeaf{};
    if (shape == Shape::Partial) {
      // The partial leaf is not rebuilt here. The parent merges it with a neighbour, leaving entry
      // i out.
      result = DeletePartialLeaf{page, {i}};
    } else if (shape == Shape::Full) {
      const size_t excluded[] = {i};
      auto rebuilt = btree_leaf_rebuild(tree_, page, excluded);
      if (!rebuilt) return fail(rebuilt);
      result = DeleteRewritten{rebuilt->page};
    }
    // The value guard is made before the old page is freed (uncommitted) or queued in `freed`
    // (committed).
    if (uncommitted) {
      AccessGuard guard = shared_guard(std::move(page), *range);
      btree_free_page(pages, number);
      return DeleteStep{std::move(result), std::move(guard)};
    }
    tree_.freed.push_back(number);
    return DeleteStep{std::move(result), shared_guard(std::move(page), *range)};
  }

  std::expected<DeleteStep, StorageError> branch_step(PageImpl page, Checksum checksum,
                                                      size_t depth) {
    const PageNumber number = page.page_number();
    const auto branch = BranchAccessor::open(page, tree_.format.fixed_key_size());
    if (!branch) return fail(branch);
    const auto target = branch->branch_child_for_key(tree_.format.key, key_);
    if (!target) return fail(target);
    auto child = tree_.pages.get_page(target->page, ReadHint::MaybeDirty);
    if (!child) return fail(child);
    // The checksum passed down is the one this branch stores for that child.
    auto below = step(std::move(*child), branch->branch_child_checksum(target->index), depth + 1);
    if (!below) return fail(below);
    // No guard means the key was absent; `btree_remove` then returns nothing without touching the
    // root.
    if (!below->guard.has_value()) return DeleteStep{DeleteRewritten{number}, std::nullopt};
    // The child changed, so this branch changes too: a committed one is copied.
    if (auto checked = check_before_copy(tree_.pages, page, checksum, tree_.format); !checked) {
      return fail(checked);
    }
    auto result =
        btree_delete_branch(tree_, std::move(page), target->index, std::move(below->result));
    if (!result) return fail(result);  // the guard is released on the way out
    return DeleteStep{std::move(*result), std::move(below->guard)};
  }

  BtreeMut& tree_;
  std::span<const uint8_t> key_;
  RemoveOptions options_;
};

// Appends branch `branch`'s children [from, to) with the keys after each of them (key j after
// child j while j < num_keys).
std::expected<void, StorageError> push_branch_range(BranchContent& content,
                                                    const BranchAccessor& branch, size_t from,
                                                    size_t to) {
  // For example, from 1 to 3 in a branch with 3 keys pushes child 1, key 1, child 2, key 2.
  for (size_t j = from; j < to; ++j) {
    content.push_child(branch.branch_child(j));
    if (j < branch.num_keys()) {
      const auto key = branch.branch_key(j);
      if (!key) return fail(key);
      content.push_key(**key);
    }
  }
  return {};
}

// Builds `content` as one branch, or two with the middle key between them when it must be
// divided, and pushes the result onto `into`.
std::expected<void, StorageError> push_built_branch(BranchContent& into,
                                                    const BranchContent& content,
                                                    MutationPages& pages,
                                                    std::optional<uint32_t> fixed_key) {
  BranchBuilder builder = content.builder(pages, fixed_key);
  // When the content is too big for one page, the middle key of the split goes into `into` between
  // the two halves, so the caller's level gains a child.
  if (branch_needs_split(builder.num_keys(), builder.required_size(), pages.page_size())) {
    auto split = builder.build_split();
    if (!split) return fail(split);
    into.push_child({split->left.page_number(), DEFERRED_CHECKSUM});
    into.push_key_owned(std::move(split->middle_key));
    into.push_child({split->right.page_number(), DEFERRED_CHECKSUM});
    return {};
  }
  auto single = builder.build();
  if (!single) return fail(single);
  into.push_child({single->page_number(), DEFERRED_CHECKSUM});
  return {};
}

}  // namespace

// ---- Page release
// ---------------------------------------------------------------------------------

void release_page(MutationPages& pages, PageImpl& page, std::vector<PageNumber>& freed) {
  // The caller's handle is dropped first. The page is then freed at once if uncommitted, otherwise
  // queued in `freed`.
  const PageNumber number = page.page_number();
  page = PageImpl(nullptr, number);
  conditional_free(pages, number, freed);
}

void conditional_free(MutationPages& pages, PageNumber page, std::vector<PageNumber>& freed) {
  if (pages.free_if_uncommitted(page)) {
    pages.free_page(page);
  } else {
    freed.push_back(page);
  }
}

void btree_free_page(MutationPages& pages, PageNumber page) {
  (void)pages.free_if_uncommitted(page);
  pages.free_page(page);
}

BranchBuilder BranchContent::builder(NodePageAllocator& allocator,
                                     std::optional<uint32_t> fixed_key_size) const {
  // Capacity is at least 1 even with no children, and key j follows child j while j < the number
  // of keys.
  BranchBuilder builder(allocator, std::max<size_t>(children_.size(), 1), fixed_key_size);
  for (size_t j = 0; j < children_.size(); ++j) {
    builder.push_child(children_[j].page, children_[j].checksum);
    if (j < keys_.size()) builder.push_key(keys_[j]);
  }
  return builder;
}

// ---- Insert entry
// ---------------------------------------------------------------------------------

std::expected<InsertResult, StorageError> btree_insert(BtreeMut& tree, std::span<const uint8_t> key,
                                                       std::span<const uint8_t> value) {
  Inserter inserter(tree, key, value);
  // An empty tree gets a one-entry root leaf with length 1.
  if (!tree.root.has_value()) {
    auto lone = inserter.lone_leaf();
    if (!lone) return fail(lone);
    tree.root = BtreeHeader{lone->page.page_number(), DEFERRED_CHECKSUM, 1};
    return InsertResult{std::nullopt, std::move(*lone)};
  }
  const BtreeHeader header = *tree.root;
  auto root = tree.pages.get_page(header.root, ReadHint::MaybeDirty);
  if (!root) return fail(root);
  auto step = inserter.step(std::move(*root), header.checksum, true, 0);
  if (!step) return fail(step);

  BtreeHeader updated = header;
  // A sibling at the root grows the tree by one level: a new root branch with two children and the
  // separator between them.
  if (step->sibling.has_value()) {
    BranchBuilder builder(tree.pages, 2, tree.format.fixed_key_size());
    builder.push_child(step->new_root.page, step->new_root.checksum);
    builder.push_key(step->sibling->separator);
    builder.push_child(step->sibling->child.page, step->sibling->child.checksum);
    auto branch = builder.build();
    if (!branch) return fail(branch);
    updated.root = branch->page_number();
    updated.checksum = DEFERRED_CHECKSUM;
  } else {
    updated.root = step->new_root.page;
    updated.checksum = step->new_root.checksum;
  }
  // The length grows only when no old value was replaced.
  if (!step->old_value.has_value()) ++updated.length;
  tree.root = updated;
  return InsertResult{std::move(step->old_value), std::move(step->inserted)};
}

// ---- Remove entry and branch steps
// ---------------------------------------------------------------

std::expected<std::optional<AccessGuard>, StorageError> btree_remove(BtreeMut& tree,
                                                                     std::span<const uint8_t> key,
                                                                     RemoveOptions options) {
  if (!tree.root.has_value()) return std::optional<AccessGuard>{};
  const BtreeHeader header = *tree.root;
  auto root = tree.pages.get_page(header.root, ReadHint::MaybeDirty);
  if (!root) return fail(root);
  Remover remover(tree, key, options);
  auto step = remover.step(std::move(*root), header.checksum, 0);
  if (!step) return fail(step);
  // The key was absent, so the tree and its header are left as they were.
  if (!step->guard.has_value()) return std::optional<AccessGuard>{};
  // A key found in a tree whose stored length is 0 is reported as corruption instead of wrapping
  // the length below zero.
  if (header.length == 0) return std::unexpected(length_mismatch(header.length, 1));
  auto installed = btree_root_from_delete_result(tree, std::move(step->result), header.length - 1);
  if (!installed) return fail(installed);
  return std::move(step->guard);
}

std::expected<void, StorageError> btree_root_from_delete_result(BtreeMut& tree,
                                                                DeleteStepResult result,
                                                                uint64_t new_length) {
  const auto fixed_key = tree.format.fixed_key_size();
  // Each outcome at the root is installed directly: rewritten gives the new root; a deleted leaf
  // empties the tree; a partial leaf or branch is written as is; a collapsed branch hands the root
  // to its only child with that child's checksum.
  if (auto* rewritten = std::get_if<DeleteRewritten>(&result)) {
    tree.root = BtreeHeader{rewritten->page, DEFERRED_CHECKSUM, new_length};
  } else if (std::holds_alternative<DeleteDeletedLeaf>(result)) {
    tree.root.reset();
  } else if (auto* partial = std::get_if<DeletePartialLeaf>(&result)) {
    // A root leaf is never merged: it is written whole, however small.
    const auto leaf = open_leaf(partial->page, tree.format);
    if (!leaf) return fail(leaf);
    const uint64_t kept = leaf->num_pairs() - partial->removed.size();
    // A root leaf holds every entry of the tree, so the count it keeps must equal the new length.
    // For example, 5 pairs with 1 removed must meet a length of 4.
    if (kept != new_length) return std::unexpected(length_mismatch(new_length, kept));
    auto rebuilt = btree_leaf_rebuild(tree, partial->page, partial->removed);
    if (!rebuilt) return fail(rebuilt);
    tree.root = BtreeHeader{rebuilt->page, DEFERRED_CHECKSUM, new_length};
  } else if (auto* partial_branch = std::get_if<DeletePartialBranch>(&result)) {
    BranchBuilder builder(tree.pages, partial_branch->children.size(), fixed_key);
    for (size_t j = 0; j < partial_branch->children.size(); ++j) {
      builder.push_child(partial_branch->children[j].page, partial_branch->children[j].checksum);
      if (j < partial_branch->keys.size()) builder.push_key(partial_branch->keys[j]);
    }
    auto page = builder.build();
    if (!page) return fail(page);
    tree.root = BtreeHeader{page->page_number(), DEFERRED_CHECKSUM, new_length};
  } else {
    const auto& collapsed = std::get<DeleteCollapsedBranch>(result);
    tree.root = BtreeHeader{collapsed.child.page, collapsed.child.checksum, new_length};
  }
  return {};
}

std::expected<BranchChild, StorageError> btree_leaf_rebuild(BtreeMut& tree, const PageImpl& leaf,
                                                            std::span<const size_t> excluded) {
  const auto accessor = open_leaf(leaf, tree.format);
  if (!accessor) return fail(accessor);
  // At least one entry must remain, since an emptied leaf is reported as deleted, not rebuilt.
  fatal_assert(excluded.size() < accessor->num_pairs(), "a rebuilt leaf keeps an entry");
  if (!excluded.empty()) {
    // Within one page, a copy with the entries removed in place gives the same bytes.
    uint64_t removed = 0;
    for (const size_t i : excluded) {
      const auto keys = accessor->key_range(i);
      if (!keys) return fail(keys);
      const auto values = accessor->value_range(i);
      if (!values) return fail(values);
      // Each excluded entry counts its key and value bytes plus 4 for each of them without a fixed
      // size, as `entry_cost` does for an insert.
      removed += (keys->end - keys->start) + (values->end - values->start) +
                 (tree.format.fixed_key_size() ? 0 : 4) + (tree.format.fixed_value_size ? 0 : 4);
    }
    fatal_assert(removed <= accessor->total_length(), "removed entries lie inside the leaf");
    auto copy = copy_leaf_for_edit(tree.pages, *accessor, accessor->total_length() - removed);
    if (!copy) return fail(copy);
    if (copy->has_value()) {
      auto mutator =
          LeafMutator::open(**copy, tree.format.fixed_key_size(), tree.format.fixed_value_size);
      if (!mutator) return fail(mutator);
      mutator->remove_many(excluded);
      return BranchChild{(*copy)->page_number(), DEFERRED_CHECKSUM};
    }
  }
  // This is the path when nothing is excluded or the copy would pass a page: a fresh leaf built
  // entry by entry, skipping the excluded ones.
  LeafBuilder builder(tree.pages, accessor->num_pairs() - excluded.size(),
                      tree.format.fixed_key_size(), tree.format.fixed_value_size);
  const auto pushed = builder.push_all_except(*accessor, excluded);
  if (!pushed) return fail(pushed);
  auto page = builder.build();
  if (!page) return fail(page);
  return BranchChild{page->page_number(), DEFERRED_CHECKSUM};
}

std::expected<DeleteStepResult, StorageError> btree_finish_branch_delete(
    const BranchContent& content, MutationPages& pages, std::optional<uint32_t> fixed_key_size) {
  const auto& children = content.children();
  fatal_assert(!children.empty(), "a branch keeps a child");
  // One child left: the branch collapses into it and the parent takes that child directly. Below
  // `merge_threshold`, the branch is handed up as partial for the parent to merge; otherwise it is
  // built as one branch.
  if (children.size() == 1) return DeleteCollapsedBranch{children[0]};
  if (content.required_size(fixed_key_size) < merge_threshold(pages.page_size())) {
    DeletePartialBranch partial{children, {}};
    partial.keys.reserve(content.keys().size());
    // `DeletePartialBranch` keeps its keys as owned copies.
    for (const auto& key : content.keys()) partial.keys.push_back(copy_of(key));
    return partial;
  }
  auto page = content.builder(pages, fixed_key_size).build();
  if (!page) return fail(page);
  return DeleteRewritten{page->page_number()};
}

namespace {

// The branch a delete step climbs through, with the child whose step came back.
struct BranchDelete {
  BtreeMut& tree;
  // Held by reference so the helpers can drop and release the caller's own handle to the branch.
  PageImpl& page;
  const BranchAccessor& branch;
  size_t child;
};

// The child was rewritten: its entry takes the new page, in place when the branch is uncommitted,
// else in a rebuilt copy.
std::expected<DeleteStepResult, StorageError> child_rewritten(const BranchDelete& at,
                                                              const DeleteRewritten& rewritten) {
  MutationPages& pages = at.tree.pages;
  const PageNumber number = at.page.page_number();
  const size_t i = at.child;
  const size_t k = at.branch.num_keys();
  const BranchChild stored = at.branch.branch_child(i);
  // The branch already stores this page with a deferred checksum, so nothing changes at this
  // level.
  if (stored.page == rewritten.page && stored.checksum == DEFERRED_CHECKSUM) {
    return DeleteRewritten{number};
  }
  // An uncommitted branch takes the new child in place and keeps its number.
  if (pages.uncommitted(number)) {
    at.page = PageImpl(nullptr, number);
    auto writable = pages.get_page_writable(number);
    if (!writable) return fail(writable);
    auto mutator = BranchMutator::open(*writable);
    if (!mutator) return fail(mutator);
    mutator->write_child(i, rewritten.page, DEFERRED_CHECKSUM);
    return DeleteRewritten{number};
  }
  // A committed branch is rebuilt with child i replaced; its children and keys are first gathered
  // with `push_branch_range`.
  BranchContent content;
  const auto pushed = push_branch_range(content, at.branch, 0, k + 1);
  if (!pushed) return fail(pushed);
  BranchBuilder builder(pages, k + 1, at.tree.format.fixed_key_size());
  for (size_t j = 0; j <= k; ++j) {
    const BranchChild child =
        j == i ? BranchChild{rewritten.page, DEFERRED_CHECKSUM} : content.children()[j];
    builder.push_child(child.page, child.checksum);
    if (j < k) builder.push_key(content.keys()[j]);
  }
  auto rebuilt = builder.build();
  if (!rebuilt) return fail(rebuilt);
  release_page(pages, at.page, at.tree.freed);
  return DeleteRewritten{rebuilt->page_number()};
}

// The child leaf was emptied: the branch loses it and one key.
std::expected<DeleteStepResult, StorageError> child_deleted(const BranchDelete& at) {
  const size_t i = at.child;
  const size_t k = at.branch.num_keys();
  BranchContent content;
  for (size_t j = 0; j <= k; ++j) {
    if (j != i) content.push_child(at.branch.branch_child(j));
  }
  // Child i goes with key i; the last child goes with the key before it.
  const size_t dropped_key = i < k ? i : k - 1;
  for (size_t j = 0; j < k; ++j) {
    if (j == dropped_key) continue;
    const auto key = at.branch.branch_key(j);
    if (!key) return fail(key);
    content.push_key(**key);
  }
  // Losing a child may leave one child (collapse) or a small branch (partial), which
  // `btree_finish_branch_delete` reports to the parent.
  auto finished =
      btree_finish_branch_delete(content, at.tree.pages, at.tree.format.fixed_key_size());
  if (!finished) return fail(finished);
  release_page(at.tree.pages, at.page, at.tree.freed);
  return finished;
}

// A child below a third of a page merges with its neighbour `partner` (the left one, or the right
// one for the first child). `push_merged` pushes the merged node(s) into `out`; the branch's other
// children and keys are copied around them.
template <typename PushMerged>
std::expected<void, StorageError> push_around_merge(const BranchDelete& at, size_t partner,
                                                    BranchContent& out, PushMerged&& push_merged) {
  const size_t k = at.branch.num_keys();
  // `high` is the right one of the merged pair. The key after it follows the merged node, and the
  // key between the pair is left out. For example, k = 3 with child 2 and partner 1 gives children
  // 0, merged, 3 and keys 0, 2.
  const size_t high = std::max(at.child, partner);
  for (size_t j = 0; j <= k; ++j) {
    if (j == at.child) continue;
    if (j == partner) {
      const auto built = push_merged();
      if (!built) return built;
      if (high < k) {
        const auto key = at.branch.branch_key(high);
        if (!key) return fail(key);
        out.push_key(**key);
      }
      continue;
    }
    const auto pushed = push_branch_range(out, at.branch, j, j + 1);
    if (!pushed) return pushed;
  }
  return {};
}

// The merged branch's outcome; the partner and the branch are released.
std::expected<DeleteStepResult, StorageError> finish_merge(const BranchDelete& at,
                                                           const BranchContent& content,
                                                           PageImpl& partner) {
  auto finished =
      btree_finish_branch_delete(content, at.tree.pages, at.tree.format.fixed_key_size());
  if (!finished) return fail(finished);
  // The partner's page and the branch's page are both released after the merged content is built.
  release_page(at.tree.pages, partner, at.tree.freed);
  release_page(at.tree.pages, at.page, at.tree.freed);
  return finished;
}

// A partial leaf: merged with its neighbour leaf into one leaf, or two when that passes a page;
// rebuilt alone when the neighbour is one entry of a page or more.
std::expected<DeleteStepResult, StorageError> partial_leaf_merged(const BranchDelete& at,
                                                                  const DeletePartialLeaf& partial,
                                                                  size_t merge_with,
                                                                  PageImpl& partner,
                                                                  Checksum partner_checksum) {
  BtreeMut& tree = at.tree;
  MutationPages& pages = tree.pages;
  const auto fixed_key = tree.format.fixed_key_size();
  const uint32_t page_size = pages.page_size();
  const size_t i = at.child;
  const size_t k = at.branch.num_keys();
  const auto partial_leaf = open_leaf(partial.page, tree.format);
  if (!partial_leaf) return fail(partial_leaf);
  fatal_assert(partial_leaf->num_pairs() > 1, "partial_child_accessor.num_pairs() > 1");
  const size_t remaining = partial_leaf->num_pairs() - partial.removed.size();
  const auto partner_leaf = open_leaf(partner, tree.format);
  if (!partner_leaf) return fail(partner_leaf);

  // A neighbour holding a single entry of a page or more is never copied, matching the insert
  // side.
  if (partner_leaf->num_pairs() == 1 && partner_leaf->total_length() >= page_size) {
    // The neighbour is one entry of a page or more: it is not copied, the partial leaf is
    // rebuilt alone in its slot.
    auto rebuilt = btree_leaf_rebuild(tree, partial.page, partial.removed);
    if (!rebuilt) return fail(rebuilt);
    BranchContent alone;
    for (size_t j = 0; j <= k; ++j) {
      alone.push_child(j == i ? *rebuilt : at.branch.branch_child(j));
      if (j < k) {
        const auto key = at.branch.branch_key(j);
        if (!key) return fail(key);
        alone.push_key(**key);
      }
    }
    auto finished = btree_finish_branch_delete(alone, pages, fixed_key);
    if (!finished) return fail(finished);
    release_page(pages, at.page, tree.freed);
    return finished;
  }

  // The partner is checked only when its entries will be copied into the merged leaf.
  if (auto checked = check_before_copy(pages, partner, partner_checksum, tree.format); !checked) {
    return fail(checked);
  }
  BranchContent content;
  const auto built =
      push_around_merge(at, merge_with, content, [&]() -> std::expected<void, StorageError> {
        LeafBuilder merged(pages, remaining + partner_leaf->num_pairs(), fixed_key,
                           tree.format.fixed_value_size);
        const std::span<const size_t> none;
        // Entries are pushed in key order, the left leaf of the two first, so the merged leaf
        // stays sorted.
        const auto first = i < merge_with ? merged.push_all_except(*partial_leaf, partial.removed)
                                          : merged.push_all_except(*partner_leaf, none);
        if (!first) return first;
        const auto second = i < merge_with ? merged.push_all_except(*partner_leaf, none)
                                           : merged.push_all_except(*partial_leaf, partial.removed);
        if (!second) return second;
        // Merged content that passes a page is split in two, with a fresh separator between the
        // halves.
        if (leaf_needs_split(merged.num_pairs(), merged.required_size(), page_size)) {
          auto split = merged.build_split();
          if (!split) return fail(split);
          content.push_child({split->left.page_number(), DEFERRED_CHECKSUM});
          content.push_key_owned(
              separator_between(tree.format.key, split->last_left_key, split->first_right_key));
          content.push_child({split->right.page_number(), DEFERRED_CHECKSUM});
          return {};
        }
        auto single = merged.build();
        if (!single) return fail(single);
        content.push_child({single->page_number(), DEFERRED_CHECKSUM});
        return {};
      });
  if (!built) return fail(built);
  return finish_merge(at, content, partner);
}

// A partial or collapsed branch: merged with its neighbour branch, the key between them moving
// down; divided again when that passes a page.
std::expected<DeleteStepResult, StorageError> partial_branch_merged(
    const BranchDelete& at, const DeleteStepResult& child_result, size_t merge_with,
    PageImpl& partner, std::span<const uint8_t> middle_key) {
  const auto fixed_key = at.tree.format.fixed_key_size();
  const auto partner_branch = open_branch(partner, at.tree.format);
  if (!partner_branch) return fail(partner_branch);
  BranchContent merged;
  // The middle key comes down between the two nodes: the left node's children, the key, then the
  // right node's children. A collapsed child contributes its one child.
  const auto push_partial = [&]() {
    if (const auto* pb = std::get_if<DeletePartialBranch>(&child_result)) {
      for (size_t j = 0; j < pb->children.size(); ++j) {
        merged.push_child(pb->children[j]);
        if (j < pb->keys.size()) merged.push_key(pb->keys[j]);
      }
    } else {
      merged.push_child(std::get<DeleteCollapsedBranch>(child_result).child);
    }
  };
  if (at.child < merge_with) {
    push_partial();
    merged.push_key(middle_key);
  }
  const auto pushed =
      push_branch_range(merged, *partner_branch, 0, partner_branch->count_children());
  if (!pushed) return fail(pushed);
  if (at.child > merge_with) {
    merged.push_key(middle_key);
    push_partial();
  }
  BranchContent content;
  const auto built = push_around_merge(at, merge_with, content, [&]() {
    return push_built_branch(content, merged, at.tree.pages, fixed_key);
  });
  if (!built) return fail(built);
  return finish_merge(at, content, partner);
}

}  // namespace

std::expected<DeleteStepResult, StorageError> btree_delete_branch(BtreeMut& tree, PageImpl page,
                                                                  size_t i,
                                                                  DeleteStepResult child_result) {
  const auto branch = open_branch(page, tree.format);
  if (!branch) return fail(branch);
  fatal_assert(i <= branch->num_keys(), "child index <= num_keys");
  const BranchDelete at{tree, page, *branch, i};
  if (const auto* rewritten = std::get_if<DeleteRewritten>(&child_result)) {
    return child_rewritten(at, *rewritten);
  }
  if (std::holds_alternative<DeleteDeletedLeaf>(child_result)) return child_deleted(at);

  // The partner is the left neighbour, except for child 0, which merges with child 1.
  const size_t merge_with = i > 0 ? i - 1 : 1;
  fatal_assert(merge_with < branch->count_children(), "merge_with < accessor.count_children()");
  const BranchChild partner_child = branch->branch_child(merge_with);
  auto partner = tree.pages.get_page(partner_child.page, ReadHint::MaybeDirty);
  if (!partner) return fail(partner);
  // The key between the child and its partner (checked for both kinds of merge).
  const auto middle_key = branch->branch_key(std::min(i, merge_with));
  if (!middle_key) return fail(middle_key);
  if (const auto* partial = std::get_if<DeletePartialLeaf>(&child_result)) {
    return partial_leaf_merged(at, *partial, merge_with, *partner, partner_child.checksum);
  }
  // Branch partners are checked here. Leaf partners are checked inside `partial_leaf_merged`,
  // after the large-entry case that does not copy them.
  if (auto checked = check_before_copy(tree.pages, *partner, partner_child.checksum, tree.format);
      !checked) {
    return fail(checked);
  }
  return partial_branch_merged(at, child_result, merge_with, *partner, **middle_key);
}

// ---- In-place value replacement
// -------------------------------------------------------------------

namespace {

// Every page on the path must be uncommitted. The leaf's value is overwritten in place and must be
// no longer than the old one. On the way back, each branch rewrites its child pointer to the same
// page with a deferred checksum.
std::expected<void, StorageError> replace_step(BtreeMut& tree, PageMut page,
                                               std::span<const uint8_t> key,
                                               std::span<const uint8_t> value, size_t depth) {
  fatal_assert(tree.pages.uncommitted(page.page_number()),
               "self.page_allocator.uncommitted(page.get_page_number())");
  if (depth >= MAX_MUTATION_DEPTH) return std::unexpected(too_deep());
  const TreeFormat& f = tree.format;
  const auto type = check_page_type(page.bytes(), page.page_number());
  if (!type) return fail(type);
  if (*type == PageType::Leaf) {
    const auto leaf = LeafAccessor::open(page, f.fixed_key_size(), f.fixed_value_size);
    if (!leaf) return fail(leaf);
    const auto found = leaf->leaf_find(f.key, key);
    if (!found) return fail(found);
    fatal_assert(found->found, "found");
    const auto range = leaf->value_range(found->position);
    if (!range) return fail(range);
    fatal_assert(value.size() <= range->end - range->start, "value.len() <= old_len");
    auto mutator = LeafMutator::open(page, f.fixed_key_size(), f.fixed_value_size);
    if (!mutator) return fail(mutator);
    mutator->update_value(found->position, value);
    return {};
  }
  const auto branch = BranchAccessor::open(page, f.fixed_key_size());
  if (!branch) return fail(branch);
  const auto target = branch->branch_child_for_key(f.key, key);
  if (!target) return fail(target);
  // The child is taken writable directly, so the whole path stays on its existing pages.
  auto child = tree.pages.get_page_writable(target->page);
  if (!child) return fail(child);
  const auto below = replace_step(tree, std::move(*child), key, value, depth + 1);
  if (!below) return below;
  auto mutator = BranchMutator::open(page);
  if (!mutator) return fail(mutator);
  mutator->write_child(target->index, target->page, DEFERRED_CHECKSUM);
  return {};
}

}  // namespace

std::expected<void, StorageError> btree_replace_inplace(BtreeMut& tree,
                                                        std::span<const uint8_t> key,
                                                        std::span<const uint8_t> value) {
  // Calling this on an empty tree is a fatal error.
  if (!tree.root.has_value()) fatal("Key not found (tree is empty)");
  const BtreeHeader header = *tree.root;
  auto root = tree.pages.get_page_writable(header.root);
  if (!root) return fail(root);
  const auto replaced = replace_step(tree, std::move(*root), key, value, 0);
  if (!replaced) return replaced;
  // The root page and the length are unchanged; only the root's checksum becomes deferred.
  tree.root = BtreeHeader{header.root, DEFERRED_CHECKSUM, header.length};
  return {};
}

}  // namespace vost
