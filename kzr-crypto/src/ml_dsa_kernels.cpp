// The ML-DSA kernels: the portable forms, and AVX2 forms that give identical results.
#include <array>
#include <cstring>

#include "kernel_support.h"
#include "ml_dsa_field.h"
#include "poly_kernels.h"

namespace kzr::crypto::detail {
namespace {

// q = 8380417, 256th root of unity 1753, Montgomery factor R = 2^32.
using mldsa::kQ;
using mldsa::montgomery_reduce;
using mldsa::reduce32;

constexpr int64_t kDsaR = (int64_t{1} << 32) % kQ;

// zetas[m] = 1753^BitRev8(m) * R mod q.
constexpr std::array<int32_t, 256> kDsaZetas = [] {
  std::array<int32_t, 256> z{};
  for (unsigned m = 0; m < 256; ++m) {
    z[m] = static_cast<int32_t>(centre(pow_mod(1753, bit_reverse(m, 8), kQ) * kDsaR, kQ));
  }
  return z;
}();

// R^2 / 256 mod q: undoes the factor R^-1 of a pointwise product and scales by 1/256.
constexpr int32_t kDsaInverseScale =
    static_cast<int32_t>(centre(kDsaR * kDsaR % kQ * pow_mod(256, kQ - 2, kQ), kQ));

void dsa_ntt(int32_t* a) {
  unsigned m = 0;
  for (int len = 128; len >= 1; len >>= 1) {
    for (int start = 0; start < 256; start += 2 * len) {
      const int64_t zeta = kDsaZetas[++m];
      for (int j = start; j < start + len; ++j) {
        const int32_t t = montgomery_reduce(zeta * a[j + len]);
        a[j + len] = a[j] - t;
        a[j] = a[j] + t;
      }
    }
  }
}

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
  for (int j = 0; j < 256; ++j) a[j] = montgomery_reduce(int64_t{kDsaInverseScale} * a[j]);
}

void dsa_dot(int32_t* out, const int32_t* const* a, const int32_t* const* b, int count) {
  for (int j = 0; j < 256; ++j) {
    int64_t sum = 0;
    for (int i = 0; i < count; ++i) sum += int64_t{a[i][j]} * b[i][j];
    out[j] = montgomery_reduce(sum);
  }
}

// ---- AVX2 forms: eight 32-bit coefficients per register -------------------------------------
//
// The same layer scheme as ML-KEM's: the three in-register layers pair 128-, 64- and 32-bit
// units. Products are formed 64-bit wide on even and odd lanes separately.

#if defined(__x86_64__)

struct DsaLaneZetas {
  // [layer: len 4, 2, 1][register pair p][lane]: zeta and zeta * q^-1 mod 2^32.
  std::array<std::array<std::array<int32_t, 8>, 16>, 3> forward, forward_qinv;
  std::array<std::array<std::array<int32_t, 8>, 16>, 3> inverse, inverse_qinv;
};

constexpr int32_t times_qinv(int32_t zeta) {
  return static_cast<int32_t>(static_cast<uint32_t>(zeta) * static_cast<uint32_t>(mldsa::kQInv));
}

constexpr DsaLaneZetas kDsaLaneZetas = [] {
  DsaLaneZetas z{};
  for (int layer = 0; layer < 3; ++layer) {
    const int len = 4 >> layer;
    const int base = 128 / len;
    for (int p = 0; p < 16; ++p) {
      for (int i = 0; i < 8; ++i) {
        int block = 0;
        if (len == 4) block = 2 * p + i / 4;
        if (len == 2) block = 4 * p + std::array<int, 4>{0, 2, 1, 3}[i / 2];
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
  const __m256i r_even = _mm256_sub_epi64(prod_even, _mm256_mul_epi32(t_even, dsa_q()));
  const __m256i r_odd = _mm256_sub_epi64(prod_odd, _mm256_mul_epi32(t_odd, dsa_q()));
  return _mm256_blend_epi32(_mm256_srli_epi64(r_even, 32), r_odd, 0xaa);
}

// a * zeta * 2^-32 lane by lane, given zeta and zeta * q^-1 mod 2^32.
KZR_AVX2 inline __m256i dsa_mont_mul(__m256i a, __m256i zeta, __m256i zeta_qinv) {
  const __m256i a_odd = _mm256_srli_epi64(a, 32);
  const __m256i zeta_odd = _mm256_srli_epi64(zeta, 32);
  const __m256i zeta_qinv_odd = _mm256_srli_epi64(zeta_qinv, 32);
  return dsa_reduce_pairs(_mm256_mul_epi32(a, zeta), _mm256_mul_epi32(a, zeta_qinv),
                          _mm256_mul_epi32(a_odd, zeta_odd),
                          _mm256_mul_epi32(a_odd, zeta_qinv_odd));
}

KZR_AVX2 inline __m256i dsa_reduce32_v(__m256i a) {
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
  b = dsa_mont_mul(_mm256_sub_epi32(t, b), zeta, zeta_qinv);
}

KZR_AVX2 inline __m256i load8(const std::array<int32_t, 8>& lanes) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes.data()));
}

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
      pair_units(32 * len, r[2 * p], r[2 * p + 1], x, y);
      dsa_butterfly(x, y, load8(kDsaLaneZetas.forward[layer][p]),
                    load8(kDsaLaneZetas.forward_qinv[layer][p]));
      pair_units(32 * len, x, y, r[2 * p], r[2 * p + 1]);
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
      pair_units(32 * len, r[2 * p], r[2 * p + 1], x, y);
      dsa_inverse_butterfly(x, y, load8(kDsaLaneZetas.inverse[layer][p]),
                            load8(kDsaLaneZetas.inverse_qinv[layer][p]));
      pair_units(32 * len, x, y, r[2 * p], r[2 * p + 1]);
    }
  }
  for (int len_regs = 1; len_regs <= 16; len_regs <<= 1) {
    const int blocks = 16 / len_regs;
    for (int b = 0; b < blocks; ++b) {
      const int32_t z = -kDsaZetas[2 * blocks - 1 - b];
      const __m256i zeta = _mm256_set1_epi32(z);
      const __m256i zeta_qinv = _mm256_set1_epi32(times_qinv(z));
      const int start = 2 * len_regs * b;
      for (int j = start; j < start + len_regs; ++j) {
        dsa_inverse_butterfly(r[j], r[j + len_regs], zeta, zeta_qinv);
      }
    }
  }
  const __m256i scale = _mm256_set1_epi32(kDsaInverseScale);
  const __m256i scale_qinv = _mm256_set1_epi32(times_qinv(kDsaInverseScale));
  for (int i = 0; i < 32; ++i) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(coefficients + 8 * i),
                        dsa_mont_mul(r[i], scale, scale_qinv));
  }
}

KZR_AVX2 void dsa_dot_avx2(int32_t* out, const int32_t* const* a, const int32_t* const* b,
                           int count) {
  const __m256i qinv = _mm256_set1_epi32(mldsa::kQInv);
  for (int chunk = 0; chunk < 32; ++chunk) {
    __m256i even = _mm256_setzero_si256();
    __m256i odd = _mm256_setzero_si256();
    for (int i = 0; i < count; ++i) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a[i] + 8 * chunk));
      const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b[i] + 8 * chunk));
      even = _mm256_add_epi64(even, _mm256_mul_epi32(x, y));
      odd = _mm256_add_epi64(odd,
                             _mm256_mul_epi32(_mm256_srli_epi64(x, 32), _mm256_srli_epi64(y, 32)));
    }
    const __m256i result =
        dsa_reduce_pairs(even, _mm256_mul_epi32(even, qinv), odd, _mm256_mul_epi32(odd, qinv));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * chunk), result);
  }
}

#endif

constexpr MlDsaKernels kPortable{dsa_ntt, dsa_inverse_ntt, dsa_dot};
#if defined(__x86_64__)
constexpr MlDsaKernels kAvx2{dsa_ntt_avx2, dsa_inverse_ntt_avx2, dsa_dot_avx2};
#else
constexpr MlDsaKernels kAvx2 = kPortable;
#endif

}  // namespace

const MlDsaKernels& ml_dsa_portable_kernels() { return kPortable; }
const MlDsaKernels& ml_dsa_kernels() { return cpu_has_avx2() ? kAvx2 : kPortable; }

}  // namespace kzr::crypto::detail
