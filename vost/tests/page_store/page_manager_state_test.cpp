// Loading a stored allocator state and marking pages found in use: damage is `Corrupted`, and a
// stored state whose summary levels lie cannot make the store hand out a live page.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "page_store/page_manager.h"
#include "page_store_fixture.h"

namespace vost {
namespace {

using test::fresh_store;
using test::small_options;
using testing::MemoryFile;

// Pages are 512 bytes; SMALL_REGION is 16 pages, the region size named in the marking errors
// below.
constexpr uint64_t PAGE = 512;
constexpr uint64_t SMALL_REGION = 16 * PAGE;

uint32_t get_u32(const std::vector<uint8_t>& bytes, size_t at) {
  uint32_t value = 0;
  // memcpy reads the value whatever the alignment of the offset, in host byte order.
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

// Zeroes the summary levels (every level but the leaf) of the bitmap byte form at `start`: they
// then claim that every group has free items.
void zero_summaries(std::vector<uint8_t>& bytes, size_t start) {
  const uint32_t height = get_u32(bytes, start);
  // The byte form begins with the height, then one 4-byte end offset per level, measured from
  // start; the first level follows that table.
  size_t level_start = start + 4 + 4 * size_t{height};
  for (uint32_t level = 0; level + 1 < height; ++level) {
    const size_t level_end = start + get_u32(bytes, start + 4 + 4 * size_t{level});
    // The first 4 bytes of each level are kept and only the bytes after them are zeroed; the loop
    // stops before the last level, the leaf.
    std::fill(bytes.begin() + static_cast<long>(level_start) + 4,
              bytes.begin() + static_cast<long>(level_end), 0);
    level_start = level_end;
  }
}

// Zeroes the summaries of every order's tracker in a buddy allocator byte form.
void zero_buddy_summaries(std::vector<uint8_t>& bytes) {
  const uint8_t max_order = bytes[0];
  // Byte 0 holds the highest order, a table of 4-byte tracker end offsets starts at byte 8, and
  // the first tracker follows that table.
  size_t start = 12 + 4 * size_t{max_order};
  for (uint8_t order = 0; order <= max_order; ++order) {
    zero_summaries(bytes, start);
    start = get_u32(bytes, 8 + 4 * size_t{order});
  }
}

std::expected<void, StorageError> load(TransactionalMemory& memory,
                                       const std::vector<uint8_t>& index,
                                       const std::vector<std::vector<uint8_t>>& regions) {
  // The spans view the caller's vectors, which must outlive the load call.
  std::vector<std::span<const uint8_t>> spans(regions.begin(), regions.end());
  return memory.load_allocator_state_bytes(index, spans);
}

TEST(AllocatorState, StoredStateRoundTripsAndLyingSummariesAreRebuilt) {
  auto file = std::make_shared<MemoryFile>();
  // Regions of 128 pages: the trackers have summary levels above their leaves.
  const PageStoreOptions options = small_options(LockMode::Single, 128 * PAGE);
  auto memory = fresh_store(file, options);
  ASSERT_NE(memory, nullptr);
  std::set<PageNumber> live;
  // 130 single pages and one order-2 allocation fill region 0 and spill into region 1.
  for (int i = 0; i < 130; ++i) live.insert(memory->allocate(PAGE, false)->page_number());
  live.insert(memory->allocate(4 * PAGE, false)->page_number());
  auto [index, regions] = memory->allocator_state_bytes();

  // Copies of the file: the first store still holds it.
  auto reopened = test::open_memory(std::make_shared<MemoryFile>(file->bytes()), options);
  ASSERT_NE(reopened, nullptr);
  // Loading a stored state must clear a recovery_required flag set before it.
  reopened->set_recovery_required(true);
  ASSERT_TRUE(load(*reopened, index, regions).has_value());
  EXPECT_FALSE(reopened->header().recovery_required);
  // Reloading a state gives back exactly the same bytes.
  EXPECT_EQ(reopened->allocator_state_bytes(), memory->allocator_state_bytes());

  // Summaries that claim free pages in the full region 0 and the half-used region 1.
  const std::vector<std::vector<uint8_t>> honest = regions;
  for (std::vector<uint8_t>& region : regions) zero_buddy_summaries(region);
  ASSERT_NE(regions, honest);
  auto lied_to = test::open_memory(std::make_shared<MemoryFile>(file->bytes()), options);
  ASSERT_NE(lied_to, nullptr);
  ASSERT_TRUE(load(*lied_to, index, regions).has_value());
  // Each allocation after loading the lying summaries is checked against every live page; PAGE <<
  // page_order is a page's size, for example 2048 bytes at order 2.
  for (int i = 0; i < 40; ++i) {
    const PageNumber page = lied_to->allocate(PAGE, false)->page_number();
    const uint64_t start = page_offset(page, PAGE, 0, 128);
    for (const PageNumber used : live) {
      const uint64_t used_start = page_offset(used, PAGE, 0, 128);
      EXPECT_TRUE(start + PAGE <= used_start || used_start + (PAGE << used.page_order) <= start)
          << to_string(page) << " overlaps " << to_string(used);
    }
    // Each new page joins the live set, so later allocations may not overlap it either.
    live.insert(page);
  }
}

TEST(AllocatorState, MalformedStoredStateIsCorruptedAndChangesNothing) {
  auto file = std::make_shared<MemoryFile>();
  auto memory = fresh_store(file, small_options(LockMode::Single, SMALL_REGION));
  ASSERT_NE(memory, nullptr);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(memory->allocate(PAGE, false).has_value());
  const auto [index, regions] = memory->allocator_state_bytes();
  // This snapshot is what every failed load below must leave behind.
  const auto before = memory->allocator_state_bytes();

  std::vector<std::vector<uint8_t>> truncated_region = regions;
  // Region 1 cut to half its length.
  truncated_region[1].resize(truncated_region[1].size() / 2);
  std::vector<std::vector<uint8_t>> extra_used_region = regions;
  extra_used_region.push_back(regions[0]);  // a full region past the file's layout
  std::vector<std::vector<uint8_t>> missing_regions(regions.begin(), regions.begin() + 1);
  std::vector<uint8_t> bad_index = index;
  bad_index[0] = 7;  // another number of orders
  const struct {
    const char* name;
    std::vector<uint8_t> index;
    std::vector<std::vector<uint8_t>> regions;
  } cases[] = {
      {"truncated region", index, truncated_region},
      {"used region past the layout", index, extra_used_region},
      {"empty index", {}, regions},
      {"index of another shape", bad_index, regions},
      {"region of another size", index, {BuddyAllocator(8, 8).to_vec()}},
  };
  for (const auto& c : cases) {
    auto loaded = load(*memory, c.index, c.regions);
    ASSERT_FALSE(loaded.has_value()) << c.name;
    EXPECT_EQ(to_string(loaded.error()), "DB corrupted: Malformed allocator state") << c.name;
    // A failed load must leave the allocator bytes exactly as they were.
    EXPECT_EQ(memory->allocator_state_bytes(), before) << c.name;
  }
  // Fewer regions than the file has: the missing ones are added, all free.
  ASSERT_TRUE(load(*memory, index, missing_regions).has_value());
  EXPECT_EQ(memory->with_allocators([](const RegionAllocators& a) { return a.num_regions(); }),
            memory->get_layout().num_regions());
}

TEST(AllocatorState, MarkingPagesFoundInUse) {
  auto memory =
      fresh_store(std::make_shared<MemoryFile>(), small_options(LockMode::Single, SMALL_REGION));
  ASSERT_NE(memory, nullptr);
  const DatabaseLayout layout = memory->get_layout();
  const uint32_t regions = layout.num_regions();
  const uint32_t trailing = layout.trailing_region->num_pages;
  const struct {
    PageNumber page;
    const char* error;  // empty: marked
  } cases[] = {
      {{0, 2, 1}, ""},  // pages 4 and 5
      {{0, 6, 0}, ""},
      {{0, 2, 1}, "overlaps a page that is already allocated"},
      {{0, 4, 0}, "overlaps a page that is already allocated"},
      {{0, 0, 3}, "overlaps a page that is already allocated"},
      {{0, 0, 21}, "has order greater than the maximum of 20"},
      {{regions, 0, 0}, "but the database has"},
      {{0, 1, 4}, "extends past the end of its region, which has 16 pages"},
      {{regions - 1, trailing, 0}, "extends past the end of its region"},
      {{0, 0, 0}, ""},
  };
  for (const auto& c : cases) {
    auto marked = memory->mark_page_allocated(c.page);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(marked.has_value()) << to_string(c.page);
      continue;
    }
    ASSERT_FALSE(marked.has_value()) << to_string(c.page);
    EXPECT_EQ(marked.error().kind(), StorageError::Kind::Corrupted);
    EXPECT_NE(to_string(marked.error()).find(c.error), std::string::npos)
        << to_string(marked.error());
  }
  // The full message names the page, its region, and the number of regions.
  auto outside = memory->mark_page_allocated(PageNumber{regions, 0, 0});
  EXPECT_EQ(to_string(outside.error()), "DB corrupted: Page r" + std::to_string(regions) +
                                            ".0/0 is in region " + std::to_string(regions) +
                                            ", but the database has " + std::to_string(regions) +
                                            " region(s)");
  // What is marked is never handed out.
  for (int i = 0; i < 12; ++i) {
    const PageNumber page = memory->allocate(PAGE, false)->page_number();
    EXPECT_FALSE(page.region == 0 && (page.page_index == 0 || page.page_index == 4 ||
                                      page.page_index == 5 || page.page_index == 6))
        << to_string(page);
  }
}

}  // namespace
}  // namespace vost

namespace vost {
namespace {

TEST(AllocatorState, GuardInvalidatesUnlessDisarmed) {
  auto memory = test::fresh_store(std::make_shared<testing::MemoryFile>(), test::small_options());
  ASSERT_NE(memory, nullptr);
  {
    // A guard that is disarmed leaves the state Loaded; one destroyed while still armed sets it to
    // Invalidated.
    TransactionalMemory::AllocatorStateGuard guard(*memory);
    guard.disarm();
  }
  EXPECT_EQ(memory->allocator_state(), TransactionalMemory::AllocatorStateKind::Loaded);
  { TransactionalMemory::AllocatorStateGuard guard(*memory); }
  EXPECT_EQ(memory->allocator_state(), TransactionalMemory::AllocatorStateKind::Invalidated);
}

}  // namespace
}  // namespace vost
