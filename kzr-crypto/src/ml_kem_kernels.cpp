// The ML-KEM kernels: the portable forms, and AVX2 forms that give identical results.
#include <array>
#include <cstring>

#include "bit_packing.h"
#include "kernel_support.h"
#include "ml_kem_field.h"
#include "poly_kernels.h"

namespace kzr::crypto::detail {
namespace {

// q = 3329, 256th root of unity 17 (the NTT stops at degree-1 factors), R = 2^16.
constexpr int32_t kQ = mlkem::kFieldQ;
constexpr int64_t kR = (int64_t{1} << 16) % kQ;
using mlkem::barrett_reduce;
using mlkem::canonical;
using mlkem::fqmul;
using mlkem::montgomery_reduce;

// zetas[i] = 17^BitRev7(i) * R mod q.
constexpr std::array<int16_t, 128> kZetas = [] {
  std::array<int16_t, 128> z{};
  for (unsigned i = 0; i < 128; ++i) {
    z[i] = static_cast<int16_t>(centre(pow_mod(17, bit_reverse(i, 7), kQ) * kR, kQ));
  }
  return z;
}();

// gammas[i] = 17^(2 BitRev7(i) + 1) * R mod q: the roots of the degree-2 factors.
constexpr std::array<int16_t, 128> kGammas = [] {
  std::array<int16_t, 128> g{};
  for (unsigned i = 0; i < 128; ++i) {
    g[i] = static_cast<int16_t>(centre(pow_mod(17, 2 * bit_reverse(i, 7) + 1, kQ) * kR, kQ));
  }
  return g;
}();

constexpr int16_t kInverseScale =
    static_cast<int16_t>(centre(kR * kR % kQ * pow_mod(128, kQ - 2, kQ), kQ));

// ---- portable forms ----------------------------------------------------------------------------

void ntt(int16_t* a) {
  unsigned i = 1;
  for (int len = 128; len >= 2; len >>= 1) {
    for (int start = 0; start < 256; start += 2 * len) {
      const int16_t zeta = kZetas[i++];
      for (int j = start; j < start + len; ++j) {
        const int16_t t = fqmul(zeta, a[j + len]);
        a[j + len] = static_cast<int16_t>(a[j] - t);
        a[j] = static_cast<int16_t>(a[j] + t);
      }
    }
  }
}

// Lazy reduction: from inputs below q in absolute value the sums at most double per layer, so
// after three layers they stay below 8q, when every coefficient is reduced (to at most q/2);
// four more layers keep them below 8q again, inside 16 bits, and every product is below q.
void inverse_ntt(int16_t* a) {
  unsigned i = 127;
  for (int len = 2; len <= 128; len <<= 1) {
    for (int start = 0; start < 256; start += 2 * len) {
      const int16_t zeta = kZetas[i--];
      for (int j = start; j < start + len; ++j) {
        const int16_t t = a[j];
        a[j] = static_cast<int16_t>(t + a[j + len]);
        a[j + len] = fqmul(zeta, static_cast<int16_t>(a[j + len] - t));
      }
    }
    if (len == 8) {
      for (int j = 0; j < 256; ++j) a[j] = barrett_reduce(a[j]);
    }
  }
  for (int j = 0; j < 256; ++j) a[j] = fqmul(a[j], kInverseScale);
}

void dot(int16_t* out, const int16_t* const* a, const int16_t* const* b, int count) {
  for (int k = 0; k < 128; ++k) {
    const int32_t gamma = kGammas[k];
    int32_t c0 = 0;
    int32_t c1 = 0;
    for (int i = 0; i < count; ++i) {
      const int32_t a0 = a[i][2 * k], a1 = a[i][2 * k + 1];
      const int32_t b0 = b[i][2 * k], b1 = b[i][2 * k + 1];
      // a1 * b1 * gamma carries one factor R^-1 too many until the common reduction below;
      // reduce it once here so that every term carries R^-1 exactly once at the end.
      c0 += int32_t{montgomery_reduce(a1 * b1)} * gamma + a0 * b0;
      c1 += a0 * b1 + a1 * b0;
    }
    out[2 * k] = barrett_reduce(montgomery_reduce(c0));
    out[2 * k + 1] = barrett_reduce(montgomery_reduce(c1));
  }
}

int rej_uniform(int16_t* out, int filled, const uint8_t* buf, size_t len) {
  for (size_t pos = 0; filled < 256 && pos + 3 <= len; pos += 3) {
    const uint16_t d1 = buf[pos] | ((buf[pos + 1] & 0x0f) << 8);
    const uint16_t d2 = (buf[pos + 1] >> 4) | (buf[pos + 2] << 4);
    if (d1 < kQ) out[filled++] = static_cast<int16_t>(d1);
    if (d2 < kQ && filled < 256) out[filled++] = static_cast<int16_t>(d2);
  }
  return filled;
}

void cbd2(int16_t* out, const uint8_t* buf) {
  for (int i = 0; i < 128; ++i) {
    const uint32_t b = buf[i];
    const uint32_t pairs = (b & 0x55) + ((b >> 1) & 0x55);  // bit pairs summed: x0 y0 x1 y1
    out[2 * i] = static_cast<int16_t>(int32_t(pairs & 3) - int32_t((pairs >> 2) & 3));
    out[2 * i + 1] = static_cast<int16_t>(int32_t((pairs >> 4) & 3) - int32_t((pairs >> 6) & 3));
  }
}

bool decode12(int16_t* out, const uint8_t* in) {
  bool valid = true;
  for (int i = 0; i < 128; ++i) {
    const uint16_t b0 = in[3 * i], b1 = in[3 * i + 1], b2 = in[3 * i + 2];
    out[2 * i] = static_cast<int16_t>(b0 | ((b1 & 0x0f) << 8));
    out[2 * i + 1] = static_cast<int16_t>((b1 >> 4) | (b2 << 4));
    valid &= (out[2 * i] < kQ) & (out[2 * i + 1] < kQ);
  }
  return valid;
}

void encode12(uint8_t* out, const int16_t* a) {
  for (int i = 0; i < 128; ++i) {
    const uint16_t a0 = static_cast<uint16_t>(canonical(a[2 * i]));
    const uint16_t a1 = static_cast<uint16_t>(canonical(a[2 * i + 1]));
    out[3 * i] = static_cast<uint8_t>(a0);
    out[3 * i + 1] = static_cast<uint8_t>((a0 >> 8) | (a1 << 4));
    out[3 * i + 2] = static_cast<uint8_t>(a1 >> 4);
  }
}

void compress_encode(uint8_t* out, const int16_t* a, int d) {
  uint16_t values[256];
  for (int i = 0; i < 256; ++i) values[i] = mlkem::compress(canonical(a[i]), d);
  pack_bits(values, d, out);
}

void decode_decompress(int16_t* out, const uint8_t* in, int d) {
  uint16_t values[256];
  unpack_bits(in, d, values);
  for (int i = 0; i < 256; ++i) out[i] = mlkem::decompress(values[i], d);
}

void scale_add(int16_t* out, const int16_t* a, const int16_t* b) {
  for (int i = 0; i < 256; ++i) {
    out[i] = static_cast<int16_t>(fqmul(a[i], mlkem::kRSquared) + b[i]);
  }
}

// ---- AVX2 forms: sixteen 16-bit coefficients per register ------------------------------------
//
// The NTT layers with len >= 16 pair whole registers; the last three pair parts of two
// registers, gathered into one register each (pair_units). Every step computes exactly the
// portable arithmetic (the same Montgomery and Barrett reductions), so results match.

#if defined(__x86_64__)

// Zeta vectors of the in-register layers, laid out as pair_units places coefficients:
// [layer: len 8, 4, 2][register pair p][lane], forward and inverse order.
struct LaneZetas {
  std::array<std::array<std::array<int16_t, 16>, 8>, 3> forward;
  std::array<std::array<std::array<int16_t, 16>, 8>, 3> inverse;
};

constexpr LaneZetas kLaneZetas = [] {
  LaneZetas z{};
  for (int layer = 0; layer < 3; ++layer) {
    const int len = 8 >> layer;
    const int base = 128 / len;
    for (int p = 0; p < 8; ++p) {
      for (int i = 0; i < 16; ++i) {
        int block = 0;  // the block (of 2 len coefficients) the lane's coefficient belongs to
        if (len == 8) block = 2 * p + i / 8;
        if (len == 4) block = 4 * p + std::array<int, 4>{0, 2, 1, 3}[i / 4];
        if (len == 2) block = 8 * p + ((i / 2) % 2 ? 4 : 0) + (i / 2) / 2;
        z.forward[layer][p][i] = kZetas[base + block];
        z.inverse[layer][p][i] = kZetas[2 * base - 1 - block];
      }
    }
  }
  return z;
}();

KZR_AVX2 inline __m256i load(const int16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
KZR_AVX2 inline void store(int16_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}
KZR_AVX2 inline __m256i broadcast(int16_t v) { return _mm256_set1_epi16(v); }
KZR_AVX2 inline __m256i q_v() { return broadcast(static_cast<int16_t>(kQ)); }
KZR_AVX2 inline __m256i qinv_v() { return broadcast(static_cast<int16_t>(mlkem::kQInv)); }

// Montgomery product a * b * 2^-16, given b and b * q^-1 mod 2^16.
KZR_AVX2 inline __m256i fqmul_v(__m256i a, __m256i b, __m256i b_qinv) {
  const __m256i high = _mm256_mulhi_epi16(a, b);
  const __m256i t = _mm256_mullo_epi16(a, b_qinv);
  return _mm256_sub_epi16(high, _mm256_mulhi_epi16(t, q_v()));
}

KZR_AVX2 inline __m256i fqmul_v(__m256i a, __m256i b) {
  return fqmul_v(a, b, _mm256_mullo_epi16(b, qinv_v()));
}

// barrett_reduce: (v a + 2^25) >> 26 as ((v a) >> 16 + 2^9) >> 10, the same floor.
KZR_AVX2 inline __m256i barrett_v(__m256i a) {
  constexpr int16_t v = ((1 << 26) + kQ / 2) / kQ;
  const __m256i t =
      _mm256_srai_epi16(_mm256_add_epi16(_mm256_mulhi_epi16(a, broadcast(v)), broadcast(512)), 10);
  return _mm256_sub_epi16(a, _mm256_mullo_epi16(t, q_v()));
}

KZR_AVX2 inline __m256i canonical_v(__m256i a) {
  const __m256i r = barrett_v(a);
  return _mm256_add_epi16(r, _mm256_and_si256(_mm256_srai_epi16(r, 15), q_v()));
}

KZR_AVX2 inline void butterfly(__m256i& a, __m256i& b, __m256i zeta) {
  const __m256i t = fqmul_v(b, zeta);
  b = _mm256_sub_epi16(a, t);
  a = _mm256_add_epi16(a, t);
}

KZR_AVX2 inline void inverse_butterfly(__m256i& a, __m256i& b, __m256i zeta) {
  const __m256i t = a;
  a = _mm256_add_epi16(t, b);
  b = fqmul_v(_mm256_sub_epi16(b, t), zeta);
}

KZR_AVX2 inline __m256i load_lanes(const std::array<int16_t, 16>& lanes) {
  return load(lanes.data());
}

// One of the layers inside registers, on all eight register pairs.
template <int kLayer, int kBits, typename Butterfly>
KZR_AVX2 inline void in_register_layer(
    __m256i (&r)[16], const std::array<std::array<std::array<int16_t, 16>, 8>, 3>& zetas,
    Butterfly butterfly) {
  for (int p = 0; p < 8; ++p) {
    __m256i x, y;
    pair_units<kBits>(r[2 * p], r[2 * p + 1], x, y);
    butterfly(x, y, load_lanes(zetas[kLayer][p]));
    pair_units<kBits>(x, y, r[2 * p], r[2 * p + 1]);
  }
}

KZR_AVX2 void ntt_avx2(int16_t* coefficients) {
  __m256i r[16];
  for (int i = 0; i < 16; ++i) r[i] = load(coefficients + 16 * i);
  unsigned k = 1;
  for (int len_regs = 8; len_regs >= 1; len_regs >>= 1) {
    for (int start = 0; start < 16; start += 2 * len_regs) {
      const __m256i zeta = broadcast(kZetas[k++]);
      for (int j = start; j < start + len_regs; ++j) butterfly(r[j], r[j + len_regs], zeta);
    }
  }
  in_register_layer<0, 128>(r, kLaneZetas.forward, butterfly);
  in_register_layer<1, 64>(r, kLaneZetas.forward, butterfly);
  in_register_layer<2, 32>(r, kLaneZetas.forward, butterfly);
  for (int i = 0; i < 16; ++i) store(coefficients + 16 * i, r[i]);
}

KZR_AVX2 void inverse_ntt_avx2(int16_t* coefficients) {
  __m256i r[16];
  for (int i = 0; i < 16; ++i) r[i] = load(coefficients + 16 * i);
  in_register_layer<2, 32>(r, kLaneZetas.inverse, inverse_butterfly);
  in_register_layer<1, 64>(r, kLaneZetas.inverse, inverse_butterfly);
  in_register_layer<0, 128>(r, kLaneZetas.inverse, inverse_butterfly);
  for (auto& v : r) v = barrett_v(v);  // the reduction after three layers (see inverse_ntt)
  for (int len_regs = 1; len_regs <= 8; len_regs <<= 1) {
    const int blocks = 8 / len_regs;
    for (int b = 0; b < blocks; ++b) {
      // Blocks of this layer take zetas 2 * blocks - 1 down to blocks.
      const __m256i zeta = broadcast(kZetas[2 * blocks - 1 - b]);
      const int start = 2 * len_regs * b;
      for (int j = start; j < start + len_regs; ++j) {
        inverse_butterfly(r[j], r[j + len_regs], zeta);
      }
    }
  }
  const __m256i scale = broadcast(kInverseScale);
  for (int i = 0; i < 16; ++i) store(coefficients + 16 * i, fqmul_v(r[i], scale));
}

// Montgomery reduction of 32-bit lanes: (c - t q) >> 16 with t = (c mod 2^16) q^-1 mod 2^16.
KZR_AVX2 inline __m256i montgomery_reduce32(__m256i c) {
  const __m256i t16 = _mm256_mullo_epi16(c, qinv_v());
  const __m256i t = _mm256_srai_epi32(_mm256_slli_epi32(t16, 16), 16);
  return _mm256_srai_epi32(_mm256_sub_epi32(c, _mm256_mullo_epi32(t, _mm256_set1_epi32(kQ))), 16);
}

// For each chunk of 16 coefficients (8 pairs), gamma of each pair in its odd lane.
constexpr std::array<std::array<int16_t, 16>, 16> kChunkGammas = [] {
  std::array<std::array<int16_t, 16>, 16> g{};
  for (int chunk = 0; chunk < 16; ++chunk) {
    for (int k = 0; k < 8; ++k) g[chunk][2 * k + 1] = kGammas[8 * chunk + k];
  }
  return g;
}();

KZR_AVX2 void dot_avx2(int16_t* out, const int16_t* const* a, const int16_t* const* b, int count) {
  // Swaps the two 16-bit halves of each 32-bit lane.
  const __m256i swap = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3,
                                        0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
  for (int chunk = 0; chunk < 16; ++chunk) {
    const __m256i gamma = load_lanes(kChunkGammas[chunk]);
    __m256i c0 = _mm256_setzero_si256();
    __m256i c1 = _mm256_setzero_si256();
    for (int i = 0; i < count; ++i) {
      const __m256i x = load(a[i] + 16 * chunk);
      const __m256i y = load(b[i] + 16 * chunk);
      const __m256i product = fqmul_v(x, y);  // odd lanes: a1 b1 2^-16
      c0 = _mm256_add_epi32(c0, _mm256_madd_epi16(_mm256_blend_epi16(x, product, 0xaa),
                                                  _mm256_blend_epi16(y, gamma, 0xaa)));
      c1 = _mm256_add_epi32(c1, _mm256_madd_epi16(x, _mm256_shuffle_epi8(y, swap)));
    }
    const __m256i low = montgomery_reduce32(c0);
    const __m256i high = montgomery_reduce32(c1);
    const __m256i joined = _mm256_blend_epi16(low, _mm256_slli_epi32(high, 16), 0xaa);
    store(out + 16 * chunk, barrett_v(joined));
  }
}

// Sixteen 12-bit values from 24 bytes: bytes 0..11 feed the low half, 12..23 the high half.
// Within a half, value 2k is bytes 3k, 3k+1 (low 12 bits) and value 2k+1 is bytes 3k+1, 3k+2
// (high 12 bits). Reads 28 bytes when `room` says they are there, else 24.
KZR_AVX2 inline __m256i unpack12(const uint8_t* p, bool room) {
  const __m256i index = _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11, 0, 1, 1,
                                         2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11);
  const __m256i pairs = _mm256_shuffle_epi8(load_24(p, room), index);
  return _mm256_blend_epi16(_mm256_and_si256(pairs, broadcast(0x0fff)), _mm256_srli_epi16(pairs, 4),
                            0xaa);
}

// For each 8-bit mask, the byte shuffle that moves the 16-bit lanes whose bit is set to the
// front, in order (kCompactTable's lane indices as byte pairs).
constexpr std::array<std::array<uint8_t, 16>, 256> kCompact16 = [] {
  std::array<std::array<uint8_t, 16>, 256> t{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    for (int n = 0; n < 8; ++n) {
      const uint8_t lane = kCompactTable.index[mask][n];
      t[mask][2 * n] = static_cast<uint8_t>(2 * lane);
      t[mask][2 * n + 1] = static_cast<uint8_t>(2 * lane + 1);
    }
  }
  return t;
}();

// Sixteen candidates at a time are compared with q, and the accepted ones of each half moved to
// the front by a byte shuffle and stored; each store writes eight lanes, so the loop stops
// when fewer than sixteen lanes of room remain, and the portable form finishes. The matrix is
// public, so the table lookups on the acceptance pattern reveal nothing.
KZR_AVX2 int rej_uniform_avx2(int16_t* out, int filled, const uint8_t* buf, size_t len) {
  size_t pos = 0;
  while (filled <= 256 - 16 && pos + 24 <= len) {
    const __m256i values = unpack12(buf + pos, pos + 28 <= len);
    const __m256i accepted = _mm256_cmpgt_epi16(q_v(), values);
    const auto bits = static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_packs_epi16(accepted, _mm256_setzero_si256())));
    const unsigned low = bits & 0xff, high = (bits >> 16) & 0xff;
    const __m128i first =
        _mm_shuffle_epi8(_mm256_castsi256_si128(values),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(kCompact16[low].data())));
    const __m128i second = _mm_shuffle_epi8(
        _mm256_extracti128_si256(values, 1),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(kCompact16[high].data())));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + filled), first);
    filled += kCompactTable.count[low];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + filled), second);
    filled += kCompactTable.count[high];
    pos += 24;
  }
  return rej_uniform(out, filled, buf + pos, len - pos);
}

// Per byte, the bit pairs are summed, then a - b + 3 formed in each nibble (never borrowing
// across nibbles), then the nibbles spread to lanes in order and 3 taken off.
KZR_AVX2 void cbd2_avx2(int16_t* out, const uint8_t* buf) {
  const __m128i m55 = _mm_set1_epi8(0x55), m33 = _mm_set1_epi8(0x33), m0f = _mm_set1_epi8(0x0f);
  const __m256i three = broadcast(3);
  for (int i = 0; i < 8; ++i) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 16 * i));
    const __m128i t = _mm_add_epi8(_mm_and_si128(x, m55), _mm_and_si128(_mm_srli_epi16(x, 1), m55));
    const __m128i v = _mm_sub_epi8(_mm_add_epi8(_mm_and_si128(t, m33), m33),
                                   _mm_and_si128(_mm_srli_epi16(t, 2), m33));
    const __m128i low = _mm_and_si128(v, m0f);
    const __m128i high = _mm_and_si128(_mm_srli_epi16(v, 4), m0f);
    store(out + 32 * i,
          _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(low, high)), three));
    store(out + 32 * i + 16,
          _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpackhi_epi8(low, high)), three));
  }
}

KZR_AVX2 bool decode12_avx2(int16_t* out, const uint8_t* in) {
  __m256i valid = _mm256_set1_epi16(-1);
  for (int g = 0; g < 16; ++g) {
    const __m256i values = unpack12(in + 24 * g, g < 15);
    valid = _mm256_and_si256(valid, _mm256_cmpgt_epi16(q_v(), values));
    store(out + 16 * g, values);
  }
  return _mm256_movemask_epi8(valid) == -1;
}

// Byte shuffles for pack_lanes and unpack_lanes (the same pattern in both halves).
template <int kD>
struct BitLayout {
  // Whole bytes of 4d bits: what the first 64-bit lane of a half fills before the second.
  static constexpr int kWhole = 4 * kD / 8;
  // pack_lanes: bytes 0..kWhole-1 (and the shared byte kWhole, when 4d is not whole bytes) from
  // the first lane, the rest from the second lane after its shared byte.
  static constexpr std::array<int8_t, 32> kPackFirst = [] {
    constexpr int kShared = 4 * kD % 8 == 0 ? 0 : 1;
    std::array<int8_t, 32> index{};
    for (int i = 0; i < 32; ++i) {
      const int at = i % 16;
      const int from = at < kWhole + kShared       ? at
                       : at < 2 * kWhole + kShared ? 8 + at - kWhole
                                                   : -1;
      index[i] = static_cast<int8_t>(from);
    }
    return index;
  }();
  // The second lane's shared byte into byte kWhole.
  static constexpr std::array<int8_t, 32> kPackShared = [] {
    std::array<int8_t, 32> index{};
    for (int i = 0; i < 32; ++i) index[i] = static_cast<int8_t>(i % 16 == kWhole ? 8 : -1);
    return index;
  }();
  // unpack_lanes: the four bytes from value j's first byte into 32-bit lane j, and its bit offset.
  static constexpr std::array<int8_t, 32> kUnpack = [] {
    std::array<int8_t, 32> index{};
    for (int j = 0; j < 8; ++j) {
      for (int b = 0; b < 4; ++b) index[4 * j + b] = static_cast<int8_t>(kD * j / 8 + b);
    }
    return index;
  }();
  static constexpr std::array<int32_t, 8> kShift = [] {
    std::array<int32_t, 8> shift{};
    for (int j = 0; j < 8; ++j) shift[j] = kD * j % 8;
    return shift;
  }();
};

template <typename T, size_t kSize>
KZR_AVX2 inline __m256i load_table(const std::array<T, kSize>& table) {
  static_assert(sizeof(T) * kSize == 32);
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(table.data()));
}

// Packs sixteen d-bit values (one per 16-bit lane) into d bytes per half: pairs are joined into
// 2d bits by a multiply-add, pairs of those into 4d bits per 64-bit lane, and the two 64-bit
// lanes of a half then meet at bit 4d; when 4d is not a whole number of bytes the second is
// moved up four bits and the byte they share is formed by an OR of two shuffles.
template <int kD>
KZR_AVX2 inline __m256i pack_lanes(__m256i v) {
  using Layout = BitLayout<kD>;
  const __m256i pairs = _mm256_madd_epi16(v, _mm256_set1_epi32(1 | (1 << (16 + kD))));
  const __m256i quads = _mm256_or_si256(_mm256_and_si256(pairs, _mm256_set1_epi64x(0xffffffff)),
                                        _mm256_slli_epi64(_mm256_srli_epi64(pairs, 32), 2 * kD));
  if constexpr (4 * kD % 8 == 0) {
    return _mm256_shuffle_epi8(quads, load_table(Layout::kPackFirst));
  } else {
    const __m256i shifted = _mm256_sllv_epi64(quads, _mm256_setr_epi64x(0, 4, 0, 4));
    return _mm256_or_si256(_mm256_shuffle_epi8(shifted, load_table(Layout::kPackFirst)),
                           _mm256_shuffle_epi8(shifted, load_table(Layout::kPackShared)));
  }
}

// The inverse of pack_lanes for 16 values from 2d bytes at p (reads 16 bytes at p and at p + d):
// each value's four bytes from its first byte go to a 32-bit lane, are shifted by its bit offset
// and masked, and the two groups of eight are narrowed to 16 bits.
template <int kD>
KZR_AVX2 inline __m256i unpack_lanes(const uint8_t* p) {
  using Layout = BitLayout<kD>;
  __m256i groups[2];
  for (int g = 0; g < 2; ++g) {
    const __m256i bytes =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + kD * g)));
    groups[g] =
        _mm256_and_si256(_mm256_srlv_epi32(_mm256_shuffle_epi8(bytes, load_table(Layout::kUnpack)),
                                           load_table(Layout::kShift)),
                         _mm256_set1_epi32((1 << kD) - 1));
  }
  return _mm256_permute4x64_epi64(_mm256_packs_epi32(groups[0], groups[1]), 0xd8);
}

KZR_AVX2 void encode12_avx2(uint8_t* out, const int16_t* a) {
  alignas(32) uint8_t buf[384 + 16];
  for (int g = 0; g < 16; ++g) {
    store_halves(buf + 24 * g, pack_lanes<12>(canonical_v(load(a + 16 * g))), 12);
  }
  std::memcpy(out, buf, 384);
}

// Compress_d of x in [0, q): with m = ceil(2^(16+d) / q), y = floor(x m / 2^16) is the quotient
// of x 2^d + (q - 1) / 2 by q or one less (m overshoots 2^(16+d) / q by less than 1, which adds
// under 0.06 for x < q, less than the 0.5 of rounding), so the remainder, computed modulo 2^16,
// is in [0, 2q) and one comparison corrects y.
template <int kD>
KZR_AVX2 inline __m256i compress_v(__m256i x) {
  constexpr int16_t kFactor = static_cast<int16_t>(((int32_t{1} << (16 + kD)) + kQ - 1) / kQ);
  __m256i y = _mm256_mulhi_epu16(x, broadcast(kFactor));
  const __m256i remainder =
      _mm256_sub_epi16(_mm256_add_epi16(_mm256_slli_epi16(x, kD), broadcast((kQ - 1) / 2)),
                       _mm256_mullo_epi16(y, q_v()));
  y = _mm256_sub_epi16(y, _mm256_cmpgt_epi16(remainder, broadcast(kQ - 1)));
  return _mm256_and_si256(y, broadcast((1 << kD) - 1));
}

template <int kD>
KZR_AVX2 void compress_encode_avx2(uint8_t* out, const int16_t* a) {
  if constexpr (kD == 1) {
    for (int g = 0; g < 8; ++g) {
      const __m256i first = compress_v<1>(canonical_v(load(a + 32 * g)));
      const __m256i second = compress_v<1>(canonical_v(load(a + 32 * g + 16)));
      const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packs_epi16(first, second), 0xd8);
      const auto bits = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(bytes, 7)));
      std::memcpy(out + 4 * g, &bits, 4);
    }
  } else {
    alignas(32) uint8_t buf[32 * kD + 16];
    for (int g = 0; g < 16; ++g) {
      store_halves(buf + 2 * kD * g, pack_lanes<kD>(compress_v<kD>(canonical_v(load(a + 16 * g)))),
                   kD);
    }
    std::memcpy(out, buf, 32 * kD);
  }
}

KZR_AVX2 void compress_encode_dispatch(uint8_t* out, const int16_t* a, int d) {
  switch (d) {
    case 1:
      return compress_encode_avx2<1>(out, a);
    case 5:
      return compress_encode_avx2<5>(out, a);
    case 11:
      return compress_encode_avx2<11>(out, a);
  }
  compress_encode(out, a, d);
}

// Decompress_d(y) = (y q + 2^(d-1)) >> d is the rounding high product of y 2^(15-d) and q.
template <int kD>
KZR_AVX2 inline __m256i decompress_v(__m256i y) {
  return _mm256_mulhrs_epi16(_mm256_slli_epi16(y, 15 - kD), q_v());
}

template <int kD>
KZR_AVX2 void decode_decompress_avx2(int16_t* out, const uint8_t* in) {
  if constexpr (kD == 1) {
    const __m256i bit = _mm256_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096,
                                          8192, 16384, static_cast<int16_t>(0x8000));
    for (int g = 0; g < 16; ++g) {
      int16_t two;
      std::memcpy(&two, in + 2 * g, 2);
      const __m256i set = _mm256_cmpeq_epi16(_mm256_and_si256(broadcast(two), bit), bit);
      store(out + 16 * g, _mm256_and_si256(set, broadcast((kQ + 1) / 2)));
    }
  } else {
    alignas(32) uint8_t padded[32 * kD + 16] = {};
    std::memcpy(padded, in, 32 * kD);
    for (int g = 0; g < 16; ++g) {
      store(out + 16 * g, decompress_v<kD>(unpack_lanes<kD>(padded + 2 * kD * g)));
    }
  }
}

KZR_AVX2 void decode_decompress_dispatch(int16_t* out, const uint8_t* in, int d) {
  switch (d) {
    case 1:
      return decode_decompress_avx2<1>(out, in);
    case 5:
      return decode_decompress_avx2<5>(out, in);
    case 11:
      return decode_decompress_avx2<11>(out, in);
  }
  decode_decompress(out, in, d);
}

KZR_AVX2 void scale_add_avx2(int16_t* out, const int16_t* a, const int16_t* b) {
  const __m256i factor = broadcast(mlkem::kRSquared);
  const __m256i factor_qinv = _mm256_mullo_epi16(factor, qinv_v());
  for (int g = 0; g < 16; ++g) {
    store(out + 16 * g,
          _mm256_add_epi16(fqmul_v(load(a + 16 * g), factor, factor_qinv), load(b + 16 * g)));
  }
}

#endif

constexpr MlKemKernels kPortable{ntt,
                                 inverse_ntt,
                                 dot,
                                 rej_uniform,
                                 cbd2,
                                 decode12,
                                 encode12,
                                 compress_encode,
                                 decode_decompress,
                                 scale_add};
#if defined(__x86_64__)
constexpr MlKemKernels kAvx2{ntt_avx2,
                             inverse_ntt_avx2,
                             dot_avx2,
                             rej_uniform_avx2,
                             cbd2_avx2,
                             decode12_avx2,
                             encode12_avx2,
                             compress_encode_dispatch,
                             decode_decompress_dispatch,
                             scale_add_avx2};
#else
constexpr MlKemKernels kAvx2 = kPortable;
#endif

}  // namespace

const MlKemKernels& ml_kem_portable_kernels() { return kPortable; }
const MlKemKernels& ml_kem_kernels() { return cpu_has_avx2() ? kAvx2 : kPortable; }

}  // namespace kzr::crypto::detail
