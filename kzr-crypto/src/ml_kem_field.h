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

// Compress_d(x) = round(2^d / q * x) mod 2^d for x in [0, q) and 1 <= d <= 12, with no division:
// x is a secret in decryption and encryption, and a division by the constant q is only turned
// into a multiplication when the optimiser wants to (at -Os g++ emits a `div`, whose time depends
// on its operand). The quotient of n = 2^d * x + (q - 1) / 2 by q is (n * m) >> 33 with
// m = ceil(2^33 / q); the static_assert below proves it exact for every such n.
inline constexpr uint32_t kCompressShift = 33;
inline constexpr uint64_t kCompressFactor =
    ((uint64_t{1} << kCompressShift) + kFieldQ - 1) / kFieldQ;
// n < 2^12 * q, and n * (m * q - 2^33) < 2^33 keeps the error below 1/q.
static_assert(uint64_t{4096} * kFieldQ *
                  (kCompressFactor * kFieldQ - (uint64_t{1} << kCompressShift)) <
              (uint64_t{1} << kCompressShift));

constexpr uint16_t compress(int16_t x, int d) {
  const uint64_t n = (uint64_t(uint16_t(x)) << d) + (kFieldQ - 1) / 2;
  const uint64_t quotient = (n * kCompressFactor) >> kCompressShift;
  return static_cast<uint16_t>(quotient & ((uint32_t{1} << d) - 1));
}

// Decompress_d(y) = round(q / 2^d * y) for y in [0, 2^d).
constexpr int16_t decompress(uint16_t y, int d) {
  return static_cast<int16_t>((uint32_t(y) * kFieldQ + (uint32_t{1} << (d - 1))) >> d);
}

}  // namespace kzr::crypto::mlkem
