// The memory pool's invariants, checked from the outside.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "kzr/core/tx.h"
#include "kzr/node/keyed_hash.h"
#include "kzr/node/mempool.h"

namespace kzr::node::testing {

inline std::string u128_text(unsigned __int128 value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

// Every input of every entry has a `spenders` record naming that entry and no other record
// exists (so no two entries spend one outpoint); `total_bytes` is the sum of the sizes; every
// entry is stored under its own txid with its own size. Every entry's package record holds the
// fees (exact) and sizes summed over its `descendants`, and a rate equal to the fee rate of the
// saturating fee sum; `eviction_order` holds (package rate, txid) of every entry and nothing
// else.
inline void expect_pool_invariants(const Mempool& pool) {
  uint64_t bytes = 0;
  size_t inputs = 0;
  for (const auto& [id, entry] : pool.entries()) {
    EXPECT_EQ(entry.txid, id);
    EXPECT_EQ(entry.size, core::tx_size(entry.tx));
    bytes += entry.size;
    for (const auto& input : entry.tx.inputs) {
      ++inputs;
      const auto it = pool.spenders().find(input);
      ASSERT_NE(it, pool.spenders().end()) << "input without spender record";
      EXPECT_EQ(it->second, id) << "spender record names another entry";
    }
  }
  EXPECT_EQ(pool.spenders().size(), inputs) << "spender records without an entry";
  EXPECT_EQ(pool.total_bytes(), bytes);

  for (const auto& [id, entry] : pool.entries()) {
    const auto recorded = pool.packages().find(id);
    ASSERT_NE(recorded, pool.packages().end()) << "entry without package record";
    unsigned __int128 fees = 0;
    uint64_t saturated = 0;
    uint64_t package_bytes = 0;
    for (const Hash256& member : pool.descendants(id)) {
      const MempoolEntry& m = pool.entries().at(member);
      fees += m.fee;
      saturated = m.fee > UINT64_MAX - saturated ? UINT64_MAX : saturated + m.fee;
      package_bytes += m.size;
    }
    const MempoolPackage& package = recorded->second;
    EXPECT_EQ(u128_text(package.fees), u128_text(fees)) << "package fees of " << id.to_hex();
    EXPECT_EQ(package.bytes, package_bytes) << "package bytes of " << id.to_hex();
    EXPECT_EQ(package.rate, fee_rate(saturated, package_bytes))
        << "package rate of " << id.to_hex();
    EXPECT_TRUE(pool.eviction_order().contains({package.rate, id}))
        << "eviction order misses " << id.to_hex();
  }
  EXPECT_EQ(pool.packages().size(), pool.entries().size()) << "package records without an entry";
  EXPECT_EQ(pool.eviction_order().size(), pool.entries().size())
      << "eviction order names other entries";
}

}  // namespace kzr::node::testing
