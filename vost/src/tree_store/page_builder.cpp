/*
 * Builds the byte images of B-tree nodes. The two free writers lay out a leaf or a branch in a
 * buffer the caller supplies. The builders collect borrowed entries, allocate a page of exactly
 * the size the node needs and call those writers. The leaf-run helpers copy the surviving entries
 * of several leaves into one owned buffer and hand them back as views. Leaf splits are chosen by
 * byte weight and branch splits by count. Every broken size or order contract ends the process
 * through fatal_assert instead of returning an error.
 */
#include "tree_store/page_builder.h"

#include <algorithm>

#include "fatal.h"

namespace vost {
namespace {

using page_bytes::store_u16;
using page_bytes::store_u32;
using page_bytes::store_u64;

// memcpy with a null pointer is undefined even for zero bytes, and an empty span may hold a null
// pointer, so empty keys and values copy nothing.
void copy_into(std::span<uint8_t> page, size_t offset, std::span<const uint8_t> bytes) {
  if (!bytes.empty()) std::memcpy(page.data() + offset, bytes.data(), bytes.size());
}

}  // namespace

void write_leaf_page(std::span<uint8_t> page, std::optional<uint32_t> fixed_key_size,
                     std::optional<uint32_t> fixed_value_size, std::span<const LeafPair> pairs) {
  const uint64_t n = pairs.size();
  // A leaf without pairs is never stored: readers would report it as corrupted.
  fatal_assert(n > 0, "num_pairs > 0");
  // The count is stored as a u16 at byte 2, so 65535 pairs is the most one leaf can hold.
  fatal_assert(n <= MAX_NODE_ENTRIES, "num_pairs <= u16::MAX");
  uint64_t key_bytes = 0;
  uint64_t value_bytes = 0;
  for (const LeafPair& pair : pairs) {
    if (fixed_key_size.has_value()) {
      fatal_assert(pair.key.size() == *fixed_key_size, "key.len() == fixed_key_size");
    }
    if (fixed_value_size.has_value()) {
      fatal_assert(pair.value.size() == *fixed_value_size, "value.len() == fixed_value_size");
    }
    key_bytes += pair.key.size();
    value_bytes += pair.value.size();
  }
  const uint64_t size = leaf_node_size(n, key_bytes, value_bytes, fixed_key_size, fixed_value_size);
  // Key and value ends are stored as u32 page offsets, so the node must end within u32 range as
  // well as within the buffer.
  fatal_assert(size <= MAX_PAGE_OFFSET, "leaf end offsets fit u32");
  fatal_assert(size <= page.size(), "leaf fits its page");

  page[0] = LEAF;
  page[1] = 0;
  store_u16(page, 2, static_cast<uint16_t>(n));
  // Layout: a 4-byte header, then a table of u32 key end offsets unless keys are fixed, then one
  // of value end offsets unless values are fixed, then all keys back to back, then all values.
  // With two variable pairs the tables take 4..12 and 12..20 and keys start at 20; keys of 2 and 1
  // bytes give key ends 22 and 23, and values start at 23.
  const size_t key_table = 4;
  const size_t value_table = key_table + (fixed_key_size.has_value() ? 0 : 4 * n);
  const size_t key_start = value_table + (fixed_value_size.has_value() ? 0 : 4 * n);
  size_t key_at = key_start;
  size_t value_at = key_start + key_bytes;
  for (size_t c = 0; c < n; ++c) {
    copy_into(page, key_at, pairs[c].key);
    key_at += pairs[c].key.size();
    // Each stored offset is the absolute end of that entry within the page, not its length; the
    // next entry starts where the previous one ended.
    if (!fixed_key_size.has_value())
      store_u32(page, key_table + 4 * c, static_cast<uint32_t>(key_at));
    copy_into(page, value_at, pairs[c].value);
    value_at += pairs[c].value.size();
    if (!fixed_value_size.has_value()) {
      store_u32(page, value_table + 4 * c, static_cast<uint32_t>(value_at));
    }
  }
}

void write_branch_page(std::span<uint8_t> page, std::optional<uint32_t> fixed_key_size,
                       std::span<const BranchChild> children,
                       std::span<const std::span<const uint8_t>> keys) {
  const uint64_t n = keys.size();
  fatal_assert(children.size() == n + 1, "children.len() == keys.len() + 1");
  fatal_assert(n > 0, "num_keys > 0");
  fatal_assert(n <= MAX_NODE_ENTRIES, "num_keys <= u16::MAX");
  uint64_t key_bytes = 0;
  for (const auto& key : keys) {
    if (fixed_key_size.has_value()) {
      fatal_assert(key.size() == *fixed_key_size, "key.len() == fixed_key_size");
    }
    key_bytes += key.size();
  }
  const uint64_t size = branch_node_size(n, key_bytes, fixed_key_size);
  fatal_assert(size <= MAX_PAGE_OFFSET, "branch end offsets fit u32");
  fatal_assert(size <= page.size(), "branch fits its page");

  // Layout: 4 header bytes holding the key count, 4 zeroed bytes, n + 1 child checksums in 16-byte
  // slots from byte 8, n + 1 page numbers of 8 bytes, then the key end table and the keys. For n =
  // 1, checksums sit at 8 and 24, page numbers at 40 and 48, and the key table at 56.
  page[0] = BRANCH;
  page[1] = 0;
  store_u16(page, 2, static_cast<uint16_t>(n));
  std::fill_n(page.begin() + 4, 4, uint8_t{0});
  for (size_t i = 0; i <= n; ++i) {
    store_checksum(children[i].checksum, page.subspan(8 + 16 * i).first<CHECKSUM_SIZE>());
    store_u64(page, 24 + 16 * n + 8 * i, children[i].page.to_u64());
  }
  // 32 + 24n is where the page numbers end: byte 8 plus 16(n + 1) bytes of checksums plus 8(n + 1)
  // bytes of page numbers.
  const size_t key_table = 32 + 24 * n;
  size_t key_at = key_table + (fixed_key_size.has_value() ? 0 : 4 * n);
  for (size_t j = 0; j < n; ++j) {
    copy_into(page, key_at, keys[j]);
    key_at += keys[j].size();
    if (!fixed_key_size.has_value())
      store_u32(page, key_table + 4 * j, static_cast<uint32_t>(key_at));
  }
}

size_t leaf_split_point(std::span<const LeafPair> pairs) {
  const size_t n = pairs.size();
  fatal_assert(n >= 2, "self.pairs.len() >= 2");
  uint64_t total = 0;
  for (const LeafPair& pair : pairs) total += pair.key.size() + pair.value.size();
  const uint64_t half = total / 2;
  size_t d = n - 1;
  uint64_t running = 0;
  for (size_t k = 0; k + 1 < n; ++k) {
    running += pairs[k].key.size() + pairs[k].value.size();
    // Pair sizes 60, 20, 20 give a total of 100 and a half of 50; after the first pair the running
    // sum is 60, so d = 1. Sizes 10, 10, 10, 70 never reach 50 before the last pair, so d stays n
    // - 1 = 3.
    if (running >= half) {
      d = k + 1;
      break;
    }
  }
  fatal_assert(n <= 2 * MAX_NODE_ENTRIES, "self.pairs.len() <= 2 * max_pairs");
  // The min keeps the left page at 65535 pairs or fewer, and the floor keeps the right page (n - d
  // pairs) within 65535 too. With n = 131070 both bounds equal 65535, which forces an even split.
  const size_t floor = n > MAX_NODE_ENTRIES ? n - MAX_NODE_ENTRIES : 0;
  return std::max(floor, std::min(d, MAX_NODE_ENTRIES));
}

// ---- LeafBuilder ----------------------------------------------------------------------------

LeafBuilder::LeafBuilder(NodePageAllocator& allocator, size_t capacity,
                         std::optional<uint32_t> fixed_key_size,
                         std::optional<uint32_t> fixed_value_size)
    : allocator_(&allocator), fixed_key_size_(fixed_key_size), fixed_value_size_(fixed_value_size) {
  pairs_.reserve(capacity);
}

void LeafBuilder::push(std::span<const uint8_t> key, std::span<const uint8_t> value) {
  pairs_.push_back({key, value});
  total_key_bytes_ += key.size();
  total_value_bytes_ += value.size();
}

std::expected<void, StorageError> LeafBuilder::push_all_except(const LeafAccessor& leaf,
                                                               std::span<const size_t> excluded) {
  for (size_t k = 1; k < excluded.size(); ++k) {
    fatal_assert(excluded[k - 1] < excluded[k], "excluded indexes are strictly increasing");
  }
  fatal_assert(excluded.empty() || excluded.back() < leaf.num_pairs(),
               "excluded index < num_pairs");
  size_t next_excluded = 0;
  // Walks the leaf and the sorted exclusions together, so each exclusion is matched once, in a
  // single pass.
  for (size_t i = 0; i < leaf.num_pairs(); ++i) {
    if (next_excluded < excluded.size() && excluded[next_excluded] == i) {
      ++next_excluded;
      continue;
    }
    const auto entry = leaf.leaf_entry(i);
    // Pairs pushed before an entry that fails to read stay in the builder.
    if (!entry) return std::unexpected(entry.error());
    push((*entry)->key, (*entry)->value);
  }
  return {};
}

std::expected<PageMut, StorageError> LeafBuilder::write_new(std::span<const LeafPair> pairs) {
  uint64_t key_bytes = 0;
  uint64_t value_bytes = 0;
  for (const LeafPair& pair : pairs) {
    key_bytes += pair.key.size();
    value_bytes += pair.value.size();
  }
  const uint64_t size =
      leaf_node_size(pairs.size(), key_bytes, value_bytes, fixed_key_size_, fixed_value_size_);
  fatal_assert(pairs.size() <= MAX_NODE_ENTRIES, "num_pairs <= u16::MAX");
  // The page is requested for exactly the node's size; the allocator returns the smallest order
  // that holds it.
  auto page = allocator_->allocate_page(size);
  if (!page) return std::unexpected(page.error());
  write_leaf_page(page->bytes_mut(), fixed_key_size_, fixed_value_size_, pairs);
  return page;
}

std::expected<PageMut, StorageError> LeafBuilder::build() {
  auto page = write_new(pairs_);
  // The builder is emptied even when allocation fails, so a failed build also drops its pairs.
  pairs_.clear();
  total_key_bytes_ = 0;
  total_value_bytes_ = 0;
  return page;
}

std::expected<LeafSplit, StorageError> LeafBuilder::build_split() {
  // Moving the pairs out lets the builder be reset before either allocation. The returned boundary
  // keys are spans into the caller's bytes, not into this vector, so they stay valid after it is
  // destroyed.
  const std::vector<LeafPair> pairs = std::move(pairs_);
  pairs_.clear();
  total_key_bytes_ = 0;
  total_value_bytes_ = 0;
  // leaf_split_point returns d in 1..n-1, so pairs[d - 1] and pairs[d] both exist and each page
  // gets at least one pair.
  const size_t d = leaf_split_point(pairs);
  const std::span<const LeafPair> all(pairs);
  auto left = write_new(all.first(d));
  if (!left) return std::unexpected(left.error());
  auto right = write_new(all.subspan(d));
  if (!right) return std::unexpected(right.error());
  return LeafSplit{std::move(*left), std::move(*right), d, pairs[d - 1].key, pairs[d].key};
}

// ---- BranchBuilder --------------------------------------------------------------------------

BranchBuilder::BranchBuilder(NodePageAllocator& allocator, size_t capacity,
                             std::optional<uint32_t> fixed_key_size)
    : allocator_(&allocator), fixed_key_size_(fixed_key_size) {
  // There is one key fewer than children, so a capacity of 0 would underflow the key reserve.
  fatal_assert(capacity >= 1, "capacity >= 1");
  children_.reserve(capacity);
  keys_.reserve(capacity - 1);
}

void BranchBuilder::push_child(PageNumber page, Checksum checksum) {
  children_.push_back({page, checksum});
}

void BranchBuilder::push_key(std::span<const uint8_t> key) {
  keys_.push_back(key);
  total_key_bytes_ += key.size();
}

void BranchBuilder::push_key_owned(std::vector<uint8_t> key) {
  // A deque never moves its existing elements on push_back, so the span pushed into keys_ keeps
  // pointing at the stored copy as more owned keys are added.
  owned_keys_.push_back(std::move(key));
  push_key(owned_keys_.back());
}

// Children and keys go to separate lists, so pushing all children before all keys still keeps each
// list in order.
std::expected<void, StorageError> BranchBuilder::collect_children(const BranchAccessor& branch) {
  for (size_t i = 0; i < branch.count_children(); ++i) {
    const BranchChild child = branch.branch_child(i);
    push_child(child.page, child.checksum);
  }
  for (size_t i = 0; i < branch.num_keys(); ++i) {
    const auto key = branch.branch_key(i);
    if (!key) return std::unexpected(key.error());
    push_key(**key);
  }
  return {};
}

void BranchBuilder::clear() {
  children_.clear();
  keys_.clear();
  total_key_bytes_ = 0;
}

std::expected<PageMut, StorageError> BranchBuilder::write_new(
    std::span<const BranchChild> children, std::span<const std::span<const uint8_t>> keys) {
  uint64_t key_bytes = 0;
  for (const auto& key : keys) key_bytes += key.size();
  fatal_assert(children.size() == keys.size() + 1, "children.len() == keys.len() + 1");
  fatal_assert(!keys.empty(), "num_keys > 0");
  fatal_assert(keys.size() <= MAX_NODE_ENTRIES, "num_keys <= u16::MAX");
  auto page = allocator_->allocate_page(branch_node_size(keys.size(), key_bytes, fixed_key_size_));
  if (!page) return std::unexpected(page.error());
  write_branch_page(page->bytes_mut(), fixed_key_size_, children, keys);
  return page;
}

std::expected<PageMut, StorageError> BranchBuilder::build() {
  auto page = write_new(children_, keys_);
  clear();
  return page;
}

std::expected<BranchSplit, StorageError> BranchBuilder::build_split() {
  const size_t n = keys_.size();
  fatal_assert(children_.size() == n + 1, "children.len() == keys.len() + 1");
  fatal_assert(n >= 3, "self.keys.len() >= 3");
  // With n = 5, d = 2: the left page gets keys 0 and 1 with children 0..2, key 2 goes up, and the
  // right page gets keys 3 and 4 with children 3..5. Because n >= 3, each side keeps at least one
  // key.
  const size_t d = n / 2;
  const std::span<const BranchChild> children(children_);
  const std::span<const std::span<const uint8_t>> keys(keys_);
  // The middle key is written into neither page, so it is copied out to stay with the BranchSplit
  // after the builder's lists are cleared.
  std::vector<uint8_t> middle(keys[d].begin(), keys[d].end());
  auto left = write_new(children.first(d + 1), keys.first(d));
  if (!left) {
    // Both failure paths clear the builder, just as success does.
    clear();
    return std::unexpected(left.error());
  }
  auto right = write_new(children.subspan(d + 1), keys.subspan(d + 1));
  clear();
  if (!right) return std::unexpected(right.error());
  return BranchSplit{std::move(*left), std::move(*right), std::move(middle)};
}

// ---- Leaf runs ------------------------------------------------------------------------------

std::expected<void, StorageError> leaf_run_collect(LeafRunRewrite& run, const LeafAccessor& leaf,
                                                   std::span<const size_t> excluded, bool at_back) {
  const size_t n = leaf.num_pairs();
  for (size_t k = 1; k < excluded.size(); ++k) {
    fatal_assert(excluded[k - 1] < excluded[k], "excluded indexes are strictly increasing");
  }
  fatal_assert(excluded.size() <= n && (excluded.empty() || excluded.back() < n),
               "excluded indexes name pairs of the leaf");
  // The length of all pairs, excluded ones included, is an upper bound used to reserve the run
  // buffer once.
  const auto total = leaf.leaf_length_of_pairs(0, n);
  if (!total) return std::unexpected(total.error());
  // Read every kept entry before changing the run, so that a damaged leaf leaves it untouched.
  std::vector<LeafEntry> kept;
  kept.reserve(n - excluded.size());
  for (size_t i = 0, next = 0; i < n; ++i) {
    if (next < excluded.size() && excluded[next] == i) {
      ++next;
      continue;
    }
    const auto entry = leaf.leaf_entry(i);
    if (!entry) return std::unexpected(entry.error());
    kept.push_back(**entry);
  }
  // The kept entries view the leaf page, not run.bytes, so growing the buffer while copying does
  // not invalidate them.
  run.bytes.reserve(run.bytes.size() + *total);
  std::vector<LeafEntryRange> ranges;
  ranges.reserve(kept.size());
  for (const LeafEntry& entry : kept) {
    LeafEntryRange range;
    range.key_start = run.bytes.size();
    run.bytes.insert(run.bytes.end(), entry.key.begin(), entry.key.end());
    range.key_end = run.bytes.size();
    range.value_start = run.bytes.size();
    run.bytes.insert(run.bytes.end(), entry.value.begin(), entry.value.end());
    range.value_end = run.bytes.size();
    ranges.push_back(range);
  }
  // New bytes always go to the end of `bytes`, whichever side is chosen; only the order of `pairs`
  // follows `at_back`. Collecting leaf A in front of a run that holds leaf B puts A's bytes after
  // B's, but A's ranges before B's.
  if (at_back) {
    run.pairs.insert(run.pairs.end(), ranges.begin(), ranges.end());
  } else {
    run.pairs.insert(run.pairs.begin(), ranges.begin(), ranges.end());
  }
  return {};
}

// The views point into run.bytes, so adding more to the run can reallocate the buffer and
// invalidate them; `out` is appended to, not cleared.
void leaf_run_entries(const LeafRunRewrite& run, std::vector<LeafPair>& out) {
  const std::span<const uint8_t> bytes(run.bytes);
  for (const LeafEntryRange& range : run.pairs) {
    // Every range must lie in order inside the buffer: the key before its value, and both within
    // `bytes`.
    fatal_assert(range.key_start <= range.key_end && range.key_end <= range.value_start &&
                     range.value_start <= range.value_end && range.value_end <= bytes.size(),
                 "run entry inside the byte buffer");
    out.push_back({bytes.subspan(range.key_start, range.key_end - range.key_start),
                   bytes.subspan(range.value_start, range.value_end - range.value_start)});
  }
}

}  // namespace vost
