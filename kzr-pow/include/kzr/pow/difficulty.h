// Chain work, median time past and the LWMA difficulty rule.
//
// Every function here is pure integer arithmetic over its arguments and may be called from any
// thread. The difficulty rule works on a window of (time, target) pairs ordered oldest first,
// whose last entry is the parent of the block whose target is computed. Its integer widths are
// part of the consensus rule and are kept exactly: weighted solve-time sums in unsigned 128-bit,
// target sums and the final product and quotient in unsigned 512-bit, one truncating division.
#pragma once

#include <cstdint>
#include <span>

#include "kzr/core/target.h"

namespace kzr::pow {

using core::U256;
using core::U512;

struct TargetEntry {
  uint64_t time = 0;  // Unix seconds
  U256 target;
};

struct BitsEntry {
  uint64_t time = 0;  // Unix seconds
  uint32_t bits = 0;  // compact target; an invalid encoding stands for the proof-of-work limit
};

// The work one block adds at a non-zero target: floor(2^256 / (target + 1)), and 1 for the
// all-ones target (where that quotient would be 1 as well but 2^256 does not fit). A zero
// target is a programming error that ends the process: no valid bits encode it.
[[nodiscard]] U256 block_work(const U256& target);

// The upper median of the last min(times.size(), span) timestamps (times oldest first): for an
// even count the upper of the two middle values. 0 for no timestamps or a span of 0.
[[nodiscard]] uint64_t median_time_past(std::span<const uint64_t> times, size_t span);

// The target the block after the window's last entry must meet. `lwma_window` is N (the number
// of solve times averaged), `target_block_time` is T in seconds. Fewer than two entries, N = 0
// or T = 0 give `pow_limit`. While the window is shorter than N + 1 entries (a young chain)
// the result stays within [last / 4, last * 4] of the newest target; the result never exceeds
// `pow_limit` and is never 0.
[[nodiscard]] U256 lwma_next_target(std::span<const TargetEntry> window, uint64_t lwma_window,
                                    uint64_t target_block_time, const U256& pow_limit);

// `lwma_next_target` over (time, bits) pairs, as compact bits. Bits that are not a valid
// encoding stand for `pow_limit`.
[[nodiscard]] uint32_t next_required_bits_for(std::span<const BitsEntry> window,
                                              uint64_t lwma_window, uint64_t target_block_time,
                                              const U256& pow_limit);

}  // namespace kzr::pow
