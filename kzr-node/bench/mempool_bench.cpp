// What admission to the memory pool adds to the signature checks it cannot avoid, what the
// upkeep after a new tip costs against admission, and what a full pool adds to admission.
//
// BM_MempoolAdmission. Localnet, one run: a block whose transaction fans the genesis tranche out
// to N outputs of one key (N = 256; 4 with KZR_BENCH_SMOKE=1), 60 empty blocks after it so that
// the next block's context reads its full window of 61 headers (none in the smoke run), and N
// signed one-input, one-output spends of the N outputs.
// Each iteration times:
//   T_verify      verify_signature of the N spends' signatures over their precomputed sighashes
//   T_admit       admitting the N spends to an empty pool
//   T_revalidate  revalidate_for_tip of that pool (the chain has not moved: every entry passes)
// Goals: T_admit <= 1.3 T_verify ("admit_per_verify") and T_revalidate <= 0.25 T_admit
// ("revalidate_per_admit"); the smoke run checks no goal.
//
// BM_MempoolFullAdmission. Localnet, one run: the genesis tranche fanned out over two blocks to
// F + 2 outputs (F = 9,000; 40 with KZR_BENCH_SMOKE=1), F signed one-input, one-output spends
// (7,342 bytes each) with distinct fees admitted to a pool whose `max_bytes` is F × 7,342, so
// that it is full, and two more spends: one paying well above every pooled rate, one paying the
// minimum relay fee (below every pooled rate). Each iteration times:
//   T_empty    admitting the well-paying spend to an empty pool with the same limits
//   T_accept   admitting it to the full pool, which evicts the cheapest entry
//   T_refuse   offering the minimum-fee spend to the full pool, refused with MempoolFull
// and, untimed, puts the full pool back as it was. Goals: T_accept <= 2 T_empty
// ("accept_per_empty") and T_refuse <= 2 T_empty ("refuse_per_empty"); the smoke run checks no
// goal.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "chain_coins.h"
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

constexpr size_t kFullEntries = 9'000;
constexpr size_t kSmokeEntries = 40;
constexpr size_t kFanOut = 1'000;  // outputs per second-level fan-out transaction
constexpr uint64_t kFullCoinValue = 100'000'000;
constexpr uint64_t kSpendBytes = 7'342;

struct FullWorkload {
  testing::TestChain chain;
  std::unique_ptr<Mempool> pool;
  MempoolLimits limits;
  core::Transaction accepted;  // pays more than every pooled spend
  core::Transaction refused;   // pays the minimum relay fee, less than every pooled spend
  core::Transaction cheapest;  // the pooled spend with the lowest fee
};

// One-input, one-output spends of `coins`, spend i paying `fees[i]`, signed on a few threads:
// signing thousands of them dominates building the workload.
std::vector<core::Transaction> signed_spends(const std::vector<testing::Spendable>& coins,
                                             const std::vector<uint64_t>& fees) {
  std::vector<core::Transaction> spends(coins.size());
  const size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
  {
    std::vector<std::jthread> threads;
    for (size_t t = 0; t < workers; ++t) {
      threads.emplace_back([&, t] {
        for (size_t i = t; i < coins.size(); i += workers) {
          const testing::Spendable inputs[] = {coins[i]};
          spends[i] =
              testing::signed_spend(inputs, {testing::pay_test(coins[i].out.value - fees[i])});
        }
      });
    }
  }
  return spends;
}

FullWorkload& full_workload() {
  // Destroyed at exit, which removes the chain's temporary directory.
  static const std::unique_ptr<FullWorkload> instance = [] {
    auto w = std::make_unique<FullWorkload>();
    const size_t n = smoke() ? kSmokeEntries : kFullEntries;
    const auto coins = bench::chain_coins(w->chain, n + 2, kFullCoinValue, kFanOut);
    // Distinct fees from 20,000 atoms up (rates from 2,724/kB), the cheapest first.
    std::vector<uint64_t> fees(n + 2);
    for (size_t i = 0; i < n; ++i) fees[i] = 20'000 + 10 * i;
    fees[n] = 1'000'000;
    fees[n + 1] = kSpendBytes;
    auto spends = signed_spends(coins, fees);
    w->refused = std::move(spends[n + 1]);
    w->accepted = std::move(spends[n]);
    spends.resize(n);
    w->cheapest = spends[0];

    w->limits.max_bytes = n * kSpendBytes;
    w->pool = std::make_unique<Mempool>(w->limits);
    for (core::Transaction& tx : spends) {
      require(w->pool->add(std::move(tx), w->chain.store()).has_value(), "a spend was refused");
    }
    require(w->pool->size() == n && w->pool->total_bytes() == w->limits.max_bytes,
            "the pool is not full");
    return w;
  }();
  return *instance;
}

void BM_MempoolFullAdmission(benchmark::State& state) {
  FullWorkload& w = full_workload();
  Mempool& full = *w.pool;
  const auto& store = w.chain.store();
  const crypto::Hash256 accepted_id = core::txid(w.accepted);
  const crypto::Hash256 cheapest_id = core::txid(w.cheapest);
  Mempool empty(w.limits);
  // The next block's context is read once per pool and tip; neither figure should carry it.
  require(empty.add(w.accepted, store).has_value(), "the empty pool refused the spend");
  empty.remove(accepted_id);

  double t_empty = 0, t_accept = 0, t_refuse = 0;
  bool checked = false;
  for (auto _ : state) {
    auto start = SteadyClock::now();
    const auto into_empty = empty.add(w.accepted, store);
    const double empty_time = seconds_since(start);

    start = SteadyClock::now();
    const auto into_full = full.add(w.accepted, store);
    const double accept_time = seconds_since(start);

    start = SteadyClock::now();
    const auto refusal = full.add(w.refused, store);
    const double refuse_time = seconds_since(start);

    if (!checked) {
      require(into_empty.has_value() && empty.size() == 1, "the empty pool refused the spend");
      require(into_full.has_value() && full.contains(accepted_id) && !full.contains(cheapest_id),
              "the full pool did not take the spend in place of the cheapest");
      require(!refusal && refusal.error().kind == MempoolError::Kind::MempoolFull,
              "the full pool did not refuse the minimum-fee spend");
      require(full.size() == w.pool->limits().max_bytes / kSpendBytes, "the pool lost entries");
      checked = true;
    }
    empty.remove(accepted_id);
    full.remove(accepted_id);
    require(full.add(w.cheapest, store).has_value(), "the cheapest spend did not come back");

    t_empty += empty_time;
    t_accept += accept_time;
    t_refuse += refuse_time;
    state.SetIterationTime(empty_time + accept_time + refuse_time);
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["pool_entries"] = static_cast<double>(full.size());
  state.counters["T_empty_ms"] = 1000 * t_empty / iterations;
  state.counters["T_accept_ms"] = 1000 * t_accept / iterations;
  state.counters["T_refuse_ms"] = 1000 * t_refuse / iterations;
  state.counters["accept_per_empty"] = t_accept / t_empty;
  state.counters["refuse_per_empty"] = t_refuse / t_empty;
}
BENCHMARK(BM_MempoolFullAdmission)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kzr::node
