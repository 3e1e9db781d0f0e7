// Region allocators: which region can supply a page of each order, and each region's buddy
// allocator.
//
// Page allocation is two-level. `RegionFreeIndex` keeps, for every order 0 ..= 20, one bitmap with
// one item per region: a clear bit means the region may hold a free block of that order, a set bit
// means it holds none. The index may claim too much (a clear bit for a region without such a block)
// but never too little: whenever a region gains a free block of order k, its bits for orders
// 0 ..= k are cleared, and a region that fails an order-k request gets its bits for orders k ..= 20
// set. Region indexes past the last region read as set. Each region's `BuddyAllocator` then
// allocates inside the region.
//
// `RegionAllocators` is the pair. The page store owns it and calls everything here under its
// allocator-state lock; nothing here locks.
//
// Byte form of `RegionFreeIndex` (`to_vec`, `from_bytes`), all integers little-endian:
//
//   offset     size    content
//   0          4       u32 number of order bitmaps n (21)
//   4          4 x n   u32 byte length of each bitmap's byte form, order 0 first
//   4 + 4 x n  ...     the byte form of each `BtreeBitmap`, order 0 first (for n = 21 the first
//                      starts at byte 88)
//
// Bytes after the last bitmap are ignored. Each region's allocator is stored separately in the
// byte form of `BuddyAllocator`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "page_store/bitmap.h"
#include "page_store/buddy_allocator.h"

namespace vost {

// Orders tracked by the free index: 0 ..= kMaxPageOrder.
inline constexpr std::uint8_t kRegionIndexOrders = kMaxPageOrder + 1;
// Regions the index can address (a page number holds the region in 20 bits).
inline constexpr std::uint32_t kMaxRegions = std::uint32_t{1} << 20;
// The index is made at least this long so that ordinary growth never resizes it.
inline constexpr std::uint32_t kMinIndexRegions = 1000;

// The region division of the file as the allocators see it: `num_full_regions` regions of
// `full_region_pages` data pages, then an optional trailing region with fewer data pages. The page
// store derives it from its database layout.
struct AllocatorLayout {
  std::uint32_t full_region_pages = 0;
  std::uint32_t num_full_regions = 0;
  std::optional<std::uint32_t> trailing_region_pages;

  [[nodiscard]] std::uint32_t num_regions() const {
    return num_full_regions + (trailing_region_pages ? 1 : 0);
  }
  // Data pages of `region`, which must be below `num_regions()`.
  [[nodiscard]] std::uint32_t region_pages(std::uint32_t region) const {
    return region < num_full_regions ? full_region_pages : *trailing_region_pages;
  }
};

class RegionFreeIndex {
 public:
  // An index of `num_orders` bitmaps of `num_regions` items each, all set (no region has free
  // blocks), able to grow to `kMaxRegions` regions.
  RegionFreeIndex(std::uint32_t num_regions, std::uint8_t num_orders);

  [[nodiscard]] std::uint8_t num_orders() const {
    return static_cast<std::uint8_t>(bitmaps_.size());
  }
  [[nodiscard]] const BtreeBitmap& bitmap(std::uint8_t order) const { return bitmaps_[order]; }

  // The lowest region that may hold a free block of `order`.
  [[nodiscard]] std::optional<std::uint32_t> first_candidate(std::uint8_t order) const;
  // Records that `region` holds no free block of `order` or any higher order.
  void mark_full_from(std::uint32_t region, std::uint8_t order);
  // Records that `region` may hold a free block of every order up to `order`.
  void mark_free_up_to(std::uint32_t region, std::uint8_t order);
  // Records that `region` holds no free block at all.
  void mark_full(std::uint32_t region) { mark_full_from(region, 0); }
  // Makes every bitmap at least `num_regions` long; the new items read as set.
  void grow_to(std::uint32_t num_regions);
  // Whether every bitmap can address `num_regions` regions.
  [[nodiscard]] bool can_hold(std::uint32_t num_regions) const;
  // The length of the shortest bitmap.
  [[nodiscard]] std::uint32_t len() const;

  [[nodiscard]] std::vector<std::uint8_t> to_vec() const;
  [[nodiscard]] static std::optional<RegionFreeIndex> from_bytes(
      std::span<const std::uint8_t> bytes);

  friend bool operator==(const RegionFreeIndex&, const RegionFreeIndex&) = default;

 private:
  explicit RegionFreeIndex(std::vector<BtreeBitmap> bitmaps) : bitmaps_(std::move(bitmaps)) {}

  std::vector<BtreeBitmap> bitmaps_;
};

// A page handed out by `RegionAllocators::alloc`: its region and its index in blocks of its order.
struct RegionPage {
  std::uint32_t region = 0;
  std::uint32_t index = 0;
  friend bool operator==(const RegionPage&, const RegionPage&) = default;
};

class RegionAllocators {
 public:
  // Allocators for every region of `layout` with all data pages free, and a matching index.
  // `layout.full_region_pages` must not be 0 (fatal).
  explicit RegionAllocators(const AllocatorLayout& layout);

  // Assembles a stored state: the index and the region allocators in region order, for regions of
  // `full_region_pages` pages at most. Nothing when the parts cannot belong together: an allocator
  // made for another region size, one larger than a full region, a partial region before the last,
  // or an index too short for the regions or unable to grow to every addressable region. The caller
  // brings the result to the file's layout with `resize_to`.
  [[nodiscard]] static std::optional<RegionAllocators> from_parts(
      RegionFreeIndex index, std::vector<BuddyAllocator> allocators,
      std::uint32_t full_region_pages);

  // Adapts the allocators and the index to `layout`: removed regions are marked full and dropped,
  // a shrunk last region must have its removed tail free, grown and new regions have their free
  // blocks entered in the index. Returns false and changes nothing when the state does not fit the
  // layout: another region size, a trailing region larger than a full one, removed pages (a
  // shrunk tail or dropped regions) that are not all free, an existing region that would lose
  // pages while the file grows, or more regions than the allocators can address.
  [[nodiscard]] bool resize_to(const AllocatorLayout& layout);

  // Allocates a page of `order` in the lowest region that can supply one: lowest free block
  // first, or the lowest address of that region when `lowest_address` is set. Nothing when no
  // region has room (the file must grow) and, without touching anything, when the order exceeds
  // `max_order()` (no region can ever hold such a page).
  [[nodiscard]] std::optional<RegionPage> alloc(std::uint8_t order, bool lowest_address);

  // Frees block `index` of `order` in `region` and returns the order of the merged free block.
  // Nothing, and no change, for a page outside the regions.
  std::optional<std::uint8_t> free(std::uint32_t region, std::uint32_t index, std::uint8_t order);

  // Marks a page used that was found in use (see `BuddyAllocator::record_alloc_inner`); false for a
  // page outside the regions or one overlapping a page already marked.
  [[nodiscard]] bool record_alloc(std::uint32_t region, std::uint32_t index, std::uint8_t order);

  // The largest page order a region can hold.
  [[nodiscard]] std::uint8_t max_order() const { return max_order_; }
  [[nodiscard]] std::uint32_t full_region_pages() const { return full_region_pages_; }
  [[nodiscard]] std::uint32_t num_regions() const {
    return static_cast<std::uint32_t>(allocators_.size());
  }
  [[nodiscard]] const RegionFreeIndex& free_index() const { return index_; }
  [[nodiscard]] std::span<const BuddyAllocator> allocators() const { return allocators_; }

  friend bool operator==(const RegionAllocators&, const RegionAllocators&) = default;

 private:
  RegionAllocators(RegionFreeIndex index, std::vector<BuddyAllocator> allocators,
                   std::uint32_t full_region_pages, std::uint8_t max_order)
      : index_(std::move(index)),
        allocators_(std::move(allocators)),
        full_region_pages_(full_region_pages),
        max_order_(max_order) {}

  void enter_free_blocks(std::uint32_t region);

  RegionFreeIndex index_;
  std::vector<BuddyAllocator> allocators_;
  std::uint32_t full_region_pages_;
  std::uint8_t max_order_;
};

}  // namespace vost
