// Helpers for tests that look at a database file below the database layer: opening an image as
// a bare page store, reading its allocators' free pages, and checking a closed image's saved
// allocator state against the one rebuilt from its trees.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "db/allocator_state.h"
#include "db/repair.h"
#include "page_store/buddy_allocator.h"
#include "page_store/page_manager.h"
#include "vost/testing/memory_backend.h"

namespace vost::test {

using Image = std::vector<uint8_t>;

struct Store {
  std::shared_ptr<testing::MemoryFile> file;
  std::shared_ptr<TransactionalMemory> memory;
};

// A copy of `image` opened as a page store with the database tests' small pages.
inline Store open_store(const Image& image) {
  PageStoreOptions options;
  options.page_size = 512;
  options.cache_bytes = uint64_t{1} << 24;
  auto file = std::make_shared<testing::MemoryFile>(image);
  auto opened = open_page_store(std::make_unique<testing::MemoryBackend>(file), options);
  EXPECT_TRUE(opened.has_value()) << to_string(opened.error());
  return {file, opened ? *opened : nullptr};
}

// The free pages of every region (as order-0 indexes), whatever their buddy grouping.
inline std::vector<std::set<uint32_t>> free_pages(
    const std::shared_ptr<TransactionalMemory>& memory) {
  std::vector<std::set<uint32_t>> out;
  for (const auto& bytes : memory->allocator_state_bytes().second) {
    auto allocator = BuddyAllocator::from_bytes(bytes);
    EXPECT_TRUE(allocator.has_value());
    std::set<uint32_t> free;
    for (uint32_t i = 0; i < allocator->len(); ++i) {
      const auto page = allocator->alloc(0);
      if (!page.has_value()) break;
      free.insert(*page);
    }
    out.push_back(std::move(free));
  }
  return out;
}

// The saved state of a cleanly closed image is trusted, matches the allocators rebuilt from the
// trees (no page leaked or shared) and the image passes the integrity check.
inline void expect_trusted_and_exact(const Image& image) {
  Store trusted = open_store(image);
  ASSERT_NE(trusted.memory, nullptr);
  auto loaded = load_trusted_allocator_state(trusted.memory);
  ASSERT_TRUE(loaded.has_value()) << to_string(loaded.error());
  ASSERT_TRUE(*loaded);
  Store rebuilt = open_store(image);
  ASSERT_NE(rebuilt.memory, nullptr);
  auto checked = verify_integrity(rebuilt.memory);
  ASSERT_TRUE(checked.has_value()) << to_string(checked.error());
  EXPECT_EQ(free_pages(trusted.memory), free_pages(rebuilt.memory));
}

}  // namespace vost::test
