#include "kzr/pow/difficulty.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace kzr::pow {
namespace {

U256 ones_below(unsigned bit) { return (U256(1) << bit) - 1; }

std::vector<TargetEntry> steady_window(size_t len, uint64_t spacing, const U256& target) {
  std::vector<TargetEntry> window;
  for (size_t i = 0; i < len; ++i) window.push_back({1'800'000'000 + i * spacing, target});
  return window;
}

TEST(BlockWork, Examples) {
  EXPECT_EQ(block_work(~U256(0)), U256(1));
  EXPECT_EQ(block_work(ones_below(255)), U256(2));
  EXPECT_EQ(block_work(U256(1)), U256(1) << 255);
  EXPECT_EQ(block_work(ones_below(240)), U256(1) << 16);
}

TEST(BlockWork, EqualsTwoPow256OverTargetPlusOne) {
  const uint64_t seed = 1214;
  std::mt19937_64 rng(seed);
  SCOPED_TRACE(seed);
  for (int i = 0; i < 500; ++i) {
    U256 target;
    for (int limb = 0; limb < 4; ++limb) target = (target << 64) | U256(rng());
    target >>= rng() % 256;
    if (target.is_zero()) continue;
    const U512 expected = (U512(1) << 256) / (U512(target) + 1);
    EXPECT_EQ(U512(block_work(target)), expected) << target;
  }
}

TEST(MedianTimePast, UpperMedianOfTheLastSpan) {
  const std::vector<uint64_t> twenty = {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 11,
                                        1,    10,   2,    9,    3,    8,    4,    7,    5,    6};
  const struct {
    std::vector<uint64_t> times;
    size_t span;
    uint64_t expected;
  } cases[] = {
      {{5, 1, 9, 7}, 11, 7},  // even count: the upper of the two middle values
      {{3}, 11, 3},          {{}, 11, 0},
      {twenty, 11, 6},  // the nine leading 1000s lie outside the span
      {twenty, 20, 11},      {{4, 2}, 1, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(median_time_past(c.times, c.span), c.expected) << ::testing::PrintToString(c.times);
  }
}

TEST(Lwma, TooLittleInputGivesPowLimit) {
  const U256 limit = ones_below(240);
  const auto one = steady_window(1, 120, U256(1000));
  const auto steady = steady_window(61, 120, U256(1000));
  EXPECT_EQ(lwma_next_target(one, 60, 120, limit), limit);
  EXPECT_EQ(lwma_next_target({}, 60, 120, limit), limit);
  EXPECT_EQ(lwma_next_target(steady, 0, 120, limit), limit);
  EXPECT_EQ(lwma_next_target(steady, 60, 0, limit), limit);
}

TEST(Lwma, FullWindowOnScheduleKeepsTheTarget) {
  const U256 x = U256(0x123456789abcdefULL) << 180;
  EXPECT_EQ(lwma_next_target(steady_window(61, 120, x), 60, 120, ones_below(255)), x);
  // Only the last 61 entries count.
  auto longer = steady_window(100, 120, x);
  for (size_t i = 0; i < 39; ++i) longer[i].target = U256(1);
  EXPECT_EQ(lwma_next_target(longer, 60, 120, ones_below(255)), x);
}

TEST(Lwma, EqualTimesHitTheFloor) {
  const U256 x = U256(0x123456789abcdefULL) << 180;
  const auto window = steady_window(61, 0, x);
  // Each solve counts one second: L = 1830, raised to the floor 120 * 3600 / 20 = 21600.
  const U512 expected = U512(60) * x * 21600 / (U512(60) * 219600);
  EXPECT_EQ(U512(lwma_next_target(window, 60, 120, ones_below(255))), expected);
  EXPECT_LT(lwma_next_target(window, 60, 120, ones_below(255)), x / 10);
}

TEST(Lwma, HandComputedWindows) {
  const U256 x = U256(600) << 100;
  const U256 limit = ones_below(255);
  const struct {
    const char* name;
    std::vector<TargetEntry> window;
    uint64_t n;
    uint64_t t;
    U256 expected;
  } cases[] = {
      // Times 0, 100, 50, 150: the falling time becomes 101 and the next solve is measured from
      // it, so L = 1*100 + 2*1 + 3*49 = 249, D = 600.
      {"falling time", {{0, x}, {100, x}, {50, x}, {150, x}}, 3, 100, U256(249) << 100},
      // One solve of 10^9 s is capped at 6 T.
      {"capped solve", {{0, x}, {1'000'000'000, x}}, 1, 100, x * 6},
      // The base entry's target is not averaged.
      {"base excluded", {{0, U256(1) << 250}, {100, x}}, 1, 100, x},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lwma_next_target(c.window, c.n, c.t, limit), c.expected) << c.name;
  }
}

TEST(Lwma, YoungChainIsClampedAroundTheNewestTarget) {
  const U256 x = U256(1) << 200;
  const U256 limit = ones_below(255);
  // Every solve capped at 6 T would multiply the target by 6: held at 4 times the newest.
  auto slow = steady_window(11, 10'000, x);
  slow.back().target = x / 8;
  EXPECT_EQ(lwma_next_target(slow, 60, 120, limit), x / 2);
  // Equal times would divide it by 11: held at a quarter of the newest.
  const auto fast = steady_window(11, 0, x);
  EXPECT_EQ(lwma_next_target(fast, 60, 120, limit), x / 4);
}

TEST(Lwma, FullWindowIsNotClamped) {
  const U256 x = U256(1) << 200;
  const U256 limit = ones_below(255);
  EXPECT_EQ(lwma_next_target(steady_window(61, 10'000, x), 60, 120, limit), x * 6);
  EXPECT_LT(lwma_next_target(steady_window(61, 0, x), 60, 120, limit), x / 4);
}

TEST(Lwma, ResultIsBoundedByPowLimitAndOne) {
  // Six times the limit needs more than 256 bits; it must still come out as the limit.
  const U256 limit = ones_below(255);
  EXPECT_EQ(lwma_next_target(steady_window(61, 10'000, limit), 60, 120, limit), limit);
  EXPECT_EQ(lwma_next_target(steady_window(61, 10'000, ~U256(0)), 60, 120, limit), limit);
  EXPECT_EQ(lwma_next_target(steady_window(61, 0, U256(1)), 60, 120, limit), U256(1));
  EXPECT_EQ(lwma_next_target(steady_window(5, 0, U256(1)), 60, 120, limit), U256(1));
}

TEST(NextRequiredBits, ConvertsBitsAndSubstitutesPowLimit) {
  const U256 limit = ones_below(240);
  std::vector<BitsEntry> window;
  for (uint64_t i = 0; i < 61; ++i) window.push_back({1'800'000'000 + i * 120, 0x1e7fffff});
  EXPECT_EQ(next_required_bits_for(window, 60, 120, limit), 0x1e7fffffU);
  for (auto& entry : window) entry.bits = 0x03800001;  // sign bit: no target
  EXPECT_EQ(next_required_bits_for(window, 60, 120, limit), 0x1f00ffffU);
  EXPECT_EQ(next_required_bits_for(std::span(window).first(1), 60, 120, limit), 0x1f00ffffU);
}

}  // namespace
}  // namespace kzr::pow
