/*
 * Computes the next proof-of-work target as a linearly weighted moving average of recent solve
 * times and targets, and also gives the work a target stands for and the median of recent
 * timestamps. One template rule serves both window forms. One form carries full targets. The other
 * carries compact bits, which are decoded, and bits that decode to no target count as the pow
 * limit.
 */
#include "kzr/pow/difficulty.h"

#include <algorithm>
#include <vector>

#include "kzr/crypto/fatal.h"

namespace kzr::pow {
namespace {

using U128 = unsigned __int128;

U512 widen(U128 value) {
  return (U512(static_cast<uint64_t>(value >> 64)) << 64) | U512(static_cast<uint64_t>(value));
}

// The rule over any window representation: `time_at(i)` and `target_at(i)` read entry i.
template <class TimeAt, class TargetAt>
U256 lwma(size_t len, TimeAt time_at, TargetAt target_at, uint64_t lwma_window,
          uint64_t target_block_time, const U256& pow_limit) {
  if (target_block_time == 0 || lwma_window == 0 || len < 2) return pow_limit;
  // n solves are measured. The base entry supplies only the starting time. For example, len 61
  // with window 60 gives n 60 and base 0.
  const uint64_t n = std::min<uint64_t>(lwma_window, len - 1);
  const size_t base = len - 1 - n;
  const U128 t_block = target_block_time;
  const U128 cap = 6 * t_block;

  // Times run in 128 bits so that forcing a non-increasing time up by one second cannot wrap.
  U128 prev = time_at(base);
  U128 weighted = 0;    // L
  U512 target_sum = 0;  // S
  for (uint64_t i = 1; i <= n; ++i) {
    const size_t index = base + i;
    U128 t = time_at(index);
    if (t <= prev) t = prev + 1;
    // Each solve is capped at six target times, so one late timestamp cannot inflate L without
    // bound.
    const U128 solve = std::min(t - prev, cap);
    weighted += U128(i) * solve;
    target_sum += U512(target_at(index));
    prev = t;
  }
  // A burst of fast blocks may lower the target by at most this floor on L.
  weighted = std::max(weighted, t_block * n * n / 20);
  const U128 expected = t_block * n * (n + 1) / 2;  // D

  // next = S * L / (n * D): the average target scaled by weighted solve time over its on-schedule
  // value. On schedule L equals D, so the average is kept. 512 bits hold the product without
  // overflow.
  U512 next = (target_sum * widen(weighted)) / (U512(n) * widen(expected));
  // Only a window shorter than lwma_window is held within a quarter and four times the newest
  // target.
  if (n < lwma_window) {
    const U512 last = U512(target_at(len - 1));
    next = std::clamp(next, U512(last / 4), U512(last * 4));
  }
  if (next > U512(pow_limit)) next = U512(pow_limit);
  if (next.is_zero()) next = 1;
  return static_cast<U256>(next);
}

}  // namespace

U256 block_work(const U256& target) {
  if (target.is_zero()) crypto::fatal_error("block work of a zero target");
  const U256 all_ones = ~U256(0);
  if (target == all_ones) return 1;
  // floor(2^256 / (target + 1)) without a 257-bit value: 2^256 = (2^256 - 1 - target) + (target +
  // 1).
  return (all_ones - target) / (target + 1) + 1;
}

uint64_t median_time_past(std::span<const uint64_t> times, size_t span) {
  const size_t k = std::min(times.size(), span);
  if (k == 0) return 0;
  std::vector<uint64_t> last(times.end() - static_cast<std::ptrdiff_t>(k), times.end());
  std::sort(last.begin(), last.end());
  // For an even k this is the upper of the two middle values.
  return last[k / 2];
}

U256 lwma_next_target(std::span<const TargetEntry> window, uint64_t lwma_window,
                      uint64_t target_block_time, const U256& pow_limit) {
  return lwma(
      window.size(), [&](size_t i) { return window[i].time; },
      [&](size_t i) -> const U256& { return window[i].target; }, lwma_window, target_block_time,
      pow_limit);
}

uint32_t next_required_bits_for(std::span<const BitsEntry> window, uint64_t lwma_window,
                                uint64_t target_block_time, const U256& pow_limit) {
  const U256 next = lwma(
      window.size(), [&](size_t i) { return window[i].time; },
      [&](size_t i) { return core::bits_to_target(window[i].bits).value_or(pow_limit); },
      lwma_window, target_block_time, pow_limit);
  return core::target_to_compact(next);
}

}  // namespace kzr::pow
