// Helpers for the node page tests: detached writable pages and an in-memory page allocator.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "page_store/page.h"
#include "tree_store/page_builder.h"

namespace vost::testing {

inline std::vector<uint8_t> bytes_of(std::string_view text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

inline std::vector<uint8_t> u64_bytes(uint64_t value) {
  std::vector<uint8_t> out(8);
  for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
  return out;
}

// A writable page that belongs to no cache; `fill` is what the fresh buffer holds.
inline PageMut detached_page(size_t length, PageNumber number, uint8_t fill = 0) {
  return PageMut(WritablePage(nullptr, std::make_shared<std::vector<uint8_t>>(length, fill),
                              number.page_index),
                 number);
}

// Hands out pages of the smallest order holding the requested size, numbered 0, 1, 2, ...
// `fill` plays the old content of a reused buffer; `fail_at` makes that allocation (counting
// from 0) fail with an I/O error.
class TestPageAllocator final : public NodePageAllocator {
 public:
  explicit TestPageAllocator(uint32_t page_size = 4096, uint8_t fill = 0)
      : page_size_(page_size), fill_(fill) {}

  std::expected<PageMut, StorageError> allocate_page(uint64_t size) override {
    const size_t index = allocations_++;
    if (fail_at_.has_value() && *fail_at_ == index) {
      return std::unexpected(StorageError::io(IoError::custom(IoErrorKind::Other, "injected")));
    }
    uint8_t order = 0;
    while ((static_cast<uint64_t>(page_size_) << order) < size) ++order;
    last_size_ = size;
    return detached_page(static_cast<size_t>(page_size_) << order,
                         PageNumber{0, static_cast<uint32_t>(index), order}, fill_);
  }

  void fail_at(size_t index) { fail_at_ = index; }
  [[nodiscard]] size_t allocations() const { return allocations_; }
  [[nodiscard]] uint64_t last_size() const { return last_size_; }

 private:
  uint32_t page_size_;
  uint8_t fill_;
  size_t allocations_ = 0;
  uint64_t last_size_ = 0;
  std::optional<size_t> fail_at_;
};

}  // namespace vost::testing
