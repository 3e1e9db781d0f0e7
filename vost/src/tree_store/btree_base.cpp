/*
 * Reads and checks the raw byte layout of B-tree leaf and branch pages. An accessor checks a
 * page's header and the offsets of its last entry once, when it is opened, and then answers
 * position, range and search queries over the same bytes. Every search dispatches on the key kind
 * to one comparator and a shared binary search. Separate length functions find a page's used
 * prefix from one stored offset, so a checksum can be taken without opening an accessor. A
 * stack-based walk returns pages depth-first, each before its children, and reads only the
 * child-number table of branches. Damaged bytes give `Corrupted` errors naming the page, while
 * caller misuse (wrong page type, bad index, ill-formed query) is fatal.
 */
#include "tree_store/btree_base.h"

#include <array>
#include <string>

#include "fatal.h"

namespace vost {
namespace {

using page_bytes::load_u16;
using page_bytes::load_u32;
using page_bytes::load_u64;

// Comparators of the searches, one per key kind, inlined into the search loop. `kValidate`
// says whether a stored key can be malformed despite its fixed width.
struct BytesOrder {
  static constexpr bool kValidate = false;
  // Lexicographic by unsigned byte, and a key that is a prefix of the other sorts first: "ab"
  // against "abc" is -1. The result may be any negative or positive value, because `memcmp`
  // returns one; the search only looks at its sign.
  static int compare(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    const size_t common = a.size() < b.size() ? a.size() : b.size();
    // Keys met by a search usually differ within their first bytes: a plain loop over those
    // stops there, where a call would cost more than the comparison.
    const size_t head = common < 8 ? common : 8;
    for (size_t i = 0; i < head; ++i) {
      if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    if (common > head) {
      const int c = std::memcmp(a.data() + head, b.data() + head, common - head);
      if (c != 0) return c;
    }
    // All common bytes are equal, so the shorter key is the smaller one.
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
  }
};

struct U64Order {
  static constexpr bool kValidate = false;
  static int compare(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    // Both keys are decoded with `load_u64` at offset 0 and compared as unsigned numbers, so
    // queries must be encoded with the matching `store_u64`, as `u64_key` does.
    const uint64_t x = load_u64(a, 0);
    const uint64_t y = load_u64(b, 0);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
};

struct TransactionIdOrder {
  static constexpr bool kValidate = false;
  static int compare(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    // Reduces the comparison result to -1, 0 or 1 so that every comparator returns values of the
    // same shape.
    const auto c = compare_transaction_id_with_pagination(a, b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
};

struct AllocatorStateOrder {
  // Every stored key a search meets is checked with `stored_key_is_valid` before it is compared;
  // an ill-formed key ends the search with the view's `invalid_key` error.
  static constexpr bool kValidate = true;
  static int compare(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    const auto c = compare_allocator_state_key(a, b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
};

struct EmptyOrder {
  static constexpr bool kValidate = false;
  // Every key compares equal, so the first probe always matches: with 5 keys, `mid` is 2, `Stop`
  // returns 2 and `After` returns 3.
  static int compare(std::span<const uint8_t>, std::span<const uint8_t>) { return 0; }
};

// `Stop` and `Before` both return the matching key's index; `After` returns the index one past it.
enum class OnEqual : uint8_t { Stop, Before, After };

// When `found` is false, `position` is the number of keys less than the query, which is where it
// would be inserted.
struct SearchResult {
  size_t position;
  bool found;
};

// The binary search shared by leaves and branches: lo = 0, hi = n, mid = floor((lo + hi) / 2)
// without overflow. `try_key(i, out)` reads key i, false when its ends are out of place;
// `bad_offset(i)` and `invalid_key(i)` build the errors for a damaged or malformed key i.
template <class Order, class View>
std::expected<SearchResult, StorageError> search(const View& view, size_t n,
                                                 std::span<const uint8_t> query, KeyFormat format,
                                                 OnEqual on_equal) {
  size_t lo = 0;
  size_t hi = n;
  std::span<const uint8_t> key;
  while (lo < hi) {
    // Floor of (lo + hi) / 2 with no overflow of lo + hi: lo = 3, hi = 8 gives 0 + (11 >> 1) = 5.
    const size_t mid = (lo & hi) + ((lo ^ hi) >> 1);
    // A key whose offsets lie out of place ends the search before any comparison, so no
    // out-of-range bytes are read.
    if (!view.try_key(mid, key)) [[unlikely]] {
      return std::unexpected(view.bad_offset(mid));
    }
    if constexpr (Order::kValidate) {
      if (!stored_key_is_valid(format, key)) return std::unexpected(view.invalid_key(mid));
    }
    // The query is the left operand, so a positive result means the query sorts after key `mid`
    // and the search continues to its right.
    const int c = Order::compare(query, key);
    if (c > 0) {
      lo = mid + 1;
    } else if (c < 0) {
      hi = mid;
    } else {
      switch (on_equal) {
        case OnEqual::Stop:
        case OnEqual::Before:
          return SearchResult{mid, true};
        case OnEqual::After:
          return SearchResult{mid + 1, true};
      }
    }
  }
  // No key matched: `lo` is the insertion point, e.g. keys [10, 20, 30] and query 25 probe 20 and
  // then 30 and end at 2.
  return SearchResult{lo, false};
}

template <class View>
std::expected<SearchResult, StorageError> search_by_kind(const View& view, size_t n,
                                                         std::span<const uint8_t> query,
                                                         KeyFormat format, OnEqual on_equal) {
  // The query is always validated, fatally, while stored keys are validated only by comparators
  // with `kValidate`.
  fatal_assert(stored_key_is_valid(format, query), "query key is well-formed for its type");
  switch (format.kind) {
    // Text keys are ordered by their bytes, the same way as byte keys.
    case KeyKind::Bytes:
    case KeyKind::Text:
      return search<BytesOrder>(view, n, query, format, on_equal);
    case KeyKind::U64:
      return search<U64Order>(view, n, query, format, on_equal);
    case KeyKind::AllocatorStateKey:
      return search<AllocatorStateOrder>(view, n, query, format, on_equal);
    case KeyKind::TransactionIdWithPagination:
      return search<TransactionIdOrder>(view, n, query, format, on_equal);
    case KeyKind::Empty:
      return search<EmptyOrder>(view, n, query, format, on_equal);
  }
  // Reached only for a kind value that matches none of the cases above.
  fatal("unknown key kind");
}

// Encodes a number the way `U64Order` decodes it, so a numeric lookup can reuse the byte-key
// search.
std::array<uint8_t, 8> u64_key(uint64_t key) {
  std::array<uint8_t, 8> bytes{};
  page_bytes::store_u64(bytes, 0, key);
  return bytes;
}

}  // namespace

// Message form: "Leaf page <number> corrupted. <what>".
StorageError leaf_corrupted(PageNumber number, std::string_view what) {
  return StorageError::corrupted("Leaf page " + to_string(number) + " corrupted. " +
                                 std::string(what));
}

StorageError branch_corrupted(PageNumber number, std::string_view what) {
  return StorageError::corrupted("Branch page " + to_string(number) + " corrupted. " +
                                 std::string(what));
}

// Wraps the type name and its width in a `definition_changed` table error.
TableError boxed_table_error(std::string type_name, uint64_t width) {
  return TableError::definition_changed({std::move(type_name), width});
}

// The first byte of a page is its type. Only `LEAF` and `BRANCH` are accepted; any other value is
// `Corrupted`, and the message holds that byte.
std::expected<PageType, StorageError> check_page_type(std::span<const uint8_t> page,
                                                      PageNumber number) {
  fatal_assert(!page.empty(), "!page.is_empty()");
  switch (page[0]) {
    case LEAF:
      return PageType::Leaf;
    case BRANCH:
      return PageType::Branch;
    default:
      return std::unexpected(StorageError::corrupted(
          "Invalid page type byte " + std::to_string(page[0]) + " for page " + to_string(number)));
  }
}

// ---- LeafAccessor ---------------------------------------------------------------------------

std::expected<LeafAccessor, StorageError> LeafAccessor::open(
    std::span<const uint8_t> page, PageNumber number, std::optional<uint32_t> fixed_key_size,
    std::optional<uint32_t> fixed_value_size) {
  // The header is 4 bytes: the type at byte 0 and a 16-bit pair count at byte 2.
  fatal_assert(page.size() >= 4, "page.len() >= 4");
  if (page[0] != LEAF) {
    // An unknown type byte is page damage and is returned as an error; a valid branch passed here
    // is a caller error and is fatal.
    if (auto type = check_page_type(page, number); !type) return std::unexpected(type.error());
    fatal_assert_failed("page type is LEAF");
  }
  LeafAccessor view;
  view.page_ = page;
  view.number_ = number;
  view.fixed_key_size_ = fixed_key_size;
  view.fixed_value_size_ = fixed_value_size;
  const uint64_t n = load_u16(page, 2);
  view.num_pairs_ = n;
  // A leaf always holds at least one pair; this check also keeps `n - 1` below from wrapping.
  if (n == 0) return std::unexpected(leaf_corrupted(number, "Number of pairs is zero"));
  const auto last_pair = [n] { return "Couldn't find offset for pair " + std::to_string(n - 1); };

  // Layout after the header: a table of key end offsets (absent for fixed-width keys), then a
  // table of value end offsets (absent for fixed-width values), then the keys, then the values.
  // With 3 variable keys and values, the tables span 4..16 and 16..28 and the keys start at 28.
  const uint64_t key_table = 4;
  const uint64_t value_table = key_table + (fixed_key_size.has_value() ? 0 : 4 * n);
  const uint64_t key_start = value_table + (fixed_value_size.has_value() ? 0 : 4 * n);
  // Checked before the reads below, because each table's last entry ends at or before `key_start`;
  // once `key_start` fits the page, both 4-byte reads stay inside it.
  if (key_start > page.size()) return std::unexpected(leaf_corrupted(number, last_pair()));
  // Values start where the last key ends: either read from the last key-table entry or computed
  // from the fixed width.
  const uint64_t value_start = fixed_key_size.has_value() ? key_start + n * *fixed_key_size
                                                          : load_u32(page, key_table + 4 * (n - 1));
  // `used` is the end of the last value, the length of the page prefix that holds data.
  const uint64_t used = fixed_value_size.has_value() ? value_start + n * *fixed_value_size
                                                     : load_u32(page, value_table + 4 * (n - 1));
  if (used > page.size()) {
    return std::unexpected(leaf_corrupted(number, "Last offset " + std::to_string(used) +
                                                      " beyond end of data " +
                                                      std::to_string(page.size())));
  }
  // Keys must end no earlier than their region starts and no later than the values end; otherwise
  // the last pair's offsets are reported as damaged.
  if (value_start < key_start || value_start > used) {
    return std::unexpected(leaf_corrupted(number, last_pair()));
  }
  view.key_table_ = key_table;
  view.value_table_ = value_table;
  view.key_start_ = key_start;
  view.value_start_ = value_start;
  view.used_ = used;
  return view;
}

StorageError LeafAccessor::invalid_key(size_t i) const {
  return leaf_corrupted(number_, "Invalid key in pair " + std::to_string(i));
}

StorageError LeafAccessor::bad_offset(size_t i) const {
  return leaf_corrupted(number_, "Couldn't find offset for pair " + std::to_string(i));
}

// Index `num_pairs_` yields `used_`, the end of the last value, so that one-past-the-end boundary
// can be asked for; a larger index yields nothing.
std::expected<std::optional<size_t>, StorageError> LeafAccessor::leaf_value_start(size_t i) const {
  if (i > num_pairs_) return std::nullopt;
  if (i == num_pairs_) return used_;
  const auto range = value_range(i);
  if (!range) return std::unexpected(range.error());
  return range->start;
}

std::expected<std::optional<ByteRange>, StorageError> LeafAccessor::leaf_value_range(
    size_t i) const {
  if (i >= num_pairs_) return std::nullopt;
  const auto range = value_range(i);
  if (!range) return std::unexpected(range.error());
  return *range;
}

std::expected<std::optional<LeafEntryRange>, StorageError> LeafAccessor::leaf_entry_at(
    size_t i) const {
  if (i >= num_pairs_) return std::nullopt;
  const auto key = key_range(i);
  if (!key) return std::unexpected(key.error());
  const auto value = value_range(i);
  if (!value) return std::unexpected(value.error());
  return LeafEntryRange{key->start, key->end, value->start, value->end};
}

// The returned spans view the page's own bytes, so they are valid only while those bytes live.
std::expected<std::optional<LeafEntry>, StorageError> LeafAccessor::leaf_entry(size_t i) const {
  const auto at = leaf_entry_at(i);
  if (!at) return std::unexpected(at.error());
  if (!at->has_value()) return std::nullopt;
  const LeafEntryRange& r = **at;
  return LeafEntry{page_.subspan(r.key_start, r.key_end - r.key_start),
                   page_.subspan(r.value_start, r.value_end - r.value_start)};
}

// The number of bytes spanned by keys a through b-1, from the start of key a to the end of key
// b-1; with 8-byte fixed keys, a = 1 and b = 4 give 24.
std::expected<size_t, StorageError> LeafAccessor::leaf_length_of_keys(size_t a, size_t b) const {
  fatal_assert(a <= b && b <= num_pairs_, "a <= b <= num_pairs");
  // An empty range returns early, so `key_range(b - 1)` is never called with b = 0.
  if (a == b) return 0;
  if (fixed_key_size_.has_value()) return (b - a) * *fixed_key_size_;
  const auto first = key_range(a);
  if (!first) return std::unexpected(first.error());
  const auto last = key_range(b - 1);
  if (!last) return std::unexpected(last.error());
  // Offsets that run backwards mean the page is damaged.
  if (last->end < first->start) return std::unexpected(bad_offset(b - 1));
  return last->end - first->start;
}

std::expected<size_t, StorageError> LeafAccessor::leaf_length_of_pairs(size_t a, size_t b) const {
  const auto keys = leaf_length_of_keys(a, b);
  if (!keys) return std::unexpected(keys.error());
  // The same guard keeps `value_range(b - 1)` from being called with b = 0.
  if (a == b) return 0;
  if (fixed_value_size_.has_value()) return *keys + (b - a) * *fixed_value_size_;
  const auto first = value_range(a);
  if (!first) return std::unexpected(first.error());
  const auto last = value_range(b - 1);
  if (!last) return std::unexpected(last.error());
  if (last->end < first->start) return std::unexpected(bad_offset(b - 1));
  return *keys + (last->end - first->start);
}

std::expected<LeafFind, StorageError> LeafAccessor::leaf_find(KeyFormat format,
                                                              std::span<const uint8_t> key) const {
  // The format's fixed key width must match the width this accessor was opened with, so that key
  // offsets and the comparator agree.
  fatal_assert(format.fixed_width() == fixed_key_size_, "key format matches the key width");
  const auto result = search_by_kind(*this, num_pairs_, key, format, OnEqual::Stop);
  if (!result) return std::unexpected(result.error());
  return LeafFind{result->position, result->found};
}

std::expected<LeafFind, StorageError> LeafAccessor::leaf_find_u64(uint64_t key) const {
  const auto bytes = u64_key(key);
  return leaf_find(KeyFormat::u64(), bytes);
}

std::expected<size_t, StorageError> LeafAccessor::leaf_bound_position(
    KeyFormat format, const CursorTarget& target) const {
  fatal_assert(format.fixed_width() == fixed_key_size_, "key format matches the key width");
  // Given keys [10, 20, 30], `BeforeKey` 20 gives 1 and `AfterKey` 20 gives 2; `BeforeKey` 25 and
  // `AfterKey` 25 both give the insertion point 2.
  OnEqual on_equal = OnEqual::Before;
  switch (target.kind) {
    // `Start` and `End` map to 0 and `num_pairs_` without reading any key.
    case CursorTarget::Kind::Start:
      return 0;
    case CursorTarget::Kind::End:
      return num_pairs_;
    case CursorTarget::Kind::BeforeKey:
      on_equal = OnEqual::Before;
      break;
    case CursorTarget::Kind::AfterKey:
      on_equal = OnEqual::After;
      break;
  }
  const auto result = search_by_kind(*this, num_pairs_, target.key, format, on_equal);
  if (!result) return std::unexpected(result.error());
  return result->position;
}

// ---- BranchAccessor -------------------------------------------------------------------------

std::expected<BranchAccessor, StorageError> BranchAccessor::open(
    std::span<const uint8_t> page, PageNumber number, std::optional<uint32_t> fixed_key_size) {
  fatal_assert(page.size() >= 4, "page.len() >= 4");
  // As for leaves, an unknown type byte is an error and a valid leaf passed here is fatal.
  if (page[0] != BRANCH) {
    if (auto type = check_page_type(page, number); !type) return std::unexpected(type.error());
    fatal_assert_failed("page type is BRANCH");
  }
  BranchAccessor view;
  view.page_ = page;
  view.number_ = number;
  view.fixed_key_size_ = fixed_key_size;
  const uint64_t n = load_u16(page, 2);
  view.num_keys_ = n;
  // A branch always holds at least one key, and so at least two children; this also keeps `n - 1`
  // from wrapping.
  if (n == 0) return std::unexpected(branch_corrupted(number, "Number of keys is zero"));
  const auto last_key = [n] { return "Can't find offset for key " + std::to_string(n - 1); };
  // Layout: n+1 child checksums in 16-byte slots from byte 8, then n+1 eight-byte child page
  // numbers ending at 32 + 24n, then the key end table (variable keys only), then the keys. For n
  // = 2 with variable keys, the checksums span 8..56, the child numbers 56..80, the end table
  // 80..88, and the keys start at 88.
  const uint64_t key_start = 32 + 24 * n + (fixed_key_size.has_value() ? 0 : 4 * n);
  if (key_start > page.size()) return std::unexpected(branch_corrupted(number, last_key()));
  // `used` is the end of the last key, read from the last end-table entry, which lies inside the
  // page once `key_start` fits.
  const uint64_t used = fixed_key_size.has_value() ? key_start + n * *fixed_key_size
                                                   : load_u32(page, 32 + 24 * n + 4 * (n - 1));
  if (used > page.size()) {
    return std::unexpected(branch_corrupted(number, "Last offset " + std::to_string(used) +
                                                        " beyond end of data " +
                                                        std::to_string(page.size())));
  }
  // The keys cannot end before their region starts.
  if (used < key_start) return std::unexpected(branch_corrupted(number, last_key()));
  view.key_start_ = key_start;
  view.used_ = used;
  return view;
}

void BranchAccessor::check_key_index(size_t i) const {
  fatal_assert(i < num_keys_, "i < num_keys");
}

StorageError BranchAccessor::invalid_key(size_t i) const {
  return branch_corrupted(number_, "Invalid key " + std::to_string(i));
}

StorageError BranchAccessor::bad_offset(size_t i) const {
  return branch_corrupted(number_, "Can't find offset for key " + std::to_string(i));
}

std::expected<std::optional<std::span<const uint8_t>>, StorageError> BranchAccessor::branch_key(
    size_t i) const {
  if (i >= num_keys_) return std::nullopt;
  const auto range = key_range(i);
  if (!range) return std::unexpected(range.error());
  return page_.subspan(range->start, range->end - range->start);
}

Checksum BranchAccessor::branch_child_checksum(size_t i) const {
  // A branch with n keys has n+1 children, so `i` may equal `num_keys_`.
  fatal_assert(i <= num_keys_, "i <= num_keys");
  return load_checksum(page_.subspan(8 + 16 * i).first<CHECKSUM_SIZE>());
}

BranchChild BranchAccessor::branch_child(size_t i) const {
  fatal_assert(i <= num_keys_, "i <= num_keys");
  return {*branch_child_page(i), branch_child_checksum(i)};
}

std::vector<PageNumber> BranchAccessor::branch_child_pages(size_t a, size_t b) const {
  std::vector<PageNumber> pages;
  // An empty or reversed range returns nothing, without checking `b`.
  if (b <= a) return pages;
  fatal_assert(b <= count_children(), "b <= count_children");
  pages.reserve(b - a);
  for (size_t i = a; i < b; ++i) pages.push_back(*branch_child_page(i));
  return pages;
}

std::expected<ChildForKey, StorageError> BranchAccessor::branch_child_for_key(
    KeyFormat format, std::span<const uint8_t> key) const {
  fatal_assert(format.fixed_width() == fixed_key_size_, "key format matches the key width");
  // The child index is the matching key's index, or otherwise the number of keys below the query.
  // With keys [10, 20], queries 5 and 10 go to child 0, 15 and 20 to child 1, and 25 to child 2.
  const auto result = search_by_kind(*this, num_keys_, key, format, OnEqual::Stop);
  if (!result) return std::unexpected(result.error());
  return ChildForKey{result->position, *branch_child_page(result->position)};
}

std::expected<ChildForKey, StorageError> BranchAccessor::branch_child_for_u64(uint64_t key) const {
  const auto bytes = u64_key(key);
  return branch_child_for_key(KeyFormat::u64(), bytes);
}

// ---- Checksums ------------------------------------------------------------------------------

std::expected<uint64_t, StorageError> leaf_used_length(std::span<const uint8_t> page,
                                                       PageNumber number,
                                                       std::optional<uint32_t> fixed_key_size,
                                                       std::optional<uint32_t> fixed_value_size) {
  fatal_assert(page.size() >= 4, "page.len() >= 4");
  // Reads only the one stored offset needed to find where the page's data ends; it does not open
  // an accessor or check key order.
  const uint64_t n = load_u16(page, 2);
  if (n == 0) return std::unexpected(leaf_corrupted(number, "Number of pairs is zero"));
  const auto read_end = [&](uint64_t offset) -> std::optional<uint64_t> {
    if (offset + 4 > page.size()) return std::nullopt;
    return load_u32(page, offset);
  };
  std::optional<uint64_t> used;
  if (fixed_value_size.has_value()) {
    // With fixed-width values, values start after the keys: at 4 + n * key width for fixed keys,
    // or at the last key's end read at 4n. For example, with variable keys, n = 3 and a stored end
    // of 100, 8-byte values give a used length of 124.
    const std::optional<uint64_t> values = fixed_key_size.has_value()
                                               ? std::optional<uint64_t>(4 + n * *fixed_key_size)
                                               : read_end(4 * n);
    if (values.has_value()) used = *values + n * *fixed_value_size;
  } else {
    // With variable values, the last value's end is the last value-table entry: at 4n when keys
    // are fixed (the table begins at 4), at 8n when both tables are present.
    used = read_end(fixed_key_size.has_value() ? 4 * n : 8 * n);
  }
  if (!used.has_value()) {
    return std::unexpected(
        leaf_corrupted(number, "Couldn't find offset for pair " + std::to_string(n - 1)));
  }
  if (*used > page.size()) {
    return std::unexpected(leaf_corrupted(number, "Last offset " + std::to_string(*used) +
                                                      " beyond end of data " +
                                                      std::to_string(page.size())));
  }
  return *used;
}

std::expected<Checksum, StorageError> leaf_checksum(std::span<const uint8_t> page,
                                                    PageNumber number,
                                                    std::optional<uint32_t> fixed_key_size,
                                                    std::optional<uint32_t> fixed_value_size) {
  const auto used = leaf_used_length(page, number, fixed_key_size, fixed_value_size);
  if (!used) return std::unexpected(used.error());
  // Only the used prefix is hashed, so bytes after the data do not affect the checksum.
  return checksum_of(page.first(*used));
}

std::expected<uint64_t, StorageError> branch_used_length(std::span<const uint8_t> page,
                                                         PageNumber number,
                                                         std::optional<uint32_t> fixed_key_size) {
  fatal_assert(page.size() >= 4, "page.len() >= 4");
  const uint64_t n = load_u16(page, 2);
  if (n == 0) return std::unexpected(branch_corrupted(number, "Number of keys is zero"));
  uint64_t used = 0;
  if (fixed_key_size.has_value()) {
    // Fixed keys: 32 + 24n bytes of checksums and child numbers, then n keys of equal width.
    used = 32 + n * (24 + static_cast<uint64_t>(*fixed_key_size));
  } else {
    // The last key-end entry sits at 32 + 24n + 4(n - 1) = 28 + 28n; for n = 2 that is byte 84.
    const uint64_t offset = 28 + 28 * n;
    if (offset + 4 > page.size()) {
      return std::unexpected(
          branch_corrupted(number, "Can't find offset for key " + std::to_string(n - 1)));
    }
    used = load_u32(page, offset);
  }
  if (used > page.size()) {
    return std::unexpected(branch_corrupted(number, "Last offset " + std::to_string(used) +
                                                        " beyond end of data " +
                                                        std::to_string(page.size())));
  }
  return used;
}

std::expected<Checksum, StorageError> branch_checksum(std::span<const uint8_t> page,
                                                      PageNumber number,
                                                      std::optional<uint32_t> fixed_key_size) {
  // The used prefix includes the child checksum slots from byte 8, so a branch's checksum depends
  // on the checksums stored for its children, and those must be in place before it is computed.
  const auto used = branch_used_length(page, number, fixed_key_size);
  if (!used) return std::unexpected(used.error());
  return checksum_of(page.first(*used));
}

// ---- Walk -----------------------------------------------------------------------------------

std::expected<std::optional<PageNumber>, StorageError> NodePageWalk::get_node_page() {
  // An empty stack means the walk is over.
  if (stack_.empty()) return std::nullopt;
  const Pending next = stack_.back();
  stack_.pop_back();
  // Clearing the stack makes every later call return nothing, so the walk ends at its first error.
  const auto fail = [this](StorageError error) {
    stack_.clear();
    return std::unexpected(std::move(error));
  };
  // The depth is checked before the page is read, so a page deeper than `MAX_WALK_DEPTH` is never
  // read.
  if (next.depth > MAX_WALK_DEPTH) {
    return fail(StorageError::corrupted("Btree exceeded maximum depth"));
  }
  auto page = reader_(next.page);
  if (!page) return fail(page.error());
  const std::span<const uint8_t> bytes = page->bytes();
  const auto type = check_page_type(bytes, next.page);
  if (!type) return fail(type.error());
  if (*type == PageType::Branch) {
    // Only the child-number table is needed here, so the checks reach no further than its end (32
    // + 24n); the keys are never read.
    const uint64_t n = bytes.size() >= 4 ? load_u16(bytes, 2) : 0;
    if (n == 0) return fail(branch_corrupted(next.page, "Number of keys is zero"));
    if (32 + 24 * n > bytes.size()) {
      return fail(
          branch_corrupted(next.page, "Can't find offset for key " + std::to_string(n - 1)));
    }
    // Children are pushed from last to first so that they are popped in ascending order: for n =
    // 2, 2, 1 and 0 are pushed, and 0 comes out next.
    for (uint64_t i = n + 1; i-- > 0;) {
      stack_.push_back(
          {PageNumber::from_u64(load_u64(bytes, 24 + 16 * n + 8 * i)), next.depth + 1});
    }
  }
  // The page is returned after its children are queued, so each page comes before its subtree
  // (pre-order).
  return next.page;
}

}  // namespace vost
