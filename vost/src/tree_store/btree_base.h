// B-tree node pages: their byte layout, read-only views, searches, checksums and the page walk.
//
// Every tree of the store is a B-tree whose nodes are store pages (page_size * 2^order bytes).
// All integers are little-endian; offsets are absolute from byte 0 of the page, stored as u32.
// Bytes past a node's used length are free space and never read.
//
// Leaf page, n = num_pairs, KT = 4n for variable-width keys (else 0), VT = 4n for
// variable-width values (else 0):
//
//   offset          size   field
//   0               1      type = LEAF (1)
//   1               1      reserved, written as 0
//   2               2      num_pairs n (u16, 1..65535 in a stored leaf)
//   4               KT     key-end table: u32 per pair, the offset just past key i
//   4 + KT          VT     value-end table: u32 per pair, the offset just past value i
//   K0 = 4+KT+VT    ...    the keys, in pair order, no gaps
//   V0              ...    the values, in pair order, no gaps; V0 = key-end[n-1] or K0 + n*kw
//   used length     ...    free; used length = value-end[n-1] or V0 + n*vw
//
// Branch page, n = num_keys (1..65535), n + 1 children:
//
//   offset              size   field
//   0                   1      type = BRANCH (2)
//   1                   1      reserved, written as 0
//   2                   2      num_keys n (u16)
//   4                   4      reserved, written as 0
//   8 + 16i             16     Checksum of child i (u128), i = 0..n
//   24 + 16n + 8i       8      PageNumber of child i (u64 form), i = 0..n
//   32 + 24n + 4i       4      key-end table, i = 0..n-1 (variable-width keys only)
//   32+24n or 32+28n    ...    the keys, no gaps; used length = key-end[n-1] or K0 + n*kw
//
// Key i of a branch bounds its children: every key below child i is <= key i and every key
// below child i+1 is > key i. A separator need not be a key stored in a leaf (see
// `separator_between`); nothing here assumes it is.
//
// Views (`LeafAccessor`, `BranchAccessor`) borrow the page's bytes and must not outlive the page
// handle they were made from. A page's bytes come from the file, so every count and offset read
// from it is checked before use: the count is in range, the tables lie inside the page, and each
// end read is inside its area and not below the one before it. Damage is reported as
// `StorageError::Corrupted` naming the page, never as a crash or a read outside the page. The
// texts are those of the checksum functions below ("Couldn't find offset for pair {i}" / "Can't
// find offset for key {i}" for an end out of place); a stored key malformed for its key type
// (an allocator-state key with an unknown tag) gives "Leaf page {page} corrupted. Invalid key in
// pair {i}" or "Branch page {page} corrupted. Invalid key {i}". Calling a view with an index
// beyond its count is the caller's own error and is fatal.
//
// Views are zero-copy and searches allocate nothing; they read only the table entries and keys
// they compare. Committed pages are immutable shared buffers: any number of threads may hold
// views of them. Views over a page being written live only in the write transaction's thread.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fatal.h"
#include "page_store/layout.h"
#include "page_store/page.h"
#include "page_store/xxh3.h"
#include "tree_store/key_format.h"
#include "vost/error.h"

namespace vost {

inline constexpr uint8_t LEAF = 1;
inline constexpr uint8_t BRANCH = 2;
// Pairs of a leaf and keys of a branch are counted in a u16.
inline constexpr size_t MAX_NODE_ENTRIES = 0xFFFF;

// Every end offset stored on a page is a u32.
inline constexpr uint64_t MAX_PAGE_OFFSET = 0xFFFFFFFF;
// A walk fails on a page more than this many levels below the root.
inline constexpr size_t MAX_WALK_DEPTH = 128;

enum class PageType : uint8_t { Leaf = LEAF, Branch = BRANCH };

namespace page_bytes {

inline uint16_t load_u16(std::span<const uint8_t> page, size_t offset) {
  return static_cast<uint16_t>(page[offset] | (page[offset + 1] << 8));
}
inline uint32_t load_u32(std::span<const uint8_t> page, size_t offset) {
  uint32_t v;
  std::memcpy(&v, page.data() + offset, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}
inline uint64_t load_u64(std::span<const uint8_t> page, size_t offset) {
  uint64_t v;
  std::memcpy(&v, page.data() + offset, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}
inline void store_u16(std::span<uint8_t> page, size_t offset, uint16_t v) {
  page[offset] = static_cast<uint8_t>(v);
  page[offset + 1] = static_cast<uint8_t>(v >> 8);
}
inline void store_u32(std::span<uint8_t> page, size_t offset, uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(page.data() + offset, &v, 4);
}
inline void store_u64(std::span<uint8_t> page, size_t offset, uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(page.data() + offset, &v, 8);
}

}  // namespace page_bytes

// The node type from byte 0: leaf or branch, else `Corrupted` "Invalid page type byte {} for
// page {}". An empty page is fatal.
[[nodiscard]] std::expected<PageType, StorageError> check_page_type(std::span<const uint8_t> page,
                                                                    PageNumber number);

// Where a cursor seek places a cursor (the key in its stored encoding).
struct CursorTarget {
  enum class Kind : uint8_t { Start, End, BeforeKey, AfterKey };
  Kind kind = Kind::Start;
  std::vector<uint8_t> key;

  [[nodiscard]] static CursorTarget start() { return {Kind::Start, {}}; }
  [[nodiscard]] static CursorTarget end() { return {Kind::End, {}}; }
  [[nodiscard]] static CursorTarget before_key(std::span<const uint8_t> key) {
    return {Kind::BeforeKey, {key.begin(), key.end()}};
  }
  [[nodiscard]] static CursorTarget after_key(std::span<const uint8_t> key) {
    return {Kind::AfterKey, {key.begin(), key.end()}};
  }
};

struct LeafFind {
  size_t position = 0;  // the pair's index when found, else where the key would be inserted
  bool found = false;
  friend bool operator==(const LeafFind&, const LeafFind&) = default;
};

// Offsets of one pair within its page; cursors keep these instead of slices.
struct LeafEntryRange {
  size_t key_start = 0;
  size_t key_end = 0;
  size_t value_start = 0;
  size_t value_end = 0;
  friend bool operator==(const LeafEntryRange&, const LeafEntryRange&) = default;
};

struct LeafEntry {
  std::span<const uint8_t> key;
  std::span<const uint8_t> value;
};

struct ByteRange {
  size_t start = 0;
  size_t end = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

class LeafAccessor {
 public:
  // A view over one leaf page's bytes. An invalid type byte is `Corrupted`; a branch page is the
  // caller's error (it dispatches on the type first) and fatal. Checks, before anything is read
  // through the view: a count of 1..65535, the end tables inside the page and
  // K0 <= V0 <= used length <= page length. The page number only names the page in errors.
  [[nodiscard]] static std::expected<LeafAccessor, StorageError> open(
      std::span<const uint8_t> page, PageNumber number, std::optional<uint32_t> fixed_key_size,
      std::optional<uint32_t> fixed_value_size);
  [[nodiscard]] static std::expected<LeafAccessor, StorageError> open(
      const PageImpl& page, std::optional<uint32_t> fixed_key_size,
      std::optional<uint32_t> fixed_value_size) {
    return open(page.bytes(), page.page_number(), fixed_key_size, fixed_value_size);
  }
  [[nodiscard]] static std::expected<LeafAccessor, StorageError> open(
      const PageMut& page, std::optional<uint32_t> fixed_key_size,
      std::optional<uint32_t> fixed_value_size) {
    return open(page.bytes(), page.page_number(), fixed_key_size, fixed_value_size);
  }

  [[nodiscard]] size_t num_pairs() const { return num_pairs_; }
  [[nodiscard]] size_t total_length() const { return used_; }
  [[nodiscard]] PageNumber page_number() const { return number_; }
  [[nodiscard]] std::span<const uint8_t> page() const { return page_; }
  [[nodiscard]] std::optional<uint32_t> fixed_key_size() const { return fixed_key_size_; }
  [[nodiscard]] std::optional<uint32_t> fixed_value_size() const { return fixed_value_size_; }
  // Start of the key area and of the value area.
  [[nodiscard]] size_t key_area_start() const { return key_start_; }
  [[nodiscard]] size_t value_area_start() const { return value_start_; }

  // Key or value bytes range of pair i < num_pairs (fatal otherwise).
  [[nodiscard]] std::expected<ByteRange, StorageError> key_range(size_t i) const {
    check_index(i);
    if (fixed_key_size_.has_value()) {
      const size_t start = key_start_ + i * *fixed_key_size_;
      return ByteRange{start, start + *fixed_key_size_};
    }
    return checked_range(i, key_table_, key_start_, value_start_);
  }
  // Key i's bytes for i < num_pairs without building an error: false when its ends are out of
  // place (`bad_offset(i)` is the error then).
  [[nodiscard]] bool try_key(size_t i, std::span<const uint8_t>& out) const {
    if (fixed_key_size_.has_value()) {
      out = page_.subspan(key_start_ + i * *fixed_key_size_, *fixed_key_size_);
      return true;
    }
    const size_t end = page_bytes::load_u32(page_, key_table_ + 4 * i);
    const size_t start =
        i == 0 ? key_start_ : page_bytes::load_u32(page_, key_table_ + 4 * (i - 1));
    if (start < key_start_ || start > end || end > value_start_) return false;
    out = page_.subspan(start, end - start);
    return true;
  }
  [[nodiscard]] StorageError bad_offset(size_t i) const;
  [[nodiscard]] StorageError invalid_key(size_t i) const;
  // The offsets of pair i < num_pairs (fatal otherwise) without building an error: false when
  // an end is out of place (`leaf_entry_at(i)` then names the error). The cheap form for a scan.
  [[nodiscard]] bool try_entry_at(size_t i, LeafEntryRange& out) const {
    check_index(i);
    if (fixed_key_size_.has_value()) {
      out.key_start = key_start_ + i * *fixed_key_size_;
      out.key_end = out.key_start + *fixed_key_size_;
    } else if (!try_range(i, key_table_, key_start_, value_start_, out.key_start, out.key_end)) {
      return false;
    }
    if (fixed_value_size_.has_value()) {
      out.value_start = value_start_ + i * *fixed_value_size_;
      out.value_end = out.value_start + *fixed_value_size_;
      return true;
    }
    return try_range(i, value_table_, value_start_, used_, out.value_start, out.value_end);
  }
  [[nodiscard]] std::expected<ByteRange, StorageError> value_range(size_t i) const {
    check_index(i);
    if (fixed_value_size_.has_value()) {
      const size_t start = value_start_ + i * *fixed_value_size_;
      return ByteRange{start, start + *fixed_value_size_};
    }
    return checked_range(i, value_table_, value_start_, used_);
  }

  // The key bytes of pair i; i < num_pairs (fatal otherwise).
  [[nodiscard]] std::expected<std::span<const uint8_t>, StorageError> leaf_key(size_t i) const {
    const auto range = key_range(i);
    if (!range) return std::unexpected(range.error());
    return page_.subspan(range->start, range->end - range->start);
  }
  // Where value i starts, for i in 0..=n (n gives the used length); nothing for i > n.
  [[nodiscard]] std::expected<std::optional<size_t>, StorageError> leaf_value_start(size_t i) const;
  // (start, end) of value i; nothing when i >= n.
  [[nodiscard]] std::expected<std::optional<ByteRange>, StorageError> leaf_value_range(
      size_t i) const;
  // (key start, key end, value start, value end) of pair i; nothing when i >= n.
  [[nodiscard]] std::expected<std::optional<LeafEntryRange>, StorageError> leaf_entry_at(
      size_t i) const;
  // Key and value bytes of pair i; nothing when i >= n.
  [[nodiscard]] std::expected<std::optional<LeafEntry>, StorageError> leaf_entry(size_t i) const;
  // Key bytes of pairs [a, b), a <= b <= n (fatal otherwise); 0 when a == b.
  [[nodiscard]] std::expected<size_t, StorageError> leaf_length_of_keys(size_t a, size_t b) const;
  // Key plus value bytes of pairs [a, b); end-table entries are not counted.
  [[nodiscard]] std::expected<size_t, StorageError> leaf_length_of_pairs(size_t a, size_t b) const;

  // Binary search for `key` (stored encoding of `format`, whose width must be this view's key
  // width; fatal otherwise, as is a query malformed for its format). Stops at the first
  // midpoint that compares equal.
  [[nodiscard]] std::expected<LeafFind, StorageError> leaf_find(KeyFormat format,
                                                                std::span<const uint8_t> key) const;
  [[nodiscard]] std::expected<LeafFind, StorageError> leaf_find_u64(uint64_t key) const;
  // The gap index for a cursor target: Start 0, End n, BeforeKey the first index whose key is
  // >= the key, AfterKey the first index whose key is > the key.
  [[nodiscard]] std::expected<size_t, StorageError> leaf_bound_position(
      KeyFormat format, const CursorTarget& target) const;

 private:
  LeafAccessor() = default;
  void check_index(size_t i) const { fatal_assert(i < num_pairs_, "i < num_pairs"); }
  // `checked_range` without the error: false when the range is out of place.
  [[nodiscard]] bool try_range(size_t i, size_t table, size_t area_start, size_t area_end,
                               size_t& start, size_t& end) const {
    end = page_bytes::load_u32(page_, table + 4 * i);
    start = i == 0 ? area_start : page_bytes::load_u32(page_, table + 4 * (i - 1));
    return start >= area_start && start <= end && end <= area_end;
  }
  // The i-th range of an end table whose first range starts at `area_start` and whose ends must
  // lie in [area_start, area_end].
  [[nodiscard]] std::expected<ByteRange, StorageError> checked_range(size_t i, size_t table,
                                                                     size_t area_start,
                                                                     size_t area_end) const {
    const size_t end = page_bytes::load_u32(page_, table + 4 * i);
    const size_t start = i == 0 ? area_start : page_bytes::load_u32(page_, table + 4 * (i - 1));
    if (start < area_start || start > end || end > area_end) [[unlikely]] {
      return std::unexpected(bad_offset(i));
    }
    return ByteRange{start, end};
  }

  std::span<const uint8_t> page_;
  PageNumber number_;
  std::optional<uint32_t> fixed_key_size_;
  std::optional<uint32_t> fixed_value_size_;
  size_t num_pairs_ = 0;
  size_t key_table_ = 4;
  size_t value_table_ = 4;
  size_t key_start_ = 0;
  size_t value_start_ = 0;
  size_t used_ = 0;
};

struct BranchChild {
  PageNumber page;
  Checksum checksum = 0;
  friend bool operator==(const BranchChild&, const BranchChild&) = default;
};

struct ChildForKey {
  size_t index = 0;
  PageNumber page;
  friend bool operator==(const ChildForKey&, const ChildForKey&) = default;
};

class BranchAccessor {
 public:
  // A view over one branch page's bytes. Type byte as for leaves. Checks a count of 1..65535, the
  // child and key-end tables inside the page, and K0 <= used length <= page length.
  [[nodiscard]] static std::expected<BranchAccessor, StorageError> open(
      std::span<const uint8_t> page, PageNumber number, std::optional<uint32_t> fixed_key_size);
  [[nodiscard]] static std::expected<BranchAccessor, StorageError> open(
      const PageImpl& page, std::optional<uint32_t> fixed_key_size) {
    return open(page.bytes(), page.page_number(), fixed_key_size);
  }
  [[nodiscard]] static std::expected<BranchAccessor, StorageError> open(
      const PageMut& page, std::optional<uint32_t> fixed_key_size) {
    return open(page.bytes(), page.page_number(), fixed_key_size);
  }

  [[nodiscard]] size_t num_keys() const { return num_keys_; }
  [[nodiscard]] size_t count_children() const { return num_keys_ + 1; }
  [[nodiscard]] size_t total_length() const { return used_; }
  [[nodiscard]] PageNumber page_number() const { return number_; }
  [[nodiscard]] std::span<const uint8_t> page() const { return page_; }
  [[nodiscard]] std::optional<uint32_t> fixed_key_size() const { return fixed_key_size_; }

  // Bytes range of key i < num_keys (fatal otherwise).
  [[nodiscard]] std::expected<ByteRange, StorageError> key_range(size_t i) const {
    check_key_index(i);
    if (fixed_key_size_.has_value()) {
      const size_t start = key_start_ + i * *fixed_key_size_;
      return ByteRange{start, start + *fixed_key_size_};
    }
    const size_t table = key_start_ - 4 * num_keys_;
    const size_t end = page_bytes::load_u32(page_, table + 4 * i);
    const size_t start = i == 0 ? key_start_ : page_bytes::load_u32(page_, table + 4 * (i - 1));
    if (start < key_start_ || start > end || end > used_) [[unlikely]] {
      return std::unexpected(bad_offset(i));
    }
    return ByteRange{start, end};
  }
  // Key i's bytes for i < num_keys without building an error: false when its ends are out of
  // place (`bad_offset(i)` is the error then).
  [[nodiscard]] bool try_key(size_t i, std::span<const uint8_t>& out) const {
    if (fixed_key_size_.has_value()) {
      out = page_.subspan(key_start_ + i * *fixed_key_size_, *fixed_key_size_);
      return true;
    }
    const size_t table = key_start_ - 4 * num_keys_;
    const size_t end = page_bytes::load_u32(page_, table + 4 * i);
    const size_t start = i == 0 ? key_start_ : page_bytes::load_u32(page_, table + 4 * (i - 1));
    if (start < key_start_ || start > end || end > used_) return false;
    out = page_.subspan(start, end - start);
    return true;
  }
  [[nodiscard]] StorageError bad_offset(size_t i) const;
  [[nodiscard]] StorageError invalid_key(size_t i) const;
  // Key i, or nothing when i >= num_keys.
  [[nodiscard]] std::expected<std::optional<std::span<const uint8_t>>, StorageError> branch_key(
      size_t i) const;
  // Child i's page number, or nothing when i > num_keys.
  [[nodiscard]] std::optional<PageNumber> branch_child_page(size_t i) const {
    if (i > num_keys_) return std::nullopt;
    return PageNumber::from_u64(page_bytes::load_u64(page_, 24 + 16 * num_keys_ + 8 * i));
  }
  // Child i's checksum; i <= num_keys (fatal otherwise).
  [[nodiscard]] Checksum branch_child_checksum(size_t i) const;
  [[nodiscard]] BranchChild branch_child(size_t i) const;
  // Page numbers of children [a, b), in order; empty when b <= a; b <= count_children (fatal).
  [[nodiscard]] std::vector<PageNumber> branch_child_pages(size_t a, size_t b) const;
  // The child a query key belongs to: the first i with key <= key i, else child n.
  [[nodiscard]] std::expected<ChildForKey, StorageError> branch_child_for_key(
      KeyFormat format, std::span<const uint8_t> key) const;
  [[nodiscard]] std::expected<ChildForKey, StorageError> branch_child_for_u64(uint64_t key) const;

 private:
  BranchAccessor() = default;
  void check_key_index(size_t i) const;

  std::span<const uint8_t> page_;
  PageNumber number_;
  std::optional<uint32_t> fixed_key_size_;
  size_t num_keys_ = 0;
  size_t key_start_ = 0;
  size_t used_ = 0;
};

// The size of a node page holding the given content (what the builders allocate); it equals
// the used length of the page written.
[[nodiscard]] constexpr uint64_t leaf_node_size(uint64_t num_pairs, uint64_t key_bytes,
                                                uint64_t value_bytes,
                                                std::optional<uint32_t> fixed_key_size,
                                                std::optional<uint32_t> fixed_value_size) {
  return 4 + (fixed_key_size.has_value() ? 0 : 4 * num_pairs) +
         (fixed_value_size.has_value() ? 0 : 4 * num_pairs) + key_bytes + value_bytes;
}
[[nodiscard]] constexpr uint64_t branch_node_size(uint64_t num_keys, uint64_t key_bytes,
                                                  std::optional<uint32_t> fixed_key_size) {
  return 32 + 24 * num_keys + (fixed_key_size.has_value() ? 0 : 4 * num_keys) + key_bytes;
}

// Page checksums: XXH3-128 (seed 0) of bytes [0, used length). Only the count and the last end
// offset are examined; the hash covers the rest. Texts ("{page}" in its text form):
//   "Leaf page {page} corrupted. Number of pairs is zero"
//   "Leaf page {page} corrupted. Couldn't find offset for pair {n-1}"
//   "Leaf page {page} corrupted. Last offset {used} beyond end of data {page length}"
//   "Branch page {page} corrupted. Number of keys is zero"
//   "Branch page {page} corrupted. Can't find offset for key {n-1}"
//   "Branch page {page} corrupted. Last offset {used} beyond end of data {page length}"
// A page shorter than 4 bytes is fatal. The type byte is not examined: the caller has
// dispatched on it. The used lengths alone (same checks and texts) come from
// `leaf_used_length` / `branch_used_length`: bytes past them carry nothing.
[[nodiscard]] std::expected<uint64_t, StorageError> leaf_used_length(
    std::span<const uint8_t> page, PageNumber number, std::optional<uint32_t> fixed_key_size,
    std::optional<uint32_t> fixed_value_size);
[[nodiscard]] std::expected<uint64_t, StorageError> branch_used_length(
    std::span<const uint8_t> page, PageNumber number, std::optional<uint32_t> fixed_key_size);
[[nodiscard]] std::expected<Checksum, StorageError> leaf_checksum(
    std::span<const uint8_t> page, PageNumber number, std::optional<uint32_t> fixed_key_size,
    std::optional<uint32_t> fixed_value_size);
[[nodiscard]] std::expected<Checksum, StorageError> branch_checksum(
    std::span<const uint8_t> page, PageNumber number, std::optional<uint32_t> fixed_key_size);
[[nodiscard]] inline std::expected<Checksum, StorageError> leaf_checksum(
    const PageImpl& page, std::optional<uint32_t> fixed_key_size,
    std::optional<uint32_t> fixed_value_size) {
  return leaf_checksum(page.bytes(), page.page_number(), fixed_key_size, fixed_value_size);
}
[[nodiscard]] inline std::expected<Checksum, StorageError> leaf_checksum(
    const PageMut& page, std::optional<uint32_t> fixed_key_size,
    std::optional<uint32_t> fixed_value_size) {
  return leaf_checksum(page.bytes(), page.page_number(), fixed_key_size, fixed_value_size);
}
[[nodiscard]] inline std::expected<Checksum, StorageError> branch_checksum(
    const PageImpl& page, std::optional<uint32_t> fixed_key_size) {
  return branch_checksum(page.bytes(), page.page_number(), fixed_key_size);
}
[[nodiscard]] inline std::expected<Checksum, StorageError> branch_checksum(
    const PageMut& page, std::optional<uint32_t> fixed_key_size) {
  return branch_checksum(page.bytes(), page.page_number(), fixed_key_size);
}

// Reads one page for a walk (the page store's `get_page` with the walk's read hint).
using NodePageReader = std::function<std::expected<PageImpl, StorageError>(PageNumber)>;

// A walk over every page of one tree: depth-first, pre-order, children left to right. Each call
// of `get_node_page` reads one page, checks its type, pushes a branch's children and yields the
// page's number; nothing once the walk is over. A page more than 128 levels below the root
// fails with `Corrupted` "Btree exceeded maximum depth" before it is read, so a damaged tree
// whose pages loop cannot keep the walk running. After an error the walk is over. One thread.
class NodePageWalk {
 public:
  NodePageWalk(NodePageReader reader, PageNumber root) : reader_(std::move(reader)) {
    stack_.push_back({root, 0});
  }

  [[nodiscard]] std::expected<std::optional<PageNumber>, StorageError> get_node_page();

 private:
  struct Pending {
    PageNumber page;
    size_t depth;
  };
  NodePageReader reader_;
  std::vector<Pending> stack_;
};

// `TableError::TypeDefinitionChanged` for a stored definition that declares a fixed width
// `width` which the type `type_name` does not have (the typed table open reports it).
[[nodiscard]] TableError boxed_table_error(std::string type_name, uint64_t width);

// "Leaf page {page} corrupted. ..." / "Branch page {page} corrupted. ..." texts, shared with the
// builders and mutators that validate pages.
[[nodiscard]] StorageError leaf_corrupted(PageNumber number, std::string_view what);
[[nodiscard]] StorageError branch_corrupted(PageNumber number, std::string_view what);

}  // namespace vost
