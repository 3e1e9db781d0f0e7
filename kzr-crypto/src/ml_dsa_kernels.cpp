// The ML-DSA kernels: the portable forms, and AVX2 forms that give identical results.
#include <array>
#include <cstring>

#include "bit_packing.h"
#include "kernel_support.h"
#include "ml_dsa_field.h"
#include "poly_kernels.h"

namespace kzr::crypto::detail {
namespace {

// q = 8380417, 256th root of unity 1753, Montgomery factor R = 2^32.
using mldsa::kQ;
using mldsa::montgomery_reduce;

constexpr int64_t kR = (int64_t{1} << 32) % kQ;

// zetas[m] = 1753^BitRev8(m) * R mod q.
constexpr std::array<int32_t, 256> kZetas = [] {
  std::array<int32_t, 256> z{};
  for (unsigned m = 0; m < 256; ++m) {
    z[m] = static_cast<int32_t>(centre(pow_mod(1753, bit_reverse(m, 8), kQ) * kR, kQ));
  }
  return z;
}();

// R^2 / 256 mod q: undoes the factor R^-1 of a pointwise product and scales by 1/256.
constexpr int32_t kInverseScale =
    static_cast<int32_t>(centre(kR * kR % kQ * pow_mod(256, kQ - 2, kQ), kQ));

// -zetas[1] (the last inverse layer's) times kInverseScale times R^-1.
constexpr int32_t kLastZetaScaled = static_cast<int32_t>(
    centre(-int64_t{kZetas[1]} * kInverseScale % kQ * pow_mod(kR, kQ - 2, kQ), kQ));

void ntt(int32_t* a) {
  unsigned m = 0;
  for (int len = 128; len >= 1; len >>= 1) {
    for (int start = 0; start < 256; start += 2 * len) {
      const int64_t zeta = kZetas[++m];
      for (int j = start; j < start + len; ++j) {
        const int32_t t = montgomery_reduce(zeta * a[j + len]);
        a[j + len] = a[j] - t;
        a[j] = a[j] + t;
      }
    }
  }
}

// With inputs below q in absolute value the sums at most double per layer and stay below
// 256 q < 2^31, and every product is reduced below q, so no layer needs a reduction.
// The last layer scales as it goes: its sums by the inverse scale, its differences by
// kLastZetaScaled, which is its zeta times that scale (and R^-1, undoing one more Montgomery
// factor), so they take one product instead of two.
void inverse_ntt(int32_t* a) {
  unsigned m = 256;
  for (int len = 1; len < 128; len <<= 1) {
    for (int start = 0; start < 256; start += 2 * len) {
      const int64_t zeta = -kZetas[--m];
      for (int j = start; j < start + len; ++j) {
        const int32_t t = a[j];
        a[j] = t + a[j + len];
        a[j + len] = montgomery_reduce(zeta * (t - a[j + len]));
      }
    }
  }
  for (int j = 0; j < 128; ++j) {
    const int32_t t = a[j];
    a[j] = montgomery_reduce(int64_t{kInverseScale} * (t + a[j + 128]));
    a[j + 128] = montgomery_reduce(int64_t{kLastZetaScaled} * (t - a[j + 128]));
  }
}

void dot(int32_t* out, const int32_t* const* a, const int32_t* const* b, int count) {
  for (int j = 0; j < 256; ++j) {
    int64_t sum = 0;
    for (int i = 0; i < count; ++i) sum += int64_t{a[i][j]} * b[i][j];
    out[j] = montgomery_reduce(sum);
  }
}

using mldsa::centered;
using mldsa::freeze;
using mldsa::kGamma2;
using mldsa::reduce_once;

// z mod 5 for z < 15 without a division: floor(z * 205 / 1024) = floor(z / 5) there.
constexpr int32_t mod5(int32_t z) { return z - 5 * ((z * 205) >> 10); }
static_assert([] {
  for (int32_t z = 0; z < 15; ++z) {
    if (mod5(z) != z % 5) return false;
  }
  return true;
}());

int rej_uniform(int32_t* out, int filled, const uint8_t* buf, size_t len) {
  for (size_t pos = 0; filled < 256 && pos + 3 <= len; pos += 3) {
    const int32_t v = buf[pos] | (buf[pos + 1] << 8) | ((buf[pos + 2] & 0x7f) << 16);
    if (v < kQ) out[filled++] = v;
  }
  return filled;
}

// The branches reveal only which half-bytes are 15, never the values kept.
int rej_eta(int32_t* out, int filled, const uint8_t* buf, size_t len) {
  for (size_t pos = 0; filled < 256 && pos < len; ++pos) {
    const int32_t z0 = buf[pos] & 0x0f;
    const int32_t z1 = buf[pos] >> 4;
    if (z0 < 15) out[filled++] = 2 - mod5(z0);
    if (z1 < 15 && filled < 256) out[filled++] = 2 - mod5(z1);
  }
  return filled;
}

constexpr int32_t kGamma1 = 1 << 19;

void unpack_z(int32_t* out, const uint8_t* in) {
  unpack_bits(in, 20, out);
  for (int i = 0; i < 256; ++i) out[i] = kGamma1 - out[i];
}

void pack_z(uint8_t* out, const int32_t* z) {
  int32_t values[256];
  for (int i = 0; i < 256; ++i) values[i] = kGamma1 - z[i];
  pack_bits(values, 20, out);
}

void unpack_t1(int32_t* out, const uint8_t* in) {
  unpack_bits(in, 10, out);
  for (int i = 0; i < 256; ++i) out[i] <<= mldsa::kD;
}

void power2round(uint8_t* t1_packed, int32_t* t0, const int32_t* t) {
  int32_t t1[256];
  for (int i = 0; i < 256; ++i) {
    const mldsa::Split split = mldsa::power2round(freeze(t[i]));
    t1[i] = split.high;
    t0[i] = split.low;
  }
  pack_bits(t1, 10, t1_packed);
}

void decompose_w1(uint8_t* w1_packed, int32_t* w) {
  for (int i = 0; i < 128; ++i) {
    w[2 * i] = freeze(w[2 * i]);
    w[2 * i + 1] = freeze(w[2 * i + 1]);
    w1_packed[i] = static_cast<uint8_t>(mldsa::high_bits<kGamma2>(w[2 * i]) |
                                        (mldsa::high_bits<kGamma2>(w[2 * i + 1]) << 4));
  }
}

bool make_z(int32_t* z, const int32_t* y, const int32_t* c, int32_t bound) {
  bool ok = true;
  for (int i = 0; i < 256; ++i) {
    z[i] = y[i] + centered(freeze(c[i]));
    ok &= (z[i] < bound) & (z[i] > -bound);
  }
  return ok;
}

bool make_r0(int32_t* w, const int32_t* c, int32_t bound) {
  bool ok = true;
  for (int i = 0; i < 256; ++i) {
    w[i] = reduce_once(w[i] - centered(freeze(c[i])));
    const int32_t low = mldsa::low_bits<kGamma2>(w[i]);
    ok &= (low < bound) & (low > -bound);
  }
  return ok;
}

bool centre_norm(int32_t* p, int32_t bound) {
  bool ok = true;
  for (int i = 0; i < 256; ++i) {
    p[i] = centered(freeze(p[i]));
    ok &= (p[i] < bound) & (p[i] > -bound);
  }
  return ok;
}

int make_hint(int32_t* hint, const int32_t* w, const int32_t* c) {
  int count = 0;
  for (int i = 0; i < 256; ++i) {
    const int32_t v = reduce_once(w[i] + c[i]);
    hint[i] = static_cast<int32_t>(mldsa::high_bits<kGamma2>(v) != mldsa::high_bits<kGamma2>(w[i]));
    count += hint[i];
  }
  return count;
}

void use_hint_w1(uint8_t* w1_packed, const int32_t* w, const int32_t* hint) {
  for (int i = 0; i < 128; ++i) {
    const int32_t a = mldsa::use_hint<kGamma2>(hint[2 * i] != 0, freeze(w[2 * i]));
    const int32_t b = mldsa::use_hint<kGamma2>(hint[2 * i + 1] != 0, freeze(w[2 * i + 1]));
    w1_packed[i] = static_cast<uint8_t>(a | (b << 4));
  }
}

bool norm_below(const int32_t* p, int32_t bound) {
  bool ok = true;
  for (int i = 0; i < 256; ++i) ok &= (p[i] < bound) & (p[i] > -bound);
  return ok;
}

// ---- AVX2 forms: eight 32-bit coefficients per register -------------------------------------
//
// The same layer scheme as ML-KEM's: the three in-register layers pair 128-, 64- and 32-bit
// units. Products are formed 64-bit wide on even and odd lanes separately.

#if defined(__x86_64__)

constexpr int32_t times_qinv(int32_t zeta) {
  return static_cast<int32_t>(static_cast<uint32_t>(zeta) * static_cast<uint32_t>(mldsa::kQInv));
}

// A multiplier for mont_mul, laid out for the 32x32-bit multiply, which reads the even 32-bit
// lanes: zeta and zeta q^-1 mod 2^32 as they are, and with their odd lanes moved to the even ones.
struct Multiplier {
  __m256i zeta, zeta_qinv, zeta_odd, zeta_qinv_odd;
};

struct LaneMultiplier {
  std::array<int32_t, 8> zeta, zeta_qinv, zeta_odd, zeta_qinv_odd;
};

// Multipliers of the in-register layers, laid out as pair_units places coefficients:
// [layer: len 4, 2, 1][register pair p], forward and inverse.
struct LaneZetas {
  std::array<std::array<LaneMultiplier, 16>, 3> forward, inverse;
};

constexpr LaneMultiplier lane_multiplier(const std::array<int32_t, 8>& zeta) {
  LaneMultiplier m{};
  for (int i = 0; i < 8; ++i) {
    m.zeta[i] = zeta[i];
    m.zeta_qinv[i] = times_qinv(zeta[i]);
    m.zeta_odd[i] = zeta[i | 1];
    m.zeta_qinv_odd[i] = times_qinv(zeta[i | 1]);
  }
  return m;
}

constexpr LaneZetas kLaneZetas = [] {
  LaneZetas z{};
  for (int layer = 0; layer < 3; ++layer) {
    const int len = 4 >> layer;
    const int base = 128 / len;
    for (int p = 0; p < 16; ++p) {
      std::array<int32_t, 8> forward{}, inverse{};
      for (int i = 0; i < 8; ++i) {
        int block = 0;
        if (len == 4) block = 2 * p + i / 4;
        if (len == 2) block = 4 * p + std::array<int, 4>{0, 2, 1, 3}[i / 2];
        if (len == 1) block = 8 * p + (i % 2 ? 4 : 0) + i / 2;
        forward[i] = kZetas[base + block];
        inverse[i] = -kZetas[2 * base - 1 - block];
      }
      z.forward[layer][p] = lane_multiplier(forward);
      z.inverse[layer][p] = lane_multiplier(inverse);
    }
  }
  return z;
}();

KZR_AVX2 inline __m256i q_v() { return _mm256_set1_epi32(kQ); }

// zetas[m] and -zetas[m] with their products by q^-1, for the layers that pair whole registers.
struct ZetaPair {
  int32_t zeta, zeta_qinv;
};
constexpr std::array<std::array<ZetaPair, 256>, 2> kBroadcastZetas = [] {
  std::array<std::array<ZetaPair, 256>, 2> z{};
  for (int m = 0; m < 256; ++m) {
    z[0][m] = {kZetas[m], times_qinv(kZetas[m])};
    z[1][m] = {-kZetas[m], times_qinv(-kZetas[m])};
  }
  return z;
}();

KZR_AVX2 inline Multiplier broadcast_multiplier(const ZetaPair& pair) {
  const __m256i z = _mm256_set1_epi32(pair.zeta);
  const __m256i z_qinv = _mm256_set1_epi32(pair.zeta_qinv);
  return {z, z_qinv, z, z_qinv};
}
// zetas[m] for the forward transform, -zetas[m] for the inverse.
KZR_AVX2 inline Multiplier forward_multiplier(int m) {
  return broadcast_multiplier(kBroadcastZetas[0][m]);
}
KZR_AVX2 inline Multiplier inverse_multiplier(int m) {
  return broadcast_multiplier(kBroadcastZetas[1][m]);
}

KZR_AVX2 inline __m256i load_lanes(const std::array<int32_t, 8>& lanes) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes.data()));
}

KZR_AVX2 inline Multiplier load_multiplier(const LaneMultiplier& m) {
  return {load_lanes(m.zeta), load_lanes(m.zeta_qinv), load_lanes(m.zeta_odd),
          load_lanes(m.zeta_qinv_odd)};
}

// The odd 32-bit lanes copied to the even ones (where the 32x32-bit multiply reads): a shuffle,
// which leaves the shift and multiply units to the products.
KZR_AVX2 inline __m256i odd_to_even(__m256i a) {
  return _mm256_castps_si256(_mm256_movehdup_ps(_mm256_castsi256_ps(a)));
}

// Montgomery reduction of the 64-bit products in the even (prod_even) and odd (prod_odd) lanes,
// given t = (product mod 2^32) q^-1 mod 2^32 for each: (product - t q) >> 32.
KZR_AVX2 inline __m256i reduce_pairs(__m256i prod_even, __m256i t_even, __m256i prod_odd,
                                     __m256i t_odd) {
  const __m256i r_even = _mm256_sub_epi64(prod_even, _mm256_mul_epi32(t_even, q_v()));
  const __m256i r_odd = _mm256_sub_epi64(prod_odd, _mm256_mul_epi32(t_odd, q_v()));
  return _mm256_blend_epi32(odd_to_even(r_even), r_odd, 0xaa);
}

// a * zeta * 2^-32 lane by lane, in (-q, q) for any a.
KZR_AVX2 inline __m256i mont_mul(__m256i a, const Multiplier& m) {
  const __m256i a_odd = odd_to_even(a);
  return reduce_pairs(_mm256_mul_epi32(a, m.zeta), _mm256_mul_epi32(a, m.zeta_qinv),
                      _mm256_mul_epi32(a_odd, m.zeta_odd),
                      _mm256_mul_epi32(a_odd, m.zeta_qinv_odd));
}

KZR_AVX2 inline __m256i reduce32_v(__m256i a) {
  const __m256i t = _mm256_srai_epi32(_mm256_add_epi32(a, _mm256_set1_epi32(1 << 22)), 23);
  return _mm256_sub_epi32(a, _mm256_mullo_epi32(t, q_v()));
}

KZR_AVX2 inline void butterfly(__m256i& a, __m256i& b, const Multiplier& m) {
  const __m256i t = mont_mul(b, m);
  b = _mm256_sub_epi32(a, t);
  a = _mm256_add_epi32(a, t);
}

KZR_AVX2 inline void inverse_butterfly(__m256i& a, __m256i& b, const Multiplier& m) {
  const __m256i t = a;
  a = _mm256_add_epi32(t, b);
  b = mont_mul(_mm256_sub_epi32(t, b), m);
}

KZR_AVX2 inline __m256i load(const int32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
KZR_AVX2 inline void store(int32_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// One of the layers inside registers on registers 8g .. 8g + 7 (register pairs 4g .. 4g + 3).
template <int kLayer, int kBits, typename Butterfly>
KZR_AVX2 inline void in_register_layer(__m256i (&r)[8], int g,
                                       const std::array<std::array<LaneMultiplier, 16>, 3>& zetas,
                                       Butterfly butterfly) {
  for (int k = 0; k < 4; ++k) {
    __m256i x, y;
    pair_units<kBits>(r[2 * k], r[2 * k + 1], x, y);
    butterfly(x, y, load_multiplier(zetas[kLayer][4 * g + k]));
    pair_units<kBits>(x, y, r[2 * k], r[2 * k + 1]);
  }
}

// Both transforms work on eight registers at a time, so that the coefficients stay in registers
// across the layers of one pass: one pass over registers j, j + 4, ..., j + 28 for the layers
// that pair registers 4, 8 and 16 apart, and one over registers 8g .. 8g + 7 for the layers
// that pair registers 1 and 2 apart and the three inside registers.
KZR_AVX2 void ntt_avx2(int32_t* coefficients) {
  for (int j = 0; j < 4; ++j) {
    __m256i r[8];
    for (int i = 0; i < 8; ++i) r[i] = load(coefficients + 8 * (j + 4 * i));
    for (int i = 0; i < 4; ++i) butterfly(r[i], r[i + 4], forward_multiplier(1));
    for (int i = 0; i < 2; ++i) {
      butterfly(r[i], r[i + 2], forward_multiplier(2));
      butterfly(r[i + 4], r[i + 6], forward_multiplier(3));
    }
    for (int i = 0; i < 8; i += 2) {
      butterfly(r[i], r[i + 1], forward_multiplier(4 + i / 2));
    }
    for (int i = 0; i < 8; ++i) store(coefficients + 8 * (j + 4 * i), r[i]);
  }
  for (int g = 0; g < 4; ++g) {
    __m256i r[8];
    for (int i = 0; i < 8; ++i) r[i] = load(coefficients + 64 * g + 8 * i);
    for (int i = 0; i < 2; ++i) {
      butterfly(r[i], r[i + 2], forward_multiplier(8 + 2 * g));
      butterfly(r[i + 4], r[i + 6], forward_multiplier(9 + 2 * g));
    }
    for (int i = 0; i < 8; i += 2) {
      butterfly(r[i], r[i + 1], forward_multiplier(16 + 4 * g + i / 2));
    }
    in_register_layer<0, 128>(r, g, kLaneZetas.forward, butterfly);
    in_register_layer<1, 64>(r, g, kLaneZetas.forward, butterfly);
    in_register_layer<2, 32>(r, g, kLaneZetas.forward, butterfly);
    for (int i = 0; i < 8; ++i) store(coefficients + 64 * g + 8 * i, r[i]);
  }
}

// With inputs below q in absolute value the sums at most double per layer and stay below
// 256 q < 2^31, and every product is reduced below q, so no layer needs a reduction.
KZR_AVX2 void inverse_ntt_avx2(int32_t* coefficients) {
  for (int g = 0; g < 4; ++g) {
    __m256i r[8];
    for (int i = 0; i < 8; ++i) r[i] = load(coefficients + 64 * g + 8 * i);
    in_register_layer<2, 32>(r, g, kLaneZetas.inverse, inverse_butterfly);
    in_register_layer<1, 64>(r, g, kLaneZetas.inverse, inverse_butterfly);
    in_register_layer<0, 128>(r, g, kLaneZetas.inverse, inverse_butterfly);
    for (int i = 0; i < 8; i += 2) {
      inverse_butterfly(r[i], r[i + 1], inverse_multiplier(31 - 4 * g - i / 2));
    }
    for (int i = 0; i < 2; ++i) {
      inverse_butterfly(r[i], r[i + 2], inverse_multiplier(15 - 2 * g));
      inverse_butterfly(r[i + 4], r[i + 6], inverse_multiplier(14 - 2 * g));
    }
    for (int i = 0; i < 8; ++i) store(coefficients + 64 * g + 8 * i, r[i]);
  }
  const Multiplier scale = broadcast_multiplier({kInverseScale, times_qinv(kInverseScale)});
  const Multiplier last_zeta = broadcast_multiplier({kLastZetaScaled, times_qinv(kLastZetaScaled)});
  for (int j = 0; j < 4; ++j) {
    __m256i r[8];
    for (int i = 0; i < 8; ++i) r[i] = load(coefficients + 8 * (j + 4 * i));
    for (int i = 0; i < 8; i += 2) {
      inverse_butterfly(r[i], r[i + 1], inverse_multiplier(7 - i / 2));
    }
    for (int i = 0; i < 2; ++i) {
      inverse_butterfly(r[i], r[i + 2], inverse_multiplier(3));
      inverse_butterfly(r[i + 4], r[i + 6], inverse_multiplier(2));
    }
    for (int i = 0; i < 4; ++i) {
      store(coefficients + 8 * (j + 4 * i), mont_mul(_mm256_add_epi32(r[i], r[i + 4]), scale));
      store(coefficients + 8 * (j + 4 * i + 16),
            mont_mul(_mm256_sub_epi32(r[i], r[i + 4]), last_zeta));
    }
  }
}

KZR_AVX2 void dot_avx2(int32_t* out, const int32_t* const* a, const int32_t* const* b, int count) {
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
        reduce_pairs(even, _mm256_mul_epi32(even, qinv), odd, _mm256_mul_epi32(odd, qinv));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * chunk), result);
  }
}

KZR_AVX2 inline __m256i broadcast(int32_t v) { return _mm256_set1_epi32(v); }

KZR_AVX2 inline __m256i caddq_v(__m256i a) {
  return _mm256_add_epi32(a, _mm256_and_si256(_mm256_srai_epi32(a, 31), q_v()));
}
KZR_AVX2 inline __m256i freeze_v(__m256i a) { return caddq_v(reduce32_v(a)); }
KZR_AVX2 inline __m256i reduce_once_v(__m256i a) {
  return caddq_v(_mm256_sub_epi32(caddq_v(a), q_v()));
}
KZR_AVX2 inline __m256i centered_v(__m256i a) {
  const __m256i above = _mm256_srai_epi32(_mm256_sub_epi32(broadcast((kQ - 1) / 2), a), 31);
  return _mm256_sub_epi32(a, _mm256_and_si256(above, q_v()));
}
// ok with the lanes where |v| >= bound cleared.
KZR_AVX2 inline __m256i below(__m256i ok, __m256i v, __m256i bound) {
  return _mm256_and_si256(ok, _mm256_cmpgt_epi32(bound, _mm256_abs_epi32(v)));
}
KZR_AVX2 inline bool all_set(__m256i ok) { return _mm256_movemask_epi8(ok) == -1; }

// Decompose's quotient before the top bucket is folded: floor((r + gamma2 - 1) / (2 gamma2)) for
// r in [0, q), at most 16. 2 gamma2 = 1023 * 2^9: a shift divides by 2^9, and a 16-bit high
// product by 32801 = ceil(2^25 / 1023) followed by a shift by 9 divides by 1023 exactly for
// every numerator that occurs (the static_assert).
constexpr int32_t kQuotientFactor = 32801;
static_assert(2 * kGamma2 == 1023 * 512);
static_assert([] {
  for (int64_t m = 0; m <= (kQ - 1 + kGamma2 - 1) >> 9; ++m) {
    if ((m * kQuotientFactor) >> 25 != m / 1023) return false;
  }
  return true;
}());

KZR_AVX2 inline __m256i quotient_v(__m256i r) {
  const __m256i m = _mm256_srli_epi32(_mm256_add_epi32(r, broadcast(kGamma2 - 1)), 9);
  return _mm256_srli_epi32(_mm256_mulhi_epu16(m, broadcast(kQuotientFactor)), 9);
}

// The high part: the quotient with the top bucket (16) folded to 0.
KZR_AVX2 inline __m256i high_v(__m256i quotient) {
  return _mm256_and_si256(quotient, broadcast(15));
}

// The low part: r - quotient * 2 gamma2, one less in the top bucket.
KZR_AVX2 inline __m256i low_v(__m256i r, __m256i quotient) {
  const __m256i multiple =
      _mm256_slli_epi32(_mm256_mullo_epi16(quotient, broadcast(1023)), 9);  // 16 * 1023 < 2^15
  return _mm256_add_epi32(_mm256_sub_epi32(r, multiple),
                          _mm256_cmpeq_epi32(quotient, broadcast(16)));
}

// 32 values below 16, in order in four registers, to 16 bytes of two values each (low first).
KZR_AVX2 inline __m128i pack_nibbles(const __m256i (&h)[4]) {
  // Narrowed to bytes the four registers interleave by 32-bit groups; the permutation restores
  // the order.
  __m256i bytes =
      _mm256_packs_epi16(_mm256_packs_epi32(h[0], h[1]), _mm256_packs_epi32(h[2], h[3]));
  bytes = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  // Bytes (v0, v1) of each 16-bit lane become v0 | v1 << 4 in its low byte.
  const __m256i joined = _mm256_and_si256(_mm256_or_si256(bytes, _mm256_srli_epi16(bytes, 4)),
                                          _mm256_set1_epi16(0x00ff));
  const __m256i packed = _mm256_packus_epi16(joined, joined);
  return _mm256_castsi256_si128(_mm256_permute4x64_epi64(packed, 0x08));
}

// Eight candidates per 24 bytes: each 32-bit lane takes three bytes, the accepted lanes move to
// the front by a lane permutation and are stored, eight lanes at a time; the portable form
// finishes the last lanes. The matrix is public.
KZR_AVX2 int rej_uniform_avx2(int32_t* out, int filled, const uint8_t* buf, size_t len) {
  const __m256i index = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0, 1,
                                         2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  size_t pos = 0;
  while (filled <= 256 - 8 && pos + 24 <= len) {
    const __m256i bytes = load_24(buf + pos, pos + 28 <= len);
    const __m256i values = _mm256_and_si256(_mm256_shuffle_epi8(bytes, index), broadcast(0x7fffff));
    const auto mask = static_cast<unsigned>(
        _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(q_v(), values))));
    const __m256i lanes = _mm256_cvtepu8_epi32(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kCompactTable.index[mask].data())));
    store(out + filled, _mm256_permutevar8x32_epi32(values, lanes));
    filled += kCompactTable.count[mask];
    pos += 24;
  }
  return rej_uniform(out, filled, buf + pos, len - pos);
}

// Sixteen half-bytes per 8 bytes, spread to bytes in order; 2 - (z mod 5) by a byte table lookup
// (a register shuffle, the same time for every value); the kept bytes of each eight moved to the
// front by a byte shuffle, widened and stored. The table row follows only which half-bytes are
// 15, as the portable form's branches do.
KZR_AVX2 int rej_eta_avx2(int32_t* out, int filled, const uint8_t* buf, size_t len) {
  const __m128i nibble = _mm_set1_epi8(0x0f);
  const __m128i values = _mm_setr_epi8(2, 1, 0, -1, -2, 2, 1, 0, -1, -2, 2, 1, 0, -1, -2, 0);
  size_t pos = 0;
  while (filled <= 256 - 16 && pos + 8 <= len) {
    const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(buf + pos));
    const __m128i z =
        _mm_unpacklo_epi8(_mm_and_si128(x, nibble), _mm_and_si128(_mm_srli_epi16(x, 4), nibble));
    const auto mask =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(z, _mm_set1_epi8(15))));
    const __m128i coefficients = _mm_shuffle_epi8(values, z);
    for (const unsigned half : {0u, 1u}) {
      const unsigned bits = (mask >> (8 * half)) & 0xff;
      const __m128i kept = _mm_shuffle_epi8(
          half == 0 ? coefficients : _mm_srli_si128(coefficients, 8),
          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kCompactTable.index[bits].data())));
      store(out + filled, _mm256_cvtepi8_epi32(kept));
      filled += kCompactTable.count[bits];
    }
    pos += 8;
  }
  return rej_eta(out, filled, buf + pos, len - pos);
}

// Eight 20-bit values per 20 bytes: each half of a register takes ten bytes, each lane three of
// them, shifted by 0 or 4 bits.
KZR_AVX2 void unpack_z_avx2(int32_t* out, const uint8_t* in) {
  alignas(32) uint8_t padded[640 + 16];
  std::memcpy(padded, in, 640);
  std::memset(padded + 640, 0, 16);
  const __m256i index = _mm256_setr_epi8(0, 1, 2, -1, 2, 3, 4, -1, 5, 6, 7, -1, 7, 8, 9, -1, 0, 1,
                                         2, -1, 2, 3, 4, -1, 5, 6, 7, -1, 7, 8, 9, -1);
  const __m256i shift = _mm256_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4);
  for (int g = 0; g < 32; ++g) {
    const uint8_t* p = padded + 20 * g;
    const __m256i bytes = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 10)), 1);
    const __m256i v = _mm256_and_si256(_mm256_srlv_epi32(_mm256_shuffle_epi8(bytes, index), shift),
                                       broadcast(0xfffff));
    store(out + 8 * g, _mm256_sub_epi32(broadcast(kGamma1), v));
  }
}

// Pairs of 20-bit values joined into 40 bits per 64-bit lane, five bytes of each lane kept.
KZR_AVX2 void pack_z_avx2(uint8_t* out, const int32_t* z) {
  alignas(32) uint8_t buf[640 + 16];
  const __m256i index = _mm256_setr_epi8(0, 1, 2, 3, 4, 8, 9, 10, 11, 12, -1, -1, -1, -1, -1, -1, 0,
                                         1, 2, 3, 4, 8, 9, 10, 11, 12, -1, -1, -1, -1, -1, -1);
  for (int g = 0; g < 32; ++g) {
    const __m256i v = _mm256_sub_epi32(broadcast(kGamma1), load(z + 8 * g));
    const __m256i joined = _mm256_or_si256(_mm256_and_si256(v, _mm256_set1_epi64x(0xffffffff)),
                                           _mm256_slli_epi64(_mm256_srli_epi64(v, 32), 20));
    store_halves(buf + 20 * g, _mm256_shuffle_epi8(joined, index), 10);
  }
  std::memcpy(out, buf, 640);
}

// Eight 10-bit values per 10 bytes: each half takes five bytes, each lane two of them, shifted
// by 0, 2, 4 or 6 bits.
KZR_AVX2 void unpack_t1_avx2(int32_t* out, const uint8_t* in) {
  alignas(32) uint8_t padded[320 + 16];
  std::memcpy(padded, in, 320);
  std::memset(padded + 320, 0, 16);
  const __m256i index = _mm256_setr_epi8(0, 1, -1, -1, 1, 2, -1, -1, 2, 3, -1, -1, 3, 4, -1, -1, 0,
                                         1, -1, -1, 1, 2, -1, -1, 2, 3, -1, -1, 3, 4, -1, -1);
  const __m256i shift = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  for (int g = 0; g < 32; ++g) {
    const uint8_t* p = padded + 10 * g;
    const __m256i bytes = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 5)), 1);
    const __m256i v = _mm256_and_si256(_mm256_srlv_epi32(_mm256_shuffle_epi8(bytes, index), shift),
                                       broadcast(0x3ff));
    store(out + 8 * g, _mm256_slli_epi32(v, mldsa::kD));
  }
}

// t1 packed as pairs joined into 20 bits per 64-bit lane; the second lane of each half moved up
// four bits so that the two meet in their shared byte, formed by an OR of two shuffles.
KZR_AVX2 void power2round_avx2(uint8_t* t1_packed, int32_t* t0, const int32_t* t) {
  alignas(32) uint8_t buf[320 + 16];
  const __m256i first =
      _mm256_setr_epi8(0, 1, 2, 9, 10, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 2, 9, 10,
                       -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i shared =
      _mm256_setr_epi8(-1, -1, 8, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 8, -1,
                       -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  for (int g = 0; g < 32; ++g) {
    const __m256i r = freeze_v(load(t + 8 * g));
    const __m256i high =
        _mm256_srai_epi32(_mm256_add_epi32(r, broadcast((1 << (mldsa::kD - 1)) - 1)), mldsa::kD);
    store(t0 + 8 * g, _mm256_sub_epi32(r, _mm256_slli_epi32(high, mldsa::kD)));
    const __m256i joined = _mm256_or_si256(_mm256_and_si256(high, _mm256_set1_epi64x(0xffffffff)),
                                           _mm256_slli_epi64(_mm256_srli_epi64(high, 32), 10));
    const __m256i shifted = _mm256_sllv_epi64(joined, _mm256_setr_epi64x(0, 4, 0, 4));
    store_halves(
        buf + 10 * g,
        _mm256_or_si256(_mm256_shuffle_epi8(shifted, first), _mm256_shuffle_epi8(shifted, shared)),
        5);
  }
  std::memcpy(t1_packed, buf, 320);
}

KZR_AVX2 void decompose_w1_avx2(uint8_t* w1_packed, int32_t* w) {
  for (int g = 0; g < 8; ++g) {
    __m256i high[4];
    for (int k = 0; k < 4; ++k) {
      const __m256i r = freeze_v(load(w + 32 * g + 8 * k));
      store(w + 32 * g + 8 * k, r);
      high[k] = high_v(quotient_v(r));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w1_packed + 16 * g), pack_nibbles(high));
  }
}

KZR_AVX2 bool make_z_avx2(int32_t* z, const int32_t* y, const int32_t* c, int32_t bound) {
  const __m256i limit = broadcast(bound);
  __m256i ok = broadcast(-1);
  for (int g = 0; g < 32; ++g) {
    const __m256i v = _mm256_add_epi32(load(y + 8 * g), centered_v(freeze_v(load(c + 8 * g))));
    store(z + 8 * g, v);
    ok = below(ok, v, limit);
  }
  return all_set(ok);
}

KZR_AVX2 bool make_r0_avx2(int32_t* w, const int32_t* c, int32_t bound) {
  const __m256i limit = broadcast(bound);
  __m256i ok = broadcast(-1);
  for (int g = 0; g < 32; ++g) {
    const __m256i r =
        reduce_once_v(_mm256_sub_epi32(load(w + 8 * g), centered_v(freeze_v(load(c + 8 * g)))));
    store(w + 8 * g, r);
    ok = below(ok, low_v(r, quotient_v(r)), limit);
  }
  return all_set(ok);
}

KZR_AVX2 bool centre_norm_avx2(int32_t* p, int32_t bound) {
  const __m256i limit = broadcast(bound);
  __m256i ok = broadcast(-1);
  for (int g = 0; g < 32; ++g) {
    const __m256i v = centered_v(freeze_v(load(p + 8 * g)));
    store(p + 8 * g, v);
    ok = below(ok, v, limit);
  }
  return all_set(ok);
}

KZR_AVX2 int make_hint_avx2(int32_t* hint, const int32_t* w, const int32_t* c) {
  const __m256i one = broadcast(1);
  __m256i count = _mm256_setzero_si256();
  for (int g = 0; g < 32; ++g) {
    const __m256i before = load(w + 8 * g);
    const __m256i after = reduce_once_v(_mm256_add_epi32(before, load(c + 8 * g)));
    const __m256i same = _mm256_cmpeq_epi32(high_v(quotient_v(after)), high_v(quotient_v(before)));
    const __m256i bit = _mm256_andnot_si256(same, one);
    store(hint + 8 * g, bit);
    count = _mm256_add_epi32(count, bit);
  }
  __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(count), _mm256_extracti128_si256(count, 1));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4e));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xb1));
  return _mm_cvtsi128_si32(sum);
}

// UseHint: the high part moves by +1 where the hint is set and the low part is positive, by -1
// where it is set and the low part is not, modulo 16.
KZR_AVX2 void use_hint_w1_avx2(uint8_t* w1_packed, const int32_t* w, const int32_t* hint) {
  const __m256i zero = _mm256_setzero_si256();
  for (int g = 0; g < 8; ++g) {
    __m256i high[4];
    for (int k = 0; k < 4; ++k) {
      const __m256i r = freeze_v(load(w + 32 * g + 8 * k));
      const __m256i quotient = quotient_v(r);
      const __m256i positive = _mm256_cmpgt_epi32(low_v(r, quotient), zero);
      const __m256i step = _mm256_sub_epi32(
          _mm256_sub_epi32(zero, _mm256_add_epi32(positive, positive)), broadcast(1));
      const __m256i set = _mm256_sub_epi32(zero, load(hint + 32 * g + 8 * k));
      high[k] = _mm256_and_si256(_mm256_add_epi32(high_v(quotient), _mm256_and_si256(step, set)),
                                 broadcast(15));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w1_packed + 16 * g), pack_nibbles(high));
  }
}

KZR_AVX2 bool norm_below_avx2(const int32_t* p, int32_t bound) {
  const __m256i limit = broadcast(bound);
  __m256i ok = broadcast(-1);
  for (int g = 0; g < 32; ++g) ok = below(ok, load(p + 8 * g), limit);
  return all_set(ok);
}

#endif

constexpr MlDsaKernels kPortable{ntt,         inverse_ntt,  dot,         rej_uniform,
                                 rej_eta,     unpack_z,     pack_z,      unpack_t1,
                                 power2round, decompose_w1, make_z,      make_r0,
                                 centre_norm, make_hint,    use_hint_w1, norm_below};
#if defined(__x86_64__)
constexpr MlDsaKernels kAvx2{
    ntt_avx2,         inverse_ntt_avx2,  dot_avx2,         rej_uniform_avx2,
    rej_eta_avx2,     unpack_z_avx2,     pack_z_avx2,      unpack_t1_avx2,
    power2round_avx2, decompose_w1_avx2, make_z_avx2,      make_r0_avx2,
    centre_norm_avx2, make_hint_avx2,    use_hint_w1_avx2, norm_below_avx2};
#else
constexpr MlDsaKernels kAvx2 = kPortable;
#endif

}  // namespace

const MlDsaKernels& ml_dsa_portable_kernels() { return kPortable; }
const MlDsaKernels& ml_dsa_kernels() { return cpu_has_avx2() ? kAvx2 : kPortable; }

}  // namespace kzr::crypto::detail
