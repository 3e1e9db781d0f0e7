// Allocation and free throughput of the page allocators: one region's buddy allocator, and the
// region allocators across several regions. KZR_BENCH_SMOKE=1 shrinks the regions to a few pages.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bench_checks.h"
#include "page_store/buddy_allocator.h"
#include "page_store/region.h"

namespace vost {
namespace {

// Data pages of a full region: 4 GiB of 4 KiB pages, or a few pages for the smoke run.
std::uint32_t region_pages() { return smoke() ? 4096 : std::uint32_t{1} << 20; }

// Allocates blocks of one order until the region is full.
void BM_BuddyAlloc(benchmark::State& state) {
  const auto order = static_cast<std::uint8_t>(state.range(0));
  const std::uint32_t pages = region_pages();
  const BuddyAllocator fresh(pages, pages);
  std::uint64_t handed_out = 0;
  for (auto _ : state) {
    state.PauseTiming();
    BuddyAllocator allocator = fresh;
    state.ResumeTiming();
    std::uint64_t count = 0;
    while (const auto index = allocator.alloc(order)) {
      benchmark::DoNotOptimize(index);
      ++count;
    }
    handed_out = count;
  }
  if (handed_out != pages >> order) state.SkipWithError("the region did not fill exactly");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * handed_out));
}
BENCHMARK(BM_BuddyAlloc)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond);

// Frees every block of a full region in random order, merging back to the fresh state.
void BM_BuddyFree(benchmark::State& state) {
  const auto order = static_cast<std::uint8_t>(state.range(0));
  const std::uint32_t pages = region_pages();
  const BuddyAllocator fresh(pages, pages);
  BuddyAllocator full = fresh;
  std::vector<std::uint32_t> blocks;
  while (const auto index = full.alloc(order)) blocks.push_back(*index);
  std::shuffle(blocks.begin(), blocks.end(), std::mt19937_64(7));
  bool merged = true;
  for (auto _ : state) {
    state.PauseTiming();
    BuddyAllocator allocator = full;
    state.ResumeTiming();
    for (const std::uint32_t index : blocks) benchmark::DoNotOptimize(allocator.free(index, order));
    state.PauseTiming();
    merged = allocator == fresh;
    state.ResumeTiming();
  }
  if (!merged) state.SkipWithError("freeing everything did not merge back");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * blocks.size()));
}
BENCHMARK(BM_BuddyFree)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond);

// Lowest-address allocation of single pages (it tries every higher order each time).
void BM_BuddyAllocLowestAddress(benchmark::State& state) {
  const std::uint32_t pages = region_pages();
  const std::uint32_t count = pages / 16;
  const BuddyAllocator fresh(pages, pages);
  bool lowest_first = true;
  for (auto _ : state) {
    state.PauseTiming();
    BuddyAllocator allocator = fresh;
    state.ResumeTiming();
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto index = allocator.alloc_lowest_address(0);
      if (index != i) lowest_first = false;
    }
  }
  if (!lowest_first) state.SkipWithError("pages were not handed out lowest first");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_BuddyAllocLowestAddress)->Unit(benchmark::kMillisecond);

// Mixed orders across eight regions through the free index, then every page freed again.
void BM_RegionAllocFree(benchmark::State& state) {
  const std::uint32_t pages = smoke() ? 512 : std::uint32_t{1} << 16;
  const AllocatorLayout layout{pages, 8, std::nullopt};
  const RegionAllocators fresh(layout);
  std::mt19937_64 rng(11);
  std::vector<std::uint8_t> orders(pages);
  for (auto& order : orders) order = static_cast<std::uint8_t>(rng() % 3);
  std::vector<std::pair<RegionPage, std::uint8_t>> held;
  held.reserve(std::size_t{pages} * 8);
  std::uint64_t operations = 0;
  bool merged = true;
  for (auto _ : state) {
    state.PauseTiming();
    RegionAllocators allocators = fresh;
    held.clear();
    state.ResumeTiming();
    for (std::size_t i = 0;; ++i) {
      const std::uint8_t order = orders[i % orders.size()];
      const auto page = allocators.alloc(order, false);
      if (!page) break;
      held.emplace_back(*page, order);
    }
    for (const auto& [page, order] : held) {
      benchmark::DoNotOptimize(allocators.free(page.region, page.index, order));
    }
    operations += 2 * held.size();
    state.PauseTiming();
    merged = merged && std::equal(allocators.allocators().begin(), allocators.allocators().end(),
                                  fresh.allocators().begin());
    state.ResumeTiming();
  }
  if (!merged) state.SkipWithError("freeing everything did not merge back");
  state.SetItemsProcessed(static_cast<std::int64_t>(operations));
}
BENCHMARK(BM_RegionAllocFree)->Unit(benchmark::kMillisecond);

// Saving and loading one full region's allocator state.
void BM_BuddyByteFormRoundTrip(benchmark::State& state) {
  const std::uint32_t pages = region_pages();
  BuddyAllocator allocator(pages, pages);
  std::mt19937_64 rng(5);
  for (std::uint32_t i = 0; i < pages / 4; ++i) (void)allocator.alloc(rng() % 4);
  std::size_t bytes = 0;
  bool same = true;
  for (auto _ : state) {
    const auto form = allocator.to_vec();
    const auto decoded = BuddyAllocator::from_bytes(form);
    same = same && decoded.has_value();
    bytes += form.size();
  }
  if (!same || BuddyAllocator::from_bytes(allocator.to_vec()) != allocator) {
    state.SkipWithError("the byte form did not round-trip");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_BuddyByteFormRoundTrip)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vost
