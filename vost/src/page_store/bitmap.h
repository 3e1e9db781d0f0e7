// Hierarchical bitmap of used and free items, the building block of the page allocators.
//
// A `BtreeBitmap` is a fixed-height stack of levels, level 0 (the root, at most 64 bits) first and
// the leaf level (one bit per item) last. At the leaf a set bit means the item is used and a clear
// bit means it is free; at an upper level bit g is set exactly when word g of the level below is
// all ones. Bits past a level's length inside its words are kept set, so a group whose real items
// are all used reads as a full word. `first_free` therefore reads one word per level.
//
// The height is fixed when the bitmap is made, from a maximum capacity, so that the bitmap can grow
// up to that capacity later without changing shape.
//
// A bitmap is a plain value with no internal locking; its owner serialises access.
//
// Byte form (`to_vec`, `from_bytes`), all integers little-endian:
//
//   offset     size    content
//   0          4       u32 height H
//   4          4 x H   u32 end offset of each level's bytes, root first, counted from offset 0;
//                      the first level starts at 4 + 4 x H
//   4 + 4 x H  ...     each level in order: u32 length in bits, then ceil(length / 64) u64 words
//
// A level of length 0 is just its 4-byte length. Bytes after the last level's end are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vost {

// One level of a `BtreeBitmap`: `len` bits packed least significant bit first into u64 words. The
// level may own more words than its length needs (after a shrink); only the first ceil(len / 64)
// words count.
class BitmapLevel {
 public:
  BitmapLevel(std::uint32_t len, std::vector<std::uint64_t> words)
      : len_(len), words_(std::move(words)) {}

  [[nodiscard]] std::uint32_t len() const { return len_; }
  [[nodiscard]] std::span<const std::uint64_t> words() const { return words_; }
  // Bit `bit` of the level; it must be below `len()` (fatal otherwise).
  [[nodiscard]] bool get(std::uint32_t bit) const;

 private:
  friend class BtreeBitmap;

  std::uint32_t len_;
  std::vector<std::uint64_t> words_;
};

class BtreeBitmap {
 public:
  // A bitmap of `len` items, all used, with leaf room for `capacity` items and the height that
  // `max_capacity` items need.
  BtreeBitmap(std::uint32_t len, std::uint32_t capacity, std::uint32_t max_capacity);

  // Whether the item is used. The index must be below `len()` (fatal otherwise).
  [[nodiscard]] bool get(std::uint32_t item) const;
  // Marks the item used. The index must be below `len()` (fatal otherwise).
  void set(std::uint32_t item);
  // Marks the item free. The index must be below `len()` (fatal otherwise).
  void clear(std::uint32_t item);

  // The lowest free item, or nothing when every item is used or the bitmap is empty.
  [[nodiscard]] std::optional<std::uint32_t> first_free() const;

  // Covers `new_len` items; newly covered items start used. A shrink only lowers the lengths: the
  // caller marks the removed items used first. Growing past what the height can address is fatal;
  // `can_hold` tells beforehand.
  void resize(std::uint32_t new_len);
  // Whether the bitmap's height can address `len` items.
  [[nodiscard]] bool can_hold(std::uint32_t len) const;

  [[nodiscard]] std::uint32_t len() const { return levels_.back().len_; }
  [[nodiscard]] std::uint32_t get_height() const {
    return static_cast<std::uint32_t>(levels_.size());
  }
  // Level `i`, root first; `i` must be below the height (fatal otherwise).
  [[nodiscard]] const BitmapLevel& get_level(std::uint32_t i) const;

  [[nodiscard]] std::vector<std::uint8_t> to_vec() const;
  // Decodes a byte form; nothing when it is malformed. The summary levels are rebuilt from the leaf
  // level rather than trusted, and bits past each level's length are forced to "used", so a decoded
  // bitmap always satisfies the invariants `first_free` relies on.
  [[nodiscard]] static std::optional<BtreeBitmap> from_bytes(std::span<const std::uint8_t> bytes);

  friend bool operator==(const BtreeBitmap& a, const BtreeBitmap& b);

 private:
  explicit BtreeBitmap(std::vector<BitmapLevel> levels) : levels_(std::move(levels)) {}

  void update_ancestors(std::uint32_t item);
  void rebuild_summaries();

  std::vector<BitmapLevel> levels_;
};

// The number of levels a bitmap able to hold `capacity` items has: one more than the number of
// ceiling divisions by 64 that bring the capacity down to at most 64.
[[nodiscard]] std::uint32_t bitmap_height_for(std::uint32_t capacity);

// Little-endian helpers shared by the allocators' byte forms.
namespace alloc_bytes {

inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The caller has checked that `at + 4 <= bytes.size()`.
inline std::uint32_t get_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(bytes[at + i]) << (8 * i);
  return v;
}

// The caller has checked that `at + 8 <= bytes.size()`.
inline std::uint64_t get_u64(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(bytes[at + i]) << (8 * i);
  return v;
}

// Writes `v` over the four bytes at `at`, which already exist.
inline void patch_u32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace alloc_bytes

}  // namespace vost
