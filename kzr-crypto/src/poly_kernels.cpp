#include "poly_kernels.h"

#include <array>
#include <cstddef>

#include "ml_dsa_field.h"
#include "ml_kem_field.h"

namespace kzr::crypto::detail {
namespace {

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

// ---------------------------------------------------------------------------------------------
// ML-DSA: q = 8380417, 256th root of unity 1753, Montgomery factor R = 2^32.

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

[[gnu::always_inline]] inline void dsa_ntt_body(int32_t* a) {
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

[[gnu::always_inline]] inline void dsa_inverse_ntt_body(int32_t* a) {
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

[[gnu::always_inline]] inline void dsa_dot_body(int32_t* out, const int32_t* const* a,
                                                const int32_t* const* b, int count) {
  for (int j = 0; j < 256; ++j) {
    int64_t sum = 0;
    for (int i = 0; i < count; ++i) sum += int64_t{a[i][j]} * b[i][j];
    out[j] = montgomery_reduce(sum);
  }
}

// ---------------------------------------------------------------------------------------------
// ML-KEM: q = 3329, 256th root of unity 17 (the NTT stops at degree-1 factors), R = 2^16.

constexpr int32_t kKemQ = mlkem::kFieldQ;
constexpr int64_t kKemR = (int64_t{1} << 16) % kKemQ;
constexpr auto kem_montgomery_reduce = mlkem::montgomery_reduce;
constexpr auto kem_barrett_reduce = mlkem::barrett_reduce;
constexpr auto kem_fqmul = mlkem::fqmul;

// zetas[i] = 17^BitRev7(i) * R mod q.
constexpr std::array<int16_t, 128> kKemZetas = [] {
  std::array<int16_t, 128> z{};
  for (unsigned i = 0; i < 128; ++i) {
    z[i] = static_cast<int16_t>(centre(pow_mod(17, bit_reverse(i, 7), kKemQ) * kKemR, kKemQ));
  }
  return z;
}();

// gammas[i] = 17^(2 BitRev7(i) + 1) * R mod q: the roots of the degree-2 factors.
constexpr std::array<int16_t, 128> kKemGammas = [] {
  std::array<int16_t, 128> g{};
  for (unsigned i = 0; i < 128; ++i) {
    g[i] =
        static_cast<int16_t>(centre(pow_mod(17, 2 * bit_reverse(i, 7) + 1, kKemQ) * kKemR, kKemQ));
  }
  return g;
}();

constexpr int16_t kKemInverseScale =
    static_cast<int16_t>(centre(kKemR * kKemR % kKemQ * pow_mod(128, kKemQ - 2, kKemQ), kKemQ));

[[gnu::always_inline]] inline void kem_ntt_body(int16_t* a) {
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

[[gnu::always_inline]] inline void kem_inverse_ntt_body(int16_t* a) {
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

[[gnu::always_inline]] inline void kem_dot_body(int16_t* out, const int16_t* const* a,
                                                const int16_t* const* b, int count) {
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
    out[2 * k] = kem_barrett_reduce(kem_montgomery_reduce(c0));
    out[2 * k + 1] = kem_barrett_reduce(kem_montgomery_reduce(c1));
  }
}

// Each kernel is compiled twice from one body: for the baseline instruction set and with AVX2
// enabled, where the compiler vectorises the butterfly and product loops. Both run the same
// integer arithmetic, so their results are identical.
#define KZR_KERNEL(name, params, args)   \
  void name params { name##_body args; } \
  [[gnu::target("avx2")]] void name##_avx2 params { name##_body args; }

KZR_KERNEL(dsa_ntt, (int32_t * a), (a))
KZR_KERNEL(dsa_inverse_ntt, (int32_t * a), (a))
KZR_KERNEL(dsa_dot, (int32_t * out, const int32_t* const* a, const int32_t* const* b, int count),
           (out, a, b, count))
KZR_KERNEL(kem_ntt, (int16_t * a), (a))
KZR_KERNEL(kem_inverse_ntt, (int16_t * a), (a))
KZR_KERNEL(kem_dot, (int16_t * out, const int16_t* const* a, const int16_t* const* b, int count),
           (out, a, b, count))
#undef KZR_KERNEL

constexpr MlDsaKernels kPortableDsa{dsa_ntt, dsa_inverse_ntt, dsa_dot};
constexpr MlKemKernels kPortableKem{kem_ntt, kem_inverse_ntt, kem_dot};
constexpr MlDsaKernels kAvx2Dsa{dsa_ntt_avx2, dsa_inverse_ntt_avx2, dsa_dot_avx2};
constexpr MlKemKernels kAvx2Kem{kem_ntt_avx2, kem_inverse_ntt_avx2, kem_dot_avx2};

bool has_avx2() {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
#else
  return false;
#endif
}

}  // namespace

const MlDsaKernels& ml_dsa_portable_kernels() { return kPortableDsa; }
const MlKemKernels& ml_kem_portable_kernels() { return kPortableKem; }

const MlDsaKernels& ml_dsa_kernels() { return has_avx2() ? kAvx2Dsa : kPortableDsa; }
const MlKemKernels& ml_kem_kernels() { return has_avx2() ? kAvx2Kem : kPortableKem; }

}  // namespace kzr::crypto::detail
