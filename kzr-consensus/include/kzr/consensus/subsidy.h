// The subsidy schedule and the supply it adds up to.
//
// Heights 1 to 1,000,000 pay BLOCK_SUBSIDY_BASE; every further million blocks halves it, so
// heights 31,000,001 to 32,000,000 pay 1 atom and the schedule pays nothing from height
// 32,000,001 on. That one height instead pays SUBSIDY_SPECIAL_AMOUNT, which, with the genesis
// treasury, makes the total exactly MAX_SUPPLY:
//
//   4,779,999,989,000,000 (heights 1..32,000,000) + 11,000,000 + 20,000,000,000,000
//   = 4,800,000,000,000,000 atoms.
#pragma once

#include <cstdint>

namespace kzr::consensus {

inline constexpr uint64_t BLOCK_SUBSIDY_BASE = 2'390'000'000;
inline constexpr uint64_t HALVING_INTERVAL = 1'000'000;
inline constexpr uint64_t SUBSIDY_LAST_HEIGHT = 64'000'000;
inline constexpr uint64_t SUBSIDY_SPECIAL_HEIGHT = 32'000'001;
inline constexpr uint64_t SUBSIDY_SPECIAL_AMOUNT = 11'000'000;
inline constexpr uint64_t GENESIS_TREASURY_TOTAL = 20'000'000'000'000;
inline constexpr uint64_t MAX_SUPPLY = 4'800'000'000'000'000;

// Atoms a block at `height` may mint; 0 for the genesis block and above SUBSIDY_LAST_HEIGHT.
[[nodiscard]] constexpr uint64_t block_subsidy(uint64_t height) {
  if (height == 0 || height > SUBSIDY_LAST_HEIGHT) return 0;
  if (height == SUBSIDY_SPECIAL_HEIGHT) return SUBSIDY_SPECIAL_AMOUNT;
  // At most 63 halvings below SUBSIDY_LAST_HEIGHT, so the shift is always defined.
  return BLOCK_SUBSIDY_BASE >> ((height - 1) / HALVING_INTERVAL);
}

}  // namespace kzr::consensus
