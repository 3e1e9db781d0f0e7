/*
 * Edits leaf and branch pages in place by shifting byte ranges and rewriting their offset tables,
 * instead of rebuilding the page. A leaf holds a u16 pair count at byte 2, then a key-end table
 * and a value-end table of absolute u32 offsets (either is absent when its width is fixed), then
 * all keys, then all values. A branch holds its key count at byte 2, a checksum per child from
 * byte 8, a u64 page number per child, a key-end table and the keys. `LeafMutator::open` validates
 * a leaf once. Each later edit builds a fresh `LeafLayout` from the current bytes, so edits can
 * follow one another in any order.
 */
#include "tree_store/page_mutator.h"

#include "fatal.h"

namespace vost {
namespace {

using page_bytes::load_u16;
using page_bytes::load_u32;
using page_bytes::store_u16;
using page_bytes::store_u32;

// The layout of a leaf already checked by `check_leaf_ends` (or kept valid by the edits), read
// without further checks.
struct LeafLayout {
  // The bytes read and written by every helper, so the tables and areas are always addressed
  // through the same span.
  std::span<uint8_t> page;
  // Fixed key width, or empty when the key-end table is present; `vw` is the same for values.
  std::optional<uint32_t> kw;
  std::optional<uint32_t> vw;
  size_t n = 0;
  size_t kp = 0;  // bytes of key-end table per pair
  size_t vp = 0;  // bytes of value-end table per pair
  // Offset of the value-end table, which starts right after the key-end table.
  size_t value_table = 0;
  // First key byte, after both tables.
  size_t k0 = 0;
  // First value byte: the last key's end, read from the table or counted from the fixed width.
  size_t v0 = 0;
  // End of the last value, which is the leaf's used length; bytes past it are free.
  size_t used = 0;

  // Reads only the count and the last entry of each end table, so it expects at least one pair.
  LeafLayout(std::span<uint8_t> bytes, std::optional<uint32_t> fixed_key_size,
             std::optional<uint32_t> fixed_value_size)
      : page(bytes), kw(fixed_key_size), vw(fixed_value_size) {
    n = load_u16(page, 2);
    kp = kw.has_value() ? 0 : 4;
    vp = vw.has_value() ? 0 : 4;
    value_table = 4 + kp * n;
    k0 = 4 + (kp + vp) * n;
    // Example with fixed 8-byte keys, variable values and n = 3: kp = 0, k0 = 4 + 4 * 3 = 16, v0 =
    // 16 + 3 * 8 = 40.
    v0 = kw.has_value() ? k0 + n * *kw : load_u32(page, 4 + 4 * (n - 1));
    used = vw.has_value() ? v0 + n * *vw : load_u32(page, value_table + 4 * (n - 1));
  }

  [[nodiscard]] size_t key_end(size_t j) const {
    return kw.has_value() ? k0 + (j + 1) * *kw : load_u32(page, 4 + 4 * j);
  }
  // Key 0 starts at k0, and every later key starts where the one before it ends. `value_start`
  // does the same for values from v0.
  [[nodiscard]] size_t key_start(size_t j) const { return j == 0 ? k0 : key_end(j - 1); }
  [[nodiscard]] size_t value_end(size_t j) const {
    return vw.has_value() ? v0 + (j + 1) * *vw : load_u32(page, value_table + 4 * j);
  }
  [[nodiscard]] size_t value_start(size_t j) const { return j == 0 ? v0 : value_end(j - 1); }
};

// memmove copes with the source and target ranges overlapping. A zero length or an unchanged
// position does nothing.
void move_bytes(std::span<uint8_t> page, size_t to, size_t from, size_t len) {
  if (len > 0 && to != from) std::memmove(page.data() + to, page.data() + from, len);
}

// The source is the caller's buffer, not the page, so a plain memcpy is enough.
void copy_bytes(std::span<uint8_t> page, size_t to, std::span<const uint8_t> bytes) {
  if (!bytes.empty()) std::memcpy(page.data() + to, bytes.data(), bytes.size());
}

// Narrows a new end offset to u32 and is fatal past MAX_PAGE_OFFSET. Some callers drop the result
// and use it only as the check.
uint32_t checked_offset(uint64_t value) {
  fatal_assert(value <= MAX_PAGE_OFFSET, "end offset fits u32");
  return static_cast<uint32_t>(value);
}

// Shifts one stored value end by a signed delta. Fixed-width values store no ends, since theirs
// are counted from v0.
void add_to_value_end(const LeafLayout& layout, size_t j, int64_t delta) {
  if (layout.vw.has_value()) return;
  const size_t at = layout.value_table + 4 * j;
  const int64_t value = static_cast<int64_t>(load_u32(layout.page, at)) + delta;
  fatal_assert(value >= 0 && static_cast<uint64_t>(value) <= MAX_PAGE_OFFSET,
               "value end offset fits u32");
  store_u32(layout.page, at, static_cast<uint32_t>(value));
}

}  // namespace

// A new pair needs its key and value bytes plus one 4-byte slot in each end table that exists. For
// example, variable keys and values with a 3-byte key and a 5-byte value need 16 bytes. An insert
// before the last pair of a page of order above 0 is refused, so only appends are done in place
// there.
bool leaf_fits_insert_in_place(const LeafAccessor& leaf, size_t i, size_t key_len,
                               size_t value_len) {
  const size_t n = leaf.num_pairs();
  fatal_assert(n > 0, "num_pairs > 0");
  fatal_assert(i <= n, "i <= num_pairs");
  if (n >= MAX_NODE_ENTRIES) return false;
  if (i < n && leaf.page_number().page_order > 0) return false;
  const uint64_t required = static_cast<uint64_t>(key_len) + value_len +
                            (leaf.fixed_key_size().has_value() ? 0 : 4) +
                            (leaf.fixed_value_size().has_value() ? 0 : 4);
  const uint64_t free = leaf.page().size() - leaf.total_length();
  return free >= required && leaf.total_length() + required <= MAX_PAGE_OFFSET;
}

// The delta is signed because the new value may be shorter. A negative delta passes the room test
// outright. An error from `value_range` is returned as it is.
std::expected<bool, StorageError> leaf_fits_replace_in_place(const LeafAccessor& leaf, size_t i,
                                                             size_t new_value_len) {
  fatal_assert(leaf.num_pairs() > 0, "num_pairs > 0");
  const auto old = leaf.value_range(i);
  if (!old) return std::unexpected(old.error());
  const int64_t delta =
      static_cast<int64_t>(new_value_len) - static_cast<int64_t>(old->end - old->start);
  const auto used = static_cast<int64_t>(leaf.total_length());
  return used + delta <= static_cast<int64_t>(MAX_PAGE_OFFSET) &&
         delta <= static_cast<int64_t>(leaf.page().size()) - used;
}

// Key ends must lie between the key area start and the value area start, value ends between the
// value area start and the used length. Each end must be at least the one before it. The value-end
// table sits at 4, or at 4 + 4n when a key-end table precedes it.
std::expected<void, StorageError> check_leaf_ends(const LeafAccessor& leaf) {
  // One pass over each end table; only a damaged leaf goes entry by entry for its error.
  const auto in_order = [page = leaf.page()](size_t table, size_t n, size_t area_start,
                                             size_t area_end) {
    size_t previous = area_start;
    for (size_t i = 0; i < n; ++i) {
      const size_t end = load_u32(page, table + 4 * i);
      if (end < previous || end > area_end) return false;
      previous = end;
    }
    return true;
  };
  const size_t n = leaf.num_pairs();
  const bool keys_fixed = leaf.fixed_key_size().has_value();
  if ((keys_fixed || in_order(4, n, leaf.key_area_start(), leaf.value_area_start())) &&
      (leaf.fixed_value_size().has_value() ||
       in_order(4 + (keys_fixed ? 0 : 4 * n), n, leaf.value_area_start(), leaf.total_length()))) {
    return {};
  }
  // This loop is reached only when a table is out of order. It returns the error that
  // `leaf_entry_at` gives for the first entry it rejects.
  for (size_t i = 0; i < leaf.num_pairs(); ++i) {
    if (auto entry = leaf.leaf_entry_at(i); !entry) return std::unexpected(entry.error());
  }
  return {};
}

// ---- LeafMutator ----------------------------------------------------------------------------

std::expected<LeafMutator, StorageError> LeafMutator::open(
    PageMut& page, std::optional<uint32_t> fixed_key_size,
    std::optional<uint32_t> fixed_value_size) {
  const std::span<const uint8_t> bytes = page.bytes();
  // The type byte is a precondition, so it is fatal, while other damage found by
  // `LeafAccessor::open` or the end check is returned as an error.
  fatal_assert(!bytes.empty() && bytes[0] == LEAF, "page type is LEAF");
  const auto leaf = LeafAccessor::open(bytes, page.page_number(), fixed_key_size, fixed_value_size);
  if (!leaf) return std::unexpected(leaf.error());
  if (!page.kept_in_memory()) {
    if (auto ends = check_leaf_ends(*leaf); !ends) return std::unexpected(ends.error());
  }
  // The widths are stored and each later edit builds its layout from them, so they must be the
  // ones the leaf was written with.
  return LeafMutator(page, fixed_key_size, fixed_value_size);
}

void LeafMutator::insert(size_t i, std::span<const uint8_t> key, std::span<const uint8_t> value) {
  const LeafLayout l(page_->bytes_mut(), fixed_key_size_, fixed_value_size_);
  fatal_assert(i <= l.n, "i <= num_pairs");
  fatal_assert(l.n < MAX_NODE_ENTRIES, "num_pairs < u16::MAX");
  if (l.kw.has_value()) fatal_assert(key.size() == *l.kw, "key.len() == fixed_key_size");
  if (l.vw.has_value()) fatal_assert(value.size() == *l.vw, "value.len() == fixed_value_size");
  const size_t kl = key.size();
  const size_t vl = value.size();
  const size_t tables = l.kp + l.vp;
  const uint64_t required = tables + kl + vl;
  fatal_assert(l.used + required <= l.page.size(), "total_length + required_delta <= page.len()");
  checked_offset(l.used + required);

  // For an append (i == n), the new key goes at the end of the key area (v0) and the new value at
  // the used length.
  const size_t ks = i < l.n ? l.key_start(i) : l.v0;
  const size_t vs = i < l.n ? l.value_start(i) : l.used;
  // The ends of the existing pairs, before anything moves: each grows by the tables' growth, and
  // by the new key's (and value's) bytes from pair i on. The largest of them, the last value's
  // end, was checked above, so none passes u32.
  const auto shift = [&l](size_t table, size_t from, size_t to, size_t delta) {
    for (size_t j = from; j < to; ++j) {
      store_u32(l.page, table + 4 * j,
                static_cast<uint32_t>(load_u32(l.page, table + 4 * j) + delta));
    }
  };
  // Both tables gain a slot, so key ends before i grow by `tables`, and those from i on also by
  // the new key's length. Value ends all sit behind every key, so those before i grow by tables +
  // kl.
  if (l.kp != 0) {
    shift(4, 0, i, tables);
    shift(4, i, l.n, tables + kl);
  }
  if (l.vp != 0) {
    shift(l.value_table, 0, i, tables + kl);
    shift(l.value_table, i, l.n, tables + kl + vl);
  }
  // Back to front, so that nothing is overwritten before it has moved.
  move_bytes(l.page, vs + tables + kl + vl, vs, l.used - vs);  // values i..n-1
  copy_bytes(l.page, vs + tables + kl, value);
  move_bytes(l.page, ks + tables + kl, ks, vs - ks);  // keys i..n-1, values 0..i-1
  copy_bytes(l.page, ks + tables, key);
  // The range from value-end slot i up to key i holds value-end slots i..n-1 and keys 0..i-1. All
  // of them move by `tables`. The new slot i lands at value_end_i + kp, because the value table
  // itself starts kp bytes later.
  const size_t value_end_i = l.value_table + l.vp * i;
  move_bytes(l.page, value_end_i + tables, value_end_i, ks - value_end_i);
  if (l.vp != 0) store_u32(l.page, value_end_i + l.kp, checked_offset(vs + tables + kl + vl));
  const size_t key_end_i = 4 + l.kp * i;
  // Key-end slots i..n-1 and value-end slots 0..i-1 move by one key slot, which frees slot i for
  // the new key's end.
  move_bytes(l.page, key_end_i + l.kp, key_end_i, value_end_i - key_end_i);
  if (l.kp != 0) store_u32(l.page, key_end_i, checked_offset(ks + tables + kl));
  // The count is written last. The earlier assert keeps n + 1 within u16.
  store_u16(l.page, 2, static_cast<uint16_t>(l.n + 1));
}

void LeafMutator::remove(size_t i) {
  const size_t n = load_u16(page_->bytes(), 2);
  fatal_assert(i < n, "i < num_pairs");
  fatal_assert(n > 1, "num_pairs > 1");
  // A single index is trivially sorted, so it goes straight to the shared removal pass.
  const size_t indices[] = {i};
  remove_sorted(indices);
}

void LeafMutator::remove_many(std::span<const size_t> indices) {
  // A single index has no order to check. Every other list must be non-empty and strictly
  // increasing.
  if (indices.size() != 1) {
    fatal_assert(!indices.empty(), "!indices.is_empty()");
    for (size_t k = 1; k < indices.size(); ++k) {
      fatal_assert(indices[k - 1] < indices[k], "indices are strictly increasing");
    }
  }
  const size_t n = load_u16(page_->bytes(), 2);
  fatal_assert(indices.back() < n, "last index < num_pairs");
  // Strictly fewer indexes than pairs means at least one pair stays, which the layout reads on the
  // next edit need.
  fatal_assert(indices.size() < n, "indices.len() < num_pairs");
  remove_sorted(indices);
}

// Example with variable widths: n = 3, keys of 1, 2 and 1 bytes, values of 1, 2 and 1 bytes,
// remove {1}. Here shift = 8 and removed_key_bytes = 2. Key ends 29, 31, 32 become 21, 22, value
// ends 33, 35, 36 become 23, 24, and the packed bytes 28..32 move down to 20.
void LeafMutator::remove_sorted(std::span<const size_t> indices) {
  const LeafLayout l(page_->bytes_mut(), fixed_key_size_, fixed_value_size_);
  const size_t r = indices.size();
  const size_t shift = r * (l.kp + l.vp);
  size_t removed_key_bytes = 0;
  // Every kept value moves down by all removed key bytes, since every key precedes every value.
  for (const size_t m : indices) removed_key_bytes += l.key_end(m) - l.key_start(m);

  // 1. Pack the kept keys, then the kept values, towards the start of the key area. The end
  //    tables are still intact and give every old position. The kept pairs between two removed
  //    ones lie together, so each such run moves at once.
  size_t to = l.k0;
  // The runs are the gaps between consecutive removed indexes, plus the tail after the last one.
  // For indexes {1} of 3 pairs, the runs are pairs 0..0 and 2..2; an empty run (two adjacent
  // removals) moves nothing.
  const auto pack = [&](auto start_of, auto end_of) {
    size_t first = 0;  // the first pair of the current kept run
    for (size_t next = 0; next <= r; ++next) {
      const size_t stop = next < r ? indices[next] : l.n;
      if (stop > first) {
        const size_t from = start_of(first);
        const size_t length = end_of(stop - 1) - from;
        move_bytes(l.page, to, from, length);
        to += length;
      }
      first = stop + 1;
    }
  };
  pack([&l](size_t j) { return l.key_start(j); }, [&l](size_t j) { return l.key_end(j); });
  pack([&l](size_t j) { return l.value_start(j); }, [&l](size_t j) { return l.value_end(j); });
  const size_t packed_end = to;

  // 2. Rewrite the end tables front to back; each old entry is read before its slot (or any
  //    slot after it) is written.
  if (l.kp != 0) {
    // A kept key's new end is its old end, minus the shrinking tables, minus the removed key bytes
    // before it. Each removed key's length is taken from consecutive old ends.
    size_t previous = l.k0;
    size_t removed_before = 0;
    for (size_t j = 0, kept = 0, next = 0; j < l.n; ++j) {
      const size_t end = load_u32(l.page, 4 + 4 * j);
      const size_t length = end - previous;
      previous = end;
      if (next < r && indices[next] == j) {
        ++next;
        removed_before += length;
        continue;
      }
      store_u32(l.page, 4 + 4 * kept++, static_cast<uint32_t>(end - shift - removed_before));
    }
  }
  if (l.vp != 0) {
    // The new value table starts right after the shortened key table. Its slots only overwrite old
    // key-end slots already read, or value slots at or before the one being read.
    const size_t new_table = 4 + l.kp * (l.n - r);
    size_t previous = l.v0;
    size_t removed_before = 0;
    for (size_t j = 0, kept = 0, next = 0; j < l.n; ++j) {
      const size_t end = load_u32(l.page, l.value_table + 4 * j);
      const size_t length = end - previous;
      previous = end;
      if (next < r && indices[next] == j) {
        ++next;
        removed_before += length;
        continue;
      }
      // Value ends lose the table shrink, every removed key byte and the removed value bytes
      // before them.
      store_u32(l.page, new_table + 4 * kept++,
                static_cast<uint32_t>(end - shift - removed_key_bytes - removed_before));
    }
  }

  // 3. Close the gap the smaller tables left.
  move_bytes(l.page, l.k0 - shift, l.k0, packed_end - l.k0);
  store_u16(l.page, 2, static_cast<uint16_t>(l.n - r));
}

void LeafMutator::update_value(size_t i, std::span<const uint8_t> value) {
  const LeafLayout l(page_->bytes_mut(), fixed_key_size_, fixed_value_size_);
  fatal_assert(i < l.n, "i < num_pairs");
  if (l.vw.has_value()) fatal_assert(value.size() == *l.vw, "value.len() == fixed_value_size");
  const size_t vs = l.value_start(i);
  const size_t ve = l.value_end(i);
  // Example: replacing a 3-byte value with a 5-byte one gives delta +2. Every value end from i on
  // grows by 2, and the bytes after the old value move up 2.
  const int64_t delta = static_cast<int64_t>(value.size()) - static_cast<int64_t>(ve - vs);
  const int64_t new_used = static_cast<int64_t>(l.used) + delta;
  fatal_assert(new_used <= static_cast<int64_t>(l.page.size()),
               "total_length + value_delta <= page.len()");
  checked_offset(static_cast<uint64_t>(new_used));
  for (size_t j = i; j < l.n; ++j) add_to_value_end(l, j, delta);
  // The same memmove handles growth (the tail moves up) and shrinking (it moves down).
  move_bytes(l.page, static_cast<size_t>(static_cast<int64_t>(ve) + delta), ve, l.used - ve);
  copy_bytes(l.page, vs, value);
}

void LeafMutator::update_value_end(size_t j, int64_t delta) {
  // Builds a layout only to check j against the current count.
  const LeafLayout l(page_->bytes_mut(), fixed_key_size_, fixed_value_size_);
  fatal_assert(j < l.n, "j < num_pairs");
  add_to_value_end(l, j, delta);
}

// ---- BranchMutator --------------------------------------------------------------------------

std::expected<BranchMutator, StorageError> BranchMutator::open(PageMut& page) {
  const std::span<const uint8_t> bytes = page.bytes();
  // Only the header and the tables before the keys are checked here. Those tables take 32 + 24n
  // bytes: n + 1 checksums from byte 8 and n + 1 page numbers. For example, n = 2 needs 80 bytes.
  fatal_assert(bytes.size() >= 4 && bytes[0] == BRANCH, "page type is BRANCH");
  const size_t n = load_u16(bytes, 2);
  if (n == 0)
    return std::unexpected(branch_corrupted(page.page_number(), "Number of keys is zero"));
  if (32 + 24 * n > bytes.size()) {
    return std::unexpected(
        branch_corrupted(page.page_number(), "Can't find offset for key " + std::to_string(n - 1)));
  }
  return BranchMutator(page);
}

void BranchMutator::write_child(size_t i, PageNumber page, Checksum checksum) {
  // The checksum table strides 16 bytes from byte 8. The page-number table follows all n + 1
  // checksums, at 24 + 16n.
  const std::span<uint8_t> bytes = page_->bytes_mut();
  const size_t n = load_u16(bytes, 2);
  fatal_assert(i <= n, "i <= num_keys");
  fatal_assert(24 + 16 * n + 8 * i + 8 <= bytes.size(), "child slot inside the page");
  store_checksum(checksum, bytes.subspan(8 + 16 * i).first<CHECKSUM_SIZE>());
  page_bytes::store_u64(bytes, 24 + 16 * n + 8 * i, page.to_u64());
}

void BranchMutator::insert_child(size_t c, BranchChild left, std::span<const uint8_t> key,
                                 BranchChild right, std::optional<uint32_t> fixed_key_size) {
  const std::span<uint8_t> p = page_->bytes_mut();
  const size_t n = load_u16(p, 2);
  fatal_assert(c <= n, "c <= num_keys");
  fatal_assert(n < MAX_NODE_ENTRIES, "num_keys < u16::MAX");
  if (fixed_key_size.has_value()) {
    fatal_assert(key.size() == *fixed_key_size, "key.len() == fixed_key_size");
  }
  const size_t kp = fixed_key_size.has_value() ? 0 : 4;  // bytes of key-end table per key
  // The key-end table follows the n + 1 checksums (which end at 24 + 16n) and the n + 1 page
  // numbers (which end at 32 + 24n).
  const size_t key_table = 32 + 24 * n;
  const size_t k0 = key_table + kp * n;
  const auto key_end = [&](size_t j) -> size_t {
    return fixed_key_size.has_value() ? k0 + (j + 1) * *fixed_key_size
                                      : load_u32(p, key_table + 4 * j);
  };
  // This is the last key's end. `open` rejects a count of 0, so n - 1 is a valid index.
  const size_t used = key_end(n - 1);
  // Every table grows by one entry: a checksum (16 bytes), a page number (8) and a key end.
  const size_t shift = 24 + kp;
  const size_t len = key.size();
  fatal_assert(used + shift + len <= p.size(), "branch fits its page");
  checked_offset(used + shift + len);
  // Key c's start. For c == n, it is the used length, so the new key is appended.
  const size_t ks = c == 0 ? k0 : key_end(c - 1);

  // Each area moves up and lands only on bytes already moved, so they go from the last area
  // (keys) to the first (checksums), each back to front.
  move_bytes(p, ks + shift + len, ks, used - ks);  // keys c..n-1
  copy_bytes(p, ks + shift, key);
  move_bytes(p, k0 + shift, k0, ks - k0);  // keys 0..c-1
  // Example: one variable key "ab" (key table at 56, key from 60 to 62), insert "c" at c = 1:
  // shift = 28. The old key moves to 88 and "c" to 90, and the new slots at 80 and 84 hold 90 and
  // 91. The table moves up by 24, the slots from c on one slot further (28), each gaining shift +
  // len. The slots before c gain `shift`, and both loops run high to low so each slot is read
  // before it is overwritten.
  if (kp != 0) {
    for (size_t j = n; j-- > c;) {
      store_u32(p, key_table + 28 + 4 * j,
                checked_offset(load_u32(p, key_table + 4 * j) + shift + len));
    }
    store_u32(p, key_table + 24 + 4 * c, checked_offset(ks + shift + len));
    for (size_t j = c; j-- > 0;) {
      store_u32(p, key_table + 24 + 4 * j, checked_offset(load_u32(p, key_table + 4 * j) + shift));
    }
  }
  const size_t pages = 24 + 16 * n;  // the page-number table, which moves up by 16
  // Old children c+1..n move to c+2..n+1 within a table that itself moves up by 16. `left`
  // overwrites child c, and `right` takes the freed slot c+1.
  move_bytes(p, pages + 16 + 8 * (c + 2), pages + 8 * (c + 1), 8 * (n - c));
  page_bytes::store_u64(p, pages + 16 + 8 * (c + 1), right.page.to_u64());
  move_bytes(p, pages + 16, pages, 8 * c);
  page_bytes::store_u64(p, pages + 16 + 8 * c, left.page.to_u64());
  // The checksum table does not move, so only checksums c+1..n shift up one slot and checksums
  // 0..c-1 stay in place.
  move_bytes(p, 8 + 16 * (c + 2), 8 + 16 * (c + 1), 16 * (n - c));
  store_checksum(right.checksum, p.subspan(8 + 16 * (c + 1)).first<CHECKSUM_SIZE>());
  store_checksum(left.checksum, p.subspan(8 + 16 * c).first<CHECKSUM_SIZE>());
  store_u16(p, 2, static_cast<uint16_t>(n + 1));
}

}  // namespace vost
