// What admission to the memory pool adds to the signature checks it cannot avoid, and what the
// upkeep after a new tip costs against admission.
//
// Localnet, one run: a block whose transaction fans the genesis tranche out to N outputs of one
// key (N = 256; 4 with KZR_BENCH_SMOKE=1), 60 empty blocks after it so that the next block's
// context reads its full window of 61 headers (none in the smoke run), and N signed one-input,
// one-output spends of the N outputs.
// Each iteration times:
//   T_verify      verify_signature of the N spends' signatures over their precomputed sighashes
//   T_admit       admitting the N spends to an empty pool
//   T_revalidate  revalidate_for_tip of that pool (the chain has not moved: every entry passes)
// Goals: T_admit <= 1.3 T_verify ("admit_per_verify") and T_revalidate <= 0.25 T_admit
// ("revalidate_per_admit"); the smoke run checks no goal.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench_support.h"
#include "kzr/core/ids.h"
#include "kzr/crypto/signature.h"
#include "kzr/node/mempool.h"
#include "support/chain_fixture.h"

namespace kzr::node {
namespace {

using bench::require;
using bench::seconds_since;
using bench::smoke;
using bench::SteadyClock;

struct Workload {
  testing::TestChain chain;
  std::vector<core::Transaction> spends;
  std::vector<crypto::Hash256> sighashes;
  crypto::PublicKey key = crypto::public_key_of(testing::test_key());
};

Workload& workload() {
  // Destroyed at exit, which removes the chain's temporary directory.
  static const std::unique_ptr<Workload> instance = [] {
    auto w = std::make_unique<Workload>();
    const size_t n = smoke() ? 4 : 256;
    const core::Transaction funding = testing::fan_out(n, 1'000'000'000);
    w->chain.builder().extend({funding});
    for (int i = 0; i < (smoke() ? 0 : 60); ++i) w->chain.builder().extend();
    for (const auto& coin : testing::coins_of(funding)) {
      const testing::Spendable inputs[] = {coin};
      w->spends.push_back(
          testing::signed_spend(inputs, {testing::pay_test(coin.out.value - 10'000)}));
      const std::vector<core::TxOut> spent = {coin.out};
      w->sighashes.push_back(
          core::input_sighash(w->spends.back(), w->chain.store().genesis_hash(), 0, spent));
    }
    return w;
  }();
  return *instance;
}

void BM_MempoolAdmission(benchmark::State& state) {
  Workload& w = workload();
  const auto context =
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(core::TX_SIGNATURE_CONTEXT.data()),
                               core::TX_SIGNATURE_CONTEXT.size());
  double t_verify = 0, t_admit = 0, t_revalidate = 0;
  bool checked = false;
  for (auto _ : state) {
    auto start = SteadyClock::now();
    size_t verified = 0;
    for (size_t i = 0; i < w.spends.size(); ++i) {
      const auto& witness = std::get<core::SingleWitness>(w.spends[i].witnesses[0]);
      verified += crypto::verify_signature(w.key, w.sighashes[i].span(), context, witness.signature)
                      ? 1
                      : 0;
    }
    const double verify = seconds_since(start);

    Mempool pool;
    start = SteadyClock::now();
    for (const auto& tx : w.spends) benchmark::DoNotOptimize(pool.add(tx, w.chain.store()));
    const double admit = seconds_since(start);

    start = SteadyClock::now();
    const auto dropped = pool.revalidate_for_tip(w.chain.store());
    const double revalidate = seconds_since(start);

    if (!checked) {
      require(verified == w.spends.size(), "a signature did not verify");
      require(pool.size() == w.spends.size(), "a spend was not admitted");
      require(dropped.empty() && pool.size() == w.spends.size(), "revalidation dropped a spend");
      checked = true;
    }
    t_verify += verify;
    t_admit += admit;
    t_revalidate += revalidate;
    state.SetIterationTime(admit);
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["T_verify_ms"] = 1000 * t_verify / iterations;
  state.counters["T_admit_ms"] = 1000 * t_admit / iterations;
  state.counters["T_revalidate_ms"] = 1000 * t_revalidate / iterations;
  state.counters["admit_per_verify"] = t_admit / t_verify;
  state.counters["revalidate_per_admit"] = t_revalidate / t_admit;
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(w.spends.size()));
}
BENCHMARK(BM_MempoolAdmission)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kzr::node
