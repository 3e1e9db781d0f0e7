/*
 * Implements two-level page allocation: a per-order bitmap over regions picks a region, and that
 * region's buddy allocator picks the block. `alloc` takes the lowest clear bit for the order,
 * tries that region, and on failure sets the region's bits from that order upward. `free` and
 * region growth clear bits up to the order of the free block gained. `resize_to` and `from_parts`
 * check their inputs before changing any state, so a refusal leaves everything as it was.
 */
#include "page_store/region.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "fatal.h"

namespace vost {

namespace {

// Floor of log2 of the region size, capped at kMaxPageOrder: 1000 pages gives bit_width 10 and
// order 9 (512-page blocks), 1024 gives order 10. Callers reject 0 first, since bit_width(0) - 1
// would be -1.
std::uint8_t max_order_for(std::uint32_t full_region_pages) {
  return static_cast<std::uint8_t>(
      std::min<int>(std::bit_width(full_region_pages) - 1, kMaxPageOrder));
}

}  // namespace

RegionFreeIndex::RegionFreeIndex(std::uint32_t num_regions, std::uint8_t num_orders) {
  // One bitmap per order, each indexed by region number.
  bitmaps_.reserve(num_orders);
  for (std::uint8_t k = 0; k < num_orders; ++k) {
    bitmaps_.emplace_back(num_regions, num_regions, kMaxRegions);
  }
}

std::optional<std::uint32_t> RegionFreeIndex::first_candidate(std::uint8_t order) const {
  // An order past the tracked ones has no candidate rather than indexing out of range.
  if (order >= bitmaps_.size()) return std::nullopt;
  return bitmaps_[order].first_free();
}

void RegionFreeIndex::mark_full_from(std::uint32_t region, std::uint8_t order) {
  for (std::size_t k = order; k < bitmaps_.size(); ++k) {
    // A bitmap too short for `region` is skipped; the region already reads as set there.
    if (region < bitmaps_[k].len()) bitmaps_[k].set(region);
  }
}

void RegionFreeIndex::mark_free_up_to(std::uint32_t region, std::uint8_t order) {
  // A free block of order k can be split to serve any smaller order, so orders 0 ..= k are
  // cleared: freeing into an order-3 block clears bitmaps 0 to 3.
  for (std::size_t k = 0; k <= order && k < bitmaps_.size(); ++k) bitmaps_[k].clear(region);
}

void RegionFreeIndex::grow_to(std::uint32_t num_regions) {
  for (BtreeBitmap& bitmap : bitmaps_) {
    // Only lengthens; a bitmap already longer is left as it is.
    if (bitmap.len() < num_regions) bitmap.resize(num_regions);
  }
}

bool RegionFreeIndex::can_hold(std::uint32_t num_regions) const {
  return std::all_of(bitmaps_.begin(), bitmaps_.end(),
                     [&](const BtreeBitmap& bitmap) { return bitmap.can_hold(num_regions); });
}

std::uint32_t RegionFreeIndex::len() const {
  std::uint32_t shortest = std::numeric_limits<std::uint32_t>::max();
  for (const BtreeBitmap& bitmap : bitmaps_) shortest = std::min(shortest, bitmap.len());
  // Without this an index with no bitmaps would report the u32 maximum.
  return bitmaps_.empty() ? 0 : shortest;
}

std::vector<std::uint8_t> RegionFreeIndex::to_vec() const {
  // The byte forms are built first because the length table must precede all bitmap bytes.
  std::vector<std::vector<std::uint8_t>> forms;
  forms.reserve(bitmaps_.size());
  for (const BtreeBitmap& bitmap : bitmaps_) forms.push_back(bitmap.to_vec());
  std::vector<std::uint8_t> out;
  alloc_bytes::put_u32(out, static_cast<std::uint32_t>(bitmaps_.size()));
  for (const auto& form : forms) {
    if (form.size() > std::numeric_limits<std::uint32_t>::max()) {
      fatal("region free index bitmap exceeds u32 length");
    }
    alloc_bytes::put_u32(out, static_cast<std::uint32_t>(form.size()));
  }
  for (const auto& form : forms) out.insert(out.end(), form.begin(), form.end());
  return out;
}

std::optional<RegionFreeIndex> RegionFreeIndex::from_bytes(std::span<const std::uint8_t> bytes) {
  // Only exactly kRegionIndexOrders bitmaps are accepted; any other count is rejected, not
  // adapted.
  if (bytes.size() < 4 || alloc_bytes::get_u32(bytes, 0) != kRegionIndexOrders) {
    return std::nullopt;
  }
  // For 21 orders the table ends at 4 + 4 * 21 = 88.
  const std::size_t table_end = 4 + 4 * std::size_t{kRegionIndexOrders};
  if (bytes.size() < table_end) return std::nullopt;
  std::vector<BtreeBitmap> bitmaps;
  bitmaps.reserve(kRegionIndexOrders);
  std::uint64_t start = table_end;
  for (std::size_t k = 0; k < kRegionIndexOrders; ++k) {
    const std::uint64_t size = alloc_bytes::get_u32(bytes, 4 + 4 * k);
    // Comparing against the remaining bytes rather than testing start + size cannot overflow, and
    // keeps start at most bytes.size() for the next step.
    if (size > bytes.size() - start) return std::nullopt;
    auto bitmap = BtreeBitmap::from_bytes(bytes.subspan(start, size));
    if (!bitmap) return std::nullopt;
    bitmaps.push_back(std::move(*bitmap));
    start += size;
  }
  return RegionFreeIndex(std::move(bitmaps));
}

// The index is sized for at least kMinIndexRegions even when the layout has fewer regions, so
// later growth usually needs no resize.
RegionAllocators::RegionAllocators(const AllocatorLayout& layout)
    : index_(std::max(layout.num_regions(), kMinIndexRegions), kRegionIndexOrders),
      full_region_pages_(layout.full_region_pages),
      max_order_(0) {
  if (layout.full_region_pages == 0) fatal("region page count must not be 0");
  max_order_ = max_order_for(layout.full_region_pages);
  const std::uint32_t regions = layout.num_regions();
  allocators_.reserve(regions);
  for (std::uint32_t region = 0; region < regions; ++region) {
    allocators_.emplace_back(layout.region_pages(region), layout.full_region_pages);
    // A new region is entirely free, so it is entered up to its own allocator's top order; a
    // partial trailing region may have a lower one.
    index_.mark_free_up_to(region, allocators_.back().max_order());
  }
}

std::optional<RegionAllocators> RegionAllocators::from_parts(RegionFreeIndex index,
                                                             std::vector<BuddyAllocator> allocators,
                                                             std::uint32_t full_region_pages) {
  if (full_region_pages == 0 || allocators.size() > kMaxRegions) return std::nullopt;
  const auto regions = static_cast<std::uint32_t>(allocators.size());
  // Requiring room for kMaxRegions means a later `grow_to` in `resize_to` can always succeed.
  if (index.num_orders() != kRegionIndexOrders || index.len() < regions ||
      !index.can_hold(kMaxRegions)) {
    return std::nullopt;
  }
  const std::uint8_t max_order = max_order_for(full_region_pages);
  for (std::uint32_t region = 0; region < regions; ++region) {
    const BuddyAllocator& allocator = allocators[region];
    // Only the last region may be partial, and it may later grow to a full region: an allocator
    // that could not would fail then.
    const bool partial_allowed = region + 1 == regions;
    if (allocator.max_order() != max_order || allocator.len() > full_region_pages ||
        (!partial_allowed && allocator.len() != full_region_pages) ||
        !allocator.can_hold(full_region_pages)) {
      return std::nullopt;
    }
  }
  return RegionAllocators(std::move(index), std::move(allocators), full_region_pages, max_order);
}

void RegionAllocators::enter_free_blocks(std::uint32_t region) {
  // Any free block will do: a region grown by at least one page always has one, whatever its order.
  if (const auto highest = allocators_[region].highest_free_order()) {
    index_.mark_free_up_to(region, *highest);
  }
}

bool RegionAllocators::resize_to(const AllocatorLayout& layout) {
  // Every allocator was built for this region size, so a different size cannot be adopted.
  if (layout.full_region_pages != full_region_pages_) return false;
  if (layout.trailing_region_pages && *layout.trailing_region_pages > full_region_pages_) {
    return false;
  }
  const auto old_regions = static_cast<std::uint32_t>(allocators_.size());
  const std::uint32_t new_regions = layout.num_regions();
  if (new_regions > kMaxRegions) return false;
  // Same region count and same last-region size: nothing to do.
  if (new_regions == old_regions &&
      (old_regions == 0 || allocators_.back().len() == layout.region_pages(old_regions - 1))) {
    return true;
  }

  // Reaching the second case means new_regions equals old_regions and is nonzero, since zero
  // regions returned above, so new_regions - 1 is valid.
  const bool shrinking = new_regions < old_regions ||
                         (new_regions == old_regions && layout.region_pages(new_regions - 1) <
                                                            allocators_[new_regions - 1].len());
  if (shrinking) {
    std::optional<BuddyAllocator> last;
    if (new_regions > 0) {
      const BuddyAllocator& current = allocators_[new_regions - 1];
      const std::uint32_t pages = layout.region_pages(new_regions - 1);
      // A region kept whole must already have the layout's size: regions only shrink from the
      // end.
      if (pages > current.len()) return false;
      if (pages < current.len()) {
        // The resize is made on a copy, so a refusal in the loop below leaves `allocators_`
        // untouched.
        last = current;
        if (!last->resize(pages)) return false;
      }
    }
    // Dropping a region drops its pages: like a shrunk tail, they must all be free.
    for (std::uint32_t region = new_regions; region < old_regions; ++region) {
      const BuddyAllocator& removed = allocators_[region];
      if (removed.trailing_free_pages() != removed.len()) return false;
    }
    for (std::uint32_t region = new_regions; region < old_regions; ++region) {
      // Marking dropped regions full keeps `alloc` from taking them as candidates later.
      index_.mark_full(region);
    }
    allocators_.erase(allocators_.begin() + new_regions, allocators_.end());
    // After the erase, back() is region new_regions - 1, the one that was resized.
    if (last) allocators_.back() = std::move(*last);
    return true;
  }

  // Growing: check every region before changing any, so that a refusal leaves the state intact.
  for (std::uint32_t region = 0; region < old_regions; ++region) {
    const std::uint32_t pages = layout.region_pages(region);
    const BuddyAllocator& allocator = allocators_[region];
    if (pages < allocator.len()) return false;
    if (pages != allocator.len() && !allocator.can_hold(pages)) return false;
  }
  // Checked before any change, so the `grow_to` calls below cannot fail midway.
  if (!index_.can_hold(new_regions)) return false;

  for (std::uint32_t region = 0; region < old_regions; ++region) {
    const std::uint32_t pages = layout.region_pages(region);
    if (pages == allocators_[region].len()) continue;
    if (!allocators_[region].resize(pages)) {
      // The checks above promised success, so a refusal here is fatal rather than reported.
      fatal("a checked region growth was refused");
    }
    // A region grown by at least one page must have a free block; `enter_free_blocks` relies on
    // this.
    if (!allocators_[region].highest_free_order()) {
      fatal("a grown region has no free page");
    }
    enter_free_blocks(region);
  }
  allocators_.reserve(new_regions);
  for (std::uint32_t region = old_regions; region < new_regions; ++region) {
    allocators_.emplace_back(layout.region_pages(region), full_region_pages_);
    // Usually a no-op, since the index is normally already longer than the region count.
    index_.grow_to(region + 1);
    enter_free_blocks(region);
  }
  return true;
}

std::optional<RegionPage> RegionAllocators::alloc(std::uint8_t order, bool lowest_address) {
  // No region can hold this order, so the index is not consulted or changed.
  if (order > max_order_) return std::nullopt;
  // Each failed candidate has its bit set, so the loop ends within the index's length.
  while (const auto region = index_.first_candidate(order)) {
    // A candidate past the last allocator has no region and is marked full like a failed one.
    if (*region < allocators_.size()) {
      BuddyAllocator& allocator = allocators_[*region];
      const auto index =
          lowest_address ? allocator.alloc_lowest_address(order) : allocator.alloc(order);
      if (index) return RegionPage{*region, *index};
    }
    // A region that cannot supply order k cannot supply any larger order either, so orders k and
    // up are set.
    index_.mark_full_from(*region, order);
  }
  return std::nullopt;
}

std::optional<std::uint8_t> RegionAllocators::free(std::uint32_t region, std::uint32_t index,
                                                   std::uint8_t order) {
  if (region >= allocators_.size()) return std::nullopt;
  const auto merged = allocators_[region].free(index, order);
  // The merged order is the size of the free block now present: freeing order 2 into a merged
  // order-4 block clears orders 0 to 4.
  if (merged) index_.mark_free_up_to(region, *merged);
  return merged;
}

bool RegionAllocators::record_alloc(std::uint32_t region, std::uint32_t index, std::uint8_t order) {
  // The index is not touched: marking a page used only removes free space, and the index may claim
  // more than exists.
  return region < allocators_.size() && allocators_[region].record_alloc_inner(index, order);
}

}  // namespace vost
