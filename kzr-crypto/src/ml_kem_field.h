// Arithmetic modulo q = 3329 for ML-KEM on 16-bit coefficients: Montgomery reduction with
// R = 2^16 and Barrett reduction.
#pragma once

#include <cstdint>

namespace kzr::crypto::mlkem {

inline constexpr int32_t kFieldQ = 3329;
// q^-1 mod 2^16 as a signed 16-bit value.
inline constexpr int32_t kQInv = -3327;
// 2^32 mod q: multiplying by it in Montgomery form moves a value into Montgomery form.
inline constexpr int16_t kRSquared = static_cast<int16_t>((int64_t{1} << 32) % kFieldQ);

// a * 2^-16 mod q, with |result| < q for |a| < 2^15 * q.
constexpr int16_t montgomery_reduce(int32_t a) {
  const int16_t t = static_cast<int16_t>(static_cast<int16_t>(a) * kQInv);
  return static_cast<int16_t>((a - int32_t{t} * kFieldQ) >> 16);
}

// A representative of a mod q in (-q/2, q/2].
constexpr int16_t barrett_reduce(int16_t a) {
  constexpr int32_t v = ((1 << 26) + kFieldQ / 2) / kFieldQ;
  const int16_t t = static_cast<int16_t>((v * a + (1 << 25)) >> 26);
  return static_cast<int16_t>(a - t * kFieldQ);
}

constexpr int16_t fqmul(int16_t a, int16_t b) { return montgomery_reduce(int32_t{a} * b); }

// The representative in [0, q) of any int16 value.
constexpr int16_t canonical(int16_t a) {
  const int16_t r = barrett_reduce(a);
  return static_cast<int16_t>(r + ((r >> 15) & kFieldQ));
}

}  // namespace kzr::crypto::mlkem
