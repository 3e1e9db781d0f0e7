#include "page_store/buddy_allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace vost {
namespace {

using FreeBlocks = std::map<std::uint8_t, std::vector<std::uint32_t>>;

// Every block whose bit is clear at its own order, by order.
FreeBlocks free_blocks(const BuddyAllocator& allocator) {
  FreeBlocks blocks;
  for (std::uint8_t k = 0; k <= allocator.max_order(); ++k) {
    const BtreeBitmap& tracker = allocator.tracker(k);
    for (std::uint32_t i = 0; i < tracker.len(); ++i) {
      if (!tracker.get(i)) blocks[k].push_back(i);
    }
  }
  return blocks;
}

std::set<std::uint32_t> free_pages(const BuddyAllocator& allocator) {
  std::set<std::uint32_t> pages;
  for (const auto& [order, indexes] : free_blocks(allocator)) {
    for (const auto index : indexes) {
      for (std::uint32_t p = index << order; p < (index + 1) << order; ++p) {
        EXPECT_TRUE(pages.insert(p).second) << "page " << p << " is in two free blocks";
      }
    }
  }
  return pages;
}

std::set<std::uint32_t> page_range(std::uint32_t from, std::uint32_t to) {
  std::set<std::uint32_t> pages;
  for (std::uint32_t p = from; p < to; ++p) pages.insert(p);
  return pages;
}

const FreeBlocks kFresh1000 = {{9, {0}}, {8, {2}}, {7, {6}}, {6, {14}}, {5, {30}}, {3, {124}}};

TEST(BuddyAllocator, NewCoversThePagesLargestBlocksFirst) {
  const BuddyAllocator allocator(1000, 1000);
  EXPECT_EQ(allocator.max_order(), 9);
  EXPECT_EQ(allocator.len(), 1000u);
  EXPECT_EQ(free_blocks(allocator), kFresh1000);

  struct Case {
    std::uint32_t pages, capacity;
    std::uint8_t max_order;
    FreeBlocks blocks;
  };
  const std::vector<Case> cases = {
      {1, 1, 0, {{0, {0}}}}, {3, 1u << 20, 20, {{1, {0}}, {0, {2}}}},
      {8, 8, 3, {{3, {0}}}}, {24, 8, 3, {{3, {0, 1, 2}}}},
      {0, 16, 4, {}},        {16, 1u << 30, 20, {{4, {0}}}},
  };
  for (const auto& c : cases) {
    const BuddyAllocator a(c.pages, c.capacity);
    EXPECT_EQ(a.max_order(), c.max_order) << c.pages << "/" << c.capacity;
    EXPECT_EQ(free_blocks(a), c.blocks) << c.pages << "/" << c.capacity;
  }
}

TEST(BuddyAllocatorDeathTest, ZeroCapacityIsFatal) {
  EXPECT_DEATH(BuddyAllocator(0, 0), "capacity must not be 0");
}

TEST(BuddyAllocator, AllocTakesTheLowestBlockOfTheOrderAndFreeMergesBack) {
  BuddyAllocator allocator(1000, 1000);
  EXPECT_EQ(allocator.alloc(0), 992u);
  EXPECT_EQ(
      free_blocks(allocator),
      (FreeBlocks{
          {9, {0}}, {8, {2}}, {7, {6}}, {6, {14}}, {5, {30}}, {2, {249}}, {1, {497}}, {0, {993}}}));
  EXPECT_EQ(allocator.alloc(0), 993u);  // an order-0 block is now free: no split
  EXPECT_EQ(allocator.alloc(1), 497u);
  EXPECT_EQ(allocator.free(993, 0), 0);  // its buddy 992 is still used
  EXPECT_EQ(allocator.free(497, 1), 1);
  EXPECT_EQ(allocator.free(992, 0), 3);
  EXPECT_EQ(allocator, BuddyAllocator(1000, 1000));

  // Blocks of the max order do not merge further.
  BuddyAllocator two(16, 8);
  EXPECT_EQ(two.alloc(3), 0u);
  EXPECT_EQ(two.alloc(3), 1u);
  EXPECT_EQ(two.alloc(0), std::nullopt);
  EXPECT_EQ(two.free(0, 3), 3);
  EXPECT_EQ(two.free(1, 3), 3);
  EXPECT_EQ(free_blocks(two), (FreeBlocks{{3, {0, 1}}}));
}

TEST(BuddyAllocator, LowestAddressAllocationSplitsTheLowestBlock) {
  BuddyAllocator allocator(1000, 1000);
  EXPECT_EQ(allocator.alloc_lowest_address(0), 0u);
  FreeBlocks expected = kFresh1000;
  expected.erase(9);
  for (std::uint8_t k = 0; k < 9; ++k) expected[k].insert(expected[k].begin(), 1);
  EXPECT_EQ(free_blocks(allocator), expected);
  EXPECT_EQ(allocator.free(0, 0), 9);
  EXPECT_EQ(allocator, BuddyAllocator(1000, 1000));

  // Candidates of falling address at growing orders, then a higher one: the best block must be
  // compared by its own position, not the first candidate's.
  struct Case {
    std::vector<std::pair<std::uint32_t, std::uint8_t>> used;  // recorded before the call
    std::uint8_t order;
    std::optional<std::uint32_t> expected;
  };
  const std::vector<Case> cases = {
      {{}, 3, 0},
      {{{0, 0}}, 0, 1},
      {{{0, 9}}, 0, 512},
      {{{0, 9}, {2, 8}, {6, 7}, {14, 6}, {30, 5}}, 0, 992},
      {{{0, 9}, {2, 8}}, 2, 192},  // order 7 at pages 768.. beats 992, nothing lower
      {{{0, 8}}, 1, 128},          // the free upper half of the first order-9 block
      {{{0, 9}, {2, 8}, {6, 7}, {14, 6}, {30, 5}, {124, 3}}, 0, std::nullopt},
      {{}, 10, std::nullopt},
  };
  for (const auto& c : cases) {
    BuddyAllocator a(1000, 1000);
    for (const auto& [index, order] : c.used) ASSERT_TRUE(a.record_alloc_inner(index, order));
    const auto before = free_pages(a);
    const auto result = a.alloc_lowest_address(c.order);
    EXPECT_EQ(result, c.expected) << "order " << int{c.order};
    if (!result) continue;
    // Exactly the block's pages left the free set, and no lower aligned block was free.
    const std::uint32_t first = *result << c.order;
    auto after = free_pages(a);
    for (std::uint32_t p = first; p < first + (1u << c.order); ++p) after.insert(p);
    EXPECT_EQ(after, before);
  }
}

TEST(BuddyAllocator, RecordAllocInnerSplitsFreeBlocks) {
  BuddyAllocator allocator(1000, 1000);
  EXPECT_TRUE(allocator.record_alloc_inner(5, 0));
  auto expected = page_range(0, 1000);
  expected.erase(5);
  EXPECT_EQ(free_pages(allocator), expected);
  EXPECT_FALSE(allocator.record_alloc_inner(5, 0));
  // Blocks containing the used page, or inside a used block, are refused.
  EXPECT_FALSE(allocator.record_alloc_inner(2, 1));
  EXPECT_FALSE(allocator.record_alloc_inner(1, 2));
  EXPECT_FALSE(allocator.record_alloc_inner(0, 9));
  // Free neighbours of any order can still be recorded.
  EXPECT_TRUE(allocator.record_alloc_inner(4, 0));
  EXPECT_TRUE(allocator.record_alloc_inner(3, 1));
  EXPECT_TRUE(allocator.record_alloc_inner(1, 8));
  EXPECT_TRUE(allocator.record_alloc_inner(999, 0));
  for (std::uint32_t p : {4u, 6u, 7u, 999u}) expected.erase(p);
  for (std::uint32_t p = 256; p < 512; ++p) expected.erase(p);
  EXPECT_EQ(free_pages(allocator), expected);

  // Outside the region or above the max order: refused, nothing changes.
  const BuddyAllocator before = allocator;
  EXPECT_FALSE(allocator.record_alloc_inner(1000, 0));
  EXPECT_FALSE(allocator.record_alloc_inner(125, 3));
  EXPECT_FALSE(allocator.record_alloc_inner(0, 10));
  EXPECT_FALSE(allocator.record_alloc_inner(0, 255));
  EXPECT_EQ(allocator, before);
}

TEST(BuddyAllocator, OutOfRangeRequestsAreRefusedWithoutChange) {
  BuddyAllocator allocator(1000, 1000);
  ASSERT_EQ(allocator.alloc(4), 60u);
  const BuddyAllocator before = allocator;
  EXPECT_EQ(allocator.alloc(10), std::nullopt);
  EXPECT_EQ(allocator.alloc(kMaxPageOrder + 1), std::nullopt);
  EXPECT_EQ(allocator.alloc_lowest_address(255), std::nullopt);
  // A page number this allocator cannot have handed out is refused, not trusted.
  EXPECT_EQ(allocator.free(1000, 0), std::nullopt);
  EXPECT_EQ(allocator.free(125, 3), std::nullopt);
  EXPECT_EQ(allocator.free(0, 10), std::nullopt);
  EXPECT_EQ(allocator, before);

  // A region too small for an order never supplies it, even after frees.
  BuddyAllocator small(5, 1u << 20);
  EXPECT_EQ(small.alloc(3), std::nullopt);
  EXPECT_EQ(small.alloc(2), 0u);
  EXPECT_EQ(small.alloc(2), std::nullopt);
  EXPECT_EQ(small.alloc(0), 4u);
  EXPECT_EQ(small.alloc(0), std::nullopt);
}

TEST(BuddyAllocator, TrailingFreePagesCountsFromTheEnd) {
  BuddyAllocator allocator(1000, 1000);
  EXPECT_EQ(allocator.trailing_free_pages(), 1000u);
  ASSERT_EQ(allocator.alloc(0), 992u);
  EXPECT_EQ(allocator.trailing_free_pages(), 7u);
  ASSERT_EQ(allocator.free(992, 0), 3);
  ASSERT_TRUE(allocator.record_alloc_inner(500, 0));
  EXPECT_EQ(allocator.trailing_free_pages(), 499u);
  ASSERT_TRUE(allocator.record_alloc_inner(999, 0));
  EXPECT_EQ(allocator.trailing_free_pages(), 0u);
  EXPECT_EQ(BuddyAllocator(0, 8).trailing_free_pages(), 0u);
}

TEST(BuddyAllocator, GrowsMergingNewPagesAndShrinksOnlyOverAFreeTail) {
  BuddyAllocator allocator(1000, 1024);
  ASSERT_EQ(allocator.max_order(), 10);
  ASSERT_TRUE(allocator.resize(1024));
  EXPECT_EQ(allocator.len(), 1024u);
  EXPECT_EQ(free_blocks(allocator), (FreeBlocks{{10, {0}}}));
  EXPECT_EQ(allocator, BuddyAllocator(1024, 1024));

  ASSERT_TRUE(allocator.resize(1000));
  EXPECT_EQ(allocator, BuddyAllocator(1000, 1024));

  ASSERT_TRUE(allocator.resize(1024));
  ASSERT_TRUE(allocator.record_alloc_inner(1010, 0));
  const BuddyAllocator before = allocator;
  EXPECT_FALSE(allocator.resize(1000));
  EXPECT_EQ(allocator, before);
  EXPECT_TRUE(allocator.resize(1011));
  EXPECT_EQ(allocator.trailing_free_pages(), 0u);
  auto expected = page_range(0, 1011);
  expected.erase(1010);
  EXPECT_EQ(free_pages(allocator), expected);

  // Growth from an unaligned length with used pages around it.
  BuddyAllocator partial(13, 64);
  ASSERT_EQ(partial.alloc(0), 12u);
  ASSERT_TRUE(partial.resize(40));
  auto grown = page_range(0, 40);
  grown.erase(12);
  EXPECT_EQ(free_pages(partial), grown);
  EXPECT_EQ(free_blocks(partial),
            (FreeBlocks{{0, {13}}, {1, {7}}, {2, {2}}, {3, {0, 4}}, {4, {1}}}));

  // Growth beyond the capacity the trackers were made for is refused.
  BuddyAllocator bounded(10, 64);
  EXPECT_TRUE(bounded.can_hold(64));
  EXPECT_FALSE(bounded.can_hold(65));
  EXPECT_FALSE(bounded.resize(65));
  EXPECT_EQ(bounded, BuddyAllocator(10, 64));
}

std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

void put_u32_at(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST(BuddyAllocator, ByteFormLayoutAndRoundTrip) {
  BuddyAllocator allocator(1000, 1000);
  ASSERT_EQ(allocator.alloc(0), 992u);
  ASSERT_EQ(allocator.alloc_lowest_address(2), 0u);
  const auto bytes = allocator.to_vec();
  ASSERT_GE(bytes.size(), 48u);
  EXPECT_EQ(bytes[0], 9);
  EXPECT_EQ(bytes[1] | bytes[2] | bytes[3], 0);
  EXPECT_EQ(u32_at(bytes, 4), 1000u);
  std::size_t start = 48;  // 12 + 4 x 9: the first bitmap follows the ten end offsets
  for (std::uint8_t k = 0; k <= 9; ++k) {
    const auto tracker = allocator.tracker(k).to_vec();
    const std::uint32_t end = u32_at(bytes, 8 + 4 * k);
    ASSERT_EQ(end - start, tracker.size()) << int{k};
    EXPECT_TRUE(std::equal(tracker.begin(), tracker.end(), bytes.begin() + start)) << int{k};
    start = end;
  }
  EXPECT_EQ(start, bytes.size());

  const BuddyAllocator original = allocator;
  auto decoded = BuddyAllocator::from_bytes(bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, allocator);
  // The decoded allocator carries on exactly like the original.
  EXPECT_EQ(decoded->alloc(0), allocator.alloc(0));
  EXPECT_EQ(decoded->free(992, 0), allocator.free(992, 0));
  EXPECT_EQ(*decoded, allocator);

  // Trailing bytes are ignored; the three padding bytes are not read.
  auto extended = bytes;
  extended[2] = 7;
  extended.push_back(0xEE);
  EXPECT_EQ(BuddyAllocator::from_bytes(extended), original);
}

TEST(BuddyAllocator, MalformedByteFormsAreRefused) {
  BuddyAllocator eight(8, 8);  // max order 3: offsets at 8..24, bitmaps from byte 24
  ASSERT_EQ(eight.alloc(0), 0u);
  const auto good = eight.to_vec();
  ASSERT_TRUE(BuddyAllocator::from_bytes(good).has_value());
  auto patched = [&](std::size_t at, std::uint32_t v) {
    auto bytes = good;
    put_u32_at(bytes, at, v);
    return bytes;
  };
  auto with_byte = [&](std::size_t at, std::uint8_t v) {
    auto bytes = good;
    bytes[at] = v;
    return bytes;
  };
  // Order 1's bitmap taken from an allocator of 16 pages: well formed, but 8 items long.
  const BuddyAllocator sixteen(16, 16);
  auto wrong_len = good;
  {
    const std::uint32_t start = u32_at(good, 8), end = u32_at(good, 12);
    const auto other = sixteen.tracker(1).to_vec();
    wrong_len.erase(wrong_len.begin() + start, wrong_len.begin() + end);
    wrong_len.insert(wrong_len.begin() + start, other.begin(), other.end());
    const std::int64_t delta = static_cast<std::int64_t>(other.size()) - (end - start);
    for (std::size_t k = 1; k <= 3; ++k) {
      put_u32_at(wrong_len, 8 + 4 * k, static_cast<std::uint32_t>(u32_at(good, 8 + 4 * k) + delta));
    }
  }
  // Order 3's bitmap of a fresh allocator (block 0 free) over the state in which pages 1 to 7 are
  // free at lower orders: the same pages would be free twice.
  auto overlapping = good;
  {
    const auto fresh = BuddyAllocator(8, 8).to_vec();
    const std::uint32_t start = u32_at(good, 16);
    ASSERT_EQ(good.size() - start, fresh.size() - u32_at(fresh, 16));
    std::copy(fresh.begin() + u32_at(fresh, 16), fresh.end(), overlapping.begin() + start);
  }
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {"fewer than 8 bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 7)},
      {"fewer than 12 bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 11)},
      {"max order 21", with_byte(0, 21)},
      {"max order 255", with_byte(0, 255)},
      {"page count 0", patched(4, 0)},
      {"offset table cut off", std::vector<std::uint8_t>(good.begin(), good.begin() + 20)},
      {"end offset before the start", patched(8, 23)},
      {"end offset past the input", patched(20, static_cast<std::uint32_t>(good.size() + 1))},
      {"offsets out of order", patched(12, u32_at(good, 8) - 1)},
      {"bitmap that does not decode", patched(u32_at(good, 8), 0)},  // order 1 height 0
      {"bitmap length not page count >> order", patched(4, 9)},
      {"order-1 bitmap of another page count", wrong_len},
      {"free block inside a free block", overlapping},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuddyAllocator::from_bytes(c.bytes), std::nullopt) << c.name;
  }
}

}  // namespace
}  // namespace vost
