/*
 * Tests the pool's upkeep queries: block selection under a byte allowance, descendant and ancestor
 * walks, save order, per-lock output lookup, JSON rows, and revalidation after a new tip. Most
 * tests call `admit_funding`, which pools the funding transaction whose outputs are `coins_`, so
 * it is an ancestor of every spend and comes first in each selection. `RevalidationAfterABlock`
 * uses `mine_funding` instead, so the pool holds only the spends. Fees are chosen so rates come
 * out exact: a 7,342-byte spend paying 7,342 rates 1000/kB.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "kzr/core/ids.h"
#include "kzr/node/mempool.h"
#include "support/mempool_fixture.h"

namespace kzr::node {
namespace {

using testing::coins_of;
using testing::kFixtureStart;
using testing::Spendable;

// Adds helpers that turn the pool's answers into plain values the tests can compare in order.
class MempoolMaintenance : public testing::MempoolFixture {
 protected:
  // Keeps the order `select_for_block` returns, so a comparison checks ordering as well as
  // membership.
  std::vector<Hash256> selected(uint64_t limit) {
    std::vector<Hash256> ids;
    for (const auto& entry : pool().select_for_block(limit)) ids.push_back(entry.txid);
    return ids;
  }
  // Allowances below are written as this plus the bytes of the spends, since the funding
  // transaction must fit before any of its spends can.
  [[nodiscard]] uint64_t funding_size() const { return core::tx_size(funding_); }
};

TEST_F(MempoolMaintenance, AnEmptyPoolSelectsSavesAndDropsNothing) {
  // Even a large allowance yields nothing when no entry exists.
  EXPECT_TRUE(pool().select_for_block(3'934'464).empty());
  EXPECT_TRUE(pool().sorted_for_save().empty());
  EXPECT_TRUE(pool().revalidate_for_tip(store()).empty());
  EXPECT_TRUE(pool().outputs_to_address(testing::test_lock()).empty());
}

TEST_F(MempoolMaintenance, DescendantsAreBreadthFirstAndAncestorsTransitive) {
  admit_funding();
  const core::Transaction parent = split(coins_[0], 2, 8'000);
  const core::Transaction first = spend(coins_of(parent)[0], 8'000);
  const core::Transaction second = spend(coins_of(parent)[1], 8'000);
  const core::Transaction grandchild = spend(coins_of(first)[0], 8'000);
  for (const auto* tx : {&parent, &first, &second, &grandchild}) admit(*tx);

  // Breadth first from the parent, which heads its own list: both children come before
  // `grandchild`, which is a level deeper.
  const std::vector<Hash256> expected = {core::txid(parent), core::txid(first), core::txid(second),
                                         core::txid(grandchild)};
  EXPECT_EQ(pool().descendants(core::txid(parent)), expected);
  // An id that is not pooled has no descendants, not even itself.
  EXPECT_TRUE(pool().descendants(Hash256{}).empty());
  // Ancestors are followed through every pooled parent, so `funding_`, two levels up, is included
  // along with `parent` and `first`.
  const HashSet<Hash256> ancestors = pool().ancestors(grandchild.inputs);
  EXPECT_EQ(ancestors,
            (HashSet<Hash256>{core::txid(funding_), core::txid(parent), core::txid(first)}));
}

TEST_F(MempoolMaintenance, SelectionPlacesChildrenAfterTheirParents) {
  admit_funding();
  const core::Transaction parent = spend(coins_[0], 7'342);             // rate 1000
  // The child's rate is far above its parent's, yet it still comes after its parent in the
  // selection.
  const core::Transaction child = spend(coins_of(parent)[0], 100'000);  // rate 13620
  admit(parent);
  admit(child);
  EXPECT_EQ(selected(10'000'000),
            (std::vector<Hash256>{core::txid(funding_), core::txid(parent), core::txid(child)}));
}

TEST_F(MempoolMaintenance, SelectionFillsTheByteAllowanceExactly) {
  admit_funding();
  // 80,000 over 7,399 bytes is about 10,812/kB, against about 2,724/kB for `small`.
  const core::Transaction big = split(coins_[0], 2, 80'000);  // 7399 bytes, best rate
  const core::Transaction small = spend(coins_[1], 20'000);   // 7342 bytes
  admit(big);
  admit(small);
  const struct {
    uint64_t limit;
    std::vector<Hash256> expected;
  } cases[] = {
      {funding_size() + 7399, {core::txid(funding_), core::txid(big)}},
      {funding_size() + 7398, {core::txid(funding_), core::txid(small)}},
      {funding_size() + 7399 + 7342, {core::txid(funding_), core::txid(big), core::txid(small)}},
      {funding_size() - 1, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(selected(c.limit), c.expected) << c.limit;
}

TEST_F(MempoolMaintenance, EqualRatesAreSelectedByFirstSeen) {
  admit_funding();
  // Both are single spends with the same fee, hence the same rate; `later` is admitted first but
  // stamped later.
  const core::Transaction later = spend(coins_[0], 30'000);
  const core::Transaction earlier = spend(coins_[1], 30'000);
  clock_.set(kFixtureStart + 50);
  admit(later);
  clock_.set(kFixtureStart + 10);
  admit(earlier);
  EXPECT_EQ(selected(10'000'000),
            (std::vector<Hash256>{core::txid(funding_), core::txid(earlier), core::txid(later)}));
}

TEST_F(MempoolMaintenance, AChildWhoseParentNeverFitsIsNeverSelected) {
  admit_funding();
  // 9,565 bytes never fit the 9,000-byte allowance, so `child` stays out however much it pays,
  // while the smaller `other` is taken.
  const core::Transaction parent = split(coins_[0], 40, 100'000);  // 9565 bytes
  const core::Transaction child = spend(coins_of(parent)[0], 900'000);
  const core::Transaction other = spend(coins_[1], 10'000);
  for (const auto* tx : {&parent, &child, &other}) admit(*tx);
  EXPECT_EQ(selected(funding_size() + 9000),
            (std::vector<Hash256>{core::txid(funding_), core::txid(other)}));
}

TEST_F(MempoolMaintenance, SaveOrderIsByDepthThenFirstSeen) {
  admit_funding();  // depth 0 at the start time
  const core::Transaction parent = spend(coins_[0], 10'000);
  const core::Transaction child = spend(coins_of(parent)[0], 10'000);
  const core::Transaction sibling = spend(coins_[1], 10'000);
  clock_.set(kFixtureStart + 10);
  admit(parent);  // depth 1
  clock_.set(kFixtureStart + 1);
  admit(child);  // depth 2, seen before its parent
  clock_.set(kFixtureStart + 5);
  admit(sibling);  // depth 1

  // Depth outranks time: `child`, stamped earliest, is still last at depth 2. At depth 1,
  // `sibling` (+5) comes before `parent` (+10).
  EXPECT_EQ(pool().sorted_for_save(),
            (std::vector<Hash256>{core::txid(funding_), core::txid(sibling), core::txid(parent),
                                  core::txid(child)}));
  // The memo is shared across calls. Computing `child`'s depth also fills in its parent's.
  HashMap<Hash256, uint64_t> memo;
  EXPECT_EQ(mempool_depth(pool(), core::txid(child), memo), 2u);
  EXPECT_EQ(memo.at(core::txid(parent)), 1u);
  // An id that is not pooled has depth 0.
  EXPECT_EQ(mempool_depth(pool(), Hash256{}, memo), 0u);
}

TEST_F(MempoolMaintenance, OutputsToAddressSkipsSpentOutputsAndOtherLocks) {
  admit_funding();
  // The hash only needs to differ from the test lock's; any 64 hex digits parse.
  const core::Lock other_lock{core::LockKind::KeyHash,
                              Hash256::from_hex(std::string(64, '7')).value()};
  const Spendable inputs[] = {coins_[0]};
  const core::Transaction away = testing::signed_spend(
      inputs, {core::TxOut{.value = testing::kCoinValue - 10'000, .lock = other_lock}});
  admit(away);

  // Every coin except the spent `coins_[0]` still pays the test lock. Each returned output equals
  // the coin at its `vout`.
  const auto mine = pool().outputs_to_address(testing::test_lock());
  EXPECT_EQ(mine.size(), coins_.size() - 1);
  for (const auto& [point, out] : mine) {
    EXPECT_NE(point, coins_[0].out_point);
    EXPECT_EQ(out, coins_[point.vout].out);
  }
  const auto theirs = pool().outputs_to_address(other_lock);
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0].first, (core::OutPoint{{core::txid(away)}, 0}));
  // Same hash but another lock kind matches nothing, so the kind is part of the match.
  EXPECT_TRUE(pool().outputs_to_address({core::LockKind::Multisig, other_lock.hash}).empty());
}

TEST_F(MempoolMaintenance, TxRowsFollowTheSetOrder) {
  // Before `admit_funding` the pool is empty, so even the funding id yields no row.
  EXPECT_TRUE(mempool_tx_rows(pool(), {core::txid(funding_)}).empty());
  admit_funding();
  const core::Transaction parent = spend(coins_[0], 7'342);
  const core::Transaction child = spend(coins_of(parent)[0], 20'000);
  const core::Transaction grandchild = spend(coins_of(child)[0], 20'000);
  for (const auto* tx : {&parent, &child, &grandchild}) admit(*tx);

  // The default id is not pooled and yields no row. The two remaining rows come in `std::set`
  // order, which depends on how the txids compare.
  const std::set<Hash256> ids = {core::txid(parent), core::txid(grandchild), Hash256{}};
  const auto rows = mempool_tx_rows(pool(), ids);
  ASSERT_EQ(rows.size(), 2u);
  const bool parent_first = core::txid(parent) < core::txid(grandchild);
  const nlohmann::json& parent_row = rows[parent_first ? 0 : 1];
  const nlohmann::json& grandchild_row = rows[parent_first ? 1 : 0];
  // The keys appear alphabetically in the dump. `descendants` counts the entry's child and
  // grandchild but not the entry itself, and 7,342 paid over 7,342 bytes gives exactly 1000/kB.
  EXPECT_EQ(parent_row.dump(),
            fmt::format(R"({{"descendants":2,"fee":7342,"fee_per_kb":1000,"first_seen":{},)"
                        R"("size":7342,"txid":"{}","value":{}}})",
                        kFixtureStart, core::txid(parent).to_hex(), testing::kCoinValue - 7342));
  EXPECT_EQ(grandchild_row["descendants"], 0);
  EXPECT_EQ(grandchild_row["fee_per_kb"], fee_rate(20'000, 7342));
  EXPECT_TRUE(mempool_tx_rows(pool(), {}).empty());
}

TEST_F(MempoolMaintenance, RevalidationAfterABlock) {
  mine_funding();
  const core::Transaction parent = spend(coins_[0], 10'000);
  const core::Transaction child = spend(coins_of(parent)[0], 10'000);
  const core::Transaction grandchild = spend(coins_of(child)[0], 10'000);
  // The block below spends `coins_[1]` in another transaction, which conflicts with `loser`.
  const core::Transaction loser = split(coins_[1], 2, 10'000);
  const core::Transaction loser_child = spend(coins_of(loser)[0], 10'000);
  const core::Transaction loser_other = spend(coins_of(loser)[1], 10'000);
  const core::Transaction loser_grandchild = spend(coins_of(loser_child)[0], 10'000);
  for (const auto* tx :
       {&parent, &child, &grandchild, &loser, &loser_child, &loser_other, &loser_grandchild}) {
    admit(*tx);
  }
  // The block confirms `parent` and a conflicting spend of `loser`'s input.
  mine({parent, spend(coins_[1], 50'000)});

  const auto dropped = pool().revalidate_for_tip(store());
  std::vector<Hash256> dropped_ids;
  for (const auto& tx : dropped) dropped_ids.push_back(core::txid(tx));
  // Dropped breadth first: `loser`, its two children, then the grandchild. The confirmed `parent`
  // is removed without being listed.
  EXPECT_EQ(dropped_ids,
            (std::vector<Hash256>{core::txid(loser), core::txid(loser_child),
                                  core::txid(loser_other), core::txid(loser_grandchild)}));
  // The confirmed parent left alone; its child now spends a chain output.
  EXPECT_FALSE(pool().contains(core::txid(parent)));
  EXPECT_EQ(pool().size(), 2u);
  EXPECT_TRUE(pool().contains(core::txid(child)));
  EXPECT_TRUE(pool().contains(core::txid(grandchild)));
  // All of `child`'s inputs are now chain outputs, so it has no pooled ancestors.
  EXPECT_TRUE(pool().ancestors(child.inputs).empty());
}

TEST_F(MempoolMaintenance, RevalidationKeepsWhatStillPasses) {
  admit_funding();
  const core::Transaction child = spend(coins_[0], 10'000);
  admit(child);
  // When nothing is dropped, revalidation leaves the revision counter unchanged and does not reset
  // `first_seen`.
  const uint64_t revision = pool().revision();
  EXPECT_TRUE(pool().revalidate_for_tip(store()).empty());
  EXPECT_EQ(pool().size(), 2u);
  EXPECT_EQ(pool().revision(), revision);
  EXPECT_EQ(pool().entries().at(core::txid(child)).first_seen, kFixtureStart);
}

}  // namespace
}  // namespace kzr::node
