// Page addressing and the region layout of a store file.
//
// A store file is one database header page followed by regions of equal size, the last of which
// may be shorter (all sizes in pages of `page_size` bytes):
//
//   | header page | region 0: H header pages, D data pages | region 1 | ... | trailing region |
//
// H (region header pages) and D (region max data pages) are the same for every region; the
// trailing region has H header pages and fewer than D data pages. New files have H = 0.
//
// A `PageNumber` names a page by region, index and order: a page of order k spans 2^k data pages
// and its index counts in units of its own size, so it starts at data page index * 2^k of its
// region. On disk it is a little-endian u64:
//
//   bits 0-19  page index     bits 20-39  region     bits 40-58  zero     bits 59-63  order
//
// Encoding masks region and index to 20 bits; decoding keeps only the 20 - order low bits of the
// index field. The text form is "r{region}.{index}/{order}".
//
// Everything here is a pure function over values.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vost {

inline constexpr uint8_t MAX_PAGE_ORDER = 20;
// Regions per file and pages per region are both limited to 2^20.
inline constexpr uint32_t MAX_REGIONS = 0x100000;
inline constexpr uint32_t MAX_PAGES_PER_REGION = 0x100000;

struct PageNumber {
  uint32_t region = 0;
  uint32_t page_index = 0;
  uint8_t page_order = 0;

  [[nodiscard]] constexpr uint64_t to_u64() const {
    return (static_cast<uint64_t>(region & 0xFFFFF) << 20) | (page_index & 0xFFFFF) |
           (static_cast<uint64_t>(page_order) << 59);
  }
  [[nodiscard]] static constexpr PageNumber from_u64(uint64_t value) {
    const auto order = static_cast<uint8_t>(value >> 59);
    return {static_cast<uint32_t>((value >> 20) & 0xFFFFF),
            static_cast<uint32_t>(value & (uint64_t{0xFFFFF} >> order)), order};
  }

  friend constexpr bool operator==(const PageNumber&, const PageNumber&) = default;
  friend constexpr auto operator<=>(const PageNumber&, const PageNumber&) = default;
};

// "r{region}.{index}/{order}", for example "r0.17/2".
[[nodiscard]] std::string to_string(const PageNumber& page);
// Parses the text form; nothing when the text is not exactly that form with fields in range
// (region and index below 2^20, order at most 31).
[[nodiscard]] std::optional<PageNumber> parse_page_number(std::string_view text);

struct PageNumberHash {
  size_t operator()(const PageNumber& page) const noexcept {
    return static_cast<size_t>(page.to_u64() * 0xf1357aea2e62a9c5ULL);
  }
};

struct RegionLayout {
  uint32_t num_pages = 0;  // data pages
  uint32_t header_pages = 0;
  uint32_t page_size = 0;

  [[nodiscard]] constexpr uint64_t len() const {
    return (static_cast<uint64_t>(header_pages) + num_pages) * page_size;
  }
  [[nodiscard]] constexpr uint64_t data_len() const {
    return static_cast<uint64_t>(num_pages) * page_size;
  }
  friend constexpr bool operator==(const RegionLayout&, const RegionLayout&) = default;
};

struct DatabaseLayout {
  RegionLayout full_region_layout;
  uint32_t num_full_regions = 0;
  std::optional<RegionLayout> trailing_region;

  [[nodiscard]] uint32_t num_regions() const {
    return num_full_regions + (trailing_region.has_value() ? 1 : 0);
  }
  // The layout of region `region`, which must exist (fatal otherwise).
  [[nodiscard]] RegionLayout region_layout(uint32_t region) const;
  // The data pages the layout provides: full regions * max data pages + trailing data pages.
  [[nodiscard]] uint64_t usable_pages() const;
  friend bool operator==(const DatabaseLayout&, const DatabaseLayout&) = default;
};

// The file length a layout describes: the header page, every full region, then the trailing
// region. Saturates at 2^64 - 1 (a stored layout may describe more than a u64 can count). A
// layout without regions is a fatal error.
[[nodiscard]] uint64_t database_layout_len(const DatabaseLayout& layout);

// The file offset of a page: page size + region header bytes + region * region bytes
// + index * (page size << order). `region_max_data_pages` is D of the layout.
[[nodiscard]] constexpr uint64_t page_offset(PageNumber page, uint32_t page_size,
                                             uint32_t region_header_pages,
                                             uint32_t region_max_data_pages) {
  const uint64_t region_bytes =
      (static_cast<uint64_t>(region_header_pages) + region_max_data_pages) * page_size;
  return page_size + static_cast<uint64_t>(region_header_pages) * page_size +
         static_cast<uint64_t>(page.region) * region_bytes +
         static_cast<uint64_t>(page.page_index) *
             (static_cast<uint64_t>(page_size) << page.page_order);
}
[[nodiscard]] constexpr uint64_t page_length(PageNumber page, uint32_t page_size) {
  return static_cast<uint64_t>(page_size) << page.page_order;
}

// The layout for `desired_usable_bytes` of data: as many full regions of `page_capacity` data
// pages as fit, then a trailing region holding the rest rounded up to whole pages. A request
// below one region gives no full region and a trailing region (of 0 pages for a request of 0).
// `page_capacity` 0 or a count beyond u32 is a fatal error.
[[nodiscard]] DatabaseLayout database_layout_calculate(uint64_t desired_usable_bytes,
                                                       uint32_t page_capacity,
                                                       uint32_t region_header_pages,
                                                       uint32_t page_size);

// The layout a file of `file_len` bytes holds: whole regions after the header page, then a
// trailing region when at least its header pages and one data page remain; bytes after the last
// whole page are ignored. The file must hold the header page and at most 2^32 - 1 full regions
// (callers check; fatal otherwise).
[[nodiscard]] DatabaseLayout database_layout_from_len(uint64_t file_len,
                                                      uint32_t region_header_pages,
                                                      uint32_t region_max_data_pages,
                                                      uint32_t page_size);

}  // namespace vost
