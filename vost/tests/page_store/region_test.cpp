/*
 * Tests the region allocators, which keep one buddy allocator per region plus a free index: one
 * bitmap per order with a bit per region, where a set bit says the region cannot serve that order
 * and a clear bit says it may. Fixed cases check the order in which pages are handed out, the
 * index bits after allocations and frees, growth and shrinking through `resize_to`, refusals that
 * leave the state untouched, and the stored byte forms. A page-set model then predicts every
 * alloc, free, record_alloc and resize of a long random run, and a fuzzer feeds random and mutated
 * byte forms to each decoder.
 */
#include "page_store/region.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "../test_seed.h"

namespace vost {
namespace {

// Pages per full region, the number of full regions, and the page count of an optional trailing
// region that follows them.
AllocatorLayout layout(std::uint32_t full_pages, std::uint32_t full_regions,
                       std::optional<std::uint32_t> trailing = std::nullopt) {
  return AllocatorLayout{full_pages, full_regions, trailing};
}

// True when the index marks `region` as unable to serve blocks of `order`.
bool index_bit(const RegionAllocators& state, std::uint8_t order, std::uint32_t region) {
  return state.free_index().bitmap(order).get(region);
}

// Round trip through the stored forms, as the allocator-state table keeps them.
std::optional<RegionAllocators> reload(const RegionAllocators& state) {
  auto index = RegionFreeIndex::from_bytes(state.free_index().to_vec());
  // Any part that fails to decode makes the whole reload fail, so a partial state is never
  // returned.
  if (!index) return std::nullopt;
  std::vector<BuddyAllocator> allocators;
  for (const BuddyAllocator& allocator : state.allocators()) {
    auto decoded = BuddyAllocator::from_bytes(allocator.to_vec());
    if (!decoded) return std::nullopt;
    allocators.push_back(std::move(*decoded));
  }
  // The full-region size lets `from_parts` check each allocator against it, as the cases further
  // below show.
  return RegionAllocators::from_parts(std::move(*index), std::move(allocators),
                                      state.full_region_pages());
}

TEST(RegionAllocators, NewGivesOneAllocatorPerRegionAndAThousandRegionIndex) {
  // Two full regions of 256 pages and a trailing one of 100 give 3 regions, and 256 = 2^8 gives
  // max order 8.
  const RegionAllocators state(layout(256, 2, 100));
  ASSERT_EQ(state.num_regions(), 3u);
  EXPECT_EQ(state.max_order(), 8);
  EXPECT_EQ(state.allocators()[0].len(), 256u);
  EXPECT_EQ(state.allocators()[1].len(), 256u);
  EXPECT_EQ(state.allocators()[2].len(), 100u);
  EXPECT_EQ(state.allocators()[2].max_order(), 8);  // sized for a full region
  ASSERT_EQ(state.free_index().num_orders(), 21);
  for (std::uint8_t k = 0; k < 21; ++k) {
    EXPECT_EQ(state.free_index().bitmap(k).len(), 1000u);
    // The trailing region holds only 100 pages, yet its bits stay clear up to order 8: a clear bit
    // only says that the region may serve the order, and it is set once an allocation there fails,
    // as the next test shows.
    for (std::uint32_t r = 0; r < 3; ++r) EXPECT_EQ(index_bit(state, k, r), k > 8) << int{k};
    for (std::uint32_t r = 3; r < 1000; ++r) ASSERT_TRUE(index_bit(state, k, r)) << int{k};
  }
  for (std::uint8_t k = 0; k <= 8; ++k) EXPECT_EQ(state.free_index().first_candidate(k), 0u);
  EXPECT_EQ(state.free_index().first_candidate(9), std::nullopt);

  // With 1500 regions the index is longer than its usual 1000 bits, one bit per region.
  const RegionAllocators many(layout(2, 1500));
  EXPECT_EQ(many.free_index().bitmap(0).len(), 1500u);
}

TEST(RegionAllocators, AllocMovesToTheNextRegionAndMarksFullOnes) {
  // Regions of 8, 8 and 4 pages hold 4, 4 and 2 blocks of order 1, ten in all; a returned index
  // counts blocks of the requested order, not pages.
  RegionAllocators state(layout(8, 2, 4));
  std::vector<RegionPage> pages;
  while (const auto page = state.alloc(1, false)) pages.push_back(*page);
  EXPECT_EQ(pages,
            (std::vector<RegionPage>{
                {0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}, {1, 1}, {1, 2}, {1, 3}, {2, 0}, {2, 1}}));
  // Every region failed order 1: bits 1 to 20 are set, order 0 still looks possible.
  for (std::uint32_t r = 0; r < 3; ++r) {
    EXPECT_FALSE(index_bit(state, 0, r));
    for (std::uint8_t k = 1; k < 21; ++k) EXPECT_TRUE(index_bit(state, k, r));
  }
  // Freeing clears the region's bits up to the merged order; the next request finds it.
  EXPECT_EQ(state.free(1, 2, 1), 1);
  EXPECT_EQ(state.free(1, 3, 1), 2);
  EXPECT_FALSE(index_bit(state, 2, 1));
  EXPECT_TRUE(index_bit(state, 3, 1));
  EXPECT_EQ(state.alloc(2, false), (RegionPage{1, 1}));
  EXPECT_EQ(state.alloc(0, false), std::nullopt);
  // The failed order-0 request walked through region 0 and set its bits at every order.
  for (std::uint8_t k = 0; k < 21; ++k) EXPECT_TRUE(index_bit(state, k, 0));

  // A page outside the regions is refused without change.
  const RegionAllocators before = state;
  EXPECT_EQ(state.free(3, 0, 0), std::nullopt);
  EXPECT_EQ(state.free(0, 4, 1), std::nullopt);
  EXPECT_FALSE(state.record_alloc(3, 0, 0));
  EXPECT_EQ(state, before);
}

TEST(RegionAllocators, LowestAddressAllocationPrefersTheLowestBlock) {
  RegionAllocators state(layout(1000, 1));
  // The 1000 free pages split into blocks of 512, 256, 128, 64, 32 and 8 pages; the normal mode
  // splits the smallest of these, the order-3 block at page 992, while the lowest-address mode
  // takes page 0 and then page 1.
  EXPECT_EQ(state.alloc(0, false), (RegionPage{0, 992}));
  EXPECT_EQ(state.alloc(0, true), (RegionPage{0, 0}));
  EXPECT_EQ(state.alloc(0, true), (RegionPage{0, 1}));
}

// An order above the largest a region holds can never be served: the request is refused before
// anything is touched, whatever the order.
TEST(RegionAllocators, OrdersAboveTheMaxOrderAreRefusedUntouched) {
  // A full region of 16 pages gives max order 4; the orders tried cover one past the max, the
  // index's 21 orders and the largest byte value.
  RegionAllocators state(layout(16, 1, 5));
  ASSERT_EQ(state.max_order(), 4);
  const RegionAllocators before = state;
  for (const std::uint8_t order : {5, 20, 21, 255}) {
    EXPECT_EQ(state.alloc(order, false), std::nullopt) << int{order};
    EXPECT_EQ(state.alloc(order, true), std::nullopt) << int{order};
  }
  EXPECT_EQ(state, before);
  EXPECT_EQ(state.alloc(4, false), (RegionPage{0, 0}));
}

TEST(RegionAllocators, GrowingTheTrailingRegionEntersItsFreeBlocks) {
  // The only region is a trailing one of 8 pages; the order-3 block takes all of it, and the
  // failed order-0 request sets every bit of the region.
  RegionAllocators state(layout(256, 0, 8));
  ASSERT_EQ(state.alloc(3, false), (RegionPage{0, 0}));
  ASSERT_EQ(state.alloc(0, false), std::nullopt);
  for (std::uint8_t k = 0; k < 21; ++k) ASSERT_TRUE(index_bit(state, k, 0));

  ASSERT_TRUE(state.resize_to(layout(256, 0, 40)));
  EXPECT_EQ(state.allocators()[0].len(), 40u);
  // Pages 8 to 39 are free; the highest free block is pages 16 to 31, of order 4.
  for (std::uint8_t k = 0; k < 21; ++k) EXPECT_EQ(index_bit(state, k, 0), k > 4) << int{k};
  // Pages 8 to 39 form blocks 8-15 and 32-39 of order 3 and 16-31 of order 4, so the order-4
  // request gets block 1.
  EXPECT_EQ(state.alloc(4, false), (RegionPage{0, 1}));
}

// A grown region's free space may sit only at high orders; growth must accept any order.
TEST(RegionAllocators, GrowthWithFreeSpaceOnlyAtHighOrdersIsAccepted) {
  // A region sized for 1024 pages (max order 10) starts with 512 pages; the order-9 block fills
  // it, and growing to 1024 adds pages 512 to 1023 as a single order-9 block, with no free block
  // of any lower order.
  RegionAllocators state(layout(1024, 0, 512));
  ASSERT_EQ(state.alloc(9, false), (RegionPage{0, 0}));
  ASSERT_EQ(state.alloc(0, false), std::nullopt);
  ASSERT_TRUE(state.resize_to(layout(1024, 0, 1024)));
  ASSERT_TRUE(state.allocators()[0].tracker(0).first_free() == std::nullopt);
  for (std::uint8_t k = 0; k < 21; ++k) EXPECT_EQ(index_bit(state, k, 0), k > 9) << int{k};
  // The order-0 request splits that order-9 block and gets its lowest page.
  EXPECT_EQ(state.alloc(0, false), (RegionPage{0, 512}));

  // The same for a region added next to full ones.
  RegionAllocators regions(layout(1024, 1));
  ASSERT_EQ(regions.alloc(10, false), (RegionPage{0, 0}));
  ASSERT_TRUE(regions.resize_to(layout(1024, 1, 1024 - 1)));
  EXPECT_EQ(regions.alloc(9, false), (RegionPage{1, 0}));
}

TEST(RegionAllocators, AddingRegionPastTheIndexGrowsEveryIndexBitmap) {
  // A thousand regions of 2 pages (max order 1) fill the index's 1000 bits, so a 1001st region
  // must lengthen each order's bitmap.
  RegionAllocators state(layout(2, 1000));
  ASSERT_EQ(state.free_index().bitmap(0).len(), 1000u);
  ASSERT_TRUE(state.resize_to(layout(2, 1001)));
  EXPECT_EQ(state.num_regions(), 1001u);
  for (std::uint8_t k = 0; k < 21; ++k) {
    EXPECT_EQ(state.free_index().bitmap(k).len(), 1001u);
    // The new region's bits are clear for orders 0 and 1, which a 2-page region can serve, and set
    // above.
    EXPECT_EQ(index_bit(state, k, 1000), k > 1) << int{k};
  }
  // Each order-1 request fills one region, so the first thousand go to regions 0 to 999 in turn
  // and the next one reaches the added region.
  for (std::uint32_t r = 0; r < 1000; ++r) ASSERT_EQ(state.alloc(1, false), (RegionPage{r, 0}));
  EXPECT_EQ(state.alloc(1, false), (RegionPage{1000, 0}));
}

TEST(RegionAllocators, ShrinkingDropsRegionsAndMarksThemFull) {
  RegionAllocators state(layout(64, 3));
  ASSERT_TRUE(state.resize_to(layout(64, 2)));
  EXPECT_EQ(state.num_regions(), 2u);
  for (std::uint8_t k = 0; k < 21; ++k) {
    // The dropped region's bits are set at every order, while each bitmap keeps its 1000 bits.
    EXPECT_TRUE(index_bit(state, k, 2)) << int{k};
    EXPECT_EQ(state.free_index().bitmap(k).len(), 1000u);
  }
  // Shrinking into the last region needs its tail free.
  ASSERT_TRUE(state.resize_to(layout(64, 1, 40)));
  // A region shrunk to 40 pages is the same as a fresh allocator of 40 pages sized for full
  // regions of 64.
  EXPECT_EQ(state.allocators()[1], BuddyAllocator(40, 64));
  ASSERT_TRUE(state.record_alloc(1, 30, 0));
  const RegionAllocators before = state;
  // Page 30 is now in use, so a 30-page region would lose it and a dropped region 1 would too;
  // both are refused untouched.
  EXPECT_FALSE(state.resize_to(layout(64, 1, 30)));
  EXPECT_EQ(state, before);
  EXPECT_FALSE(state.resize_to(layout(64, 1)));  // drops region 1 with a used page
  EXPECT_EQ(state, before);
  // With 31 pages page 30 is the last one, so no free page trails it; growing back to 64 frees
  // pages 31 to 63, which is 33 pages.
  EXPECT_TRUE(state.resize_to(layout(64, 1, 31)));
  EXPECT_EQ(state.allocators()[1].trailing_free_pages(), 0u);
  // Growing back frees the pages again.
  ASSERT_TRUE(state.resize_to(layout(64, 2)));
  EXPECT_EQ(state.allocators()[1].trailing_free_pages(), 33u);
}

TEST(RegionAllocators, LayoutsThatDoNotFitTheStateAreRefusedUntouched) {
  RegionAllocators state(layout(64, 2, 10));
  // Page 9, the last page of the 10-page trailing region, is marked used, so any layout that drops
  // it must be refused.
  ASSERT_TRUE(state.record_alloc(2, 9, 0));
  const RegionAllocators before = state;
  struct Case {
    const char* name;
    AllocatorLayout layout;
  };
  const std::vector<Case> cases = {
      {"another region size", layout(128, 2, 10)},
      {"a dropped region with a used page", layout(64, 2)},
      {"a shrunk last region with a used page", layout(64, 2, 9)},
      {"more regions than a page number can address", layout(64, kMaxRegions + 1)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(state.resize_to(c.layout)) << c.name;
    EXPECT_EQ(state, before) << c.name;
  }
  // Asking for the layout the state already has is accepted and changes nothing.
  EXPECT_TRUE(state.resize_to(layout(64, 2, 10)));
  EXPECT_EQ(state, before);

  // A trailing region larger than a full region, whether it replaces others or is added.
  EXPECT_FALSE(state.resize_to(AllocatorLayout{64, 0, 100}));
  EXPECT_FALSE(state.resize_to(AllocatorLayout{64, 3, 65}));
  EXPECT_EQ(state, before);
}

TEST(RegionFreeIndex, ByteFormLayoutRoundTripAndRefusals) {
  RegionAllocators state(layout(64, 2, 3));
  // An order-6 allocation leaves the bitmaps in a state other than fresh before they are
  // serialized.
  ASSERT_TRUE(state.alloc(6, false).has_value());
  const auto bytes = state.free_index().to_vec();
  auto u32_at = [&](std::size_t at) {
    // The top byte is widened to unsigned before the shift by 24, because the int it would
    // otherwise be promoted to cannot hold a byte above 127 shifted that far.
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
           static_cast<std::uint32_t>(bytes[at + 3]) << 24;
  };
  ASSERT_GE(bytes.size(), 88u);
  // The form starts with a little-endian u32 order count of 21 and then 21 u32 bitmap lengths, 4 +
  // 84 = 88 bytes, followed by each bitmap's bytes in order.
  EXPECT_EQ(u32_at(0), 21u);
  std::size_t start = 88;
  for (std::uint8_t k = 0; k < 21; ++k) {
    const auto form = state.free_index().bitmap(k).to_vec();
    ASSERT_EQ(u32_at(4 + 4 * k), form.size());
    EXPECT_TRUE(std::equal(form.begin(), form.end(), bytes.begin() + start)) << int{k};
    start += form.size();
  }
  EXPECT_EQ(start, bytes.size());
  EXPECT_EQ(RegionFreeIndex::from_bytes(bytes), state.free_index());
  auto extended = bytes;
  extended.push_back(1);
  // Bytes after the last bitmap are ignored.
  EXPECT_EQ(RegionFreeIndex::from_bytes(extended), state.free_index());

  auto patched = [&](std::size_t at, std::uint32_t v) {
    auto out = bytes;
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  // Cases cover a count other than 21, a header or last bitmap cut short, a length past the input,
  // a first bitmap whose leading bytes are zeroed, and a first length 8 bytes short, which shifts
  // every later bitmap.
  const std::vector<Case> cases = {
      {"fewer than 4 bytes", {21, 0, 0}},
      {"count 20", patched(0, 20)},
      {"count 22", patched(0, 22)},
      {"shorter than 88 bytes", std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 87)},
      {"last bitmap runs past the input",
       std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 1)},
      {"length larger than the input", patched(4, 0xFFFFFFFF)},
      {"bitmap that does not decode", patched(88, 0)},
      {"length that splits a bitmap", patched(4, u32_at(4) - 8)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RegionFreeIndex::from_bytes(c.bytes), std::nullopt) << c.name;
  }
}

TEST(RegionAllocators, StoredStateReloadsOrIsRefused) {
  RegionAllocators state(layout(64, 2, 20));
  ASSERT_TRUE(state.alloc(3, false).has_value());
  ASSERT_TRUE(state.alloc(0, true).has_value());
  auto reloaded = reload(state);
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_EQ(*reloaded, state);
  // The reloaded copy is brought to the same layout, as the random test below does, and must then
  // hand out the same order-2 block as the original.
  ASSERT_TRUE(reloaded->resize_to(layout(64, 2, 20)));
  EXPECT_EQ(reloaded->alloc(2, false), state.alloc(2, false));

  // Builds a state over the given allocators with full regions of 64 pages and, by default, an
  // index of 1000 regions and 21 orders.
  auto parts = [&](std::vector<BuddyAllocator> allocators,
                   RegionFreeIndex index = RegionFreeIndex(1000, 21)) {
    return RegionAllocators::from_parts(std::move(index), std::move(allocators), 64);
  };
  // A full region followed by a 7-page trailing region sized for 64 pages is accepted; the
  // refusals below each break one of these rules.
  EXPECT_TRUE(parts({BuddyAllocator(64, 64), BuddyAllocator(7, 64)}).has_value());
  EXPECT_FALSE(parts({BuddyAllocator(64, 64), BuddyAllocator(7, 128)}).has_value())
      << "another max order";
  EXPECT_FALSE(parts({BuddyAllocator(64, 64), BuddyAllocator(7, 32)}).has_value())
      << "another max order";
  EXPECT_FALSE(parts({BuddyAllocator(65, 127)}).has_value()) << "longer than a full region";
  EXPECT_FALSE(parts({BuddyAllocator(40, 64), BuddyAllocator(10, 64)}).has_value())
      << "a region before the last shorter than a full region";
  EXPECT_FALSE(parts({BuddyAllocator(64, 64)}, RegionFreeIndex(0, 21)).has_value())
      << "index shorter than the regions";
  EXPECT_FALSE(parts({BuddyAllocator(64, 64)}, RegionFreeIndex(1000, 20)).has_value())
      << "index of 20 orders";
  // No regions and a full-region size of zero are refused.
  EXPECT_FALSE(RegionAllocators::from_parts(RegionFreeIndex(1000, 21), {}, 0).has_value());

  // Trackers too flat to grow to a full region, and an index too flat for every region: both
  // would fail later, when the file grows, so they are refused on load.
  std::vector<std::uint8_t> flat_buddy = {0, 0, 0, 0, 10, 0, 0, 0};
  const auto flat_bitmap = BtreeBitmap(10, 10, 10).to_vec();
  // The u32 appended next is 12 plus the bitmap's byte length, little-endian, and the bitmap's own
  // bytes follow it.
  const auto end = static_cast<std::uint32_t>(12 + flat_bitmap.size());
  for (int i = 0; i < 4; ++i) flat_buddy.push_back(static_cast<std::uint8_t>(end >> (8 * i)));
  flat_buddy.insert(flat_buddy.end(), flat_bitmap.begin(), flat_bitmap.end());
  const auto flat = BuddyAllocator::from_bytes(flat_buddy);
  ASSERT_TRUE(flat.has_value());
  EXPECT_FALSE(RegionAllocators::from_parts(RegionFreeIndex(1000, 21), {*flat}, 1).has_value());
  EXPECT_FALSE(RegionAllocators::from_parts(RegionFreeIndex(1000, 21), {*flat}, 100).has_value());

  std::vector<std::uint8_t> flat_index = {21, 0, 0, 0};
  // Every one of the 21 bitmaps is capped at 1000 items, the same as its length; the form decodes,
  // but the state built on it is refused.
  const auto short_bitmap = BtreeBitmap(1000, 1000, 1000).to_vec();
  for (int k = 0; k < 21; ++k) {
    for (int i = 0; i < 4; ++i) {
      flat_index.push_back(static_cast<std::uint8_t>(short_bitmap.size() >> (8 * i)));
    }
  }
  for (int k = 0; k < 21; ++k) {
    flat_index.insert(flat_index.end(), short_bitmap.begin(), short_bitmap.end());
  }
  auto index = RegionFreeIndex::from_bytes(flat_index);
  ASSERT_TRUE(index.has_value());
  EXPECT_FALSE(parts({BuddyAllocator(64, 64)}, *index).has_value());
}

// A stored index may claim free blocks in regions past the last one; they are skipped, not used.
TEST(RegionAllocators, IndexBitsPastTheLastRegionAreSkipped) {
  const RegionAllocators three(layout(8, 3));
  // The index of three fresh 8-page regions keeps regions 1 and 2 clear at every order up to 3,
  // but only one allocator is given.
  auto state = RegionAllocators::from_parts(three.free_index(), {BuddyAllocator(8, 8)}, 8);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->alloc(3, false), (RegionPage{0, 0}));
  // The failed request must not use regions 1 and 2 that the index claims, and it leaves every bit
  // of regions 0 to 2 set.
  EXPECT_EQ(state->alloc(0, false), std::nullopt);
  for (std::uint8_t k = 0; k < 21; ++k) {
    for (std::uint32_t r = 0; r < 3; ++r) EXPECT_TRUE(index_bit(*state, k, r));
  }
}

// A set-of-pages model of the region allocators. With every merge done, the free blocks are
// determined by the used pages alone: a block is free at order k when all its pages are free and
// its parent block (if the region has one) is not wholly free.
class PageModel {
 public:
  PageModel(const AllocatorLayout& layout, std::uint8_t max_order) : max_order_(max_order) {
    resize(layout);
  }

  // `std::vector<bool>::resize` keeps the flags of the pages that stay and adds new pages as free;
  // regions past the new count are dropped.
  void resize(const AllocatorLayout& layout) {
    used_.resize(layout.num_regions());
    for (std::uint32_t r = 0; r < layout.num_regions(); ++r) {
      used_[r].resize(layout.region_pages(r), false);
    }
  }

  [[nodiscard]] std::uint32_t num_regions() const {
    return static_cast<std::uint32_t>(used_.size());
  }
  [[nodiscard]] std::uint32_t pages(std::uint32_t r) const {
    return static_cast<std::uint32_t>(used_[r].size());
  }

  // Block i of order k covers pages i << k up to (i + 1) << k; a block that runs past the region's
  // end is never free, e.g. block 1 of order 6 (pages 64 to 127) in a 100-page region.
  [[nodiscard]] bool block_free(std::uint32_t r, std::uint8_t k, std::uint32_t i) const {
    const std::uint64_t first = std::uint64_t{i} << k;
    const std::uint64_t end = first + (std::uint64_t{1} << k);
    if (end > pages(r)) return false;
    for (std::uint64_t p = first; p < end; ++p) {
      if (used_[r][p]) return false;
    }
    return true;
  }

  // The parent is absent at the max order or when it would run past the region: in a 100-page
  // region, block 2 of order 5 (pages 64 to 95) has parent index 1, and 100 >> 6 = 1, so it counts
  // as free on its own.
  [[nodiscard]] bool canonical_free(std::uint32_t r, std::uint8_t k, std::uint32_t i) const {
    if (!block_free(r, k, i)) return false;
    if (k == max_order_ || i / 2 >= (pages(r) >> (k + 1))) return true;
    return !block_free(r, static_cast<std::uint8_t>(k + 1), i / 2);
  }

  // The assertion catches a page handed out or freed twice; the bounds are 64-bit so that i << k
  // cannot overflow.
  void mark(std::uint32_t r, std::uint8_t k, std::uint32_t i, bool used) {
    for (std::uint64_t p = std::uint64_t{i} << k; p < (std::uint64_t{i} + 1) << k; ++p) {
      ASSERT_NE(used_[r][p], used) << "page " << p << " of region " << r;
      used_[r][p] = used;
    }
  }

  [[nodiscard]] bool pages_free(std::uint32_t r, std::uint32_t from, std::uint32_t to) const {
    for (std::uint32_t p = from; p < to; ++p) {
      if (used_[r][p]) return false;
    }
    return true;
  }

  // What the allocators must hand out: the lowest region that can supply the order; in it either
  // the lowest aligned free range, or the lower end of the lowest free block of the lowest order
  // that has one.
  [[nodiscard]] std::optional<RegionPage> predict_alloc(std::uint8_t k, bool lowest) const {
    if (k > max_order_) return std::nullopt;
    for (std::uint32_t r = 0; r < num_regions(); ++r) {
      // Lowest mode takes any free aligned block of exactly order k, even one inside a larger free
      // block.
      if (lowest) {
        for (std::uint32_t i = 0; i < (pages(r) >> k); ++i) {
          if (block_free(r, k, i)) return RegionPage{r, i};
        }
        continue;
      }
      for (std::uint8_t j = k; j <= max_order_; ++j) {
        for (std::uint32_t i = 0; i < (pages(r) >> j); ++i) {
          // (i << j) >> k turns the block's first page into a block index at order k: block 124 of
          // order 3 starts at page 992, which is index 992 at order 0.
          if (canonical_free(r, j, i)) return RegionPage{r, (i << j) >> k};
        }
      }
    }
    return std::nullopt;
  }

  // Called after the freed pages are marked free, it finds the order of the free block that now
  // holds the freed block's first page; freeing pages 6 and 7 next to free pages 4 and 5 gives 2.
  [[nodiscard]] std::uint8_t merged_order(std::uint32_t r, std::uint8_t k, std::uint32_t i) const {
    const std::uint32_t first = i << k;
    for (std::uint8_t j = k; j <= max_order_; ++j) {
      if (canonical_free(r, j, first >> j)) return j;
    }
    ADD_FAILURE() << "freed block is in no free block";
    return 0;
  }

  // Gives the largest order at which the region holds a free block, or nothing when every page is
  // used; the break only skips the rest of one order.
  [[nodiscard]] std::optional<std::uint8_t> highest_free(std::uint32_t r) const {
    std::optional<std::uint8_t> highest;
    for (std::uint8_t k = 0; k <= max_order_; ++k) {
      for (std::uint32_t i = 0; i < (pages(r) >> k); ++i) {
        if (canonical_free(r, k, i)) {
          highest = k;
          break;
        }
      }
    }
    return highest;
  }

 private:
  std::vector<std::vector<bool>> used_;
  std::uint8_t max_order_;
};

void expect_matches_model(const RegionAllocators& state, const PageModel& model) {
  ASSERT_EQ(state.num_regions(), model.num_regions());
  for (std::uint32_t r = 0; r < model.num_regions(); ++r) {
    const BuddyAllocator& allocator = state.allocators()[r];
    ASSERT_EQ(allocator.len(), model.pages(r));
    // Every free page is in exactly one free block (no leak, no overlap), merged as far as it goes.
    for (std::uint8_t k = 0; k <= state.max_order(); ++k) {
      ASSERT_EQ(allocator.tracker(k).len(), model.pages(r) >> k);
      for (std::uint32_t i = 0; i < (model.pages(r) >> k); ++i) {
        // A clear bit in the order-k tracker is a free block, and the set of them must match the
        // model's free blocks exactly, which rules out leaked, overlapping or unmerged blocks.
        ASSERT_EQ(!allocator.tracker(k).get(i), model.canonical_free(r, k, i))
            << "region " << r << " order " << int{k} << " block " << i;
      }
    }
    // The index never claims too little.
    if (const auto highest = model.highest_free(r)) {
      // Orders up to the highest free block must be clear; orders above it may be either.
      for (std::uint8_t k = 0; k <= *highest; ++k) {
        ASSERT_FALSE(state.free_index().bitmap(k).get(r)) << "region " << r << " order " << int{k};
      }
    }
  }
  // Up to three regions past the last, as far as the index reaches, must be marked unable to serve
  // any order.
  const std::uint32_t past = std::min(state.free_index().len(), model.num_regions() + 3);
  for (std::uint32_t r = model.num_regions(); r < past; ++r) {
    for (std::uint8_t k = 0; k < kRegionIndexOrders; ++k) {
      ASSERT_TRUE(state.free_index().bitmap(k).get(r)) << "region " << r << " past the last";
    }
  }
}

// A block the test holds: its region, its block index at its own order, and that order.
struct Held {
  std::uint32_t region, index;
  std::uint8_t order;
};

TEST(RegionAllocators, RandomOperationsMatchASetOfPagesModel) {
  std::mt19937_64 rng(test::test_seed(0x5eed0103));
  const std::vector<std::uint32_t> region_sizes = {1, 2, 8, 64, 100, 256};
  auto random_layout = [&](std::uint32_t full_pages, std::uint32_t max_full) {
    // Zero to `max_full` full regions, and half the time a trailing region of 1 to full_pages - 1
    // pages; with full regions of one page there is never a trailing one.
    AllocatorLayout l{full_pages, static_cast<std::uint32_t>(rng() % (max_full + 1)), std::nullopt};
    if (full_pages > 1 && rng() % 2 == 0) {
      l.trailing_region_pages = 1 + static_cast<std::uint32_t>(rng() % (full_pages - 1));
    }
    return l;
  };
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    const std::uint32_t full_pages = region_sizes[rng() % region_sizes.size()];
    AllocatorLayout current = random_layout(full_pages, 2);
    RegionAllocators state(current);
    const std::uint8_t max_order = state.max_order();
    PageModel model(current, max_order);
    std::vector<Held> held;

    for (int step = 0; step < 300; ++step) {
      SCOPED_TRACE(testing::Message() << "step " << step);
      const auto op = rng() % 100;
      if (op < 45) {
        // Orders go one past the max order, so refused requests are exercised too; a copy is kept
        // only for those, to check that they leave the state untouched.
        const auto order = static_cast<std::uint8_t>(rng() % (max_order + 2));
        const bool lowest = rng() % 2 == 0;
        const auto expected = model.predict_alloc(order, lowest);
        std::optional<RegionAllocators> before;
        if (order > max_order) before = state;
        const auto page = state.alloc(order, lowest);
        ASSERT_EQ(page, expected) << "order " << int{order} << (lowest ? " lowest" : "");
        if (before) {
          ASSERT_EQ(state, *before);
        }
        if (page) {
          model.mark(page->region, order, page->index, true);
          held.push_back({page->region, page->index, order});
        }
      } else if (op < 75) {
        if (held.empty()) continue;
        const auto at = rng() % held.size();
        const Held h = held[at];
        held.erase(held.begin() + static_cast<std::ptrdiff_t>(at));
        model.mark(h.region, h.order, h.index, false);
        ASSERT_EQ(state.free(h.region, h.index, h.order),
                  model.merged_order(h.region, h.order, h.index));
      } else if (op < 82) {
        // The region may be one past the last, which leaves no valid blocks; indexes reach up to
        // two past the block count, so out-of-range requests are tried as well.
        const auto region = static_cast<std::uint32_t>(rng() % (model.num_regions() + 1));
        const auto order = static_cast<std::uint8_t>(rng() % (max_order + 2));
        const std::uint32_t blocks =
            region < model.num_regions() && order <= max_order ? model.pages(region) >> order : 0;
        const auto index = static_cast<std::uint32_t>(rng() % (blocks + 2));
        const bool expected = index < blocks && model.block_free(region, order, index);
        ASSERT_EQ(state.record_alloc(region, index, order), expected);
        if (expected) {
          model.mark(region, order, index, true);
          held.push_back({region, index, order});
        }
      } else if (op < 94) {
        const AllocatorLayout next = random_layout(full_pages, 3);
        // Every random layout of one region size keeps the regions in front whole; only the pages
        // that disappear matter: they must all be free.
        bool fits = true;
        for (std::uint32_t r = 0; r < model.num_regions(); ++r) {
          const std::uint32_t kept = r < next.num_regions() ? next.region_pages(r) : 0;
          if (kept < model.pages(r) && !model.pages_free(r, kept, model.pages(r))) fits = false;
        }
        const RegionAllocators before = state;
        ASSERT_EQ(state.resize_to(next), fits) << next.num_full_regions << " full, trailing "
                                               << next.trailing_region_pages.value_or(0);
        if (fits) {
          model.resize(next);
          current = next;
        } else {
          ASSERT_EQ(state, before);
        }
      } else {
        // The round trip through the byte forms must give back an equal state once it is brought
        // to the current layout, and the run continues on the reloaded copy.
        auto reloaded = reload(state);
        ASSERT_TRUE(reloaded.has_value());
        ASSERT_TRUE(reloaded->resize_to(current));
        ASSERT_EQ(*reloaded, state);
        state = std::move(*reloaded);
      }
      expect_matches_model(state, model);
      // An ASSERT inside a helper only returns from that helper, so a fatal failure is checked
      // here to stop the test.
      if (testing::Test::HasFatalFailure()) return;
    }

    // Freeing every held block in random order must merge each region back to a fresh allocator,
    // whatever the order of the frees.
    std::shuffle(held.begin(), held.end(), rng);
    for (const Held& h : held) {
      model.mark(h.region, h.order, h.index, false);
      ASSERT_EQ(state.free(h.region, h.index, h.order),
                model.merged_order(h.region, h.order, h.index));
    }
    expect_matches_model(state, model);
    for (std::uint32_t r = 0; r < state.num_regions(); ++r) {
      EXPECT_EQ(state.allocators()[r], BuddyAllocator(model.pages(r), full_pages)) << r;
    }
  }
}

// Random and mutated byte forms fed to every decoder: each is refused or gives a state that the
// operations can run on without crashing and without handing out a page twice.
class AllocatorBytesFuzz {
 public:
  explicit AllocatorBytesFuzz(std::uint64_t seed) : rng_(seed) {}

  // Gives between 0 and `max_len` random bytes.
  std::vector<std::uint8_t> random_bytes(std::size_t max_len) {
    std::vector<std::uint8_t> bytes(rng_() % (max_len + 1));
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng_());
    return bytes;
  }

  // Applies one to four edits: flip a bit, set a random byte, write a little-endian u32 clipped at
  // the end, truncate, append up to 24 random bytes, or fill a run of up to 8 bytes with 0 or
  // 0xFF.
  std::vector<std::uint8_t> mutate(std::vector<std::uint8_t> bytes) {
    const int count = 1 + static_cast<int>(rng_() % 4);
    for (int m = 0; m < count; ++m) {
      const std::size_t at = bytes.empty() ? 0 : rng_() % bytes.size();
      switch (rng_() % 7) {
        case 0:
          if (!bytes.empty()) bytes[at] ^= static_cast<std::uint8_t>(1u << (rng_() % 8));
          break;
        case 1:
          if (!bytes.empty()) bytes[at] = static_cast<std::uint8_t>(rng_());
          break;
        case 2: {
          // The list includes 0, 0xFFFFFFFF and the input's own length, besides one random value.
          const std::uint32_t interesting[] = {0,
                                               1,
                                               2,
                                               63,
                                               64,
                                               65,
                                               0x7FFFFFFF,
                                               0xFFFFFFFF,
                                               static_cast<std::uint32_t>(bytes.size()),
                                               static_cast<std::uint32_t>(rng_())};
          const std::uint32_t v = interesting[rng_() % std::size(interesting)];
          for (std::size_t i = 0; i < 4 && at + i < bytes.size(); ++i) {
            bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
          }
          break;
        }
        case 3:
          // Truncation always leaves the input strictly shorter, and an empty input stays empty.
          bytes.resize(bytes.empty() ? 0 : rng_() % bytes.size());
          break;
        case 4: {
          const auto extra = random_bytes(24);
          bytes.insert(bytes.end(), extra.begin(), extra.end());
          break;
        }
        case 5:
          for (std::size_t i = at; i < bytes.size() && i < at + 8; ++i) bytes[i] = 0;
          break;
        default:
          for (std::size_t i = at; i < bytes.size() && i < at + 8; ++i) bytes[i] = 0xFF;
          break;
      }
    }
    return bytes;
  }

  // A decoded bitmap must survive a round trip, and every item it offers as free must lie within
  // its length and be clear until it is set.
  void exercise(BtreeBitmap bitmap) {
    ASSERT_EQ(BtreeBitmap::from_bytes(bitmap.to_vec()), bitmap);
    for (int step = 0; step < 200; ++step) {
      const auto item = bitmap.first_free();
      if (!item) break;
      ASSERT_LT(*item, bitmap.len());
      ASSERT_FALSE(bitmap.get(*item));
      bitmap.set(*item);
    }
    if (bitmap.len() > 0) bitmap.clear(static_cast<std::uint32_t>(rng_() % bitmap.len()));
    const auto grown = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{bitmap.len()} + rng_() % 300, 1u << 20));
    if (bitmap.can_hold(grown)) {
      const std::uint32_t old_len = bitmap.len();
      bitmap.resize(grown);
      // Items added by growth start set, that is, not free.
      for (std::uint32_t item = old_len; item < grown; ++item) ASSERT_TRUE(bitmap.get(item));
    }
  }

  void exercise(BuddyAllocator allocator) {
    ASSERT_EQ(BuddyAllocator::from_bytes(allocator.to_vec()), allocator);
    ASSERT_LE(allocator.trailing_free_pages(), allocator.len());
    std::vector<bool> taken(allocator.len(), false);
    std::vector<std::pair<std::uint32_t, std::uint8_t>> blocks;
    // Attempts cover the allocator's pages, up to 400, plus 40 more, and each block handed out is
    // checked against every page already taken.
    const std::uint32_t attempts = std::min<std::uint32_t>(allocator.len(), 400) + 40;
    for (std::uint32_t step = 0; step < attempts; ++step) {
      const auto order = static_cast<std::uint8_t>(rng_() % (allocator.max_order() + 2));
      const auto index =
          rng_() % 2 == 0 ? allocator.alloc(order) : allocator.alloc_lowest_address(order);
      if (!index) continue;
      const std::uint64_t first = std::uint64_t{*index} << order;
      ASSERT_LE(first + (std::uint64_t{1} << order), allocator.len());
      for (std::uint64_t p = first; p < first + (std::uint64_t{1} << order); ++p) {
        ASSERT_FALSE(taken[p]) << "page " << p << " handed out twice";
        taken[p] = true;
      }
      blocks.emplace_back(*index, order);
    }
    (void)allocator.record_alloc_inner(static_cast<std::uint32_t>(rng_() % (allocator.len() + 2)),
                                       static_cast<std::uint8_t>(rng_() % 4));
    // Each block handed out must free successfully after the stray record; the random free that
    // follows may fail, and its result is ignored.
    for (const auto& [index, order] : blocks) ASSERT_TRUE(allocator.free(index, order).has_value());
    (void)allocator.free(static_cast<std::uint32_t>(rng_()), static_cast<std::uint8_t>(rng_()));

    // As a stored region of the allocator state, brought to layouts around its size.
    const std::uint32_t full_pages = std::max(allocator.len(), 1u << allocator.max_order());
    auto state = RegionAllocators::from_parts(RegionFreeIndex(1000, 21), {allocator}, full_pages);
    if (!state) return;
    for (const AllocatorLayout& next :
         {layout(full_pages, 1), layout(full_pages, 0, allocator.len() / 2), layout(full_pages, 2),
          layout(full_pages, 0, 1)}) {
      (void)state->resize_to(next);
      for (int step = 0; step < 20; ++step) {
        (void)state->alloc(static_cast<std::uint8_t>(rng_() % 4), rng_() % 2 == 0);
      }
    }
  }

  void exercise(const RegionFreeIndex& index) {
    ASSERT_EQ(RegionFreeIndex::from_bytes(index.to_vec()), index);
    // Whatever the decoded index claims, pages may only come from the two 8-page regions that
    // exist.
    auto state =
        RegionAllocators::from_parts(index, {BuddyAllocator(8, 8), BuddyAllocator(8, 8)}, 8);
    if (!state) return;
    std::vector<RegionPage> pages;
    for (int step = 0; step < 40; ++step) {
      if (const auto page = state->alloc(static_cast<std::uint8_t>(rng_() % 5), rng_() % 2 == 0)) {
        pages.push_back(*page);
        ASSERT_LT(page->region, 2u);
      }
    }
    // Growing to five regions must succeed, and regions 2 to 4 are fresh, so an order-3 block must
    // be found there even after regions 0 and 1 were filled.
    ASSERT_TRUE(state->resize_to(layout(8, 5)));
    ASSERT_TRUE(state->alloc(3, false).has_value());
  }

  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
};

TEST(AllocatorStateBytes, RandomAndMutatedFormsNeverCrash) {
  AllocatorBytesFuzz fuzz(test::test_seed(0x5eed0104));
  auto& rng = fuzz.rng();

  std::vector<std::vector<std::uint8_t>> bitmaps, buddies, indexes;
  // Starting forms: bitmaps of several lengths and capacities with about a third of the items
  // cleared, buddy allocators after random allocations and frees, and two indexes.
  for (const auto& [len, max_capacity] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {0, 0}, {1, 1}, {63, 64}, {70, 70}, {300, 1u << 20}, {5000, 5000}}) {
    BtreeBitmap bitmap(len, len, max_capacity);
    for (std::uint32_t i = 0; i < len; ++i) {
      if (rng() % 3 == 0) bitmap.clear(i);
    }
    bitmaps.push_back(bitmap.to_vec());
  }
  for (const auto& [pages, capacity] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {1, 1}, {13, 64}, {100, 256}, {300, 1024}, {64, 64}}) {
    BuddyAllocator allocator(pages, capacity);
    for (int i = 0; i < 30; ++i) (void)allocator.alloc(static_cast<std::uint8_t>(rng() % 4));
    // Frees of every seventh page may fail when the page was not handed out at order 0; the
    // results are ignored.
    for (std::uint32_t i = 0; i < pages; i += 7) (void)allocator.free(i, 0);
    buddies.push_back(allocator.to_vec());
  }
  {
    RegionAllocators state(layout(8, 3, 5));
    for (int i = 0; i < 10; ++i) (void)state.alloc(static_cast<std::uint8_t>(rng() % 4), false);
    indexes.push_back(state.free_index().to_vec());
    indexes.push_back(RegionFreeIndex(3, 21).to_vec());
  }

  int decoded_bitmaps = 0, decoded_buddies = 0, decoded_indexes = 0;
  for (int iteration = 0; iteration < 6000; ++iteration) {
    std::vector<std::uint8_t> bytes;
    switch (rng() % 4) {
      case 0:
        bytes = fuzz.random_bytes(160);
        break;
      case 1:
        bytes = fuzz.mutate(bitmaps[rng() % bitmaps.size()]);
        break;
      case 2:
        bytes = fuzz.mutate(buddies[rng() % buddies.size()]);
        break;
      default:
        bytes = fuzz.mutate(indexes[rng() % indexes.size()]);
        break;
    }
    SCOPED_TRACE(testing::Message() << "iteration " << iteration);
    // Every input goes to all three decoders, and whichever accepts it has its result exercised.
    if (auto bitmap = BtreeBitmap::from_bytes(bytes)) {
      ++decoded_bitmaps;
      fuzz.exercise(std::move(*bitmap));
    }
    if (auto allocator = BuddyAllocator::from_bytes(bytes)) {
      ++decoded_buddies;
      fuzz.exercise(std::move(*allocator));
    }
    if (auto index = RegionFreeIndex::from_bytes(bytes)) {
      ++decoded_indexes;
      fuzz.exercise(*index);
    }
    if (testing::Test::HasFatalFailure()) return;
  }
  std::printf("decoded: %d bitmaps, %d allocators, %d indexes\n", decoded_bitmaps, decoded_buddies,
              decoded_indexes);
  // The mutations must reach the operations, not only the refusals.
  EXPECT_GT(decoded_bitmaps, 100);
  EXPECT_GT(decoded_buddies, 40);
  EXPECT_GT(decoded_indexes, 100);
}

}  // namespace
}  // namespace vost
