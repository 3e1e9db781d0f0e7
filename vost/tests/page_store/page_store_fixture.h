// Helpers shared by the page-store tests: opening stores on in-memory files and writing raw pages
// whose checksums stand in for a tree's root.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "page_store/page_manager.h"
#include "vost/testing/fault_backend.h"
#include "vost/testing/memory_backend.h"

namespace vost::test {

// Small pages keep files small; the region size decides how many regions a file has.
inline PageStoreOptions small_options(LockMode mode = LockMode::Single,
                                      uint64_t region_size = DEFAULT_REGION_SIZE) {
  PageStoreOptions options;
  options.page_size = 512;
  options.region_size = region_size;
  options.cache_bytes = uint64_t{1} << 24;
  options.lock_mode = mode;
  return options;
}

inline std::shared_ptr<TransactionalMemory> open_on(std::unique_ptr<StorageBackend> backend,
                                                    const PageStoreOptions& options) {
  auto opened = open_page_store(std::move(backend), options);
  EXPECT_TRUE(opened.has_value()) << (opened ? "" : to_string(opened.error()));
  return opened ? *opened : nullptr;
}

inline std::shared_ptr<TransactionalMemory> open_memory(
    const std::shared_ptr<testing::MemoryFile>& file, const PageStoreOptions& options) {
  return open_on(std::make_unique<testing::MemoryBackend>(file), options);
}

// A store over a fresh file with its allocators ready, as the open leaves a brand-new file.
inline std::shared_ptr<TransactionalMemory> fresh_store(
    const std::shared_ptr<testing::MemoryFile>& file, const PageStoreOptions& options) {
  auto memory = open_memory(file, options);
  if (memory) memory->reset_allocators_for_repair();
  return memory;
}

// Allocates a page of `size` bytes and fills it with bytes derived from `seed`; returns the root
// record naming it (its checksum over the page bytes, length = seed).
inline BtreeHeader write_raw_page(TransactionalMemory& memory, uint64_t size, uint64_t seed) {
  auto page = memory.allocate(size, false);
  EXPECT_TRUE(page.has_value());
  auto bytes = page->bytes_mut();
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  return BtreeHeader{page->page_number(), checksum_of(page->bytes()), seed};
}

// Whether the page a root names holds the bytes `write_raw_page` put there.
inline bool raw_page_intact(TransactionalMemory& memory, const BtreeHeader& root) {
  auto page = memory.get_page(root.root, ReadHint::MaybeDirty);
  if (!page) return false;
  const auto bytes = page->bytes();
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != static_cast<uint8_t>(root.length * 31 + i * 7)) return false;
  }
  return checksum_of(bytes) == root.checksum;
}

// The header as the file holds it.
inline DatabaseHeader header_on_file(const std::vector<uint8_t>& bytes, uint32_t page_size) {
  std::array<uint8_t, DB_HEADER_SIZE> raw{};
  std::copy_n(bytes.begin(), DB_HEADER_SIZE, raw.begin());
  auto header = decode_database_header(raw, page_size);
  EXPECT_TRUE(header.has_value());
  return header ? *header : DatabaseHeader{};
}

}  // namespace vost::test
