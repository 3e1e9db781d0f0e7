/*
 * Provides the number-theoretic-transform kernels for 256-coefficient ML-DSA (q = 8380417, 32-bit
 * coefficients) and ML-KEM (q = 3329, 16-bit coefficients) polynomials: an in-place forward
 * transform, an in-place inverse transform, and a sum of pointwise products over `count`
 * polynomial pairs. The twiddle tables are built at compile time from a root of unity in
 * Montgomery form. Each scheme has a portable set and an AVX2 set. The AVX2 set butterflies whole
 * registers for the outer layers and uses shuffles plus per-lane zeta tables for the last three
 * layers. The exported accessors return a kernel table, and pick the AVX2 table at run time when
 * the CPU reports AVX2.
 */
#include "poly_kernels.h"

#include <array>
#include <cstddef>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "ml_dsa_field.h"
#include "ml_kem_field.h"

namespace kzr::crypto::detail {
namespace {

// Square-and-multiply over the exponent bits, lowest bit first. Example: pow_mod(3, 5, 7) gives
// result 3 with base 2, then result 3·4 mod 7 = 5. Both moduli here are below 2^23, so every
// product fits in int64.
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

// Mirrors the low `bits` bits of value. For example, bit_reverse(1, 8) = 128 and bit_reverse(3, 7)
// = 96.
constexpr unsigned bit_reverse(unsigned value, int bits) {
  unsigned out = 0;
  for (int i = 0; i < bits; ++i) out |= ((value >> i) & 1u) << (bits - 1 - i);
  return out;
}

// Centred representative of a mod m.
constexpr int64_t centre(int64_t a, int64_t m) {
  // For odd m the result lies in [-(m-1)/2, (m-1)/2]. For example, centre(3328, 3329) = -1 and
  // centre(1664, 3329) = 1664.
  a %= m;
  if (a < 0) a += m;
  return a > m / 2 ? a - m : a;
}

// ---------------------------------------------------------------------------------------------
// ML-DSA: q = 8380417, 256th root of unity 1753, Montgomery factor R = 2^32.

using mldsa::kQ;
using mldsa::montgomery_reduce;
using mldsa::reduce32;

// Multiplying by this constant puts a residue into Montgomery form, so montgomery_reduce of (zeta
// · x) yields the plain product.
constexpr int64_t kDsaR = (int64_t{1} << 32) % kQ;

// zetas[m] = 1753^BitRev8(m) * R mod q.
constexpr std::array<int32_t, 256> kDsaZetas = [] {
  std::array<int32_t, 256> z{};
  for (unsigned m = 0; m < 256; ++m) {
    // Index 0 is never read by the transforms below. The forward pass reads indices 1..255 in
    // order, and the inverse reads them from 255 down to 1.
    z[m] = static_cast<int32_t>(centre(pow_mod(1753, bit_reverse(m, 8), kQ) * kDsaR, kQ));
  }
  return z;
}();

// R^2 / 256 mod q: undoes the factor R^-1 of a pointwise product and scales by 1/256.
constexpr int32_t kDsaInverseScale =
    static_cast<int32_t>(centre(kDsaR * kDsaR % kQ * pow_mod(256, kQ - 2, kQ), kQ));

// In-place Cooley–Tukey transform with eight layers, len 128 down to 1, using one zeta per block.
// Sums and differences are not reduced, so coefficient magnitudes grow layer by layer. The output
// comes out in bit-reversed order.
void dsa_ntt(int32_t* a) {
  unsigned m = 0;
  for (int len = 128; len >= 1; len >>= 1) {
    for (int start = 0; start < 256; start += 2 * len) {
      const int64_t zeta = kDsaZetas[++m];
      for (int j = start; j < start + len; ++j) {
        // The zeta carries the factor R and montgomery_reduce removes it, so t is the plain
        // product zeta·a[j+len] mod q.
        const int32_t t = montgomery_reduce(zeta * a[j + len]);
        a[j + len] = a[j] - t;
        a[j] = a[j] + t;
      }
    }
  }
}

// Gentleman–Sande inverse that undoes the forward layers in reverse order, len 1 up to 128, with
// the zetas taken backwards and negated. Each sum is passed through reduce32 so that the repeated
// additions stay bounded.
void dsa_inverse_ntt(int32_t* a) {
  unsigned m = 256;
  for (int len = 1; len < 256; len <<= 1) {
    for (int start = 0; start < 256; start += 2 * len) {
      const int64_t zeta = -kDsaZetas[--m];
      for (int j = start; j < start + len; ++j) {
        const int32_t t = a[j];
        a[j] = reduce32(t + a[j + len]);
        a[j + len] = montgomery_reduce(zeta * (t - a[j + len]));
      }
    }
  }
  // The Montgomery product with R^2/256 leaves a net factor of R/256. This cancels the R^-1 that
  // dsa_dot leaves and also applies the 1/256 of the inverse transform.
  for (int j = 0; j < 256; ++j) a[j] = montgomery_reduce(int64_t{kDsaInverseScale} * a[j]);
}

// a and b each point to `count` NTT-domain polynomials. Each coefficient sums its count products
// in int64 and is reduced only once, so the result carries one factor R^-1.
void dsa_dot(int32_t* out, const int32_t* const* a, const int32_t* const* b, int count) {
  for (int j = 0; j < 256; ++j) {
    int64_t sum = 0;
    for (int i = 0; i < count; ++i) sum += int64_t{a[i][j]} * b[i][j];
    out[j] = montgomery_reduce(sum);
  }
}

// ---------------------------------------------------------------------------------------------
// ML-KEM: q = 3329, 256th root of unity 17 (the NTT stops at degree-1 factors), R = 2^16.

constexpr int32_t kKemQ = mlkem::kFieldQ;
// Evaluates to 65536 mod 3329 = 2285.
constexpr int64_t kKemR = (int64_t{1} << 16) % kKemQ;
constexpr auto kem_montgomery_reduce = mlkem::montgomery_reduce;
constexpr auto kem_barrett_reduce = mlkem::barrett_reduce;
constexpr auto kem_fqmul = mlkem::fqmul;

// zetas[i] = 17^BitRev7(i) * R mod q.
constexpr std::array<int16_t, 128> kKemZetas = [] {
  std::array<int16_t, 128> z{};
  for (unsigned i = 0; i < 128; ++i) {
    // Only indices 1..127 are used: seven layers have 1 + 2 + … + 64 = 127 blocks. The forward
    // pass reads them upward and the inverse reads them downward.
    z[i] = static_cast<int16_t>(centre(pow_mod(17, bit_reverse(i, 7), kKemQ) * kKemR, kKemQ));
  }
  return z;
}();

// gammas[i] = 17^(2 BitRev7(i) + 1) * R mod q: the roots of the degree-2 factors.
constexpr std::array<int16_t, 128> kKemGammas = [] {
  // kem_dot uses these values as the constant γ when multiplying degree-1 residues modulo X^2 − γ.
  std::array<int16_t, 128> g{};
  for (unsigned i = 0; i < 128; ++i) {
    g[i] =
        static_cast<int16_t>(centre(pow_mod(17, 2 * bit_reverse(i, 7) + 1, kKemQ) * kKemR, kKemQ));
  }
  return g;
}();

// There are seven layers, so the inverse scale is 1/128, obtained through Fermat's little theorem
// as 128^(q-2). After the fqmul Montgomery step, R^2/128 leaves a net factor of R/128.
constexpr int16_t kKemInverseScale =
    static_cast<int16_t>(centre(kKemR * kKemR % kKemQ * pow_mod(128, kKemQ - 2, kKemQ), kKemQ));

// Seven Cooley–Tukey layers, len 128 down to 2. The transform stops at 128 coefficient pairs, and
// the sums are kept in int16 without reduction.
void kem_ntt(int16_t* a) {
  unsigned i = 1;
  for (int len = 128; len >= 2; len >>= 1) {
    for (int start = 0; start < 256; start += 2 * len) {
      const int16_t zeta = kKemZetas[i++];
      for (int j = start; j < start + len; ++j) {
        const int16_t t = kem_fqmul(zeta, a[j + len]);
        a[j + len] = static_cast<int16_t>(a[j] - t);
        a[j] = static_cast<int16_t>(a[j] + t);
      }
    }
  }
}

// Reverses kem_ntt layer by layer using zetas 127 down to 1. Unlike the ML-DSA version, the zeta
// is not negated and the difference is a[j+len] − t. Each sum is Barrett-reduced.
void kem_inverse_ntt(int16_t* a) {
  unsigned i = 127;
  for (int len = 2; len <= 128; len <<= 1) {
    for (int start = 0; start < 256; start += 2 * len) {
      const int16_t zeta = kKemZetas[i--];
      for (int j = start; j < start + len; ++j) {
        const int16_t t = a[j];
        a[j] = kem_barrett_reduce(static_cast<int16_t>(t + a[j + len]));
        a[j + len] = kem_fqmul(zeta, static_cast<int16_t>(a[j + len] - t));
      }
    }
  }
  for (int j = 0; j < 256; ++j) a[j] = kem_fqmul(a[j], kKemInverseScale);
}

// For each pair k this computes the product modulo X^2 − γ_k: c0 = a0·b0 + a1·b1·γ and c1 = a0·b1
// + a1·b0. Each term is accumulated in int32 over all count polynomials before a single Montgomery
// reduction, then a Barrett reduction.
void kem_dot(int16_t* out, const int16_t* const* a, const int16_t* const* b, int count) {
  for (int k = 0; k < 128; ++k) {
    const int32_t gamma = kKemGammas[k];
    int32_t c0 = 0;
    int32_t c1 = 0;
    for (int i = 0; i < count; ++i) {
      const int32_t a0 = a[i][2 * k], a1 = a[i][2 * k + 1];
      const int32_t b0 = b[i][2 * k], b1 = b[i][2 * k + 1];
      // a1 * b1 * gamma carries one factor R^-1 too many until the common reduction below;
      // reduce it once here so that every term carries R^-1 exactly once at the end.
      c0 += int32_t{kem_montgomery_reduce(a1 * b1)} * gamma + a0 * b0;
      c1 += a0 * b1 + a1 * b0;
    }
    // After this reduction the output carries R^-1, which kInverseScale in kem_inverse_ntt later
    // cancels.
    out[2 * k] = kem_barrett_reduce(kem_montgomery_reduce(c0));
    out[2 * k + 1] = kem_barrett_reduce(kem_montgomery_reduce(c1));
  }
}

// ---------------------------------------------------------------------------------------------
// ML-KEM with AVX2 intrinsics: sixteen 16-bit coefficients per register. The layers with
// len >= 16 pair whole registers; the last three pair parts of two registers, gathered into
// one register each by a shuffle and scattered back afterwards. Every step computes exactly
// the portable arithmetic (the same Montgomery and Barrett reductions), so results match.

#if defined(__x86_64__)

#define KZR_AVX2 [[gnu::target("avx2")]]

// Zeta vectors of the in-register layers, laid out as the shuffles below place coefficients:
// [layer: len 8, 4, 2][register pair p][lane], forward and inverse order.
struct KemLaneZetas {
  std::array<std::array<std::array<int16_t, 16>, 8>, 3> forward;
  std::array<std::array<std::array<int16_t, 16>, 8>, 3> inverse;
};

// Each lane of a gathered register belongs to one butterfly block. `base` is the first zeta index
// of the layer in the portable order: 16 for len 8, 32 for len 4 and 64 for len 2. Inverse indices
// mirror the blocks, so block b gets 2·base − 1 − b. Example: len 8, p = 3, lane 10 gives block 7,
// which uses forward zeta 23 and inverse zeta 24.
constexpr KemLaneZetas kKemLaneZetas = [] {
  KemLaneZetas z{};
  for (int layer = 0; layer < 3; ++layer) {
    const int len = 8 >> layer;
    const int base = 128 / len;
    for (int p = 0; p < 8; ++p) {
      for (int i = 0; i < 16; ++i) {
        int block = 0;  // the block (of 2 len coefficients) the lane's coefficient belongs to
        if (len == 8) block = 2 * p + i / 8;
        // unpacklo/unpackhi_epi64 interleave 4-coefficient quarters in the order a[0..3], b[0..3],
        // a[8..11], b[8..11]. Because of that order, quarters 1 and 2 map to blocks 2 and 1.
        if (len == 4) block = 4 * p + std::array<int, 4>{0, 2, 1, 3}[i / 4];
        // The dword blend places a's dwords in even slots and b's in odd slots. An odd slot
        // therefore belongs to b, whose blocks start at 4. Example: lane 6 is dword 3, which is
        // block 8p + 5.
        if (len == 2) block = 8 * p + ((i / 2) % 2 ? 4 : 0) + (i / 2) / 2;
        z.forward[layer][p][i] = kKemZetas[base + block];
        z.inverse[layer][p][i] = kKemZetas[2 * base - 1 - block];
      }
    }
  }
  return z;
}();

KZR_AVX2 inline __m256i kem_q() { return _mm256_set1_epi16(static_cast<int16_t>(kKemQ)); }
KZR_AVX2 inline __m256i kem_qinv() { return _mm256_set1_epi16(static_cast<int16_t>(mlkem::kQInv)); }

// Montgomery product a * b * 2^-16, given b and b * q^-1 mod 2^16.
KZR_AVX2 inline __m256i kem_fqmul_v(__m256i a, __m256i b, __m256i b_qinv) {
  // Signed Montgomery product. The low halves of a·b and t·q agree, so the difference of the high
  // halves equals (a·b − t·q)/2^16 exactly.
  const __m256i high = _mm256_mulhi_epi16(a, b);
  const __m256i t = _mm256_mullo_epi16(a, b_qinv);
  return _mm256_sub_epi16(high, _mm256_mulhi_epi16(t, kem_q()));
}

// Computes b·q^-1 on each call. The three-argument form lets callers reuse a precomputed value.
KZR_AVX2 inline __m256i kem_fqmul_v(__m256i a, __m256i b) {
  return kem_fqmul_v(a, b, _mm256_mullo_epi16(b, kem_qinv()));
}

KZR_AVX2 inline __m256i kem_barrett_v(__m256i a) {
  // v = round(2^26/q) = 20159. t = round(mulhi(a, v)/1024) approximates a/q. Example: a = 3329
  // gives mulhi = 1024, then t = (1024 + 512) >> 10 = 1, so the result is 0.
  constexpr int16_t v = ((1 << 26) + kKemQ / 2) / kKemQ;
  const __m256i t = _mm256_srai_epi16(
      _mm256_add_epi16(_mm256_mulhi_epi16(a, _mm256_set1_epi16(v)), _mm256_set1_epi16(512)), 10);
  return _mm256_sub_epi16(a, _mm256_mullo_epi16(t, kem_q()));
}

// Performs the same step as the inner loop of kem_ntt, on sixteen lanes at once.
KZR_AVX2 inline void kem_butterfly(__m256i& a, __m256i& b, __m256i zeta) {
  const __m256i t = kem_fqmul_v(b, zeta);
  b = _mm256_sub_epi16(a, t);
  a = _mm256_add_epi16(a, t);
}

// Matches the kem_inverse_ntt step: the sum is Barrett-reduced and the difference b − t is
// multiplied by zeta.
KZR_AVX2 inline void kem_inverse_butterfly(__m256i& a, __m256i& b, __m256i zeta) {
  const __m256i t = a;
  a = kem_barrett_v(_mm256_add_epi16(t, b));
  b = kem_fqmul_v(_mm256_sub_epi16(b, t), zeta);
}

// Gathers the halves to pair for layer len (8, 4 or 2) of registers a and b into x and y.
KZR_AVX2 inline void kem_gather(int len, __m256i a, __m256i b, __m256i& x, __m256i& y) {
  if (len == 8) {
    // For len 8, imm 0x20 takes the low 128 bits of a and then of b, and 0x31 takes the high 128
    // bits of each.
    x = _mm256_permute2x128_si256(a, b, 0x20);
    y = _mm256_permute2x128_si256(a, b, 0x31);
  } else if (len == 4) {
    x = _mm256_unpacklo_epi64(a, b);
    y = _mm256_unpackhi_epi64(a, b);
  } else {
    x = _mm256_blend_epi32(a, _mm256_slli_epi64(b, 32), 0xaa);
    y = _mm256_blend_epi32(_mm256_srli_epi64(a, 32), b, 0xaa);
  }
}

// The inverse of kem_gather.
KZR_AVX2 inline void kem_scatter(int len, __m256i x, __m256i y, __m256i& a, __m256i& b) {
  if (len == 8) {
    a = _mm256_permute2x128_si256(x, y, 0x20);
    b = _mm256_permute2x128_si256(x, y, 0x31);
  } else if (len == 4) {
    a = _mm256_unpacklo_epi64(x, y);
    b = _mm256_unpackhi_epi64(x, y);
  } else {
    a = _mm256_blend_epi32(x, _mm256_slli_epi64(y, 32), 0xaa);
    b = _mm256_blend_epi32(_mm256_srli_epi64(x, 32), y, 0xaa);
  }
}

KZR_AVX2 inline __m256i load_lanes(const std::array<int16_t, 16>& lanes) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes.data()));
}

// Loads the 256 coefficients into 16 registers. The first four layers use broadcast zetas 1..15 in
// the portable order. The remaining three layers, len 8, 4 and 2, use the per-lane tables, which
// start at zeta 16. Scatter returns every coefficient to its portable position.
KZR_AVX2 void kem_ntt_avx2(int16_t* coefficients) {
  __m256i r[16];
  for (int i = 0; i < 16; ++i) {
    r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coefficients + 16 * i));
  }
  unsigned k = 1;
  for (int len_regs = 8; len_regs >= 1; len_regs >>= 1) {
    for (int start = 0; start < 16; start += 2 * len_regs) {
      const __m256i zeta = _mm256_set1_epi16(kKemZetas[k++]);
      for (int j = start; j < start + len_regs; ++j) kem_butterfly(r[j], r[j + len_regs], zeta);
    }
  }
  for (int layer = 0; layer < 3; ++layer) {
    const int len = 8 >> layer;
    for (int p = 0; p < 8; ++p) {
      __m256i x, y;
      kem_gather(len, r[2 * p], r[2 * p + 1], x, y);
      kem_butterfly(x, y, load_lanes(kKemLaneZetas.forward[layer][p]));
      kem_scatter(len, x, y, r[2 * p], r[2 * p + 1]);
    }
  }
  for (int i = 0; i < 16; ++i) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(coefficients + 16 * i), r[i]);
  }
}

KZR_AVX2 void kem_inverse_ntt_avx2(int16_t* coefficients) {
  __m256i r[16];
  for (int i = 0; i < 16; ++i) {
    r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coefficients + 16 * i));
  }
  // The in-register layers come first here (len 2, then 4, then 8) because the inverse runs the
  // forward layers backwards.
  for (int layer = 2; layer >= 0; --layer) {
    const int len = 8 >> layer;
    for (int p = 0; p < 8; ++p) {
      __m256i x, y;
      kem_gather(len, r[2 * p], r[2 * p + 1], x, y);
      kem_inverse_butterfly(x, y, load_lanes(kKemLaneZetas.inverse[layer][p]));
      kem_scatter(len, x, y, r[2 * p], r[2 * p + 1]);
    }
  }
  // Example: len_regs 1 has 8 blocks using zetas 15..8, and len_regs 8 has one block using zeta 1.
  for (int len_regs = 1; len_regs <= 8; len_regs <<= 1) {
    const int blocks = 8 / len_regs;
    for (int b = 0; b < blocks; ++b) {
      // Blocks of this layer take zetas 2 * blocks - 1 down to blocks.
      const __m256i zeta = _mm256_set1_epi16(kKemZetas[2 * blocks - 1 - b]);
      const int start = 2 * len_regs * b;
      for (int j = start; j < start + len_regs; ++j) {
        kem_inverse_butterfly(r[j], r[j + len_regs], zeta);
      }
    }
  }
  const __m256i scale = _mm256_set1_epi16(kKemInverseScale);
  for (int i = 0; i < 16; ++i) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(coefficients + 16 * i),
                        kem_fqmul_v(r[i], scale));
  }
}

// Montgomery reduction of 32-bit lanes: (c - t q) >> 16 with t = (c mod 2^16) q^-1 mod 2^16.
KZR_AVX2 inline __m256i kem_montgomery_reduce32(__m256i c) {
  // mullo_epi16 multiplies each 16-bit half separately. Only the low half of each 32-bit lane (c
  // mod 2^16 times q^-1) is kept, and the shift pair sign-extends it. The low 16 bits of c − t·q
  // are then zero, so the arithmetic shift is exact.
  const __m256i t16 = _mm256_mullo_epi16(c, kem_qinv());
  const __m256i t = _mm256_srai_epi32(_mm256_slli_epi32(t16, 16), 16);
  return _mm256_srai_epi32(_mm256_sub_epi32(c, _mm256_mullo_epi32(t, _mm256_set1_epi32(kKemQ))),
                           16);
}

KZR_AVX2 void kem_dot_avx2(int16_t* out, const int16_t* const* a, const int16_t* const* b,
                           int count) {
  // Each chunk covers 16 coefficients, which are 8 consecutive pairs with γ indices 8·chunk ..
  // 8·chunk + 7.
  for (int chunk = 0; chunk < 16; ++chunk) {
    // gamma of each pair in its odd lane
    alignas(32) int16_t gammas[16] = {};
    for (int k = 0; k < 8; ++k) gammas[2 * k + 1] = kKemGammas[8 * chunk + k];
    const __m256i gamma = _mm256_load_si256(reinterpret_cast<const __m256i*>(gammas));
    __m256i c0 = _mm256_setzero_si256();
    __m256i c1 = _mm256_setzero_si256();
    for (int i = 0; i < count; ++i) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a[i] + 16 * chunk));
      const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b[i] + 16 * chunk));
      const __m256i product = kem_fqmul_v(x, y);  // odd lanes: a1 b1 2^-16
      // madd_epi16 multiplies lane by lane and sums adjacent pairs into 32 bits. With operands
      // [a0, a1·b1·2^-16] and [b0, γ], this reproduces the portable c0 term.
      c0 = _mm256_add_epi32(c0, _mm256_madd_epi16(_mm256_blend_epi16(x, product, 0xaa),
                                                  _mm256_blend_epi16(y, gamma, 0xaa)));
      // Swaps the 16-bit halves of each 32-bit lane, giving [b1, b0], so that madd yields a0·b1 +
      // a1·b0.
      const __m256i y_swapped = _mm256_or_si256(_mm256_slli_epi32(y, 16), _mm256_srli_epi32(y, 16));
      c1 = _mm256_add_epi32(c1, _mm256_madd_epi16(x, y_swapped));
    }
    const __m256i low = kem_montgomery_reduce32(c0);
    const __m256i high = kem_montgomery_reduce32(c1);
    // The 0xaa word blend takes the low 16 bits from c0 and the odd 16-bit words from c1, which
    // recreates the pair layout of the output.
    const __m256i joined = _mm256_blend_epi16(low, _mm256_slli_epi32(high, 16), 0xaa);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * chunk), kem_barrett_v(joined));
  }
}

#undef KZR_AVX2

#endif

// ---------------------------------------------------------------------------------------------
// ML-DSA with AVX2 intrinsics: eight 32-bit coefficients per register, the same layer scheme as
// ML-KEM's above (the three in-register layers use the same shuffles at 32-bit granularity).
// Products are formed 64-bit wide on even and odd lanes separately.

#if defined(__x86_64__)

#define KZR_AVX2 [[gnu::target("avx2")]]

// The multiplications need zeta·q^-1 alongside each zeta. The inverse arrays hold zetas that are
// already negated, as in dsa_inverse_ntt.
struct DsaLaneZetas {
  // [layer: len 4, 2, 1][register pair p][lane]: zeta and zeta * q^-1 mod 2^32.
  std::array<std::array<std::array<int32_t, 8>, 16>, 3> forward, forward_qinv;
  std::array<std::array<std::array<int32_t, 8>, 16>, 3> inverse, inverse_qinv;
};

constexpr int32_t times_qinv(int32_t zeta) {
  // The product is done in uint32 so that it wraps mod 2^32 without signed overflow.
  return static_cast<int32_t>(static_cast<uint32_t>(zeta) * static_cast<uint32_t>(mldsa::kQInv));
}

constexpr DsaLaneZetas kDsaLaneZetas = [] {
  DsaLaneZetas z{};
  for (int layer = 0; layer < 3; ++layer) {
    const int len = 4 >> layer;
    // base is 32, 64 or 128, the first portable zeta index for layers of len 4, 2 and 1. The
    // register layers before them consume zetas 1..31.
    const int base = 128 / len;
    for (int p = 0; p < 16; ++p) {
      for (int i = 0; i < 8; ++i) {
        int block = 0;
        if (len == 4) block = 2 * p + i / 4;
        if (len == 2) block = 4 * p + std::array<int, 4>{0, 2, 1, 3}[i / 2];
        // Example: len 1, lane 5 is an odd slot, so it comes from register 2p + 1 and uses block
        // 8p + 6.
        if (len == 1) block = 8 * p + (i % 2 ? 4 : 0) + i / 2;
        const int32_t forward = kDsaZetas[base + block];
        const int32_t inverse = -kDsaZetas[2 * base - 1 - block];
        z.forward[layer][p][i] = forward;
        z.forward_qinv[layer][p][i] = times_qinv(forward);
        z.inverse[layer][p][i] = inverse;
        z.inverse_qinv[layer][p][i] = times_qinv(inverse);
      }
    }
  }
  return z;
}();

KZR_AVX2 inline __m256i dsa_q() { return _mm256_set1_epi32(kQ); }

// Montgomery reduction of the 64-bit products in the even (prod_even) and odd (prod_odd) lanes,
// given t = (product mod 2^32) q^-1 mod 2^32 for each: (product - t q) >> 32.
KZR_AVX2 inline __m256i dsa_reduce_pairs(__m256i prod_even, __m256i t_even, __m256i prod_odd,
                                         __m256i t_odd) {
  // mul_epi32 reads only the low signed 32 bits of each 64-bit lane, so any high bits in t are
  // ignored. The result sits in the high dword of each lane. Even results are shifted down, and
  // the odd results are already in the odd dword that blend 0xaa picks.
  const __m256i r_even = _mm256_sub_epi64(prod_even, _mm256_mul_epi32(t_even, dsa_q()));
  const __m256i r_odd = _mm256_sub_epi64(prod_odd, _mm256_mul_epi32(t_odd, dsa_q()));
  return _mm256_blend_epi32(_mm256_srli_epi64(r_even, 32), r_odd, 0xaa);
}

// a * zeta * 2^-32 lane by lane, given zeta and zeta * q^-1 mod 2^32.
KZR_AVX2 inline __m256i dsa_mont_mul(__m256i a, __m256i zeta, __m256i zeta_qinv) {
  const __m256i a_odd = _mm256_srli_epi64(a, 32);
  const __m256i zeta_odd = _mm256_srli_epi64(zeta, 32);
  const __m256i zeta_qinv_odd = _mm256_srli_epi64(zeta_qinv, 32);
  // The low 32 bits of a·(zeta·q^-1) equal (a·zeta mod 2^32)·q^-1, which is the t that
  // dsa_reduce_pairs needs.
  return dsa_reduce_pairs(_mm256_mul_epi32(a, zeta), _mm256_mul_epi32(a, zeta_qinv),
                          _mm256_mul_epi32(a_odd, zeta_odd),
                          _mm256_mul_epi32(a_odd, zeta_qinv_odd));
}

KZR_AVX2 inline __m256i dsa_reduce32_v(__m256i a) {
  // t = round(a / 2^23), with q slightly below 2^23. Example: a = 8380417 gives t = 1, so the
  // result is 0.
  const __m256i t = _mm256_srai_epi32(_mm256_add_epi32(a, _mm256_set1_epi32(1 << 22)), 23);
  return _mm256_sub_epi32(a, _mm256_mullo_epi32(t, dsa_q()));
}

KZR_AVX2 inline void dsa_butterfly(__m256i& a, __m256i& b, __m256i zeta, __m256i zeta_qinv) {
  const __m256i t = dsa_mont_mul(b, zeta, zeta_qinv);
  b = _mm256_sub_epi32(a, t);
  a = _mm256_add_epi32(a, t);
}

KZR_AVX2 inline void dsa_inverse_butterfly(__m256i& a, __m256i& b, __m256i zeta,
                                           __m256i zeta_qinv) {
  const __m256i t = a;
  a = dsa_reduce32_v(_mm256_add_epi32(t, b));
  // Multiplies t − b by the negated zeta, matching the order of the portable difference.
  b = dsa_mont_mul(_mm256_sub_epi32(t, b), zeta, zeta_qinv);
}

KZR_AVX2 inline __m256i load8(const std::array<int32_t, 8>& lanes) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes.data()));
}

// kem_gather / kem_scatter with the ML-DSA layer lengths (4, 2, 1 coefficients of 32 bits
// occupy 128, 64 and 32 bits, as 8, 4 and 2 coefficients of 16 bits do).
KZR_AVX2 inline void dsa_gather(int len, __m256i a, __m256i b, __m256i& x, __m256i& y) {
  // kem_gather counts len in 16-bit coefficients, so 2·len selects the shuffle with the same bit
  // width. For example, len 1 (32 bits) uses the dword blend.
  kem_gather(2 * len, a, b, x, y);
}
KZR_AVX2 inline void dsa_scatter(int len, __m256i x, __m256i y, __m256i& a, __m256i& b) {
  kem_scatter(2 * len, x, y, a, b);
}

// Loads the coefficients into 32 registers of 8. Register layers len_regs 16 down to 1
// (coefficient len 128 down to 8) use zetas 1..31, with the q^-1 companion computed per block. The
// three layers len 4, 2 and 1 then use the lane tables.
KZR_AVX2 void dsa_ntt_avx2(int32_t* coefficients) {
  __m256i r[32];
  for (int i = 0; i < 32; ++i) {
    r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coefficients + 8 * i));
  }
  unsigned m = 1;
  for (int len_regs = 16; len_regs >= 1; len_regs >>= 1) {
    for (int start = 0; start < 32; start += 2 * len_regs) {
      const int32_t z = kDsaZetas[m++];
      const __m256i zeta = _mm256_set1_epi32(z);
      const __m256i zeta_qinv = _mm256_set1_epi32(times_qinv(z));
      for (int j = start; j < start + len_regs; ++j) {
        dsa_butterfly(r[j], r[j + len_regs], zeta, zeta_qinv);
      }
    }
  }
  for (int layer = 0; layer < 3; ++layer) {
    const int len = 4 >> layer;
    for (int p = 0; p < 16; ++p) {
      __m256i x, y;
      dsa_gather(len, r[2 * p], r[2 * p + 1], x, y);
      dsa_butterfly(x, y, load8(kDsaLaneZetas.forward[layer][p]),
                    load8(kDsaLaneZetas.forward_qinv[layer][p]));
      dsa_scatter(len, x, y, r[2 * p], r[2 * p + 1]);
    }
  }
  for (int i = 0; i < 32; ++i) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(coefficients + 8 * i), r[i]);
  }
}

KZR_AVX2 void dsa_inverse_ntt_avx2(int32_t* coefficients) {
  __m256i r[32];
  for (int i = 0; i < 32; ++i) {
    r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coefficients + 8 * i));
  }
  for (int layer = 2; layer >= 0; --layer) {
    const int len = 4 >> layer;
    for (int p = 0; p < 16; ++p) {
      __m256i x, y;
      dsa_gather(len, r[2 * p], r[2 * p + 1], x, y);
      dsa_inverse_butterfly(x, y, load8(kDsaLaneZetas.inverse[layer][p]),
                            load8(kDsaLaneZetas.inverse_qinv[layer][p]));
      dsa_scatter(len, x, y, r[2 * p], r[2 * p + 1]);
    }
  }
  for (int len_regs = 1; len_regs <= 16; len_regs <<= 1) {
    const int blocks = 16 / len_regs;
    for (int b = 0; b < blocks; ++b) {
      // Example: len_regs 1 has 16 blocks using zetas 31..16, and len_regs 16 uses zeta 1. All of
      // them are negated as in the portable inverse.
      const int32_t z = -kDsaZetas[2 * blocks - 1 - b];
      const __m256i zeta = _mm256_set1_epi32(z);
      const __m256i zeta_qinv = _mm256_set1_epi32(times_qinv(z));
      const int start = 2 * len_regs * b;
      for (int j = start; j < start + len_regs; ++j) {
        dsa_inverse_butterfly(r[j], r[j + len_regs], zeta, zeta_qinv);
      }
    }
  }
  // As in dsa_inverse_ntt, the net factor is R/256.
  const __m256i scale = _mm256_set1_epi32(kDsaInverseScale);
  const __m256i scale_qinv = _mm256_set1_epi32(times_qinv(kDsaInverseScale));
  for (int i = 0; i < 32; ++i) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(coefficients + 8 * i),
                        dsa_mont_mul(r[i], scale, scale_qinv));
  }
}

KZR_AVX2 void dsa_dot_avx2(int32_t* out, const int32_t* const* a, const int32_t* const* b,
                           int count) {
  // Multiplying a 64-bit accumulator by this with mul_epi32 uses only its low 32 bits, which
  // yields the t that dsa_reduce_pairs expects.
  const __m256i qinv = _mm256_set1_epi32(mldsa::kQInv);
  for (int chunk = 0; chunk < 32; ++chunk) {
    __m256i even = _mm256_setzero_si256();
    __m256i odd = _mm256_setzero_si256();
    for (int i = 0; i < count; ++i) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a[i] + 8 * chunk));
      const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b[i] + 8 * chunk));
      // Even dwords are multiplied in place. Odd dwords are shifted down first, and the two 64-bit
      // sums are kept apart until the single reduction.
      even = _mm256_add_epi64(even, _mm256_mul_epi32(x, y));
      odd = _mm256_add_epi64(odd,
                             _mm256_mul_epi32(_mm256_srli_epi64(x, 32), _mm256_srli_epi64(y, 32)));
    }
    const __m256i result =
        dsa_reduce_pairs(even, _mm256_mul_epi32(even, qinv), odd, _mm256_mul_epi32(odd, qinv));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * chunk), result);
  }
}

#undef KZR_AVX2

#endif

// On x86-64 the AVX2 tables hold the intrinsic versions. On other targets they are copies of the
// portable tables.
constexpr MlDsaKernels kPortableDsa{dsa_ntt, dsa_inverse_ntt, dsa_dot};
constexpr MlKemKernels kPortableKem{kem_ntt, kem_inverse_ntt, kem_dot};
#if defined(__x86_64__)
constexpr MlDsaKernels kAvx2Dsa{dsa_ntt_avx2, dsa_inverse_ntt_avx2, dsa_dot_avx2};
constexpr MlKemKernels kAvx2Kem{kem_ntt_avx2, kem_inverse_ntt_avx2, kem_dot_avx2};
#else
constexpr MlDsaKernels kAvx2Dsa = kPortableDsa;
constexpr MlKemKernels kAvx2Kem = kPortableKem;
#endif

bool has_avx2() {
#if defined(__x86_64__)
  // The local static runs the CPU check once, on first use, and later calls return the cached
  // flag.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
#else
  return false;
#endif
}

}  // namespace

// These accessors return the portable kernels regardless of the CPU.
const MlDsaKernels& ml_dsa_portable_kernels() { return kPortableDsa; }
const MlKemKernels& ml_kem_portable_kernels() { return kPortableKem; }

// These accessors choose the AVX2 table only when the running CPU reports AVX2.
const MlDsaKernels& ml_dsa_kernels() { return has_avx2() ? kAvx2Dsa : kPortableDsa; }
const MlKemKernels& ml_kem_kernels() { return has_avx2() ? kAvx2Kem : kPortableKem; }

}  // namespace kzr::crypto::detail
