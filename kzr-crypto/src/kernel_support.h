// Small pieces shared by the ML-DSA and ML-KEM kernels: compile-time modular arithmetic for their
// constant tables, the processor check that picks the vector forms, and AVX2 helpers: the
// shuffles that pair coefficients inside registers for the last NTT layers, loads and stores of
// packed bytes, and the table that compacts accepted lanes in the rejection samplers.
#pragma once

#include <array>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kzr::crypto::detail {

constexpr int64_t pow_mod(int64_t base, int64_t exponent, int64_t modulus) {
  int64_t result = 1;
  base %= modulus;
  while (exponent > 0) {
    if (exponent & 1) result = result * base % modulus;
    base = base * base % modulus;
    exponent >>= 1;
  }
  return result;
}

constexpr unsigned bit_reverse(unsigned value, int bits) {
  unsigned out = 0;
  for (int i = 0; i < bits; ++i) out |= ((value >> i) & 1u) << (bits - 1 - i);
  return out;
}

// Centred representative of a mod m.
constexpr int64_t centre(int64_t a, int64_t m) {
  a %= m;
  if (a < 0) a += m;
  return a > m / 2 ? a - m : a;
}

// Whether the vector forms may run: AVX2 (every such processor also has the instructions they
// take from SSE4.1 and earlier).
[[nodiscard]] inline bool cpu_has_avx2() {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
#else
  return false;
#endif
}

#if defined(__x86_64__)

#define KZR_AVX2 [[gnu::target("avx2")]]

// For the NTT layers inside registers: a and b each hold blocks of two units of kBits bits (128,
// 64 or 32) that a butterfly pairs with each other. x receives the first unit of every block
// and y the second, taken alternately from a and b, so that one butterfly on (x, y) does the
// layer for both registers. Applied to (x, y) it gives back (a, b).
template <int kBits>
KZR_AVX2 inline void pair_units(__m256i a, __m256i b, __m256i& x, __m256i& y) {
  static_assert(kBits == 128 || kBits == 64 || kBits == 32);
  if constexpr (kBits == 128) {
    x = _mm256_permute2x128_si256(a, b, 0x20);
    y = _mm256_permute2x128_si256(a, b, 0x31);
  } else if constexpr (kBits == 64) {
    x = _mm256_unpacklo_epi64(a, b);
    y = _mm256_unpackhi_epi64(a, b);
  } else {
    x = _mm256_blend_epi32(a, _mm256_slli_epi64(b, 32), 0xaa);
    y = _mm256_blend_epi32(_mm256_srli_epi64(a, 32), b, 0xaa);
  }
}

// Bytes 0..11 from p in the low half and bytes 12..23 in the high half (the upper four bytes of
// each half hold whatever follows). Reads 28 bytes when `room` says they are there, else 24.
KZR_AVX2 inline __m256i load_24(const uint8_t* p, bool room) {
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i high =
      room ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12))
           : _mm_srli_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)), 4);
  return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
}

// Stores the low `bytes` bytes of each half of v at out and out + bytes; each store writes 16
// bytes, so out needs 16 - bytes bytes of room after the 2 * bytes.
KZR_AVX2 inline void store_halves(uint8_t* out, __m256i v, int bytes) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(v));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + bytes), _mm256_extracti128_si256(v, 1));
}

// For each 8-bit mask, the indices (0..7) of its set bits in order, and how many there are:
// the shuffles that move accepted lanes to the front in the rejection samplers.
struct CompactTable {
  std::array<std::array<uint8_t, 8>, 256> index;
  std::array<uint8_t, 256> count;
};

inline constexpr CompactTable kCompactTable = [] {
  CompactTable t{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    int n = 0;
    for (uint8_t lane = 0; lane < 8; ++lane) {
      if (mask >> lane & 1) t.index[mask][n++] = lane;
    }
    t.count[mask] = static_cast<uint8_t>(n);
  }
  return t;
}();

#endif

}  // namespace kzr::crypto::detail
