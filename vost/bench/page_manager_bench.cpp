// Page store throughput on the in-memory backend: page allocation (with file growth), freeing,
// and durable commits of a few written pages. KZR_BENCH_SMOKE=1 shrinks every run to a few
// hundred pages.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <unordered_set>
#include <vector>

#include "bench_checks.h"
#include "page_store/page_manager.h"
#include "vost/testing/memory_backend.h"

namespace vost {
namespace {

uint64_t pages_per_run() { return smoke() ? 256 : 16384; }

std::shared_ptr<TransactionalMemory> fresh_store() {
  PageStoreOptions options;
  options.cache_bytes = uint64_t{256} << 20;
  auto opened = open_page_store(std::make_unique<testing::MemoryBackend>(), options);
  if (!opened) std::abort();
  (*opened)->reset_allocators_for_repair();
  return *opened;
}

// Allocates order-0 pages into a fresh store. Argument 0: the file was grown beforehand (pages
// allocated and freed again), so the run measures allocation and the page buffers; 1: the file
// grows as the run goes, which the in-memory backend pays for by copying its bytes.
void BM_PageStoreAllocate(benchmark::State& state) {
  const bool growing = state.range(0) != 0;
  const uint64_t count = pages_per_run();
  std::vector<PageNumber> pages;
  for (auto _ : state) {
    state.PauseTiming();
    auto memory = fresh_store();
    if (!growing) {
      PageTracker inactive(PageTracker::State::NotTracking);
      std::vector<PageNumber> room;
      for (uint64_t i = 0; i < count; ++i)
        room.push_back(memory->allocate(4096, false)->page_number());
      for (const PageNumber page : room) memory->free_page(page, inactive);
    }
    pages.clear();
    pages.reserve(count);
    state.ResumeTiming();
    for (uint64_t i = 0; i < count; ++i) {
      auto page = memory->allocate(4096, false);
      if (!page) std::abort();
      pages.push_back(page->page_number());
    }
    state.PauseTiming();
    memory.reset();
    state.ResumeTiming();
  }
  const std::unordered_set<PageNumber, PageNumberHash> distinct(pages.begin(), pages.end());
  if (distinct.size() != count) state.SkipWithError("pages were handed out twice");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}
BENCHMARK(BM_PageStoreAllocate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Frees every page of a full store in random order, merging the regions back whole.
void BM_PageStoreFree(benchmark::State& state) {
  const uint64_t count = pages_per_run();
  bool merged = true;
  for (auto _ : state) {
    state.PauseTiming();
    auto memory = fresh_store();
    std::vector<PageNumber> pages;
    for (uint64_t i = 0; i < count; ++i)
      pages.push_back(memory->allocate(4096, false)->page_number());
    std::shuffle(pages.begin(), pages.end(), std::mt19937_64(11));
    PageTracker inactive(PageTracker::State::NotTracking);
    state.ResumeTiming();
    for (const PageNumber page : pages) memory->free_page(page, inactive);
    state.PauseTiming();
    merged = memory->with_allocators([](const RegionAllocators& allocators) {
      return std::all_of(
          allocators.allocators().begin(), allocators.allocators().end(),
          [](const BuddyAllocator& a) { return a.trailing_free_pages() == a.len(); });
    });
    memory.reset();
    state.ResumeTiming();
  }
  if (!merged) state.SkipWithError("freed pages did not merge back");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}
BENCHMARK(BM_PageStoreFree)->Unit(benchmark::kMillisecond);

// Durable commits of 8 freshly written pages each; the argument selects two-phase commits.
void BM_PageStoreCommit(benchmark::State& state) {
  const bool two_phase = state.range(0) != 0;
  const uint64_t commits = smoke() ? 16 : 512;
  constexpr int kPagesPerCommit = 8;
  uint64_t last_id = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto memory = fresh_store();
    std::vector<PageNumber> previous;
    PageTracker inactive(PageTracker::State::NotTracking);
    state.ResumeTiming();
    for (uint64_t id = 1; id <= commits; ++id) {
      std::vector<PageNumber> written;
      BtreeHeader root;
      for (int i = 0; i < kPagesPerCommit; ++i) {
        auto page = memory->allocate(4096, false);
        if (!page) std::abort();
        std::memset(page->bytes_mut().data(), static_cast<int>(id), 4096);
        root = BtreeHeader{page->page_number(), checksum_of(page->bytes()), id};
        written.push_back(page->page_number());
      }
      if (!memory->commit(root, std::nullopt, id, two_phase, ShrinkPolicy::Default)) std::abort();
      // The previous commit's pages are free once the new one is durable.
      for (const PageNumber page : previous) memory->free_page(page, inactive);
      previous = std::move(written);
    }
    state.PauseTiming();
    last_id = *memory->latest_transaction_id();
    memory.reset();
    state.ResumeTiming();
  }
  if (last_id != commits) state.SkipWithError("commits were lost");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * commits));
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * commits * kPagesPerCommit * 4096));
}
BENCHMARK(BM_PageStoreCommit)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vost
