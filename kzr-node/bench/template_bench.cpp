// What building a block template costs beyond hashing the block it selects.
//
// Localnet, one run: the genesis tranche fanned out over two blocks to N outputs of one key
// (N = 9,100, which fills the pool to its byte bound; 8 with KZR_BENCH_SMOKE=1), and N signed
// one-input, one-output spends of them (7,342 bytes each) with varied fees, admitted to a pool.
// Each iteration times:
//   T_template  build_block_template on that pool (about 535 transactions fit the template)
//   T_hash      the wtxids and merkle root of the same block's transactions, computed directly
//   T_lock      taking the pool's lock and selecting, which is how long the template holds it
// Goal: T_template <= 1.5 T_hash ("template_per_hash"). Also reported: the pool's heap use
// (glibc's `mallinfo2`, in-use plus mapped bytes, before the spends exist and once the pool
// holds them) as a ratio to the pool's `total_bytes` ("heap_per_pool_byte", goal <= 1.5). The
// smoke run checks no goal.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench_support.h"
#include "chain_coins.h"
#include "kzr/core/ids.h"
#include "kzr/node/block_template.h"
#include "kzr/node/guarded.h"
#include "kzr/node/mempool.h"
#include "support/chain_fixture.h"

namespace kzr::node {
namespace {

using bench::require;
using bench::seconds_since;
using bench::smoke;
using bench::SteadyClock;

uint64_t heap_bytes() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

constexpr uint64_t kCoinValue = 100'000'000;
constexpr size_t kFullSpends = 9'100;
constexpr size_t kSmokeSpends = 8;
constexpr size_t kFanOut = 910;  // outputs per second-level fan-out transaction

struct Workload {
  testing::TestChain chain;
  Guarded<Mempool> pool;
  uint64_t pool_heap = 0;
  core::Lock payout = testing::test_lock();
};

Workload& workload() {
  // Destroyed at exit, which removes the chain's temporary directory.
  static const std::unique_ptr<Workload> instance = [] {
    auto w = std::make_unique<Workload>();
    const size_t n = smoke() ? kSmokeSpends : kFullSpends;
    const auto coins = bench::chain_coins(w->chain, n, kCoinValue, kFanOut);
    const uint64_t before = heap_bytes();
    {
      std::vector<core::Transaction> spends;
      spends.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        const testing::Spendable inputs[] = {coins[i]};
        const uint64_t fee = 10'000 + (i * 7'919) % 20'000;
        spends.push_back(
            testing::signed_spend(inputs, {testing::pay_test(coins[i].out.value - fee)}));
      }
      auto pool = w->pool.lock();
      for (core::Transaction& tx : spends) {
        require(pool->add(std::move(tx), w->chain.store()).has_value(), "a spend was refused");
      }
    }
    w->pool_heap = heap_bytes() - before;
    return w;
  }();
  return *instance;
}

void BM_BlockTemplate(benchmark::State& state) {
  Workload& w = workload();
  double t_template = 0, t_hash = 0, t_lock = 0;
  bool checked = false;
  for (auto _ : state) {
    auto start = SteadyClock::now();
    const auto built = build_block_template(w.chain.store(), w.pool, w.payout, kEmbeddedMinerTag);
    const double build = seconds_since(start);
    require(built.has_value(), "the template failed");
    const auto& txs = built->block.txs;

    start = SteadyClock::now();
    std::vector<crypto::Hash256> wtxids;
    wtxids.reserve(txs.size());
    for (const core::Transaction& tx : txs) wtxids.push_back(core::wtxid(tx));
    const crypto::Hash256 root = core::merkle_root_of_wtxids(wtxids);
    const double hash = seconds_since(start);

    start = SteadyClock::now();
    const size_t selected = w.pool.lock()->select_for_block(TEMPLATE_TX_BYTES).size();
    const double lock = seconds_since(start);

    if (!checked) {
      require(root == built->block.header.merkle_root, "the merkle roots differ");
      require(selected + 1 == txs.size(), "the selections differ");
      uint64_t bytes = 0;
      for (size_t i = 1; i < txs.size(); ++i) bytes += core::tx_size(txs[i]);
      require(
          bytes <= TEMPLATE_TX_BYTES &&
              bytes + 7'342 > std::min<uint64_t>(TEMPLATE_TX_BYTES, w.pool.lock()->total_bytes()),
          "the template is not full");
      checked = true;
    }
    t_template += build;
    t_hash += hash;
    t_lock += lock;
    state.SetIterationTime(build);
  }
  const double iterations = static_cast<double>(state.iterations());
  const uint64_t pool_bytes = w.pool.lock()->total_bytes();
  state.counters["T_template_ms"] = 1000 * t_template / iterations;
  state.counters["T_hash_ms"] = 1000 * t_hash / iterations;
  state.counters["T_lock_ms"] = 1000 * t_lock / iterations;
  state.counters["template_per_hash"] = t_template / t_hash;
  state.counters["pool_entries"] = static_cast<double>(w.pool.lock()->size());
  state.counters["pool_MB"] = static_cast<double>(pool_bytes) / 1e6;
  state.counters["heap_per_pool_byte"] =
      static_cast<double>(w.pool_heap) / static_cast<double>(pool_bytes);
}
BENCHMARK(BM_BlockTemplate)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kzr::node
