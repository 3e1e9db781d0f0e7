// Eviction from a full pool, walked over the pool's kept package sums and rate order, compared
// with the plain algorithm: every candidate's package summed from `descendants`, all sorted.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <set>
#include <vector>

#include "kzr/core/ids.h"
#include "kzr/node/mempool.h"
#include "support/mempool_fixture.h"

namespace kzr::node {
namespace {

using testing::coins_of;
using testing::Spendable;
using Evicted = std::optional<std::set<Hash256>>;  // nullopt: refused with MempoolFull

// The eviction set of admitting `tx` (paying `fee`, no conflicts) to `pool`, from the rule
// itself: candidates are the entries outside the ancestor set, each with the package rate of
// its descendants, sorted by rate and txid and walked until the newcomer fits.
Evicted reference_eviction(const Mempool& pool, const core::Transaction& tx, uint64_t fee) {
  const uint64_t size = core::tx_size(tx);
  const uint64_t rate = fee_rate(fee, size);
  const HashSet<Hash256> ancestors = pool.ancestors(tx.inputs);
  const auto fits = [&](uint64_t count, uint64_t bytes) {
    return bytes + size <= pool.limits().max_bytes && count < pool.limits().max_count;
  };
  struct Candidate {
    uint64_t rate;
    Hash256 txid;
    std::vector<Hash256> package;
  };
  std::vector<Candidate> candidates;
  for (const auto& [id, entry] : pool.entries()) {
    if (ancestors.contains(id)) continue;
    Candidate candidate{.rate = 0, .txid = id, .package = pool.descendants(id)};
    uint64_t fees = 0;
    uint64_t bytes = 0;
    for (const Hash256& member : candidate.package) {
      const MempoolEntry& m = pool.entries().at(member);
      fees = m.fee > UINT64_MAX - fees ? UINT64_MAX : fees + m.fee;
      bytes += m.size;
    }
    candidate.rate = fee_rate(fees, bytes);
    candidates.push_back(std::move(candidate));
  }
  std::ranges::sort(candidates, [](const Candidate& a, const Candidate& b) {
    return a.rate != b.rate ? a.rate < b.rate : a.txid < b.txid;
  });

  uint64_t count = pool.size();
  uint64_t bytes = pool.total_bytes();
  std::set<Hash256> chosen;
  for (const Candidate& candidate : candidates) {
    if (fits(count, bytes) || candidate.rate >= rate) break;
    if (std::ranges::any_of(candidate.package,
                            [&](const Hash256& m) { return ancestors.contains(m); })) {
      continue;
    }
    for (const Hash256& member : candidate.package) {
      if (!chosen.insert(member).second) continue;
      --count;
      bytes -= pool.entries().at(member).size;
    }
  }
  if (!fits(count, bytes)) return std::nullopt;
  return chosen;
}

class MempoolEviction : public testing::MempoolFixture {
 protected:
  MempoolEviction() { mine_funding(); }

  // Admits `tx` and returns what the pool evicted for it (nullopt when it was refused with
  // MempoolFull), after checking that the reference chose the same and that a refusal left the
  // pool as it was.
  Evicted admit_checked(const core::Transaction& tx) {
    EXPECT_TRUE(std::ranges::none_of(tx.inputs, [&](const core::OutPoint& input) {
      return pool().spenders().contains(input);
    })) << "a conflict: the reference does not replace";
    const auto fee = pool().check_inputs(tx, store());
    EXPECT_TRUE(fee.has_value());
    const Evicted expected = reference_eviction(pool(), tx, fee.value_or(0));
    std::set<Hash256> before;
    for (const auto& [id, entry] : pool().entries()) before.insert(id);

    const auto added = pool().add(tx, store());
    testing::expect_pool_invariants(pool());
    std::set<Hash256> after;
    for (const auto& [id, entry] : pool().entries()) after.insert(id);
    Evicted evicted;
    if (added) {
      EXPECT_TRUE(after.contains(added->txid));
      evicted.emplace();
      std::ranges::set_difference(before, after, std::inserter(*evicted, evicted->end()));
    } else {
      EXPECT_EQ(added.error().kind, MempoolError::Kind::MempoolFull)
          << mempool_error_fmt(added.error());
      EXPECT_EQ(after, before);
    }
    EXPECT_EQ(evicted, expected);
    return evicted;
  }

  static Evicted evicted(std::initializer_list<const core::Transaction*> txs) {
    std::set<Hash256> ids;
    for (const core::Transaction* tx : txs) ids.insert(core::txid(*tx));
    return ids;
  }

  // A spend of two outputs into one, paying `fee`.
  [[nodiscard]] core::Transaction join(const Spendable& a, const Spendable& b, uint64_t fee) const {
    const std::vector<Spendable> inputs = {a, b};
    return testing::signed_spend(inputs, {testing::pay_test(a.out.value + b.out.value - fee)});
  }
};

TEST_F(MempoolEviction, ChainsDiamondsAndTiesByTxid) {
  set_limits({.max_count = 10});
  // Package rates (atoms per kB): d+e 1772; t1, t2 2043 each (a tie); e 2054; p+r and q+r 2278
  // each (a tie); r 2739; a+b+c 3450; b+c 4630; c 8172.
  const core::Transaction a = spend(coins_[0], 8'000);
  const core::Transaction b = spend(coins_of(a)[0], 8'000);
  const core::Transaction c = spend(coins_of(b)[0], 60'000);
  const core::Transaction d = split(coins_[1], 2, 9'000);
  const core::Transaction e = join(coins_of(d)[0], coins_of(d)[1], 30'000);  // one parent twice
  const core::Transaction p = spend(coins_[2], 10'000);
  const core::Transaction q = spend(coins_[3], 10'000);
  const core::Transaction r = join(coins_of(p)[0], coins_of(q)[0], 40'000);  // two parents
  const core::Transaction t1 = spend(coins_[4], 15'000);
  const core::Transaction t2 = spend(coins_[5], 15'000);
  for (const auto* tx : {&a, &b, &c, &d, &e, &p, &q, &r, &t1, &t2}) admit(*tx);
  ASSERT_EQ(pool().size(), 10u);

  std::vector<core::Transaction> rich;
  for (size_t i = 6; i < 12; ++i) rich.push_back(spend(coins_[i], 200'000));
  const bool t1_first = core::txid(t1) < core::txid(t2);
  const bool p_first = core::txid(p) < core::txid(q);

  EXPECT_EQ(admit_checked(rich[0]), evicted({&d, &e}));
  EXPECT_EQ(admit_checked(rich[1]), evicted({}));
  EXPECT_EQ(admit_checked(rich[2]), evicted({t1_first ? &t1 : &t2}));
  EXPECT_EQ(admit_checked(rich[3]), evicted({t1_first ? &t2 : &t1}));
  EXPECT_EQ(admit_checked(rich[4]), evicted({p_first ? &p : &q, &r}));
  EXPECT_EQ(admit_checked(rich[5]), evicted({}));
  // At the minimum relay fee: below every package left.
  EXPECT_EQ(admit_checked(spend(coins_[12], 7'342)), std::nullopt);
  EXPECT_EQ(pool().size(), 10u);
}

TEST_F(MempoolEviction, AnAncestorIsPassedOverEvenWhenCheapest) {
  set_limits({.max_count = 4});
  // Package rates: parent+kid 1112, kid 1225, other 2724, dear 4086.
  const core::Transaction parent = split(coins_[0], 2, 7'399);
  const core::Transaction kid = spend(coins_of(parent)[0], 9'000);
  const core::Transaction other = spend(coins_[1], 20'000);
  const core::Transaction dear = spend(coins_[2], 30'000);
  for (const auto* tx : {&parent, &kid, &other, &dear}) admit(*tx);

  // At 1362/kB under `kid`: the only cheaper packages are its ancestors' own.
  EXPECT_EQ(admit_checked(spend(coins_of(kid)[0], 10'000)), std::nullopt);

  const core::Transaction sibling = spend(coins_of(parent)[1], 200'000);
  EXPECT_EQ(admit_checked(sibling), evicted({&kid}));
  EXPECT_TRUE(pool().contains(core::txid(parent)));
  EXPECT_EQ(pool().size(), 4u);
}

TEST_F(MempoolEviction, RefusedWhenTheCheaperPackagesFreeTooLittle) {
  set_limits({.max_bytes = 3 * 7'342});
  const core::Transaction cheap = spend(coins_[0], 8'000);  // 1089/kB
  const core::Transaction mid = spend(coins_[1], 50'000);   // 6810/kB
  const core::Transaction top = spend(coins_[2], 60'000);   // 8172/kB
  for (const auto* tx : {&cheap, &mid, &top}) admit(*tx);

  // 9,565 bytes at 2090/kB: only `cheap` is cheaper, and its 7,342 bytes are not enough.
  const core::Transaction wide = split(coins_[3], 40, 20'000);
  ASSERT_EQ(core::tx_size(wide), 9'565u);
  EXPECT_EQ(admit_checked(wide), std::nullopt);
  // At 6795/kB `mid` is still too dear; at 7004/kB it goes with `cheap`.
  EXPECT_EQ(admit_checked(split(coins_[3], 40, 65'000)), std::nullopt);
  EXPECT_EQ(admit_checked(split(coins_[3], 40, 67'000)), evicted({&cheap, &mid}));
}

TEST_F(MempoolEviction, SumsStayExactThroughRemovalsBeforeTheEviction) {
  const core::Transaction first = spend(coins_[0], 7'342);
  const core::Transaction first_kid = spend(coins_of(first)[0], 7'342);
  const core::Transaction base = split(coins_[1], 2, 7'399);
  const core::Transaction old = spend(coins_of(base)[0], 10'000);
  const core::Transaction old_kid = spend(coins_of(old)[0], 10'000);
  const core::Transaction replacement = spend(coins_of(base)[0], 40'000);
  const core::Transaction top = split(coins_[2], 2, 7'399);
  const core::Transaction left = spend(coins_of(top)[0], 7'342);
  const core::Transaction right = spend(coins_of(top)[1], 7'342);
  const core::Transaction bottom = join(coins_of(left)[0], coins_of(right)[0], 60'000);
  const core::Transaction filler = spend(coins_[3], 100'000);
  // Full once `first_kid`, `base` and its `replacement`, the diamond without `left`, and
  // `filler` are pooled.
  uint64_t full = 0;
  for (const auto* tx : {&first_kid, &base, &replacement, &top, &right, &bottom, &filler}) {
    full += core::tx_size(*tx);
  }
  set_limits({.max_bytes = full});

  admit(first);
  admit(first_kid);
  mine({first});  // a confirmed parent: revalidation removes it alone, its child stays
  EXPECT_TRUE(pool().revalidate_for_tip(store()).empty());
  EXPECT_FALSE(pool().contains(core::txid(first)));
  testing::expect_pool_invariants(pool());

  admit(base);
  admit(old);
  admit(old_kid);
  // Removes `old` before `old_kid`: `base` loses both.
  const auto replaced = pool().add(replacement, store());
  ASSERT_TRUE(replaced.has_value()) << mempool_error_fmt(replaced.error());
  EXPECT_EQ(replaced->replaced.size(), 2u);
  testing::expect_pool_invariants(pool());

  for (const auto* tx : {&top, &left, &right, &bottom}) admit(*tx);
  ASSERT_EQ(pool().total_bytes(), full);
  // `bottom` stays in `top`'s package through `right`: only `left` leaves it.
  ASSERT_TRUE(pool().remove(core::txid(left)));
  testing::expect_pool_invariants(pool());
  // Without `left`, `bottom` leaves `top`'s package with `right`; `right` then comes back to a
  // pooled spender already waiting for it.
  ASSERT_TRUE(pool().remove(core::txid(right)));
  testing::expect_pool_invariants(pool());
  admit(right);
  admit(filler);
  ASSERT_EQ(pool().total_bytes(), full);

  // 7,399 bytes: `first_kid` (1000/kB) frees too little, the diamond (2547/kB) goes next whole.
  EXPECT_EQ(admit_checked(split(coins_[4], 2, 200'000)),
            evicted({&first_kid, &top, &right, &bottom}));
}

}  // namespace
}  // namespace kzr::node
