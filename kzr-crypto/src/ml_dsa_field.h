// Arithmetic modulo q = 8380417 for ML-DSA: Montgomery and Barrett-style reductions and the
// rounding functions of FIPS 204 (Power2Round, Decompose, MakeHint, UseHint), the latter
// parameterised by gamma2 so both standard values can be exercised.
#pragma once

#include <cstdint>

namespace kzr::crypto::mldsa {

inline constexpr int32_t kQ = 8380417;
inline constexpr int32_t kD = 13;
// q^-1 mod 2^32, for Montgomery reduction with R = 2^32.
inline constexpr int32_t kQInv = 58728449;
inline constexpr int32_t kGamma2 = (kQ - 1) / 32;

// a * 2^-32 mod q, in (-q, q), for |a| < 2^31 * q.
constexpr int32_t montgomery_reduce(int64_t a) {
  const int32_t t = static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(kQInv));
  return static_cast<int32_t>((a - static_cast<int64_t>(t) * kQ) >> 32);
}

// A representative of a mod q in [-6283009, 6283007], for a <= 2^31 - 2^22 - 1.
constexpr int32_t reduce32(int32_t a) {
  const int32_t t = (a + (1 << 22)) >> 23;
  return a - t * kQ;
}

// Adds q to a negative value.
constexpr int32_t caddq(int32_t a) { return a + ((a >> 31) & kQ); }

// The representative in [0, q) of a in (-q, 2q): q added to a negative value, then taken off
// a value of q or more.
constexpr int32_t reduce_once(int32_t a) { return caddq(caddq(a) - kQ); }

// The representative of a in [0, q), for a in the range of reduce32's input.
constexpr int32_t freeze(int32_t a) { return caddq(reduce32(a)); }

// a mod± q for a in [0, q): the representative in [-(q-1)/2, (q-1)/2].
constexpr int32_t centered(int32_t a) { return a - (((kQ - 1) / 2 - a) >> 31 & kQ); }

struct Split {
  int32_t high;
  int32_t low;
};

// Power2Round for r in [0, q): r = high * 2^13 + low with low in (-2^12, 2^12].
constexpr Split power2round(int32_t r) {
  const int32_t high = (r + (1 << (kD - 1)) - 1) >> kD;
  return {high, r - (high << kD)};
}

// Decompose for r in [0, q): r = high * 2 * gamma2 + low with low in (-gamma2, gamma2], except
// that the top bucket (r - low = q - 1) folds to high = 0, low - 1.
template <int32_t kG2>
constexpr Split decompose(int32_t r) {
  int32_t low = r % (2 * kG2);
  if (low > kG2) low -= 2 * kG2;
  if (r - low == kQ - 1) return {0, low - 1};
  return {(r - low) / (2 * kG2), low};
}

template <int32_t kG2>
constexpr int32_t high_bits(int32_t r) {
  return decompose<kG2>(r).high;
}

template <int32_t kG2>
constexpr int32_t low_bits(int32_t r) {
  return decompose<kG2>(r).low;
}

template <int32_t kG2>
constexpr int32_t use_hint(bool hint, int32_t r) {
  constexpr int32_t m = (kQ - 1) / (2 * kG2);
  const Split s = decompose<kG2>(r);
  if (!hint) return s.high;
  if (s.low > 0) return s.high + 1 == m ? 0 : s.high + 1;
  return s.high == 0 ? m - 1 : s.high - 1;
}

}  // namespace kzr::crypto::mldsa
