// B-tree mutation throughput on the page store over the in-memory backend: inserts and removes
// of 36-byte keys with 57-byte values (an unspent-output entry), in ascending and in random
// order, either all in one write transaction (pages edited in place once written) or with a
// commit every 1000 operations (each first change of a committed page copies it; the commit
// finalizes the checksums and releases the replaced pages). KZR_BENCH_SMOKE=1 shrinks every run
// to 2000 entries.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "bench_checks.h"
#include "db/store_pages.h"
#include "page_store/page_manager.h"
#include "tree_store/btree.h"
#include "tree_store/btree_mutator.h"
#include "vost/testing/memory_backend.h"

namespace vost {
namespace {

constexpr size_t KEY_SIZE = 36;
constexpr size_t VALUE_SIZE = 57;

size_t entries_per_run() { return smoke() ? 2000 : 100000; }

std::vector<uint8_t> key_of(uint64_t i) {
  std::vector<uint8_t> key(KEY_SIZE, 0x5A);
  // Big-endian in the first bytes, so that ascending numbers are ascending keys.
  for (size_t b = 0; b < 8; ++b) key[b] = static_cast<uint8_t>(i >> (56 - 8 * b));
  return key;
}

// One tree on a fresh page store, written by a chain of write transactions.
class Bench {
 public:
  Bench() {
    PageStoreOptions options;
    options.cache_bytes = uint64_t{1} << 30;
    auto opened = open_page_store(std::make_unique<testing::MemoryBackend>(), options);
    if (!opened) std::abort();
    memory_ = *opened;
    memory_->reset_allocators_for_repair();
    begin();
  }

  void insert(std::span<const uint8_t> key, std::span<const uint8_t> value) {
    BtreeMut tree{root_, *pages_, freed_, format_};
    auto result = btree_insert(tree, key, value);
    if (!result) std::abort();
  }
  void remove(std::span<const uint8_t> key) {
    BtreeMut tree{root_, *pages_, freed_, format_};
    auto result = btree_remove(tree, key);
    if (!result || !result->has_value()) std::abort();
  }
  void commit() {
    if (root_.has_value() && root_->checksum == DEFERRED_CHECKSUM) {
      const UntypedBtree tree{root_, format_.fixed_key_size(), format_.fixed_value_size,
                              std::shared_ptr<TreeMemory>(&*pages_, [](TreeMemory*) {})};
      auto checksum = finalize_dirty_checksums(tree, root_->root);
      if (!checksum) std::abort();
      root_->checksum = *checksum;
    }
    if (!memory_->commit(root_, std::nullopt, ++transaction_id_, false, ShrinkPolicy::Never)) {
      std::abort();
    }
    PageTracker inactive(PageTracker::State::NotTracking);
    for (const PageNumber page : freed_) memory_->free_page(page, inactive);
    freed_.clear();
    begin();
  }
  [[nodiscard]] uint64_t length() const { return root_ ? root_->length : 0; }

 private:
  void begin() {
    pages_.emplace(PageAllocator{memory_, std::make_shared<UncommittedPages>(), false},
                   PageTracker::new_tracking());
  }

  std::shared_ptr<TransactionalMemory> memory_;
  std::optional<TransactionPages> pages_;
  std::optional<BtreeHeader> root_;
  std::vector<PageNumber> freed_;
  TreeFormat format_{KeyFormat::bytes(), std::nullopt};
  uint64_t transaction_id_ = 0;
};

std::vector<uint64_t> order_of(bool random, size_t n, uint64_t seed) {
  std::vector<uint64_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  if (random) std::shuffle(order.begin(), order.end(), std::mt19937_64(seed));
  return order;
}

// Args: random order (0/1), operations per transaction (0: all in one).
void BM_Insert(benchmark::State& state) {
  const bool random = state.range(0) != 0;
  const auto per_commit = static_cast<size_t>(state.range(1));
  const size_t n = entries_per_run();
  const std::vector<uint64_t> order = order_of(random, n, 7);
  const std::vector<uint8_t> value(VALUE_SIZE, 0xC3);
  uint64_t length = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto bench = std::make_unique<Bench>();
    state.ResumeTiming();
    for (size_t i = 0; i < n; ++i) {
      bench->insert(key_of(order[i]), value);
      if (per_commit != 0 && (i + 1) % per_commit == 0) bench->commit();
    }
    state.PauseTiming();
    length = bench->length();
    bench.reset();
    state.ResumeTiming();
  }
  if (length != n) state.SkipWithError("the tree does not hold every inserted key");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_Insert)
    ->ArgNames({"random", "per_txn"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1000})
    ->Args({1, 1000})
    ->Unit(benchmark::kMillisecond);

void BM_Remove(benchmark::State& state) {
  const bool random = state.range(0) != 0;
  const auto per_commit = static_cast<size_t>(state.range(1));
  const size_t n = entries_per_run();
  const std::vector<uint64_t> fill = order_of(true, n, 3);
  const std::vector<uint64_t> order = order_of(random, n, 9);
  const std::vector<uint8_t> value(VALUE_SIZE, 0xC3);
  uint64_t length = 1;
  for (auto _ : state) {
    state.PauseTiming();
    auto bench = std::make_unique<Bench>();
    for (const uint64_t k : fill) bench->insert(key_of(k), value);
    bench->commit();
    state.ResumeTiming();
    for (size_t i = 0; i < n; ++i) {
      bench->remove(key_of(order[i]));
      if (per_commit != 0 && (i + 1) % per_commit == 0) bench->commit();
    }
    state.PauseTiming();
    length = bench->length();
    bench.reset();
    state.ResumeTiming();
  }
  if (length != 0) state.SkipWithError("keys were left in the tree");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_Remove)
    ->ArgNames({"random", "per_txn"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1000})
    ->Args({1, 1000})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vost
