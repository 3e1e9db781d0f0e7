// Binary-search lookups in full 4 KiB node pages: each lookup opens the checked view over the
// page and searches it, as a tree descent does at every level.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench_checks.h"
#include "tree_store/btree_base.h"
#include "tree_store/page_builder.h"

namespace vost {
namespace {

using Bytes = std::vector<uint8_t>;
// Page number given to every accessor open below; the page bytes only ever live in a local buffer.
constexpr size_t PAGE = 4096;
constexpr PageNumber NUMBER{0, 1, 0};

// Sorted distinct keys of `width` random bytes (or u64 values when `numeric`).
std::vector<Bytes> sorted_keys(size_t count, size_t width, bool numeric, std::mt19937_64& rng) {
  std::vector<Bytes> keys;
  while (keys.size() < count) {
    Bytes key(width);
    const uint64_t v = rng();
    // Every byte takes its own fresh `rng()` draw. `v` is drawn first and used only when `numeric`
    // is set.
    for (size_t i = 0; i < width; ++i) key[i] = static_cast<uint8_t>(rng() >> (8 * (i % 8)));
    if (numeric) {
      // Numeric keys get their first 8 bytes replaced by `v`, least significant byte first.
      for (size_t i = 0; i < 8; ++i) key[i] = static_cast<uint8_t>(v >> (8 * i));
    }
    keys.push_back(std::move(key));
  }
  const KeyKind kind = numeric ? KeyKind::U64 : KeyKind::Bytes;
  // Sorting with `compare_keys` for the same kind the page uses means position `i` in `keys` is
  // also the pair's slot in the written page.
  const auto less = [kind](const Bytes& a, const Bytes& b) { return compare_keys(kind, a, b) < 0; };
  std::sort(keys.begin(), keys.end(), less);
  // Duplicates are dropped after sorting, so fewer than `count` keys can come back. The checks
  // below compare against `keys.size()`, not `count`.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// Lookups of stored keys in random order in one full leaf.
void leaf_lookups(benchmark::State& state, KeyFormat format, size_t key_width,
                  std::optional<uint32_t> value_width, size_t value_len) {
  std::mt19937_64 rng(7);
  // Space per pair is key plus value, plus 4 bytes for each side without a fixed width. For
  // example, a variable 16-byte key with a variable 16-byte value gives 16 + 16 + 4 + 4 = 40, so
  // (4096 - 4) / 40 = 102 pairs.
  const uint64_t per_pair =
      key_width + value_len + (format.fixed_width() ? 0 : 4) + (value_width ? 0 : 4);
  const size_t count = (PAGE - 4) / per_pair;
  const std::vector<Bytes> keys = sorted_keys(count, key_width, format.kind == KeyKind::U64, rng);
  const Bytes value(value_len, 0x5A);
  std::vector<LeafPair> pairs;
  for (const Bytes& key : keys) pairs.push_back({key, value});
  Bytes page(PAGE);
  write_leaf_page(page, format.fixed_width(), value_width, pairs);

  const auto leaf = LeafAccessor::open(page, NUMBER, format.fixed_width(), value_width);
  check(leaf.has_value() && leaf->num_pairs() == keys.size(), "leaf opens");
  // Full means one more pair of the same size would no longer fit in the page.
  check(leaf->total_length() + per_pair > PAGE, "leaf is full");
  // Before timing, every key must be found at its sorted position.
  for (size_t i = 0; i < keys.size(); ++i) {
    const auto found = leaf->leaf_find(format, keys[i]);
    check(found.has_value() && found->found && found->position == i, "every key is found");
  }

  // Random slots are drawn up front, so the timed loop pays no RNG cost. It cycles through 4096 of
  // them, or 64 in smoke mode.
  std::vector<size_t> order(smoke() ? 64 : 4096);
  for (size_t& i : order) i = rng() % keys.size();
  size_t next = 0;
  for (auto _ : state) {
    // The view is reopened each iteration on purpose. Opening it once outside the loop would leave
    // the open's checks out of the measured time.
    const auto view = LeafAccessor::open(page, NUMBER, format.fixed_width(), value_width);
    const auto found = view->leaf_find(format, keys[order[next]]);
    benchmark::DoNotOptimize(found);
    next = next + 1 == order.size() ? 0 : next + 1;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["pairs"] = static_cast<double>(keys.size());
}

void BM_LeafFindBytes16(benchmark::State& state) {
  leaf_lookups(state, KeyFormat::bytes(), 16, std::nullopt, 16);
}
BENCHMARK(BM_LeafFindBytes16);

void BM_LeafFindU64(benchmark::State& state) { leaf_lookups(state, KeyFormat::u64(), 8, 8, 8); }
BENCHMARK(BM_LeafFindU64);

void BM_BranchChildForBytes16(benchmark::State& state) {
  std::mt19937_64 rng(9);
  // Sized to fill the page: (4096 - 32) / (24 + 4 + 16) = 4064 / 44 = 92 separator keys.
  const size_t count = (PAGE - 32) / (24 + 4 + 16);
  const std::vector<Bytes> keys = sorted_keys(count, 16, false, rng);
  std::vector<BranchChild> children;
  // `<=` builds `keys.size() + 1` children, one more than the separators. Child `i` gets index
  // `i`, which the check below relies on.
  for (size_t i = 0; i <= keys.size(); ++i) {
    children.push_back({PageNumber{0, static_cast<uint32_t>(i), 0}, i});
  }
  // These spans point into `keys`, which must stay alive while the page is written.
  const std::vector<std::span<const uint8_t>> views(keys.begin(), keys.end());
  Bytes page(PAGE);
  write_branch_page(page, std::nullopt, children, views);
  const auto branch = BranchAccessor::open(page, NUMBER, std::nullopt);
  check(branch.has_value() && branch->num_keys() == keys.size(), "branch opens");
  for (size_t i = 0; i < keys.size(); ++i) {
    const auto child = branch->branch_child_for_key(KeyFormat::bytes(), keys[i]);
    // Looking up separator `i` itself must select child `i`.
    check(child.has_value() && child->index == i, "each separator leads to its child");
  }

  std::vector<size_t> order(smoke() ? 64 : 4096);
  for (size_t& i : order) i = rng() % keys.size();
  size_t next = 0;
  for (auto _ : state) {
    const auto view = BranchAccessor::open(page, NUMBER, std::nullopt);
    const auto child = view->branch_child_for_key(KeyFormat::bytes(), keys[order[next]]);
    benchmark::DoNotOptimize(child);
    next = next + 1 == order.size() ? 0 : next + 1;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["keys"] = static_cast<double>(keys.size());
}
BENCHMARK(BM_BranchChildForBytes16);

}  // namespace
}  // namespace vost
