/*
 * Tests how the mempool admits transactions: fee arithmetic, error texts, and the order of checks
 * in add. Those checks run from kind and inputs through duplicates, the minimum relay fee and the
 * ancestor limit to replacement of conflicts and eviction from a full pool. MempoolFixture
 * supplies funded coins, one-output spends of 7342 bytes and multi-output splits, plus refusal,
 * whose text the tests compare against error messages. Each extra output adds 57 bytes, so a
 * two-output split is 7399 bytes.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "kzr/core/ids.h"
#include "kzr/node/mempool.h"
#include "support/mempool_fixture.h"

namespace kzr::node {
namespace {

using testing::kCoinValue;
using testing::MempoolFixture;
using testing::Spendable;

// fee_rate is fee per 1000 bytes rounded down: 249 over 250 bytes gives 996. UINT64_MAX times 1000
// still gives the exact quotient, and a size of zero does not divide by zero, giving 1000 for a
// fee of 1.
TEST(FeeArithmetic, RatesAndMinimumFees) {
  const struct {
    uint64_t fee, size, rate;
  } rates[] = {
      {249, 250, 996}, {250, 250, 1000}, {1, 0, 1000}, {UINT64_MAX, 7342, 2512495787756680},
      {0, 100, 0},
  };
  for (const auto& c : rates) EXPECT_EQ(fee_rate(c.fee, c.size), c.rate) << c.fee << "/" << c.size;

  // min_relay_fee rounds up: 1999 bytes at 1 per kB is 1.999, so 2, and one byte at 1 per kB still
  // costs 1.
  const struct {
    uint64_t size, per_kb, min;
  } minimums[] = {
      {1, 1000, 1}, {250, 1000, 250}, {1001, 1000, 1001}, {7342, 1000, 7342},
      {1, 1, 1},    {1999, 1, 2},     {2000, 1, 2},       {UINT64_MAX, 1000, UINT64_MAX / 1000 + 1},
  };
  for (const auto& c : minimums) {
    EXPECT_EQ(min_relay_fee(c.size, c.per_kb), c.min) << c.size << " bytes at " << c.per_kb;
  }
}

TEST(MempoolErrorText, EveryKind) {
  using Kind = MempoolError::Kind;
  const struct {
    MempoolError error;
    const char* text;
  } cases[] = {
      {MempoolError::of(Kind::Coinbase), "coinbase/genesis transactions are not relayed"},
      {MempoolError::of(Kind::AlreadyInMempool), "already in mempool"},
      {MempoolError::of(Kind::AlreadyConfirmed), "already confirmed"},
      {MempoolError::replacement_rejected("x y"), "replacement rejected: x y"},
      {MempoolError::fee_below_minimum(249, 250, 250), "fee 249 below minimum 250 for 250 bytes"},
      {MempoolError::of(Kind::TooManyAncestors), "too many unconfirmed ancestors (max 25)"},
      {MempoolError::of(Kind::MempoolFull), "mempool full"},
      {MempoolError::invalid("bad"), "invalid: bad"},
  };
  for (const auto& c : cases) EXPECT_EQ(mempool_error_fmt(c.error), c.text);
}

class MempoolAdmission : public MempoolFixture {};

// The kind is judged before the structure, so a coinbase that also has an input is refused as a
// coinbase. An input known to neither chain nor pool is invalid. None of these refusals touches
// the pool or its revision.
TEST_F(MempoolAdmission, KindIsTestedBeforeStructureAndInputs) {
  core::Transaction coinbase;  // malformed as well: a coinbase with an input
  coinbase.kind = core::TxKind::Coinbase;
  coinbase.inputs.push_back(coins_[0].out_point);
  core::Transaction genesis = funding_;
  genesis.kind = core::TxKind::Genesis;
  core::Transaction no_inputs;
  no_inputs.outputs.push_back(testing::pay_test(1));
  const Spendable unknown{core::OutPoint{{Hash256{}}, 7}, testing::pay_test(kCoinValue)};

  EXPECT_EQ(refusal(coinbase), "coinbase/genesis transactions are not relayed");
  EXPECT_EQ(refusal(genesis), "coinbase/genesis transactions are not relayed");
  EXPECT_EQ(refusal(no_inputs), "invalid: transaction has no inputs");
  const std::string missing = refusal(spend(unknown, 10'000));
  EXPECT_TRUE(missing.starts_with("invalid: input OutPoint {")) << missing;
  EXPECT_NE(missing.find("missing or already spent"), std::string::npos) << missing;
  EXPECT_EQ(pool().size(), 0u);
  EXPECT_EQ(pool().revision(), 0u);
}

// A spend must pay at least the relay fee for its size, 7342 for 7342 bytes here, so one less is
// refused. Each admission raises the revision by one, and revision_watch carries the same count.
TEST_F(MempoolAdmission, DuplicatesAndTheMinimumRelayFee) {
  admit_funding();
  EXPECT_EQ(refusal(funding_), "already in mempool");

  const core::Transaction short_fee = spend(coins_[0], 7341);
  ASSERT_EQ(core::tx_size(short_fee), 7342u);
  EXPECT_EQ(refusal(short_fee), "fee 7341 below minimum 7342 for 7342 bytes");
  EXPECT_EQ(pool().size(), 1u);

  const Hash256 id = admit(spend(coins_[0], 7342));
  const MempoolEntry& entry = pool().entries().at(id);
  EXPECT_EQ(entry.fee, 7342u);
  EXPECT_EQ(entry.size, 7342u);
  EXPECT_EQ(entry.first_seen, testing::kFixtureStart);
  EXPECT_EQ(pool().total_bytes(), core::tx_size(funding_) + 7342);
  EXPECT_EQ(pool().revision(), 2u);
  EXPECT_EQ(pool().revision_watch()->load(), 2u);
}

// The pool is checked before the chain. While child is both mined and pooled, it is refused as
// already in mempool, and only after removal as already confirmed.
TEST_F(MempoolAdmission, AConfirmedTransactionIsRefused) {
  mine_funding();
  EXPECT_EQ(refusal(funding_), "already confirmed");
  // Its outputs are the chain's now: a spend has no pooled ancestor.
  const core::Transaction child = spend(coins_[0], 7'342);
  EXPECT_TRUE(pool().ancestors(child.inputs).empty());
  admit(child);
  mine({child});
  EXPECT_EQ(refusal(child), "already in mempool");
  pool().remove(core::txid(child));
  EXPECT_EQ(refusal(child), "already confirmed");
}

// Eight more blocks after the first put the tip at 9. Maturity is judged for the next block, 10,
// so the spend is refused until one more block is mined.
TEST_F(MempoolAdmission, InputsAreCheckedAgainstTheCurrentTip) {
  // Localnet coinbases mature after 10 blocks: block 1's is spendable from height 11 on.
  const core::Block first = chain_.builder().extend();
  for (int i = 0; i < 8; ++i) chain_.builder().extend();
  const core::Transaction early =
      storage::testing::spend({storage::testing::output_of(first.txs[0], 0)},
                              {testing::pay_test(first.txs[0].outputs[0].value - 10'000)},
                              storage::testing::test_key(0xc0));
  EXPECT_EQ(refusal(early), "invalid: coinbase output spent before maturity");
  chain_.builder().extend();  // tip 10: the next block is 11
  admit(early);
}

// The 24th link has 24 ancestors and is admitted. A 25th would have 25 and is refused, leaving the
// funding transaction and 24 links.
TEST_F(MempoolAdmission, AncestorLimit) {
  admit_funding();
  // A chain on coin 0: the n-th link has the funding transaction and n - 1 links as ancestors.
  Spendable tip = coins_[0];
  for (int link = 1; link <= 24; ++link) {
    const core::Transaction tx = spend(tip, 7342);
    ASSERT_EQ(pool().ancestors(tx.inputs).size(), static_cast<size_t>(link));
    admit(tx);
    tip = testing::coins_of(tx)[0];
  }
  EXPECT_EQ(refusal(spend(tip, 7342)), "too many unconfirmed ancestors (max 25)");
  EXPECT_EQ(pool().size(), 25u);
}

// Replacing the parent also evicts all its descendants, and 1 + 100 = 101 is over the limit of
// 100. With one child removed, exactly 100 go, listed parent first and then the children in
// admission order.
TEST_F(MempoolAdmission, ReplacementMayEvictAtMostOneHundred) {
  admit_funding();
  const core::Transaction parent = split(coins_[0], 101, 20'000);
  const Hash256 parent_id = admit(parent);
  const auto outputs = testing::coins_of(parent);
  std::vector<Hash256> children;
  for (int i = 0; i < 100; ++i) children.push_back(admit(spend(outputs[i], 7342)));
  const uint64_t replaced_fees = 20'000 + 100 * 7342;

  const core::Transaction replacement = spend(coins_[0], replaced_fees + 7342);
  EXPECT_EQ(refusal(replacement), "replacement rejected: would evict 101 transactions (max 100)");
  EXPECT_TRUE(pool().contains(parent_id));

  ASSERT_TRUE(pool().remove(children.back()));
  auto added = pool().add(replacement, store());
  ASSERT_TRUE(added.has_value()) << mempool_error_fmt(added.error());
  ASSERT_EQ(added->replaced.size(), 100u);
  EXPECT_EQ(core::txid(added->replaced[0]), parent_id);
  for (int i = 0; i < 99; ++i) EXPECT_EQ(core::txid(added->replaced[i + 1]), children[i]);
  EXPECT_FALSE(pool().contains(parent_id));
  EXPECT_EQ(pool().size(), 2u);
}

// The rule against spending an output of a transaction being replaced is checked before the fee
// rules. So this zero-fee transaction gets that reason and the pool keeps all three.
TEST_F(MempoolAdmission, ReplacingAParentItSpendsFailsBeforeTheFeeTests) {
  admit_funding();
  const core::Transaction parent = split(coins_[0], 2, 20'000);
  admit(parent);
  const auto outputs = testing::coins_of(parent);
  admit(spend(outputs[0], 7342));
  // Conflicts with the parent through coin 0 and spends the parent's free output 1: no fee at
  // all, yet the spend rule speaks first.
  const std::vector<Spendable> inputs = {coins_[0], outputs[1]};
  const core::Transaction tx = testing::signed_spend(
      inputs, {testing::pay_test(coins_[0].out.value + outputs[1].out.value)});
  EXPECT_EQ(refusal(tx),
            "replacement rejected: spends an output of a transaction it would replace");
  EXPECT_EQ(pool().size(), 3u);
}

// Rule 1 in numbers: 953000 replaced plus a relay fee of 7342 for 7342 bytes is 960342, so 960341
// is refused and 960342 admitted.
TEST_F(MempoolAdmission, ReplacementFeeRules) {
  admit_funding();
  const uint64_t old_fee = 953'000;
  admit(spend(coins_[0], old_fee));

  // Rule 1: at least the replaced fees plus the relay fee of the new size.
  EXPECT_EQ(refusal(spend(coins_[0], old_fee + 7342 - 1)),
            "replacement rejected: fee 960341 must be at least 960342 (fees of the 1 "
            "transaction(s) it replaces + relay fee 7342 for 7342 bytes)");
  const Hash256 exact = admit(spend(coins_[0], old_fee + 7342));
  EXPECT_TRUE(pool().contains(exact));

  // Rule 2: a strictly higher rate than the conflict. A two-output replacement (7399 bytes)
  // paying enough for rule 1 but only the conflict's rate is refused.
  const uint64_t conflict_fee = old_fee + 7342;
  const uint64_t conflict_rate = fee_rate(conflict_fee, 7342);
  // Starting from a fee that already meets rule 1 for 7399 bytes, the fee is raised until its
  // rounded-down rate equals the conflict's rate.
  uint64_t equal_fee = conflict_fee + 7399;
  while (fee_rate(equal_fee, 7399) < conflict_rate) ++equal_fee;
  ASSERT_EQ(fee_rate(equal_fee, 7399), conflict_rate);
  const core::Transaction equal = split(coins_[0], 2, equal_fee);
  ASSERT_EQ(core::tx_size(equal), 7399u);
  EXPECT_EQ(refusal(equal), fmt::format("replacement rejected: fee rate {}/kB must be higher than "
                                        "{}/kB of the transaction it replaces",
                                        conflict_rate, conflict_rate));
  // Eight more units raise the rate over 7399 bytes by at least one, since 8000 / 7399 > 1, so
  // this replacement is admitted.
  admit(split(coins_[0], 2, equal_fee + 8));
}

// The replacement's rate is below the descendant's rate of 2000000 over 7342 bytes, yet it is
// admitted. The rate rule compares only with low and the spend of coin 1, while all three are
// replaced and their fees count toward rule 1.
TEST_F(MempoolAdmission, RateRuleComparesWithTheDirectConflictsOnly) {
  admit_funding();
  // Two direct conflicts at modest rates; a descendant of one pays a far higher rate.
  const core::Transaction low = split(coins_[0], 2, 10'000);
  admit(low);
  admit(spend(coins_[1], 20'000));
  admit(spend(testing::coins_of(low)[0], 2'000'000));
  const uint64_t replaced_fees = 10'000 + 20'000 + 2'000'000;

  const std::vector<Spendable> inputs = {coins_[0], coins_[1]};
  const uint64_t fee = replaced_fees + 14'600;
  const core::Transaction replacement =
      testing::signed_spend(inputs, {testing::pay_test(2 * kCoinValue - fee)});
  ASSERT_LT(fee_rate(fee, core::tx_size(replacement)), fee_rate(2'000'000, 7342));
  auto added = pool().add(replacement, store());
  ASSERT_TRUE(added.has_value()) << mempool_error_fmt(added.error());
  EXPECT_EQ(added->replaced.size(), 3u);
  EXPECT_EQ(pool().size(), 2u);
}

// A package rate is the total fee over the total size, rounded down: 27399 over 14741 bytes gives
// 1858. A newcomer at 7400 over 7342 bytes (rate 1007) is below every package and is refused. One
// at 60000 evicts the cheap parent and its child together, freeing two slots.
TEST_F(MempoolAdmission, FullPoolEvictsTheCheapestWholePackageButNeverAnAncestor) {
  set_limits({.max_count = 5});
  admit_funding();
  // The cheapest package is a parent (rate 1000) with its child (2724): 1858 together.
  const core::Transaction cheap = split(coins_[0], 2, 7'399);  // 7399 bytes
  const Hash256 cheap_id = admit(cheap);
  const Hash256 cheap_child = admit(spend(testing::coins_of(cheap)[0], 20'000));
  const Hash256 mid = admit(spend(coins_[1], 30'000));
  const Hash256 high = admit(spend(coins_[2], 90'000));
  ASSERT_EQ(pool().size(), 5u);

  // Below every package: nothing is evicted.
  EXPECT_EQ(refusal(spend(coins_[3], 7'400)), "mempool full");
  EXPECT_EQ(pool().size(), 5u);

  // The cheap parent and its child go together; the funding parent is an ancestor.
  const Hash256 first = admit(spend(coins_[3], 60'000));
  EXPECT_FALSE(pool().contains(cheap_id));
  EXPECT_FALSE(pool().contains(cheap_child));
  EXPECT_TRUE(pool().contains(mid));
  EXPECT_EQ(pool().size(), 4u);
  admit(spend(coins_[4], 70'000));
  ASSERT_EQ(pool().size(), 5u);

  // A spend of `mid`'s output has `mid` as an ancestor: the next cheapest, `first`, goes.
  const Hash256 child_of_mid =
      admit(spend(testing::coins_of(pool().entries().at(mid).tx)[0], 80'000));
  // mid, at 30000 the cheapest single entry, stays because it is an ancestor of the newcomer; the
  // next cheapest package, first, is evicted.
  EXPECT_TRUE(pool().contains(mid));
  EXPECT_TRUE(pool().contains(child_of_mid));
  EXPECT_FALSE(pool().contains(first));
  EXPECT_TRUE(pool().contains(high));
}

TEST_F(MempoolAdmission, FullPoolRestoresTheReplacedWhenNoRoomCanBeMade) {
  // Room for exactly the funding transaction and two one-output spends.
  set_limits({.max_bytes = core::tx_size(funding_) + 2 * 7342});
  admit_funding();
  const Hash256 replaced = admit(spend(coins_[0], 10'000));
  const Hash256 other = admit(spend(coins_[1], 900'000));

  // Pays enough to replace, but its third output needs 114 bytes nobody cheaper can free.
  clock_.advance(60);
  // Three outputs make it 114 bytes larger than the spend it replaces. The only other entry,
  // other, pays a far higher rate, so no room is made.
  const core::Transaction bigger = split(coins_[0], 3, 40'000);
  EXPECT_EQ(refusal(bigger), "mempool full");
  // The replaced spend is put back, its first_seen taken from the clock at that moment, 60 seconds
  // after the fixture start.
  ASSERT_TRUE(pool().contains(replaced));
  EXPECT_EQ(pool().entries().at(replaced).first_seen, testing::kFixtureStart + 60);
  EXPECT_TRUE(pool().contains(other));
  EXPECT_EQ(pool().size(), 3u);
}

}  // namespace
}  // namespace kzr::node
