// The memory pool's three invariants, checked from the outside.
#pragma once

#include <gtest/gtest.h>

#include "kzr/core/tx.h"
#include "kzr/node/keyed_hash.h"
#include "kzr/node/mempool.h"

namespace kzr::node::testing {

// Every input of every entry has a `spenders` record naming that entry and no other record
// exists (so no two entries spend one outpoint); `total_bytes` is the sum of the sizes; every
// entry is stored under its own txid with its own size.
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
}

}  // namespace kzr::node::testing
