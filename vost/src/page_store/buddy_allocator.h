// Buddy allocator of one region's data pages.
//
// A block of order k is 2^k consecutive pages aligned to 2^k pages; its index is counted in blocks
// of its own order. The allocator keeps one `BtreeBitmap` per order 0 ..= max order; item i of the
// order-k tracker stands for pages [i x 2^k, (i + 1) x 2^k), and its bit is clear exactly when that
// block is free as a whole at that order. Every free page belongs to exactly one free block,
// recorded only at its own order; the blocks inside a free or allocated larger block read as used.
// Blocks i and i xor 1 of one order are buddies and merge into block i / 2 of the next order.
//
// The trackers are sized for the maximum capacity given at creation (the page count of a full
// region), so the allocator can grow with its region without changing shape.
//
// A plain value without internal locking: the page store calls it under its allocator-state lock.
//
// Byte form (`to_vec`, `from_bytes`), all integers little-endian:
//
//   offset        size         content
//   0             1            u8 max order m (at most 20)
//   1             3            zero
//   4             4            u32 page count
//   8             4 x (m + 1)  u32 end offset of each order's bitmap bytes, order 0 first, counted
//                              from offset 0; order 0's bytes start at 12 + 4 x m
//   12 + 4 x m    ...          the byte form of each order's `BtreeBitmap`, order 0 first
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "page_store/bitmap.h"

namespace vost {

// The largest order of a page: 2^20 data pages.
inline constexpr std::uint8_t kMaxPageOrder = 20;

class BuddyAllocator {
 public:
  // An allocator of `num_pages` pages, all free, able to grow to `max_capacity` pages (not 0:
  // fatal).
  BuddyAllocator(std::uint32_t num_pages, std::uint32_t max_capacity);

  // The lowest free block of `order`, splitting a larger block when none is free at that order;
  // nothing when the region cannot supply one or the order exceeds the max order (in which case
  // nothing is touched).
  [[nodiscard]] std::optional<std::uint32_t> alloc(std::uint8_t order);
  // The block of `order` with the lowest address the region can supply, at the cost of trying every
  // higher order; nothing as for `alloc`.
  [[nodiscard]] std::optional<std::uint32_t> alloc_lowest_address(std::uint8_t order);

  // Frees block `index` of `order`, merging it with free buddies, and returns the order of the free
  // block that results. Nothing, and no change, when the order exceeds the max order or the block
  // lies outside the region: such a page number cannot have come from this allocator.
  std::optional<std::uint8_t> free(std::uint32_t index, std::uint8_t order);

  // Marks block `index` of `order` used when it is free or lies inside a free block (splitting that
  // block); false when it lies outside the region, the order exceeds the max order, or the block or
  // a block containing it is already used.
  [[nodiscard]] bool record_alloc_inner(std::uint32_t index, std::uint8_t order);

  // The number of free pages at the end of the region.
  [[nodiscard]] std::uint32_t trailing_free_pages() const;

  // Grows or shrinks the region to `new_len` pages. Growing frees the new pages; shrinking requires
  // the removed tail to be free. Returns false, leaving the allocator unchanged, when the removed
  // tail is not free or the trackers cannot address `new_len` pages.
  [[nodiscard]] bool resize(std::uint32_t new_len);

  // Whether the trackers can address a region of `num_pages` pages.
  [[nodiscard]] bool can_hold(std::uint32_t num_pages) const;

  [[nodiscard]] std::uint32_t len() const { return len_; }
  [[nodiscard]] std::uint8_t max_order() const { return max_order_; }
  // The highest order with a free block, or nothing when no page is free.
  [[nodiscard]] std::optional<std::uint8_t> highest_free_order() const;
  // The tracker of `order` (at most the max order).
  [[nodiscard]] const BtreeBitmap& tracker(std::uint8_t order) const {
    return order_trackers_[order];
  }

  [[nodiscard]] std::vector<std::uint8_t> to_vec() const;
  // Decodes a byte form; nothing when it is malformed, including a state in which a free block lies
  // inside another free block (it would hand out the same pages twice).
  [[nodiscard]] static std::optional<BuddyAllocator> from_bytes(
      std::span<const std::uint8_t> bytes);

  friend bool operator==(const BuddyAllocator&, const BuddyAllocator&) = default;

 private:
  BuddyAllocator(std::vector<BtreeBitmap> trackers, std::uint32_t len, std::uint8_t max_order)
      : order_trackers_(std::move(trackers)), len_(len), max_order_(max_order) {}

  // Frees each aligned block of [from, to), largest blocks first, merging with buddies.
  void free_range(std::uint32_t from, std::uint32_t to);
  [[nodiscard]] bool free_blocks_disjoint() const;

  std::vector<BtreeBitmap> order_trackers_;
  std::uint32_t len_;
  std::uint8_t max_order_;
};

}  // namespace vost
