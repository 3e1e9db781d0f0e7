#include "page_store/flat_page_set.h"

#include <algorithm>
#include <utility>

namespace vost {
namespace {

constexpr PageNumber EMPTY_SLOT{0, 0, 0xFF};

}  // namespace

size_t FlatPageSet::home(PageNumber page) const {
  // Every field takes part, so pages that differ only outside the packed form's ranges still
  // spread; the high bits of the product are the well-mixed ones.
  const uint64_t key = (static_cast<uint64_t>(page.region) << 32 | page.page_index) ^
                       (static_cast<uint64_t>(page.page_order) << 27);
  const uint64_t mixed = (key ^ (key >> 29)) * 0x9E3779B97F4A7C15ULL;
  return static_cast<size_t>(mixed >> 32) & (slots_.size() - 1);
}

void FlatPageSet::grow() {
  std::vector<PageNumber> old = std::exchange(
      slots_, std::vector<PageNumber>(std::max(MIN_CAPACITY, slots_.size() * 2), EMPTY_SLOT));
  size_ = 0;
  for (const PageNumber& slot : old) {
    if (slot.page_order != EMPTY_ORDER) insert(slot);
  }
}

bool FlatPageSet::insert(PageNumber page) {
  if ((size_ + 1) * 2 > slots_.size()) grow();
  const size_t mask = slots_.size() - 1;
  for (size_t i = home(page);; i = (i + 1) & mask) {
    if (slots_[i] == page) return false;
    if (slots_[i].page_order == EMPTY_ORDER) {
      slots_[i] = page;
      ++size_;
      return true;
    }
  }
}

bool FlatPageSet::contains(PageNumber page) const {
  if (size_ == 0) return false;
  const size_t mask = slots_.size() - 1;
  for (size_t i = home(page);; i = (i + 1) & mask) {
    if (slots_[i] == page) return true;
    if (slots_[i].page_order == EMPTY_ORDER) return false;
  }
}

bool FlatPageSet::erase(PageNumber page) {
  if (size_ == 0) return false;
  const size_t mask = slots_.size() - 1;
  size_t hole = home(page);
  for (;; hole = (hole + 1) & mask) {
    if (slots_[hole] == page) break;
    if (slots_[hole].page_order == EMPTY_ORDER) return false;
  }
  // Moves back every later entry of the run whose home does not lie cyclically in (hole, i]:
  // such an entry was probed past the hole and must stay reachable from its home.
  for (size_t i = (hole + 1) & mask; slots_[i].page_order != EMPTY_ORDER; i = (i + 1) & mask) {
    const size_t h = home(slots_[i]);
    const bool reachable_without_hole = ((i - h) & mask) < ((i - hole) & mask);
    if (!reachable_without_hole) {
      slots_[hole] = slots_[i];
      hole = i;
    }
  }
  slots_[hole] = EMPTY_SLOT;
  --size_;
  return true;
}

void FlatPageSet::clear() {
  if (size_ * 8 < slots_.size() && slots_.size() > MIN_CAPACITY * 8) {
    slots_ = {};
  } else {
    std::fill(slots_.begin(), slots_.end(), EMPTY_SLOT);
  }
  size_ = 0;
}

}  // namespace vost
