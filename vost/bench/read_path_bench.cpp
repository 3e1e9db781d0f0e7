// B-tree read path: point lookups and range scans over a bulk-built tree of u64 keys.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>

#include "bench_checks.h"
#include "../tests/tree_store/tree_test_store.h"
#include "tree_store/btree.h"
#include "tree_store/btree_iters.h"

namespace vost {
namespace {

const TreeFormat kFormat{KeyFormat::u64(), std::nullopt};

// Keys 0, 2, 4, ... with 16-byte values, so odd keys are absent; committed and cached.
struct Fixture {
  std::shared_ptr<testing::TestTreeStore> store = std::make_shared<testing::TestTreeStore>();
  std::optional<BtreeHeader> root;
  // 10,000 entries in smoke mode, otherwise a million.
  uint64_t entries = smoke() ? 10'000 : 1'000'000;

  Fixture() {
    testing::Pairs pairs;
    pairs.reserve(entries);
    for (uint64_t k = 0; k < entries; ++k) {
      testing::Bytes value(16, static_cast<uint8_t>(k));
      // Entry `k` is stored under key `2k`, and its value bytes are all the low byte of `k`.
      pairs.emplace_back(testing::u64_key(2 * k), std::move(value));
    }
    root = testing::build_tree(*store, kFormat, pairs);
    store->commit();
  }
};

// A function-local static: built on the first call, before any timed loop, and shared by both
// benchmarks.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_PointLookup(benchmark::State& state) {
  Fixture& f = fixture();
  auto tree = Btree::open(f.root, kFormat, f.store, ReadHint::Committed, nullptr);
  check(tree.has_value(), "open");
  const auto probe = [&](uint64_t key) {
    auto got = tree->get(testing::u64_key(key));
    check(got.has_value(), "lookup error");
    // Yields the first value byte when the key is present, or nullopt when absent. A lookup error
    // aborts through `check`.
    return got->has_value() ? std::optional<uint8_t>((*got)->value()[0]) : std::nullopt;
  };
  // Key 1554 is entry 777, whose value byte is 777 mod 256 = 9. Key 1555 is odd, so it must be
  // absent.
  check(probe(2 * 777) == static_cast<uint8_t>(777) && !probe(2 * 777 + 1).has_value(),
        "lookup result");
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    // Only even keys below `2 * entries` are probed, so every timed lookup finds an entry.
    const uint64_t key = 2 * (rng() % f.entries);
    auto got = tree->get(testing::u64_key(key));
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_PointLookup);

// One full forward scan per iteration; items are entries.
void BM_RangeScan(benchmark::State& state) {
  Fixture& f = fixture();
  uint64_t total = 0;
  for (auto _ : state) {
    BtreeRangeIter iter(KeyBound::unbounded(), KeyBound::unbounded(), f.root->root, f.store,
                        ReadHint::Committed, kFormat);
    uint64_t count = 0;
    uint64_t sum = 0;
    for (;;) {
      auto entry = iter.next();
      check(entry.has_value(), "scan error");
      // The outer optional carries scan errors; an empty inner optional marks the end of the
      // range.
      if (!entry->has_value()) break;
      // The summed first bytes are fed to `DoNotOptimize`, so the reads cannot be dropped.
      sum += (*entry)->value.value()[0];
      ++count;
    }
    check(count == f.entries, "scan count");
    benchmark::DoNotOptimize(sum);
    total += count;
  }
  // Items are all entries visited across iterations, so throughput is reported in entries per
  // second.
  state.SetItemsProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_RangeScan)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vost
