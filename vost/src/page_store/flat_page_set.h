// `FlatPageSet`: a set of page numbers in one flat array, open addressing with linear probing.
//
// A lookup touches one or two adjacent slots instead of chasing a node, which matters on the
// write path: every tree level the write transaction descends asks whether the page is its own.
// Erasing shifts the following entries of the probe run back, so no tombstones build up. The
// table doubles once it is half full. Not thread-safe; the owner locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "page_store/layout.h"

namespace vost {

class FlatPageSet {
 public:
  // False when the page was already there.
  bool insert(PageNumber page);
  [[nodiscard]] bool contains(PageNumber page) const;
  // False when the page was not there.
  bool erase(PageNumber page);
  // Empties the set; a table much larger than what it held is given back.
  void clear();
  [[nodiscard]] size_t size() const { return size_; }

  template <typename Fn>
  void for_each(Fn&& fn) const {
    for (const PageNumber& slot : slots_) {
      if (slot.page_order != EMPTY_ORDER) fn(slot);
    }
  }

 private:
  // No page has this order (orders stop at 31), so it marks a free slot.
  static constexpr uint8_t EMPTY_ORDER = 0xFF;
  static constexpr size_t MIN_CAPACITY = 16;

  [[nodiscard]] size_t home(PageNumber page) const;
  void grow();

  std::vector<PageNumber> slots_;
  size_t size_ = 0;
};

}  // namespace vost
