// A memory pool over a fresh localnet chain, with the genesis tranche fanned out to the test key
// so that tests can build transactions on those outputs.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "kzr/core/ids.h"
#include "kzr/node/mempool.h"
#include "support/chain_fixture.h"
#include "support/manual_clock.h"
#include "support/pool_checks.h"

namespace kzr::node::testing {

inline constexpr uint64_t kFixtureStart = 1'800'000'000;
inline constexpr uint64_t kCoinValue = 1'000'000'000;

inline void PrintTo(const MempoolError& error, std::ostream* os) {
  *os << mempool_error_fmt(error);
}

class MempoolFixture : public ::testing::Test {
 protected:
  explicit MempoolFixture(size_t coins = 40) : clock_(kFixtureStart) {
    funding_ = fan_out(coins, kCoinValue);
    coins_ = coins_of(funding_);
    set_limits({});
  }

  void TearDown() override { expect_pool_invariants(pool()); }

  // Starts over with an empty pool under these limits.
  void set_limits(const MempoolLimits& limits) {
    pool_ = std::make_unique<Mempool>(limits, clock_.clock());
  }
  [[nodiscard]] Mempool& pool() { return *pool_; }

  [[nodiscard]] const storage::ChainStore& store() const { return chain_.store(); }

  // A one-in-one-out spend of `coin` paying `fee`; 7342 bytes.
  [[nodiscard]] core::Transaction spend(const Spendable& coin, uint64_t fee) const {
    const Spendable inputs[] = {coin};
    return signed_spend(inputs, {pay_test(coin.out.value - fee)});
  }

  // A spend of `coin` into `outputs` equal outputs, the rest (after `fee`) split between them.
  [[nodiscard]] core::Transaction split(const Spendable& coin, size_t outputs, uint64_t fee) const {
    const Spendable inputs[] = {coin};
    std::vector<core::TxOut> outs(outputs, pay_test((coin.out.value - fee) / outputs));
    outs[0].value += (coin.out.value - fee) % outputs;
    return signed_spend(inputs, std::move(outs));
  }

  // Both check the pool's invariants after the call.
  Hash256 admit(core::Transaction tx) {
    auto added = pool().add(std::move(tx), store());
    EXPECT_TRUE(added.has_value()) << mempool_error_fmt(added.error());
    expect_pool_invariants(pool());
    return added ? added->txid : Hash256{};
  }

  // Admits the funding transaction; every coin then has it as a pooled parent.
  void admit_funding() { admit(funding_); }
  // Mines the funding transaction into the next block; the coins are then the chain's.
  void mine_funding() { mine({funding_}); }
  // Mines `txs` into a block on the tip.
  void mine(std::vector<core::Transaction> txs) { chain_.builder().extend(std::move(txs)); }

  [[nodiscard]] std::string refusal(core::Transaction tx) {
    auto added = pool().add(std::move(tx), store());
    expect_pool_invariants(pool());
    if (added) return "admitted";
    return mempool_error_fmt(added.error());
  }

  TestChain chain_;
  ManualClock clock_;
  std::unique_ptr<Mempool> pool_;
  core::Transaction funding_;
  std::vector<Spendable> coins_;
};

}  // namespace kzr::node::testing
