/*
 * Implements the order and the separator rule of each key kind. Fixed-width keys are decoded as
 * little-endian integers before comparison. Byte and text keys compare their raw bytes. The
 * separator gives a parent branch a short key that lies between two neighbouring leaves.
 */
#include "tree_store/key_format.h"

#include <algorithm>
#include <cstring>

#include "fatal.h"

namespace vost {
namespace {

uint64_t load_u64_le(const uint8_t* p) {
  uint64_t v = 0;
  // Bytes are read from p[7] down to p[0], so p[0] becomes the lowest byte. For example, 01 00 00
  // 00 00 00 00 00 gives 1.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

uint32_t load_u32_le(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Rank of an allocator-state key: 0 for tags 0-2, then 1, 2, 3 for tags 3, 4, 5.
int allocator_state_rank(std::span<const uint8_t> key) {
  fatal_assert(!key.empty(), "!key.is_empty()");
  const uint8_t tag = key[0];
  fatal_assert(tag <= 5, "allocator state key tag <= 5");
  if (tag == 3) fatal_assert(key.size() == 5, "region key length == 5");
  // Tags 3, 4 and 5 map to ranks 1, 2 and 3. Tags 0, 1 and 2 all map to rank 0.
  return tag <= 2 ? 0 : tag - 2;
}

}  // namespace

std::weak_ordering compare_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const size_t common = std::min(a.size(), b.size());
  // memcmp is skipped when either key is empty. In that case the lengths alone decide, so an empty
  // key sorts before every other key.
  if (common > 0) {
    const int c = std::memcmp(a.data(), b.data(), common);
    if (c != 0) return c < 0 ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  // Equal prefixes fall back to length, so "ab" < "abc".
  return a.size() <=> b.size();
}

std::weak_ordering compare_u64(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  fatal_assert(a.size() == 8 && b.size() == 8, "u64 key is 8 bytes");
  // The comparison is numeric, not bytewise. For example, 00 01 ... (256) sorts after 01 00 ...
  // (1).
  return load_u64_le(a.data()) <=> load_u64_le(b.data());
}

std::weak_ordering compare_transaction_id_with_pagination(std::span<const uint8_t> a,
                                                          std::span<const uint8_t> b) {
  fatal_assert(a.size() == 16 && b.size() == 16, "TransactionIdWithPagination key is 16 bytes");
  const auto first = load_u64_le(a.data()) <=> load_u64_le(b.data());
  if (first != 0) return first;
  return load_u64_le(a.data() + 8) <=> load_u64_le(b.data() + 8);
}

std::weak_ordering compare_allocator_state_key(std::span<const uint8_t> a,
                                               std::span<const uint8_t> b) {
  const int rank_a = allocator_state_rank(a);
  const int rank_b = allocator_state_rank(b);
  if (rank_a != rank_b) return rank_a <=> rank_b;
  // Only tag-3 keys carry a region, stored in bytes 1 to 4. Keys of any other rank are equivalent
  // to keys of the same rank.
  if (rank_a == 1) return load_u32_le(a.data() + 1) <=> load_u32_le(b.data() + 1);
  return std::weak_ordering::equivalent;
}

std::weak_ordering compare_keys(KeyKind kind, std::span<const uint8_t> a,
                                std::span<const uint8_t> b) {
  switch (kind) {
    case KeyKind::Bytes:
    case KeyKind::Text:
      return compare_bytes(a, b);
    case KeyKind::U64:
      return compare_u64(a, b);
    case KeyKind::AllocatorStateKey:
      return compare_allocator_state_key(a, b);
    case KeyKind::TransactionIdWithPagination:
      return compare_transaction_id_with_pagination(a, b);
    case KeyKind::Empty:
      return std::weak_ordering::equivalent;
  }
  // This is reached only for a value outside the enumerators.
  fatal("unknown key kind");
}

std::vector<uint8_t> separator_between(KeyFormat format, std::span<const uint8_t> left,
                                       std::span<const uint8_t> right) {
  const auto copy_of = [](std::span<const uint8_t> bytes) {
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  };
  switch (format.kind) {
    case KeyKind::Bytes:
    case KeyKind::Text: {
      const size_t common = std::min(left.size(), right.size());
      size_t prefix = 0;
      while (prefix < common && left[prefix] == right[prefix]) ++prefix;
      // Example: left "apple", right "apricot" share a prefix of 2. The cut is 3, and the result
      // is "apr", which satisfies apple <= apr < apricot.
      size_t cut = prefix + 1;
      if (format.kind == KeyKind::Text) {
        while (cut < right.size() && (right[cut] & 0xC0) == 0x80) ++cut;
      }
      if (cut < left.size() && cut < right.size()) return copy_of(right.first(cut));
      // When the cut reaches the end of either key, `left` itself is used. Example: "ab" and "abc"
      // give prefix 2 and cut 3, which is not < 2, so the result is "ab".
      return copy_of(left);
    }
    case KeyKind::U64:
    case KeyKind::AllocatorStateKey:
    case KeyKind::TransactionIdWithPagination:
    case KeyKind::Empty:
      // Fixed-width kinds always separate with `left` unchanged.
      return copy_of(left);
  }
  fatal("unknown key kind");
}

std::weak_ordering KeyFormat::compare(std::span<const uint8_t> a,
                                      std::span<const uint8_t> b) const {
  return compare_keys(kind, a, b);
}

std::vector<uint8_t> KeyFormat::separator(std::span<const uint8_t> left,
                                          std::span<const uint8_t> right) const {
  return separator_between(*this, left, right);
}

}  // namespace vost
