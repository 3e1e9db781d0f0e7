// Coins of the test key for the in-process benchmarks: confirmed on a test chain, so that spends
// of them are admitted to a memory pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kzr/core/tx.h"
#include "support/chain_fixture.h"

namespace kzr::node::bench {

// `count` coins of `value` on `chain`: one fan-out of the tranche when they fit in `fan_out`
// outputs, otherwise a first fan-out whose outputs are fanned out again (`fan_out` each) in the
// next block.
inline std::vector<testing::Spendable> chain_coins(testing::TestChain& chain, size_t count,
                                                   uint64_t value, size_t fan_out) {
  if (count <= fan_out) {
    const core::Transaction funding = testing::fan_out(count, value);
    chain.builder().extend({funding});
    return testing::coins_of(funding);
  }
  const size_t groups = (count + fan_out - 1) / fan_out;
  const core::Transaction first = testing::fan_out(groups, value * fan_out + 1'000'000);
  chain.builder().extend({first});
  std::vector<core::Transaction> second;
  for (const testing::Spendable& coin : testing::coins_of(first)) {
    const testing::Spendable inputs[] = {coin};
    second.push_back(
        testing::signed_spend(inputs, std::vector<core::TxOut>(fan_out, testing::pay_test(value))));
  }
  chain.builder().extend(second);
  std::vector<testing::Spendable> coins;
  for (const core::Transaction& tx : second) {
    for (const testing::Spendable& coin : testing::coins_of(tx)) coins.push_back(coin);
  }
  coins.resize(count);
  return coins;
}

}  // namespace kzr::node::bench
