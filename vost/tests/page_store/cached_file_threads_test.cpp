// Readers and the writer on one page cache at once: a small budget makes readers evict and
// spill while the writer checks pages out, spills and flushes. Built with -DKZR_TSAN=ON this is
// the cache's race test.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "../test_seed.h"
#include "page_store/cached_file.h"
#include "vost/testing/memory_backend.h"

namespace vost {
namespace {

constexpr uint64_t PAGE = 4096;
constexpr uint64_t COMMITTED_PAGES = 64;
constexpr uint64_t WRITER_FIRST = 100;
constexpr uint64_t WRITER_PAGES = 40;

TEST(CachedFileThreadsTest, ReadersAndWriterShareTheCache) {
  const uint64_t seed = test::test_seed(0x5eed0320);
  std::vector<uint8_t> bytes((WRITER_FIRST + WRITER_PAGES) * PAGE);
  for (uint64_t k = 1; k <= COMMITTED_PAGES; ++k) {
    std::fill_n(bytes.begin() + static_cast<ptrdiff_t>(k * PAGE), PAGE, static_cast<uint8_t>(k));
  }
  auto file = std::make_shared<testing::MemoryFile>(std::move(bytes));
  PagedCachedFile cache(std::make_unique<testing::MemoryBackend>(file), PAGE, 24 * PAGE);

  std::atomic<uint64_t> bad_reads{0};
  std::vector<std::thread> readers;
  for (uint64_t r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      std::mt19937_64 rng(seed + r);
      for (int i = 0; i < 1500; ++i) {
        const uint64_t k = rng() % COMMITTED_PAGES + 1;
        auto page = cache.cached_read(k * PAGE, PAGE, ReadHint::Committed);
        if (!page || (*page)->front() != k || (*page)->back() != k) bad_reads.fetch_add(1);
      }
    });
  }

  uint64_t writer_errors = 0;
  for (uint8_t round = 1; round <= 40; ++round) {
    for (uint64_t k = 0; k < WRITER_PAGES; ++k) {
      auto page = cache.cached_write((WRITER_FIRST + k) * PAGE, PAGE, round % 3 != 0);
      if (!page) {
        ++writer_errors;
        continue;
      }
      std::fill(page->bytes_mut().begin(), page->bytes_mut().end(), round);
    }
    // Readers may now spill what is buffered while the writer goes on.
    cache.set_committed_pages_buffered();
    for (uint64_t k = 0; k < WRITER_PAGES; k += 7) {
      auto page = cache.cached_read((WRITER_FIRST + k) * PAGE, PAGE, ReadHint::MaybeDirty);
      if (!page || (*page)->front() != round) ++writer_errors;
    }
    if (round % 8 == 0 && !cache.flush()) ++writer_errors;
  }
  for (auto& reader : readers) reader.join();

  EXPECT_EQ(bad_reads.load(), 0u);
  EXPECT_EQ(writer_errors, 0u);
  ASSERT_TRUE(cache.flush().has_value());
  const auto final_bytes = file->bytes();
  for (uint64_t k = 0; k < WRITER_PAGES; ++k) {
    EXPECT_EQ(final_bytes[(WRITER_FIRST + k) * PAGE], 40) << k;
  }
  EXPECT_EQ(cache.write_buffer_bytes(), 0u);
}

}  // namespace
}  // namespace vost
