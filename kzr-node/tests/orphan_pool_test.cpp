/*
 * Tests TxOrphanPool, which holds transactions whose parents are unknown, keyed by txid, each with
 * its add time from an injected ManualClock, an optional source id and the set of missing parent
 * hashes. Expiry and eviction are checked only through insert, so each test moves the clock
 * between inserts to put entries in a set age order. The cases cover refusal of empty missing sets
 * and oversized transactions, the 1200-second expiry, the per-source and total caps (oldest time
 * first, smallest txid on ties), duplicate inserts and take_children.
 */
#include "kzr/node/orphan_pool.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "kzr/core/ids.h"
#include "support/manual_clock.h"

namespace kzr::node {
namespace {

using crypto::Hash256;
using testing::ManualClock;

// Start time in seconds; tests set or advance the clock relative to it.
constexpr uint64_t kStart = 1'700'000'000;

// Tags 1, 2 and 3 give different parent hashes, so a test can pick which parent a transaction
// waits on.
Hash256 hash_of(uint8_t tag) {
  Hash256::Bytes bytes{};
  bytes[0] = tag;
  bytes[31] = 0xee;
  return Hash256(bytes);
}

// A transaction spending output `n` of `parent`, `extra_bytes` long in its extra field (no
// structure check runs here). Its full encoding is 63 + extra_bytes bytes.
core::Transaction orphan_tx(uint32_t n, size_t extra_bytes = 0, uint8_t parent = 1) {
  // One input and no outputs; varying n gives each transaction its own txid under the same parent.
  core::Transaction tx;
  tx.inputs.push_back(core::OutPoint{{hash_of(parent)}, n});
  tx.extra.assign(extra_bytes, 0xab);
  return tx;
}

HashSet<Hash256> missing(std::initializer_list<uint8_t> tags) {
  HashSet<Hash256> set;
  for (uint8_t tag : tags) set.insert(hash_of(tag));
  return set;
}

// Both sized transactions come from source 7; the empty missing set is refused even though that
// transaction is small.
TEST(TxOrphanPool, RefusesEmptyMissingSetsAndOversizedTransactions) {
  ManualClock clock(kStart);
  TxOrphanPool pool(clock.clock());
  // 63 bytes of fixed encoding plus MAX_ORPHAN_TX_SIZE - 63 extra bytes is exactly the limit; the
  // next case is one byte over.
  const core::Transaction exact = orphan_tx(0, MAX_ORPHAN_TX_SIZE - 63);
  ASSERT_EQ(core::tx_size(exact), MAX_ORPHAN_TX_SIZE);
  const core::Transaction over = orphan_tx(1, MAX_ORPHAN_TX_SIZE - 62);
  ASSERT_EQ(core::tx_size(over), MAX_ORPHAN_TX_SIZE + 1);

  EXPECT_TRUE(pool.insert(exact, missing({1}), 7));
  EXPECT_FALSE(pool.insert(over, missing({1}), 7));
  EXPECT_FALSE(pool.insert(orphan_tx(2), {}, 7));
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_TRUE(pool.contains(core::txid(exact)));
}

TEST(TxOrphanPool, EntriesExpireAtTheNextInsertionAfter1200Seconds) {
  ManualClock clock(kStart);
  TxOrphanPool pool(clock.clock());
  const core::Transaction old_tx = orphan_tx(0);
  ASSERT_TRUE(pool.insert(old_tx, missing({1}), std::nullopt));

  // At 1199 seconds old_tx is still young, so only an insert at 1200 or later removes it.
  clock.set(kStart + 1199);
  ASSERT_TRUE(pool.insert(orphan_tx(1), missing({1}), std::nullopt));
  EXPECT_TRUE(pool.contains(core::txid(old_tx)));

  clock.set(kStart + 1200);
  ASSERT_TRUE(pool.insert(orphan_tx(2), missing({1}), std::nullopt));
  EXPECT_FALSE(pool.contains(core::txid(old_tx)));
  // old_tx expired, leaving orphan_tx(1) and orphan_tx(2).
  EXPECT_EQ(pool.size(), 2u);

  // An entry stamped after "now" (the clock went back) counts as age 0.
  clock.set(kStart);
  // The two entries stamped kStart+1199 and kStart+1200 now lie in the future; counted as age 0
  // they survive, so size goes to 3.
  ASSERT_TRUE(pool.insert(orphan_tx(3), missing({1}), std::nullopt));
  EXPECT_EQ(pool.size(), 3u);
}

TEST(TxOrphanPool, PerSourceLimitEvictsThatSourcesOldest) {
  ManualClock clock(kStart);
  TxOrphanPool pool(clock.clock());
  const core::Transaction other_source = orphan_tx(1000);
  // Source 2's single entry is older than all of source 1's, so it would be the pool-wide victim
  // if the per-source limit looked beyond source 1.
  ASSERT_TRUE(pool.insert(other_source, missing({1}), 2));  // older than all of source 1's
  clock.advance(10);
  std::vector<Hash256> ids;
  for (uint32_t i = 0; i < MAX_ORPHAN_TXS_PER_SOURCE; ++i) {
    const core::Transaction tx = orphan_tx(i);
    ids.push_back(core::txid(tx));
    ASSERT_TRUE(pool.insert(tx, missing({1}), 1));
  }
  const Hash256 smallest = *std::ranges::min_element(ids);

  // Equal times: the 21st from source 1 evicts the smallest txid of source 1 only.
  ASSERT_TRUE(pool.insert(orphan_tx(500), missing({1}), 1));
  EXPECT_FALSE(pool.contains(smallest));
  EXPECT_TRUE(pool.contains(core::txid(other_source)));
  EXPECT_EQ(pool.size(), MAX_ORPHAN_TXS_PER_SOURCE + 1);

  // Time comes before txid: 20 later entries of source 1 replace every earlier one.
  clock.advance(10);
  std::vector<Hash256> later;
  for (uint32_t i = 0; i < MAX_ORPHAN_TXS_PER_SOURCE; ++i) {
    const core::Transaction tx = orphan_tx(700 + i);
    later.push_back(core::txid(tx));
    ASSERT_TRUE(pool.insert(tx, missing({1}), 1));
  }
  for (const Hash256& id : later) EXPECT_TRUE(pool.contains(id));
  for (const Hash256& id : ids) EXPECT_FALSE(pool.contains(id));

  // Entries without a source count only towards the total limit.
  for (uint32_t i = 0; i < 30; ++i) ASSERT_TRUE(pool.insert(orphan_tx(600 + i), missing({1}), {}));
  // 20 entries of source 1, one of source 2 and 30 without a source.
  EXPECT_EQ(pool.size(), MAX_ORPHAN_TXS_PER_SOURCE + 1 + 30);
}

TEST(TxOrphanPool, TotalLimitEvictsThePoolsOldest) {
  ManualClock clock(kStart);
  TxOrphanPool pool(clock.clock());
  for (uint32_t i = 0; i < MAX_ORPHAN_TXS; ++i) {
    // With i = 63 the oldest, (63 + 37) % MAX_ORPHAN_TXS must be 0; the other entries get distinct
    // later offsets.
    clock.set(kStart + (i + 37) % MAX_ORPHAN_TXS);  // oldest is i = 63
    ASSERT_TRUE(pool.insert(orphan_tx(i), missing({1}),
                            i % 2 == 0 ? std::optional<uint64_t>(i) : std::nullopt));
  }
  ASSERT_EQ(pool.size(), MAX_ORPHAN_TXS);
  clock.set(kStart + 200);
  // Source 9999 has no entries, so only the total limit applies; 200 seconds is far below the
  // expiry age.
  ASSERT_TRUE(pool.insert(orphan_tx(1000), missing({1}), 9999));
  EXPECT_EQ(pool.size(), MAX_ORPHAN_TXS);
  EXPECT_FALSE(pool.contains(core::txid(orphan_tx(63))));
  EXPECT_TRUE(pool.contains(core::txid(orphan_tx(62))));
  EXPECT_TRUE(pool.contains(core::txid(orphan_tx(1000))));
}

TEST(TxOrphanPool, AHeldTxidIsAcceptedUnchanged) {
  ManualClock clock(kStart);
  TxOrphanPool pool(clock.clock());
  const core::Transaction tx = orphan_tx(0);
  ASSERT_TRUE(pool.insert(tx, missing({1}), 5));
  clock.advance(30);
  // A repeat insert reports success but leaves the first entry's time, source and missing set
  // unchanged.
  EXPECT_TRUE(pool.insert(tx, missing({2, 3}), 6));
  ASSERT_EQ(pool.size(), 1u);
  const OrphanEntry& entry = pool.entries().at(core::txid(tx));
  EXPECT_EQ(entry.added, kStart);
  EXPECT_EQ(entry.source, std::optional<uint64_t>(5));
  EXPECT_EQ(entry.missing, missing({1}));
}

TEST(TxOrphanPool, TakeChildrenReturnsEveryWaiterOfAParent) {
  ManualClock clock(kStart);
  TxOrphanPool pool(clock.clock());
  const core::Transaction both = orphan_tx(0, 0, 1);
  const core::Transaction only_b = orphan_tx(1, 0, 2);
  ASSERT_TRUE(pool.insert(both, missing({1, 2}), 1));
  ASSERT_TRUE(pool.insert(only_b, missing({2}), 1));

  // take_children removes each waiter outright, even one still missing another parent: `both` is
  // returned here and is gone before the lookup for parent 2.
  const auto for_a = pool.take_children(hash_of(1));
  ASSERT_EQ(for_a.size(), 1u);
  EXPECT_EQ(for_a[0], both);
  const auto for_b = pool.take_children(hash_of(2));
  ASSERT_EQ(for_b.size(), 1u);
  EXPECT_EQ(for_b[0], only_b);
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_TRUE(pool.take_children(hash_of(2)).empty());
}

}  // namespace
}  // namespace kzr::node
