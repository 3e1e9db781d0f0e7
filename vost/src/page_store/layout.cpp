/*
 * Converts page numbers to and from their text form and does the layout arithmetic: a requested
 * data size or a file length becomes a `DatabaseLayout`, and a layout becomes a file length.
 * `database_layout_calculate` and `database_layout_from_len` both set the full-region shape first,
 * then count whole regions. They add a trailing region only when a remainder is left. Broken
 * preconditions stop the program through `fatal_assert`; none of these functions returns an error.
 */
#include "page_store/layout.h"

#include <charconv>
#include <limits>

#include "fatal.h"

namespace vost {
namespace {

using u128 = unsigned __int128;

constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();

// Narrows a count that must fit in u32; a larger value is fatal rather than silently truncated.
uint32_t to_u32(uint64_t value) {
  fatal_assert(value <= std::numeric_limits<uint32_t>::max(), "count fits u32");
  return static_cast<uint32_t>(value);
}

// Quotient plus a remainder test rounds up without forming a + b - 1, so it cannot overflow near
// U64_MAX; ceil_div(10000, 4096) = 2 + 1 = 3.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

}  // namespace

std::string to_string(const PageNumber& page) {
  std::string text = "r";
  text.append(std::to_string(page.region));
  text.push_back('.');
  text.append(std::to_string(page.page_index));
  text.push_back('/');
  text.append(std::to_string(page.page_order));
  return text;
}

std::optional<PageNumber> parse_page_number(std::string_view text) {
  // Consumes one decimal field from the front of `text`, checks its limit, then consumes the
  // `stop` character; with stop '\0' nothing is consumed and the caller checks that the text is
  // used up.
  const auto number = [&text](char stop, uint64_t limit) -> std::optional<uint64_t> {
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data() || value > limit) return std::nullopt;
    // Digits only: no sign, no leading zeros beyond a single "0".
    if (*text.data() == '0' && end - text.data() > 1) return std::nullopt;
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    if (stop != '\0') {
      if (text.empty() || text.front() != stop) return std::nullopt;
      text.remove_prefix(1);
    }
    return value;
  };
  if (text.empty() || text.front() != 'r') return std::nullopt;
  text.remove_prefix(1);
  // For "r3.17/2": region 3 stops at '.', index 17 stops at '/', and order 2 must end the text.
  const auto region = number('.', 0xFFFFF);
  if (!region) return std::nullopt;
  const auto index = number('/', 0xFFFFF);
  if (!index) return std::nullopt;
  const auto order = number('\0', 31);
  if (!order || !text.empty()) return std::nullopt;
  return PageNumber{static_cast<uint32_t>(*region), static_cast<uint32_t>(*index),
                    static_cast<uint8_t>(*order)};
}

RegionLayout DatabaseLayout::region_layout(uint32_t region) const {
  fatal_assert(region < num_regions(), "region < self.num_regions()");
  // The assert means `region == num_full_regions` is only reachable when a trailing region exists,
  // so the dereference has a value.
  if (region == num_full_regions) return *trailing_region;
  return full_region_layout;
}

uint64_t DatabaseLayout::usable_pages() const {
  return static_cast<uint64_t>(num_full_regions) * full_region_layout.num_pages +
         (trailing_region.has_value() ? trailing_region->num_pages : 0);
}

uint64_t database_layout_len(const DatabaseLayout& layout) {
  const uint32_t regions = layout.num_regions();
  fatal_assert(regions != 0, "region < self.num_regions()");
  const RegionLayout last = layout.region_layout(regions - 1);
  // Summed in 128 bits, then clamped: the header page, every region but the last at full length,
  // then the last region, whether it is trailing or full.
  const u128 len = static_cast<u128>(layout.full_region_layout.page_size) +
                   static_cast<u128>(regions - 1) * layout.full_region_layout.len() + last.len();
  return len > U64_MAX ? U64_MAX : static_cast<uint64_t>(len);
}

DatabaseLayout database_layout_calculate(uint64_t desired_usable_bytes, uint32_t page_capacity,
                                         uint32_t region_header_pages, uint32_t page_size) {
  fatal_assert(page_capacity != 0, "num_pages > 0");
  fatal_assert(page_size > 0, "page_size > 0");
  const uint64_t region_data_bytes = static_cast<uint64_t>(page_capacity) * page_size;
  DatabaseLayout layout;
  layout.full_region_layout = {page_capacity, region_header_pages, page_size};
  // With 1024 data pages of 4096 bytes (4 MiB per region), a request of 10000 bytes gives no full
  // region and a trailing region of 3 pages.
  if (desired_usable_bytes < region_data_bytes) {
    layout.trailing_region = RegionLayout{to_u32(ceil_div(desired_usable_bytes, page_size)),
                                          region_header_pages, page_size};
    return layout;
  }
  // A request of 9 MiB under the same shape gives 2 full regions and a 1 MiB remainder, so the
  // trailing region has 256 pages.
  layout.num_full_regions = to_u32(desired_usable_bytes / region_data_bytes);
  const uint64_t remainder = desired_usable_bytes % region_data_bytes;
  if (remainder != 0) {
    // The rest must fit in one region that is shorter than a full one.
    fatal_assert(remainder < region_data_bytes, "remainder < region data bytes");
    layout.trailing_region =
        RegionLayout{to_u32(ceil_div(remainder, page_size)), region_header_pages, page_size};
  }
  return layout;
}

DatabaseLayout database_layout_from_len(uint64_t file_len, uint32_t region_header_pages,
                                        uint32_t region_max_data_pages, uint32_t page_size) {
  const uint64_t region_bytes =
      (static_cast<uint64_t>(region_header_pages) + region_max_data_pages) * page_size;
  fatal_assert(region_bytes != 0, "region length > 0");
  fatal_assert(file_len >= page_size, "file_len >= page_size");
  DatabaseLayout layout;
  layout.full_region_layout = {region_max_data_pages, region_header_pages, page_size};
  layout.num_full_regions = to_u32((file_len - page_size) / region_bytes);
  const uint64_t remainder = (file_len - page_size) % region_bytes;
  const uint64_t header_bytes = static_cast<uint64_t>(region_header_pages) * page_size;
  // With H = 0, D = 1024 and pages of 4096 bytes, a file of 4096 + 4 MiB + 10000 bytes holds 1
  // full region and a trailing region of 2 pages; the last 1808 bytes are ignored.
  if (remainder >= header_bytes + page_size) {
    const uint64_t pages = (remainder - header_bytes) / page_size;
    fatal_assert(pages < region_max_data_pages, "trailing pages < region max data pages");
    layout.trailing_region =
        RegionLayout{static_cast<uint32_t>(pages), region_header_pages, page_size};
  }
  return layout;
}

}  // namespace vost
