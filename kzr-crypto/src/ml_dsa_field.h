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
//
// r is secret in signing, so there is no branch and no division: a compiler may turn a
// comparison into a jump (g++ does at -O1 and -Os) and a division by a constant into a `div`
// (at -Os), whose time depends on its operand. floor(r / (2 gamma2)) is (r * m) >> 42 with
// m = ceil(2^42 / (2 gamma2)), exact for r < q as the static_assert shows; masks do the rest.
template <int32_t kG2>
constexpr Split decompose(int32_t r) {
  constexpr int32_t kAlpha = 2 * kG2;
  constexpr int kShift = 42;
  constexpr uint64_t kFactor = ((uint64_t{1} << kShift) + kAlpha - 1) / kAlpha;
  static_assert(uint64_t{kQ} * (kFactor * kAlpha - (uint64_t{1} << kShift)) <
                (uint64_t{1} << kShift));
  constexpr int32_t kTop = (kQ - 1) / kAlpha;  // the high part of q - 1

  int32_t high = static_cast<int32_t>((static_cast<uint64_t>(r) * kFactor) >> kShift);
  int32_t low = r - high * kAlpha;          // in [0, alpha)
  const int32_t above = (kG2 - low) >> 31;  // all ones when low > gamma2
  low -= above & kAlpha;
  high -= above;
  const int32_t top = (kTop - 1 - high) >> 31;  // all ones when high = kTop, i.e. r - low = q - 1
  return {high & ~top, low + top};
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
