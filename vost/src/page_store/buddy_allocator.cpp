/*
 * Manages a region's pages as buddy blocks with one `BtreeBitmap` per order, in which a clear bit
 * marks a block free as a whole at that order. `alloc` takes the lowest free block of an order or
 * splits one from the order above. `free` merges a block upward with free buddies, and
 * `record_alloc_inner` marks a given block used by splitting the free block that holds it.
 * `walk_aligned_blocks` tiles page ranges for construction, growth and shrinking, and a refused
 * shrink restores a saved copy.
 */
#include "page_store/buddy_allocator.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "fatal.h"

namespace vost {

namespace {

constexpr std::uint32_t words_for(std::uint32_t bits) { return bits / 64 + (bits % 64 != 0); }

// Visits the aligned blocks that tile [from, to): first blocks of growing order while `from` is
// aligned to them, then blocks of falling order. Stops early when `visit` returns false. Returns
// the page at which the walk stopped (`to` when the whole range was visited).
template <typename Visit>
std::uint32_t walk_aligned_blocks(std::uint32_t from, std::uint32_t to, std::uint8_t max_order,
                                  Visit&& visit) {
  // Worked: from 3 to 16 with max order 4, the walk visits block 3 of order 0, block 1 of order 2
  // and block 1 of order 3. When the first phase stops because an order-t block would pass `to`,
  // every larger order would too, so the second phase only fits orders below t, to which `page` is
  // aligned.
  std::uint64_t page = from;
  while (page != 0) {
    const auto t = static_cast<std::uint8_t>(std::countr_zero(static_cast<std::uint32_t>(page)));
    if (t >= max_order || page + (std::uint64_t{1} << t) > to) break;
    if (!visit(static_cast<std::uint32_t>(page >> t), t)) return static_cast<std::uint32_t>(page);
    page += std::uint64_t{1} << t;
  }
  for (int order = max_order; order >= 0; --order) {
    while (page + (std::uint64_t{1} << order) <= to) {
      if (!visit(static_cast<std::uint32_t>(page >> order), static_cast<std::uint8_t>(order))) {
        return static_cast<std::uint32_t>(page);
      }
      page += std::uint64_t{1} << order;
    }
  }
  return static_cast<std::uint32_t>(page);
}

// Doubles each of the 32 low bits of `half`: bit i goes to bits 2i and 2i + 1.
std::uint64_t spread_bits(std::uint64_t half) {
  // Each masked shift halves the size of the groups being spread until every bit sits at an even
  // position. The last step copies each bit into the odd position above it. Worked: binary 101
  // becomes 110011.
  std::uint64_t x = half & 0xFFFFFFFFu;
  x = (x | (x << 16)) & 0x0000FFFF0000FFFFu;
  x = (x | (x << 8)) & 0x00FF00FF00FF00FFu;
  x = (x | (x << 4)) & 0x0F0F0F0F0F0F0F0Fu;
  x = (x | (x << 2)) & 0x3333333333333333u;
  x = (x | (x << 1)) & 0x5555555555555555u;
  return x | (x << 1);
}

std::span<const std::uint64_t> leaf_words(const BtreeBitmap& bitmap) {
  return bitmap.get_level(bitmap.get_height() - 1).words().first(words_for(bitmap.len()));
}

}  // namespace

BuddyAllocator::BuddyAllocator(std::uint32_t num_pages, std::uint32_t max_capacity)
    : len_(num_pages) {
  if (max_capacity == 0) fatal("buddy allocator capacity must not be 0");
  // The largest k with 2^k at most `max_capacity`, capped at 20: a capacity of 1000 gives 9.
  max_order_ =
      static_cast<std::uint8_t>(std::min<int>(std::bit_width(max_capacity) - 1, kMaxPageOrder));
  order_trackers_.reserve(max_order_ + 1);
  for (std::uint8_t k = 0; k <= max_order_; ++k) {
    // Order k counts only whole blocks and starts all used; the walk then frees the blocks that
    // tile the region, largest first. Worked: 13 pages with max order 3 free block 0 of order 3,
    // block 2 of order 2 and block 12 of order 0.
    order_trackers_.emplace_back(num_pages >> k, num_pages >> k, max_capacity >> k);
  }
  const std::uint32_t end = walk_aligned_blocks(0, num_pages, max_order_, [&](auto index, auto k) {
    order_trackers_[k].clear(index);
    return true;
  });
  if (end != num_pages) fatal("buddy allocator did not cover its pages");
}

std::optional<std::uint32_t> BuddyAllocator::alloc(std::uint8_t order) {
  if (order > max_order_) return std::nullopt;
  BtreeBitmap& tracker = order_trackers_[order];
  if (const auto index = tracker.first_free()) {
    tracker.set(*index);
    return index;
  }
  // With no free block at this order, a block of the next order is allocated recursively and
  // split: its lower half is returned and its upper half becomes free here. Worked: a free order-1
  // block 5 gives page 10 and leaves order-0 block 11 free.
  const auto parent = alloc(static_cast<std::uint8_t>(order + 1));
  if (!parent) return std::nullopt;
  const std::uint32_t lower = *parent * 2;
  tracker.clear(lower + 1);
  return lower;
}

std::optional<std::uint32_t> BuddyAllocator::alloc_lowest_address(std::uint8_t order) {
  const auto first = alloc(order);
  if (!first) return std::nullopt;
  std::uint32_t best_index = *first;
  std::uint8_t best_order = order;
  // Position of the best block so far, in blocks of the requested order. It must follow every
  // change of the best block, or a later, higher candidate would be compared with a stale position.
  std::uint64_t best_position = *first;
  // Each candidate is allocated while the best block is still held, so the two never overlap, and
  // whichever loses is freed again. Positions are computed in 64 bits because an index shifted by
  // up to 20 orders can pass the u32 range.
  for (int g = order + 1; g <= max_order_; ++g) {
    const auto higher = static_cast<std::uint8_t>(g);
    const auto candidate = alloc(higher);
    if (!candidate) continue;
    const std::uint64_t position = std::uint64_t{*candidate} << (g - order);
    if (position < best_position) {
      (void)free(best_index, best_order);
      best_index = *candidate;
      best_order = higher;
      best_position = position;
    } else {
      (void)free(*candidate, higher);
    }
  }
  std::uint32_t index = best_index;
  // Splits the best block down, keeping the lower half and freeing the upper half at each order.
  // Worked: a best order-1 block 1 frees order-0 block 3 and returns 2.
  for (int d = best_order - 1; d >= order; --d) {
    index *= 2;
    order_trackers_[d].clear(index + 1);
  }
  if (index != best_position) {
    fatal("lowest-address allocation split to an unexpected block");
  }
  return index;
}

std::optional<std::uint8_t> BuddyAllocator::free(std::uint32_t index, std::uint8_t order) {
  if (order > max_order_ || index >= order_trackers_[order].len()) return std::nullopt;
  std::uint8_t k = order;
  // While the buddy exists and is free at order k, it is taken out of order k and the pair moves
  // up as block index / 2. Worked: freeing order-0 block 6 with block 7 free continues as order-1
  // block 3.
  while (k < max_order_) {
    BtreeBitmap& tracker = order_trackers_[k];
    const std::uint32_t buddy = index ^ 1;
    // A buddy past the tracker's length is a partial block at the region's end, so it cannot
    // merge.
    if (buddy >= tracker.len() || tracker.get(buddy)) {
      tracker.clear(index);
      return k;
    }
    tracker.set(buddy);
    index /= 2;
    ++k;
  }
  order_trackers_[max_order_].clear(index);
  return max_order_;
}

bool BuddyAllocator::record_alloc_inner(std::uint32_t index, std::uint8_t order) {
  if (order > max_order_ || index >= order_trackers_[order].len()) return false;
  BtreeBitmap& tracker = order_trackers_[order];
  if (!tracker.get(index)) {
    tracker.set(index);
    return true;
  }
  // A set bit means the block is used or lies inside a larger free block, so the parent is
  // recorded in turn; on success this block stays set and its buddy becomes free here. Worked:
  // with order-2 block 1 free, recording page 5 leaves order-1 block 3 and order-0 block 4 free.
  if (!record_alloc_inner(index / 2, static_cast<std::uint8_t>(order + 1))) return false;
  tracker.clear(index ^ 1);
  return true;
}

std::uint32_t BuddyAllocator::trailing_free_pages() const {
  if (len_ == 0) return 0;
  std::uint32_t last = len_ - 1;
  std::uint32_t sum = 0;
  // The free block holding `last` ends at `last`, because the page after it is past the region or
  // in the block counted before, and free blocks are disjoint. Worked: 13 pages with order-0 block
  // 12 and order-2 block 2 free and page 7 used give 1 + 4 = 5.
  while (true) {
    std::optional<std::uint8_t> found;
    for (std::uint8_t k = 0; k <= max_order_; ++k) {
      const BtreeBitmap& tracker = order_trackers_[k];
      if ((last >> k) < tracker.len() && !tracker.get(last >> k)) {
        found = k;
        break;
      }
    }
    if (!found) return sum;
    const std::uint32_t size = std::uint32_t{1} << *found;
    sum += size;
    if (last < size) return sum;
    last -= size;
  }
}

bool BuddyAllocator::can_hold(std::uint32_t num_pages) const {
  for (std::uint8_t k = 0; k <= max_order_; ++k) {
    if (!order_trackers_[k].can_hold(num_pages >> k)) return false;
  }
  return true;
}

bool BuddyAllocator::resize(std::uint32_t new_len) {
  const std::uint32_t old_len = len_;
  if (new_len > old_len) {
    if (!can_hold(new_len)) return false;
    // New tracker items start used; freeing the new pages then merges them with free buddies below
    // the old length.
    for (std::uint8_t k = 0; k <= max_order_; ++k) order_trackers_[k].resize(new_len >> k);
    free_range(old_len, new_len);
  } else if (new_len < old_len) {
    // Marking the tail used splits free blocks as it goes, so a refused shrink (a used page in the
    // tail) puts the allocator back as it was.
    BuddyAllocator before = *this;
    const std::uint32_t end =
        walk_aligned_blocks(new_len, old_len, max_order_,
                            [&](auto index, auto k) { return record_alloc_inner(index, k); });
    if (end != old_len) {
      *this = std::move(before);
      return false;
    }
    // No free block overlaps the tail any more, so every item at or past `new_len >> k` is already
    // used, as a bitmap shrink requires.
    for (std::uint8_t k = 0; k <= max_order_; ++k) order_trackers_[k].resize(new_len >> k);
  }
  len_ = new_len;
  return true;
}

void BuddyAllocator::free_range(std::uint32_t from, std::uint32_t to) {
  const std::uint32_t end = walk_aligned_blocks(from, to, max_order_, [&](auto index, auto k) {
    (void)free(index, k);
    return true;
  });
  if (end != to) fatal("buddy allocator growth did not reach the new length");
}

std::optional<std::uint8_t> BuddyAllocator::highest_free_order() const {
  for (int k = max_order_; k >= 0; --k) {
    if (order_trackers_[k].first_free()) return static_cast<std::uint8_t>(k);
  }
  return std::nullopt;
}

// Goes from the max order down, carrying a mask of blocks that are free or lie inside a free
// block. Block j of order k + 1 covers blocks 2j and 2j + 1 of order k, so half j % 2 of mask word
// j / 2 spreads into word j. Padding bits are set, so no block past the length reads as free.
bool BuddyAllocator::free_blocks_disjoint() const {
  // covered: blocks of the current order that lie inside a free block of a higher order.
  std::vector<std::uint64_t> covered;
  std::vector<std::uint64_t> parent_mask;
  for (int k = max_order_; k >= 0; --k) {
    const auto words = leaf_words(order_trackers_[k]);
    covered.assign(words.size(), 0);
    if (k < max_order_) {
      for (std::size_t j = 0; j < covered.size(); ++j) {
        if (j / 2 < parent_mask.size())
          covered[j] = spread_bits(parent_mask[j / 2] >> (32 * (j % 2)));
      }
    }
    parent_mask.assign(words.size(), 0);
    for (std::size_t j = 0; j < words.size(); ++j) {
      const std::uint64_t free_blocks = ~words[j];
      if ((free_blocks & covered[j]) != 0) return false;
      parent_mask[j] = free_blocks | covered[j];
    }
  }
  return true;
}

std::vector<std::uint8_t> BuddyAllocator::to_vec() const {
  std::vector<std::vector<std::uint8_t>> bitmaps;
  bitmaps.reserve(order_trackers_.size());
  // Trackers are encoded before the table because each end offset needs the sizes of all earlier
  // bitmaps.
  for (const BtreeBitmap& tracker : order_trackers_) bitmaps.push_back(tracker.to_vec());
  std::vector<std::uint8_t> out{max_order_, 0, 0, 0};
  alloc_bytes::put_u32(out, len_);
  std::uint64_t end = 12 + 4 * std::uint64_t{max_order_};
  for (const auto& bytes : bitmaps) {
    end += bytes.size();
    if (end > std::numeric_limits<std::uint32_t>::max()) {
      fatal("buddy allocator byte form exceeds u32 offsets");
    }
    alloc_bytes::put_u32(out, static_cast<std::uint32_t>(end));
  }
  for (const auto& bytes : bitmaps) out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

std::optional<BuddyAllocator> BuddyAllocator::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8) return std::nullopt;
  const std::uint8_t max_order = bytes[0];
  const std::uint32_t len = alloc_bytes::get_u32(bytes, 4);
  if (max_order > kMaxPageOrder || len == 0 || bytes.size() < 12) return std::nullopt;

  std::vector<BtreeBitmap> trackers;
  trackers.reserve(max_order + 1);
  std::uint64_t start = 12 + 4 * std::uint64_t{max_order};
  // Each table entry is bounds-checked before it is read, and each order's length must be `len >>
  // i`, the number of whole blocks of that order.
  for (std::uint32_t i = 0; i <= max_order; ++i) {
    const std::size_t entry = 8 + 4 * std::size_t{i};
    if (entry + 4 > bytes.size()) return std::nullopt;
    const std::uint64_t end = alloc_bytes::get_u32(bytes, entry);
    if (end < start || end > bytes.size()) return std::nullopt;
    auto tracker = BtreeBitmap::from_bytes(bytes.subspan(start, end - start));
    if (!tracker || tracker->len() != (len >> i)) return std::nullopt;
    trackers.push_back(std::move(*tracker));
    start = end;
  }
  BuddyAllocator allocator(std::move(trackers), len, max_order);
  if (!allocator.free_blocks_disjoint()) return std::nullopt;
  return allocator;
}

}  // namespace vost
