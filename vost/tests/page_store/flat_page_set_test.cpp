/*
 * Checks FlatPageSet against a std::set<PageNumber> reference. Random insert, erase, contains and
 * clear calls must return the same results as the reference and leave the same size and members.
 * Further cases cover PageNumber values that differ only in bits the 64-bit packing drops, and
 * reuse after clearing a large set.
 */
#include "page_store/flat_page_set.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "../test_seed.h"

namespace vost {
namespace {

// Collects the members through for_each; the EXPECT fails if for_each yields any page twice.
std::set<PageNumber> contents(const FlatPageSet& set) {
  std::set<PageNumber> out;
  set.for_each([&](PageNumber page) { EXPECT_TRUE(out.insert(page).second); });
  return out;
}

// Random inserts and erases over a small key space (long probe runs, many erases from the
// middle of a run, growth and clears) must keep the set equal to a reference set.
TEST(FlatPageSetTest, MatchesAReferenceSetUnderRandomEdits) {
  std::mt19937_64 rng(test::test_seed(7));
  FlatPageSet set;
  std::set<PageNumber> reference;
  for (int step = 0; step < 200000; ++step) {
    // Keys span 3 regions, 300 indexes and 2 orders, 1800 values in all. Inserts therefore often
    // meet pages already present, and erases often find them.
    const PageNumber page{static_cast<uint32_t>(rng() % 3), static_cast<uint32_t>(rng() % 300),
                          static_cast<uint8_t>(rng() % 2)};
    // Of the 8 outcomes, 3 insert, 2 erase, 1 clears only on a 1-in-5000 draw, and 2 check
    // membership.
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2:
        ASSERT_EQ(set.insert(page), reference.insert(page).second) << step;
        break;
      case 3:
      case 4:
        ASSERT_EQ(set.erase(page), reference.erase(page) == 1) << step;
        break;
      case 5:
        if (rng() % 5000 == 0) {
          set.clear();
          reference.clear();
        }
        break;
      default:
        ASSERT_EQ(set.contains(page), reference.contains(page)) << step;
    }
    ASSERT_EQ(set.size(), reference.size());
    // Size is compared after every step; the full member list only every 10000 steps and at the
    // end.
    if (step % 10000 == 0) {
      ASSERT_EQ(contents(set), reference) << step;
    }
  }
  ASSERT_EQ(contents(set), reference);
}

TEST(FlatPageSetTest, FieldsOutsideThePackedRangesStayDistinct) {
  FlatPageSet set;
  const PageNumber low{0, 5, 0};
  // high differs from low only in index bit 20, which PageNumber::to_u64 masks away. A set keyed
  // only on the packed value would therefore confuse the two.
  const PageNumber high{0, 5 | (1u << 20), 0};
  EXPECT_TRUE(set.insert(low));
  EXPECT_FALSE(set.contains(high));
  EXPECT_TRUE(set.insert(high));
  EXPECT_TRUE(set.erase(low));
  EXPECT_TRUE(set.contains(high));
  EXPECT_FALSE(set.contains(low));
}

TEST(FlatPageSetTest, ClearAfterALargeSetLeavesItUsable) {
  FlatPageSet set;
  for (uint32_t i = 0; i < 5000; ++i) ASSERT_TRUE(set.insert({1, i, 0}));
  set.clear();
  EXPECT_EQ(set.size(), 0u);
  EXPECT_FALSE(set.contains({1, 7, 0}));
  EXPECT_FALSE(set.erase({1, 7, 0}));
  set.clear();  // the shrunken table is cleared again
  EXPECT_TRUE(set.insert({1, 7, 0}));
  EXPECT_TRUE(set.contains({1, 7, 0}));
}

}  // namespace
}  // namespace vost
