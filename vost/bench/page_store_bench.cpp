// Page checksums, read-cache hits and write-buffer flushes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>

#include "bench_checks.h"
#include "page_store/cached_file.h"
#include "page_store/xxh3.h"
#include "vost/testing/memory_backend.h"

namespace vost {
namespace {

constexpr uint64_t PAGE = 4096;

void BM_PageChecksum(benchmark::State& state) {
  std::vector<uint8_t> page(PAGE);
  // A fixed, deterministic fill, so every run hashes the same bytes.
  for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(i * 7 + 3);
  // Pins the empty-input checksum to a fixed 128-bit value, so a change in the hash fails before
  // anything is timed.
  check(checksum_of({}) ==
            ((static_cast<Checksum>(0x99aa06d3014798d8ULL) << 64) | 0x6001c324468d497fULL),
        "checksum of the empty input");
  const Checksum first = checksum_of(page);
  // Flipping one bit must change the checksum. The timed loop then hashes the flipped page.
  page[100] ^= 1;
  check(checksum_of(page) != first, "checksum sees a changed byte");
  for (auto _ : state) {
    benchmark::DoNotOptimize(checksum_of(page));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PAGE));
}
BENCHMARK(BM_PageChecksum);

void BM_CachedReadHit(benchmark::State& state) {
  const uint64_t pages = smoke() ? 64 : 4096;
  // One page more than `pages`: offset 0 is left unused, and page `k` (1..pages) starts with the
  // byte `k`.
  std::vector<uint8_t> bytes((pages + 1) * PAGE);
  for (uint64_t k = 1; k <= pages; ++k) bytes[k * PAGE] = static_cast<uint8_t>(k);
  PagedCachedFile cache(
      std::make_unique<testing::MemoryBackend>(std::make_shared<testing::MemoryFile>(bytes)), PAGE,
      4 * pages * PAGE);
  // This warm-up loads every page, so the timed loop below measures only cache hits.
  for (uint64_t k = 1; k <= pages; ++k) {
    auto page = cache.cached_read(k * PAGE, PAGE, ReadHint::Committed);
    check(page && (**page)[0] == static_cast<uint8_t>(k), "page content");
  }
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    // `k` ranges over 1..pages, the same pages loaded above.
    const uint64_t k = rng() % pages + 1;
    auto page = cache.cached_read(k * PAGE, PAGE, ReadHint::Committed);
    benchmark::DoNotOptimize(page);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_CachedReadHit);

void BM_WriteAndFlush(benchmark::State& state) {
  const uint64_t pages = smoke() ? 16 : 1024;
  // The file and cache are built inside the timed loop, so their setup counts toward each flush.
  for (auto _ : state) {
    auto file = std::make_shared<testing::MemoryFile>();
    PagedCachedFile cache(std::make_unique<testing::MemoryBackend>(file), PAGE, 4 * pages * PAGE);
    for (uint64_t k = 1; k <= pages; ++k) {
      auto page = cache.cached_write(k * PAGE, PAGE, true);
      page->bytes_mut()[0] = static_cast<uint8_t>(k);
    }
    check(cache.flush().has_value(), "flush");
    // Writes start at offset `PAGE`, so the flushed file is `pages + 1` pages long.
    check(file->bytes().size() == (pages + 1) * PAGE, "flushed file length");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pages * PAGE));
}
BENCHMARK(BM_WriteAndFlush);

}  // namespace
}  // namespace vost
