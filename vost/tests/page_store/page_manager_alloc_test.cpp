// Page allocation and freeing: orders, lowest-first placement, growth, the region free index,
// reads, the set of pages allocated since the last commit, rollback, and a seeded model test.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <vector>

#include "../test_seed.h"
#include "page_store/page_manager.h"
#include "page_store_fixture.h"

namespace vost {
namespace {

using test::fresh_store;
using test::small_options;
using testing::MemoryFile;

constexpr uint64_t PAGE = 512;
// 16 data pages per region: many regions in a small file.
constexpr uint64_t SMALL_REGION = 16 * PAGE;

// Uses EXPECT rather than ASSERT because gtest's fatal assertions only compile in functions
// returning void; on failure it logs the storage error and returns a default PageNumber so the
// calling test goes on and fails at its own checks.
PageNumber alloc(TransactionalMemory& memory, uint64_t size, bool lowest = false) {
  auto page = memory.allocate(size, lowest);
  EXPECT_TRUE(page.has_value()) << (page ? "" : to_string(page.error()));
  return page ? page->page_number() : PageNumber{};
}

// The tracker is in the NotTracking state, so the free is not recorded for any transaction; the
// tests rely on the freed block being available to the very next allocation.
void free_now(TransactionalMemory& memory, PageNumber page) {
  PageTracker inactive(PageTracker::State::NotTracking);
  memory.free_page(page, inactive);
}

TEST(PageAllocation, OrderOfARequest) {
  auto memory = fresh_store(std::make_shared<MemoryFile>(), small_options());
  ASSERT_NE(memory, nullptr);
  // Each size maps to the smallest order k with PAGE << k >= size, so 0 and 1 byte both give order
  // 0, 3 * PAGE rounds up to 4 pages (order 2), and 1000 * PAGE rounds up to 1024 pages (order
  // 10); the returned bytes span the whole block, not the request.
  const struct {
    uint64_t size;
    uint8_t order;
  } cases[] = {{0, 0},        {1, 0},        {PAGE, 0},         {PAGE + 1, 1},    {2 * PAGE, 1},
               {3 * PAGE, 2}, {4 * PAGE, 2}, {4 * PAGE + 1, 3}, {1000 * PAGE, 10}};
  for (const auto& c : cases) {
    auto page = memory->allocate(c.size, false);
    ASSERT_TRUE(page.has_value()) << c.size;
    EXPECT_EQ(page->page_number().page_order, c.order) << c.size;
    EXPECT_EQ(page->bytes().size(), PAGE << c.order) << c.size;
  }
}

TEST(PageAllocation, LowestFirstAndLowestAddress) {
  // Whole regions of 16 pages: a fresh region hands out its pages in order.
  auto memory =
      fresh_store(std::make_shared<MemoryFile>(), small_options(LockMode::Single, SMALL_REGION));
  ASSERT_NE(memory, nullptr);
  std::vector<PageNumber> pages;
  for (uint32_t i = 0; i < 16; ++i) {
    pages.push_back(alloc(*memory, PAGE));
    // PageNumber is {region, page index, order}; a fresh region hands out index 0, 1, 2, ... in
    // turn.
    EXPECT_EQ(pages.back(), (PageNumber{0, i, 0}));
  }
  // A free order-1 block at pages 2-3 and a free order-0 block at page 9.
  free_now(*memory, pages[2]);
  // Page 3 is the order-0 buddy of page 2 (2 xor 1), so freeing both merges them into the order-1
  // block at index 1.
  free_now(*memory, pages[3]);
  free_now(*memory, pages[9]);
  // Without lowest, the existing order-0 free block at page 9 is used and the order-1 block is
  // left whole.
  EXPECT_EQ(alloc(*memory, PAGE, false), (PageNumber{0, 9, 0}));
  free_now(*memory, PageNumber{0, 9, 0});
  // With lowest, the lower address wins even though the order-1 block at pages 2-3 must be split
  // to serve an order-0 request.
  EXPECT_EQ(alloc(*memory, PAGE, true), (PageNumber{0, 2, 0}));
  // The freed order-1 block split; the next lowest page is its other half.
  EXPECT_EQ(alloc(*memory, PAGE, true), (PageNumber{0, 3, 0}));
}

// Allocates order-0 pages until the next allocation would have to grow the file.
std::vector<PageNumber> fill(TransactionalMemory& memory) {
  std::vector<PageNumber> pages;
  // Captured before filling; the check after the loop makes sure the next allocation the caller
  // makes is the first one that has to grow the file.
  const uint64_t usable = memory.get_layout().usable_pages();
  for (uint64_t i = 0; i < usable; ++i) pages.push_back(alloc(memory, PAGE));
  EXPECT_EQ(memory.get_layout().usable_pages(), usable) << "filling must not grow the file";
  return pages;
}

TEST(PageAllocation, GrowthOfASinglePartialRegion) {
  for (const uint8_t order : {0, 3, 8}) {
    auto file = std::make_shared<MemoryFile>();
    auto memory = fresh_store(file, small_options());
    ASSERT_NE(memory, nullptr);
    // t is the page count of the single partial region, since the assert below rules out full
    // regions.
    const uint64_t t = memory->get_layout().usable_pages();
    ASSERT_EQ(memory->get_layout().num_full_regions, 0u);
    (void)fill(*memory);
    const PageNumber page = alloc(*memory, PAGE << order);
    // Growth is to twice the old size or to old size plus twice the request, whichever is larger.
    // With t = 100: order 0 gives max(200, 102) = 200; order 8 gives max(200, 100 + 512) = 612.
    const uint64_t expected = std::max(2 * t, t + (uint64_t{2} << order));
    EXPECT_EQ(memory->get_layout().usable_pages(), expected) << int{order};
    // The file holds one leading page followed by the usable data pages.
    EXPECT_EQ(file->bytes().size(), PAGE + expected * PAGE);
    EXPECT_EQ(*memory->check_file_len(), true);
    EXPECT_EQ(page.page_order, order);
    // page_index << order is the block's first order-0 page, so it must not lie inside the t pages
    // that were already full.
    EXPECT_GE(uint64_t{page.page_index} << order, t) << "the new page lies in the new space";
  }
}

TEST(PageAllocation, GrowthWithFullRegions) {
  const struct {
    const char* name;
    uint8_t order;
    uint32_t extra_full;  // full regions added
  } cases[] = {
      // The trailing region has room for twice the request: it becomes a full region.
      {"room for twice the request", 0, 1},
      // It has not: two regions' worth at once.
      {"no room for twice the request", 3, 2},
  };
  for (const auto& c : cases) {
    auto memory =
        fresh_store(std::make_shared<MemoryFile>(), small_options(LockMode::Single, SMALL_REGION));
    ASSERT_NE(memory, nullptr);
    const DatabaseLayout start = memory->get_layout();
    ASSERT_GT(start.num_full_regions, 0u);
    ASSERT_TRUE(start.trailing_region.has_value());
    // Pages the trailing region lacks before it would be a full 16-page region. The bounds put
    // twice an order-0 request (2 pages) below room and twice an order-3 request (16 pages) at or
    // above it, which selects the two cases.
    const uint64_t room = 16 - start.trailing_region->num_pages;
    ASSERT_TRUE(2 < room && room <= 16) << "the cases need 2 < room <= 2 * 8";
    (void)fill(*memory);
    (void)alloc(*memory, PAGE << c.order);
    const DatabaseLayout grown = memory->get_layout();
    EXPECT_EQ(grown.num_full_regions, start.num_full_regions + c.extra_full) << c.name;
    // No trailing region means the file now ends on a region boundary.
    EXPECT_FALSE(grown.trailing_region.has_value()) << c.name;
  }
  // Full regions only: one more region when they are full.
  auto memory =
      fresh_store(std::make_shared<MemoryFile>(), small_options(LockMode::Single, SMALL_REGION));
  ASSERT_NE(memory, nullptr);
  (void)fill(*memory);
  (void)alloc(*memory, PAGE);
  const DatabaseLayout full = memory->get_layout();
  ASSERT_FALSE(full.trailing_region.has_value());
  // Allocates until the layout changes; the cap of 64 (four regions of 16 pages) turns a store
  // that never grows into a failed expectation instead of an endless loop.
  for (int i = 0; i < 64 && memory->get_layout() == full; ++i) (void)alloc(*memory, PAGE);
  EXPECT_EQ(memory->get_layout().num_full_regions, full.num_full_regions + 1);
  EXPECT_FALSE(memory->get_layout().trailing_region.has_value());
}

TEST(PageAllocation, RegionFreeIndexFollowsFailuresAndFrees) {
  auto memory =
      fresh_store(std::make_shared<MemoryFile>(), small_options(LockMode::Single, SMALL_REGION));
  ASSERT_NE(memory, nullptr);
  // Region 0 has 16 pages: the order-3 block takes pages 0-7 and the order-2 block, index 2, takes
  // pages 8-11, leaving only the order-2 block at pages 12-15.
  const PageNumber eight = alloc(*memory, 8 * PAGE);
  const PageNumber four = alloc(*memory, 4 * PAGE);
  ASSERT_EQ(eight, (PageNumber{0, 0, 3}));
  ASSERT_EQ(four, (PageNumber{0, 2, 2}));
  // Region 0 has only an order-2 block left: an order-3 request moves on and marks it.
  EXPECT_EQ(alloc(*memory, 8 * PAGE), (PageNumber{1, 0, 3}));
  // Reads region 0's bit in the free index bitmap of the given order.
  const auto bit = [&](uint8_t order) {
    return memory->with_allocators(
        [&](const RegionAllocators& a) { return a.free_index().bitmap(order).get(0); });
  };
  // After region 0 failed an order-3 request, every order from 3 up is marked for it; order 2
  // stays clear because region 0 still has its order-2 block.
  for (uint8_t k = 3; k <= MAX_PAGE_ORDER; ++k) EXPECT_TRUE(bit(k)) << int{k};
  EXPECT_FALSE(bit(2));
  // The remaining order-2 block, index 3, is pages 12-15 of region 0, found without moving to
  // region 1.
  EXPECT_EQ(alloc(*memory, 4 * PAGE), (PageNumber{0, 3, 2}));

  // Freeing merges back to the whole region and clears its bits up to order 4.
  free_now(*memory, PageNumber{0, 3, 2});
  free_now(*memory, four);
  free_now(*memory, eight);
  for (uint8_t k = 0; k <= 4; ++k) EXPECT_FALSE(bit(k)) << int{k};
  EXPECT_TRUE(memory->with_allocators([](const RegionAllocators& a) {
    // A highest free order of 4 means all 16 pages have merged into one block.
    return a.allocators()[0].highest_free_order() == std::optional<uint8_t>(4);
  }));
}

TEST(PageAllocation, OrderBeyondTheRegionIsValueTooLarge) {
  auto file = std::make_shared<MemoryFile>();
  auto memory = fresh_store(file, small_options(LockMode::Single, SMALL_REGION));
  ASSERT_NE(memory, nullptr);
  const std::vector<uint8_t> before = file->bytes();
  const DatabaseLayout layout = memory->get_layout();
  // 16 * PAGE + 1 needs order 5 and PAGE << 21 needs order 21, both above the order-4 limit of a
  // 16-page region; the all-ones size is the largest request possible. None may grow the layout or
  // touch the file.
  for (const uint64_t size : {16 * PAGE + 1, 32 * PAGE, PAGE << 21, ~uint64_t{0}}) {
    auto page = memory->allocate(size, false);
    ASSERT_FALSE(page.has_value()) << size;
    EXPECT_EQ(page.error(), StorageError::value_too_large(size));
    EXPECT_EQ(memory->get_layout(), layout);
  }
  EXPECT_EQ(file->bytes(), before);
  // The largest order a region holds still works.
  EXPECT_EQ(alloc(*memory, 16 * PAGE).page_order, 4);
}

TEST(PageAllocation, GetPageRefusesOrdersAboveTwentyWithoutReading) {
  auto memory = fresh_store(std::make_shared<MemoryFile>(), small_options());
  ASSERT_NE(memory, nullptr);
  // Because reads now fail, getting the corruption error rather than PreviousIo for order 21 shows
  // the order check runs before any read.
  memory->file()->mark_failed();  // any read would now fail with PreviousIo
  const PageNumber page{0, 0, 21};
  auto read = memory->get_page(page, ReadHint::MaybeDirty);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(to_string(read.error()),
            "DB corrupted: Page r0.0/21 has order greater than the maximum of 20");
  auto writable = memory->get_page_writable(page);
  ASSERT_FALSE(writable.has_value());
  EXPECT_EQ(writable.error(), read.error());
  // Order 5 passes the order check, so this call does try to read and reports the failed file.
  auto order5 = memory->get_page(PageNumber{0, 0, 5}, ReadHint::MaybeDirty);
  ASSERT_FALSE(order5.has_value());
  EXPECT_EQ(order5.error().kind(), StorageError::Kind::PreviousIo);
}

TEST(PageAllocation, WritableAndReadableViewsOfAPage) {
  auto memory = fresh_store(std::make_shared<MemoryFile>(), small_options());
  ASSERT_NE(memory, nullptr);
  const BtreeHeader root = test::write_raw_page(*memory, 2 * PAGE, 9);
  // Flushing and then clearing the read cache makes the writable view below come from the file, so
  // the checksum match shows it holds the page's current bytes.
  ASSERT_TRUE(memory->file()->flush().has_value());
  memory->file()->clear_read_cache();
  {
    auto writable = memory->get_page_writable(root.root);
    ASSERT_TRUE(writable.has_value());
    EXPECT_EQ(writable->bytes().size(), 2 * PAGE);
    EXPECT_EQ(checksum_of(writable->bytes()), root.checksum) << "current bytes, not zeros";
    writable->bytes_mut()[5] ^= 0xFF;
  }
  auto page = memory->get_page(root.root, ReadHint::MaybeDirty);
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(checksum_of(page->bytes()), root.checksum);
  // An old handle keeps its bytes after the page is freed and handed out again.
  const std::vector<uint8_t> old(page->bytes().begin(), page->bytes().end());
  free_now(*memory, root.root);
  auto again = memory->allocate(2 * PAGE, false);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->page_number(), root.root);
  // A freshly allocated page comes back zero-filled, even at an address whose old bytes are still
  // held by a handle.
  EXPECT_TRUE(
      std::all_of(again->bytes().begin(), again->bytes().end(), [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::equal(old.begin(), old.end(), page->bytes().begin()));
}

TEST(PageAllocation, PagesAllocatedSinceTheLastCommit) {
  auto memory = fresh_store(std::make_shared<MemoryFile>(), small_options());
  ASSERT_NE(memory, nullptr);
  auto tracker = PageTracker::new_tracking();
  PageAllocator first{memory};
  auto a = allocate_page(first, PAGE, *tracker);
  auto b = allocate_page(first, 3 * PAGE, *tracker);
  ASSERT_TRUE(a.has_value() && b.has_value());
  const PageNumber pa = a->page_number();
  const PageNumber pb = b->page_number();
  EXPECT_TRUE(first.uncommitted->uncommitted(pa));
  EXPECT_TRUE(first.uncommitted->uncommitted(pb));
  // Membership is by exact PageNumber: the same region and index with order 1 is a different page.
  EXPECT_FALSE(first.uncommitted->uncommitted(PageNumber{pa.region, pa.page_index, 1}));
  EXPECT_FALSE(tracker->is_empty());

  // Dropped in the same transaction: freed at once.
  b = std::unexpected(StorageError::previous_io());
  // Returning true removes pb from the set; the block itself is released by free_page on the next
  // line.
  ASSERT_TRUE(first.uncommitted->free_if_uncommitted(pb));
  memory->free_page(pb, *tracker);
  EXPECT_FALSE(first.uncommitted->uncommitted(pb));
  a = std::unexpected(StorageError::previous_io());

  // The commit empties the set; the next transaction may not free the page at once.
  EXPECT_EQ(first.uncommitted->take_uncommitted_pages(), PageSet{pa});
  EXPECT_FALSE(first.uncommitted->uncommitted(pa));
  PageAllocator second{memory};
  // A new allocator's set does not contain pa, so pa cannot be released at once and must go
  // through the ordinary free path.
  EXPECT_FALSE(second.uncommitted->free_if_uncommitted(pa));
  const PageNumber next = alloc(*memory, PAGE);
  EXPECT_NE(next, pa) << "the page stays allocated";

  // Many pages: the filter never hides a member.
  PageSet all;
  for (int i = 0; i < 300; ++i) {
    auto page = allocate_page(second, PAGE, *tracker);
    ASSERT_TRUE(page.has_value());
    all.insert(page->page_number());
  }
  for (const PageNumber p : all) EXPECT_TRUE(second.uncommitted->uncommitted(p));
  EXPECT_EQ(second.uncommitted->take_uncommitted_pages(), all);
}

TEST(PageAllocation, RollbackReturnsTheFileToItsLength) {
  auto file = std::make_shared<MemoryFile>();
  auto memory = fresh_store(file, small_options(LockMode::Single, SMALL_REGION));
  ASSERT_NE(memory, nullptr);
  const DatabaseLayout start = memory->get_layout();
  const size_t len = file->bytes().size();
  std::vector<PageNumber> pages = fill(*memory);
  pages.push_back(alloc(*memory, 8 * PAGE));
  ASSERT_GT(file->bytes().size(), len);
  // Frees every page first, so the space added by growth is unused when the earlier layout is
  // restored.
  for (const PageNumber page : pages) free_now(*memory, page);
  ASSERT_TRUE(memory->restore_layout(start).has_value());
  EXPECT_EQ(file->bytes().size(), len);
  EXPECT_EQ(memory->get_layout(), start);
  EXPECT_TRUE(*memory->check_file_len());
  // A longer layout changes nothing.
  ASSERT_TRUE(memory
                  ->restore_layout(DatabaseLayout{start.full_region_layout,
                                                  start.num_full_regions + 3, std::nullopt})
                  .has_value());
  EXPECT_EQ(memory->get_layout(), start);
}

// Random allocations and frees of mixed orders against a model of byte ranges: pages never
// overlap and stay inside the file; freeing everything merges every region back whole, and an
// aggressive shrink then gives the file back down to one page.
TEST(PageAllocation, ModelOfLivePages) {
  // The seed is printed with each failure so a failing sequence can be replayed.
  const uint64_t seed = test::test_seed(0x5eed0300);
  std::mt19937_64 rng(seed);
  auto file = std::make_shared<MemoryFile>();
  // Regions of 32 pages hold blocks up to order 5, the largest order the random sizes below can
  // ask for.
  auto memory = fresh_store(file, small_options(LockMode::Single, 32 * PAGE));
  ASSERT_NE(memory, nullptr);
  std::map<uint64_t, std::pair<uint64_t, PageNumber>> live;  // offset -> (end, page)
  // Maps a page to its byte offset for 32-page regions, so pages in different regions can be
  // compared in one address range.
  const auto offset = [&](PageNumber p) { return page_offset(p, PAGE, 0, 32); };
  for (int step = 0; step < 3000; ++step) {
    if (live.empty() || rng() % 100 < 55) {
      // A random order-k bound with k in 0..5, then a size from 1 to PAGE << k, so requests cover
      // orders 0 through 5; one request in four asks for the lowest address.
      const uint64_t size = 1 + rng() % (PAGE << (rng() % 6));
      const PageNumber page = alloc(*memory, size, rng() % 4 == 0);
      const uint64_t start = offset(page);
      const uint64_t end = start + (PAGE << page.page_order);
      ASSERT_LE(end, database_layout_len(memory->get_layout())) << "seed " << seed;
      // lower_bound finds the first live page at or after start; it must begin at or after end,
      // and the page before it must end at or before start, or the two overlap.
      auto next = live.lower_bound(start);
      ASSERT_TRUE(next == live.end() || next->first >= end) << "seed " << seed;
      ASSERT_TRUE(next == live.begin() || std::prev(next)->second.first <= start)
          << "seed " << seed;
      live.emplace(start, std::pair(end, page));
    } else {
      auto it = live.begin();
      std::advance(it, static_cast<long>(rng() % live.size()));
      free_now(*memory, it->second.second);
      live.erase(it);
    }
  }
  for (const auto& [start, entry] : live) free_now(*memory, entry.second);
  EXPECT_TRUE(memory->with_allocators([](const RegionAllocators& a) {
    for (const BuddyAllocator& region : a.allocators()) {
      // A region whose trailing free pages equal its length is entirely free, so its blocks have
      // merged back.
      if (region.trailing_free_pages() != region.len()) return false;
    }
    return true;
  })) << "seed "
      << seed;
  ASSERT_TRUE(memory->commit(std::nullopt, std::nullopt, 1, false, ShrinkPolicy::Aggressive));
  // One leading page plus one data page.
  EXPECT_EQ(file->bytes().size(), 2 * PAGE);
}

TEST(PageAllocationDeathTest, AllocatorStateMustBeLoaded) {
  auto file = std::make_shared<MemoryFile>();
  // open_memory does not load allocator state, so allocating dies until the state is set; after
  // invalidation both allocating and freeing die.
  auto memory = test::open_memory(file, small_options());
  ASSERT_NE(memory, nullptr);
  EXPECT_DEATH((void)memory->allocate(PAGE, false), "allocator state has not been loaded yet");
  memory->invalidate_allocator_state();
  EXPECT_DEATH((void)memory->allocate(PAGE, false), "allocator state has been invalidated");
  EXPECT_DEATH(free_now(*memory, PageNumber{}), "allocator state has been invalidated");
  UncommittedPages set;
  set.claim_allocated_page(PageNumber{0, 1, 0});
  // Claiming the same page a second time trips an assertion.
  EXPECT_DEATH(set.claim_allocated_page(PageNumber{0, 1, 0}), "assertion failed");
}

}  // namespace
}  // namespace vost
