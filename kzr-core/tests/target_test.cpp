#include "kzr/core/target.h"

#include <gtest/gtest.h>

#include <random>

namespace kzr::core {
namespace {

U256 ones_below(unsigned bit) { return (U256(1) << bit) - 1; }

TEST(TargetToCompact, Examples) {
  const struct {
    U256 target;
    uint32_t bits;
  } cases[] = {
      {ones_below(255), 0x207fffff},
      {ones_below(244), 0x1f0fffff},
      {ones_below(240), 0x1f00ffff},
      {ones_below(236), 0x1e0fffff},
      {U256(1), 0x01010000},
      {U256(0x80), 0x02008000},
      {U256(0), 0},
      {~U256(0), 0x2100ffff},
  };
  for (const auto& c : cases) EXPECT_EQ(target_to_compact(c.target), c.bits) << std::hex << c.bits;
}

TEST(BitsToTarget, RefusesNonCanonicalAndOutOfRangeEncodings) {
  const uint32_t refused[] = {
      0x00000000,  // zero
      0x03800001,  // sign bit
      0x04001234,  // zero top byte of the mantissa
      0x02123456,  // low byte shifted away
      0x03000001,  // size disagrees with the target's length
      0x22010000,  // beyond 256 bits
      0xff7fffff,  // far beyond 256 bits: refused before any shift
      0x21010000,  // exactly 2^256: one bit too many
      0x01003456,  // shifts to zero
  };
  for (const uint32_t bits : refused) EXPECT_EQ(bits_to_target(bits), std::nullopt) << std::hex << bits;
  EXPECT_EQ(bits_to_target(0x01010000), U256(1));
  EXPECT_EQ(bits_to_target(0x207fffff), U256(0x7fffff) << 232);
  EXPECT_EQ(bits_to_target(0x2100ffff), U256(0xffff) << 240);
}

TEST(BitsToTarget, RoundTripTruncatesToThreeSignificantBytes) {
  std::mt19937_64 rng(20261214);
  for (int i = 0; i < 2000; ++i) {
    U256 target;
    for (int limb = 0; limb < 4; ++limb) target = (target << 64) | U256(rng());
    target >>= rng() % 256;
    if (target.is_zero()) continue;
    const uint32_t bits = target_to_compact(target);
    const auto back = bits_to_target(bits);
    ASSERT_TRUE(back) << std::hex << bits;
    EXPECT_LE(*back, target);
    const unsigned size = bits >> 24;
    if (size > 3) {
      EXPECT_EQ(*back >> (8 * (size - 3)), target >> (8 * (size - 3)));
    }
    EXPECT_EQ(target_to_compact(*back), bits);
  }
}

}  // namespace
}  // namespace kzr::core
