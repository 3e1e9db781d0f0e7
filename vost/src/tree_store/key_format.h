// Key formats of the store's B-trees.
//
// Every tree is keyed by one key type. The page code and the mutation code are written once,
// untyped, and take a `KeyFormat` that says everything they need to know about the key type:
// its fixed width (if any), its order and the separator rule used when a leaf is divided.
//
// | kind                          | width    | order                                           |
// |-------------------------------|----------|-------------------------------------------------|
// | Bytes (byte strings)          | variable | bytewise over the common prefix, shorter first  |
// | Text (UTF-8, also table names)| variable | as Bytes                                        |
// | U64 (8 bytes little-endian)   | 8        | unsigned numeric                                |
// | AllocatorStateKey             | 5        | tag class (0-2, 3, 4, 5), then region for tag 3 |
// | TransactionIdWithPagination   | 16       | first u64 (LE), then second u64 (LE), unsigned  |
// | Empty (no bytes)              | 0        | every pair of keys is equal                     |
//
// The comparison functions receive keys in their stored encoding. A key that is malformed for
// its type (a u64 key that is not 8 bytes, an allocator-state key with tag 6 or more) can reach
// them only through a caller's own error, since stored keys are validated by the searches
// first (`stored_key_is_valid`); they end the process in that case.
//
// Pure functions over values; any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vost {

enum class KeyKind : uint8_t {
  Bytes,
  Text,
  U64,
  AllocatorStateKey,
  TransactionIdWithPagination,
  Empty,
};

struct KeyFormat {
  KeyKind kind = KeyKind::Bytes;

  [[nodiscard]] static constexpr KeyFormat bytes() { return {KeyKind::Bytes}; }
  [[nodiscard]] static constexpr KeyFormat text() { return {KeyKind::Text}; }
  [[nodiscard]] static constexpr KeyFormat u64() { return {KeyKind::U64}; }
  [[nodiscard]] static constexpr KeyFormat allocator_state_key() {
    return {KeyKind::AllocatorStateKey};
  }
  [[nodiscard]] static constexpr KeyFormat transaction_id_with_pagination() {
    return {KeyKind::TransactionIdWithPagination};
  }
  [[nodiscard]] static constexpr KeyFormat empty() { return {KeyKind::Empty}; }

  // The fixed width of every key of this type; nothing for variable-width keys.
  [[nodiscard]] constexpr std::optional<uint32_t> fixed_width() const {
    switch (kind) {
      case KeyKind::Bytes:
      case KeyKind::Text:
        return std::nullopt;
      case KeyKind::U64:
        return 8;
      case KeyKind::AllocatorStateKey:
        return 5;
      case KeyKind::TransactionIdWithPagination:
        return 16;
      case KeyKind::Empty:
        return 0;
    }
    return std::nullopt;
  }

  // The order of this key type (`compare_keys`) and its separator rule (`separator_between`).
  [[nodiscard]] std::weak_ordering compare(std::span<const uint8_t> a,
                                           std::span<const uint8_t> b) const;
  [[nodiscard]] std::vector<uint8_t> separator(std::span<const uint8_t> left,
                                               std::span<const uint8_t> right) const;

  friend constexpr bool operator==(const KeyFormat&, const KeyFormat&) = default;
};

// Byte strings and text: unsigned bytes over the common prefix, then the shorter key first.
[[nodiscard]] std::weak_ordering compare_bytes(std::span<const uint8_t> a,
                                               std::span<const uint8_t> b);
// Both keys exactly 8 bytes (fatal otherwise), compared as little-endian unsigned integers.
[[nodiscard]] std::weak_ordering compare_u64(std::span<const uint8_t> a,
                                             std::span<const uint8_t> b);
// Both keys exactly 16 bytes (fatal otherwise): transaction id, then the page of the list.
[[nodiscard]] std::weak_ordering compare_transaction_id_with_pagination(std::span<const uint8_t> a,
                                                                        std::span<const uint8_t> b);
// Tags 0, 1 and 2 rank first and are equal to each other, then tag 3 by its little-endian u32
// region (such a key must be 5 bytes), then tag 4, then tag 5. An empty key, a tag-3 key that
// is not 5 bytes long or a tag above 5 is fatal.
[[nodiscard]] std::weak_ordering compare_allocator_state_key(std::span<const uint8_t> a,
                                                             std::span<const uint8_t> b);

// The order of `kind`.
[[nodiscard]] std::weak_ordering compare_keys(KeyKind kind, std::span<const uint8_t> a,
                                              std::span<const uint8_t> b);

// Whether `key` is a well-formed key of `format` (its width, and for allocator-state keys a
// known tag). The searches test stored keys with it so that a damaged page is reported as
// corruption instead of reaching the fatal checks of the comparisons.
[[nodiscard]] inline bool stored_key_is_valid(KeyFormat format, std::span<const uint8_t> key) {
  if (const auto width = format.fixed_width(); width.has_value() && key.size() != *width) {
    return false;
  }
  if (format.kind == KeyKind::AllocatorStateKey) return key[0] <= 5;
  return true;
}

// The separator placed in a parent branch between a left node whose greatest key is `left` and
// a right node whose least key is `right` (left < right):
// - Bytes: with p the length of the common prefix, the first p + 1 bytes of `right` when p + 1
//   is shorter than both keys, else `left`;
// - Text: as Bytes, but the cut is moved forward past UTF-8 continuation bytes (0x80..0xBF) of
//   `right`, so that it never ends inside a character;
// - fixed-width kinds: `left`.
// The result s satisfies left <= s < right, so it bounds the left node from above and the right
// node from below. It is not necessarily a key stored anywhere in the tree.
[[nodiscard]] std::vector<uint8_t> separator_between(KeyFormat format,
                                                     std::span<const uint8_t> left,
                                                     std::span<const uint8_t> right);

}  // namespace vost
