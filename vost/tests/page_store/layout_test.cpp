/*
 * Pins PageNumber packing and text form, plus the region layout arithmetic. That covers how a
 * requested size becomes full and trailing regions, how a file length maps back to a layout, where
 * each page lies in the file, and the layout's total length. A PageNumber packs the index in bits
 * 0..19, the region in bits 20..39 and the order from bit 59 up. A file is one database header
 * page followed by regions, each made of region header pages and data pages; the last may be a
 * shorter trailing region.
 */
#include "page_store/layout.h"

#include <gtest/gtest.h>

namespace vost {
namespace {

TEST(PageNumberTest, PackingTable) {
  struct Case {
    PageNumber page;
    uint64_t packed;
  };
  // Fields are {region, index, order}. r3.5/2 packs to 5 + 3 * 2^20 + 2 * 2^59, and an all-ones
  // 20-bit region and index fill the low 40 bits.
  const Case cases[] = {
      {{3, 5, 2}, 5 + 3 * (uint64_t{1} << 20) + 2 * (uint64_t{1} << 59)},
      {{0, 0, 0}, 0},
      {{0xFFFFF, 0xFFFFF, 0}, 0xFFFFFFFFFFULL},
      {{1, 0, 20}, (uint64_t{1} << 20) | (uint64_t{20} << 59)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.page.to_u64(), c.packed) << to_string(c.page);
    EXPECT_EQ(PageNumber::from_u64(c.packed), c.page) << to_string(c.page);
  }
}

TEST(PageNumberTest, EncodingMasksAndDecodingDropsIndexBitsAboveOrder) {
  // Region and index bits above bit 19 are masked away on encode.
  EXPECT_EQ((PageNumber{0x100003, 0x100005, 1}.to_u64()), (PageNumber{3, 5, 1}.to_u64()));
  // On decode an index keeps only its low 20 - order bits: order 1 keeps 3, order 4 keeps 16 bits
  // (0xFFFF), and order 20 keeps none.
  EXPECT_EQ(PageNumber::from_u64(3 | (uint64_t{1} << 59)).page_index, 3u);
  EXPECT_EQ(PageNumber::from_u64(0xFFFFF | (uint64_t{20} << 59)).page_index, 0u);
  EXPECT_EQ(PageNumber::from_u64(0xFFFFF | (uint64_t{4} << 59)).page_index, 0xFFFFu);
  // Order bits above 20 survive decoding so that the reader can refuse them.
  EXPECT_EQ(PageNumber::from_u64(uint64_t{31} << 59).page_order, 31);
}

TEST(PageNumberTest, TextFormRoundTrips) {
  EXPECT_EQ(to_string(PageNumber{0, 17, 2}), "r0.17/2");
  EXPECT_EQ(to_string(PageNumber{1048575, 0, 20}), "r1048575.0/20");
  for (const PageNumber page :
       {PageNumber{0, 17, 2}, PageNumber{9, 123456, 0}, PageNumber{0xFFFFF, 0xFFFFF, 31}}) {
    EXPECT_EQ(parse_page_number(to_string(page)), page);
  }
  // Refused forms: missing parts, a missing r, trailing text, signs, leading zeros, a region or
  // index of 2^20 or more, an order of 32 or more, and doubled dots.
  for (const char* bad : {"", "r", "r0.1", "r0.1/", "0.1/2", "r0.1/2x", "r-1.1/2", "r01.1/2",
                          "r1048576.0/0", "r0.1048576/0", "r0.0/32", "r0..1/2"}) {
    EXPECT_FALSE(parse_page_number(bad).has_value()) << bad;
  }
}

TEST(LayoutTest, CalculateSmallRequestsGiveOneTrailingRegion) {
  const uint32_t page = 4096;
  for (const uint64_t extra : {0, 1, 4095, 4096, 4097}) {
    const uint64_t desired = 65536 + extra;
    const DatabaseLayout layout = database_layout_calculate(desired, 0x100000, 0, page);
    // Requests round up to whole pages; for example 65536 + 4097 bytes needs 18 pages.
    const uint64_t pages = (desired + page - 1) / page;
    EXPECT_EQ(layout.num_full_regions, 0u);
    ASSERT_TRUE(layout.trailing_region.has_value());
    EXPECT_EQ(layout.trailing_region->num_pages, pages);
    EXPECT_EQ(database_layout_len(layout), page + pages * page);
  }
  // A zero request still yields a trailing region, of zero pages, so the length is just the header
  // page.
  const DatabaseLayout empty = database_layout_calculate(0, 16, 0, page);
  ASSERT_TRUE(empty.trailing_region.has_value());
  EXPECT_EQ(empty.trailing_region->num_pages, 0u);
  EXPECT_EQ(database_layout_len(empty), page);
}

TEST(LayoutTest, CalculateFullRegionsAndGrowthPastOneRegion) {
  struct Case {
    uint64_t desired;
    uint32_t capacity, header_pages, page_size;
    uint32_t full;
    std::optional<uint32_t> trailing;
    uint64_t len;
  };
  // In the second case, 2 * 16 pages fill two regions and 5000 more bytes round up to 2 trailing
  // pages. In the last case each full region is 2 header + 8 data pages of 512 bytes, and the
  // trailing one is 2 header pages plus 1 data page.
  const Case cases[] = {
      // Exactly one region: no trailing region.
      {16 * 4096, 16, 0, 4096, 1, std::nullopt, 4096 + 16 * 4096},
      // Growth past one region (the old guard stopped the process here).
      {2 * 16 * 4096 + 5000, 16, 0, 4096, 2, 2, 4096 + 2 * 16 * 4096 + 2 * 4096},
      {3 * 16 * 4096 + 1, 16, 0, 4096, 3, 1, 4096 + 3 * 16 * 4096 + 4096},
      // Region header pages count in every region, the trailing one included.
      {2 * 8 * 512 + 512, 8, 2, 512, 2, 1, 512 + 2 * 10 * 512 + 3 * 512},
  };
  for (const auto& c : cases) {
    const DatabaseLayout layout =
        database_layout_calculate(c.desired, c.capacity, c.header_pages, c.page_size);
    EXPECT_EQ(layout.num_full_regions, c.full) << c.desired;
    EXPECT_EQ(layout.full_region_layout, (RegionLayout{c.capacity, c.header_pages, c.page_size}));
    EXPECT_EQ(layout.trailing_region.has_value(), c.trailing.has_value()) << c.desired;
    if (c.trailing) {
      EXPECT_EQ(layout.trailing_region->num_pages, *c.trailing);
    }
    EXPECT_EQ(database_layout_len(layout), c.len) << c.desired;
  }
}

TEST(LayoutTest, FromLenTable) {
  struct Case {
    uint64_t file_len;
    uint32_t header_pages, max_pages, page_size;
    uint32_t full;
    std::optional<uint32_t> trailing;
  };
  // A partial final page is ignored. A trailing region is reported only when at least one data
  // page follows its header pages.
  const Case cases[] = {
      {4096 + 16 * 4096 + 2048, 0, 16, 4096, 1, std::nullopt},  // half a page is ignored
      {4096 + 16 * 4096 + 3 * 4096 + 100, 0, 16, 4096, 1, 3},
      {4096 + 4096, 0, 16, 4096, 0, 1},
      {512 + 10 * 512 + 2 * 512, 2, 8, 512, 1, std::nullopt},  // header pages without data page
      {512 + 10 * 512 + 3 * 512, 2, 8, 512, 1, 1},
  };
  for (const auto& c : cases) {
    const DatabaseLayout layout =
        database_layout_from_len(c.file_len, c.header_pages, c.max_pages, c.page_size);
    EXPECT_EQ(layout.num_full_regions, c.full) << c.file_len;
    EXPECT_EQ(layout.trailing_region.has_value(), c.trailing.has_value()) << c.file_len;
    if (c.trailing) {
      EXPECT_EQ(layout.trailing_region->num_pages, *c.trailing);
    }
  }
}

TEST(LayoutTest, PageOffsetsFollowTheFormula) {
  struct Case {
    PageNumber page;
    uint32_t page_size, header_pages, max_pages;
    uint64_t offset;
  };
  // Worked example for the last case: 512 + 3 * 512 + 2 * 103 * 512 + 1 * (512 << 3) = 2048 +
  // 105472 + 4096 = 111616.
  const Case cases[] = {
      {{0, 0, 0}, 4096, 0, 0x100000, 4096},
      {{0, 3, 0}, 4096, 0, 0x100000, 4096 + 3 * 4096},
      {{0, 3, 2}, 4096, 0, 0x100000, 4096 + 3 * 4 * 4096},
      {{2, 1, 1}, 4096, 0, 0x100000, 4096 + 2 * (uint64_t{0x100000} * 4096) + 2 * 4096},
      // With region header pages: page + H*page + region*(H+D)*page + index*(page << order).
      {{1, 5, 0}, 512, 3, 100, 512 + 3 * 512 + 1 * 103 * 512 + 5 * 512},
      {{2, 1, 3}, 512, 3, 100, 512 + 3 * 512 + 2 * 103 * 512 + 1 * (512 << 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(page_offset(c.page, c.page_size, c.header_pages, c.max_pages), c.offset)
        << to_string(c.page);
  }
  // An order-3 page spans 2^3 base pages.
  EXPECT_EQ(page_length({0, 0, 3}, 4096), 8u * 4096);
}

TEST(LayoutTest, LayoutLengthSaturatesInsteadOfWrapping) {
  DatabaseLayout layout;
  // Regions of 2^21 pages of 2^31 bytes, times 2^20 regions, give 2^72 bytes. That exceeds 64
  // bits, so the length clamps to UINT64_MAX.
  layout.full_region_layout = {0x100000, 0x100000, 0x80000000};
  layout.num_full_regions = 0x100000;
  EXPECT_EQ(database_layout_len(layout), UINT64_MAX);
}

TEST(LayoutDeathTest, LayoutWithoutRegionsIsFatal) {
  // An empty DatabaseLayout has no region, and a capacity of 0 pages per region is refused. Both
  // stop the process through an assertion instead of returning an error.
  EXPECT_DEATH((void)database_layout_len(DatabaseLayout{}),
               "assertion failed: region < self.num_regions\\(\\)");
  EXPECT_DEATH((void)database_layout_calculate(100, 0, 0, 4096), "assertion failed: num_pages > 0");
}

}  // namespace
}  // namespace vost
