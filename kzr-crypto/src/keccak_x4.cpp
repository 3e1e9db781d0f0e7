#include "keccak_x4.h"

#include <openssl/crypto.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cstring>

#include "keccak_f1600.h"

namespace kzr::crypto::detail {
namespace {

#if defined(__x86_64__)

#define KZR_AVX2 __attribute__((target("avx2")))

template <int kN>
KZR_AVX2 inline __m256i rol(__m256i v) {
  return _mm256_or_si256(_mm256_slli_epi64(v, kN), _mm256_srli_epi64(v, 64 - kN));
}

KZR_AVX2 inline __m256i xor5(__m256i a, __m256i b, __m256i c, __m256i d, __m256i e) {
  return _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(c, d)), e);
}

// b ^ (~c & d)
KZR_AVX2 inline __m256i chi(__m256i b, __m256i c, __m256i d) {
  return _mm256_xor_si256(b, _mm256_andnot_si256(c, d));
}

// The same round as the scalar permutation, one 256-bit register holding one lane of each of
// the four states.
KZR_AVX2 void keccak_f1600_x4_avx2(KeccakX4State& state) {
  __m256i* s = reinterpret_cast<__m256i*>(state.lanes.data());
  __m256i a00 = _mm256_load_si256(s + 0), a10 = _mm256_load_si256(s + 1),
          a20 = _mm256_load_si256(s + 2), a30 = _mm256_load_si256(s + 3),
          a40 = _mm256_load_si256(s + 4), a01 = _mm256_load_si256(s + 5),
          a11 = _mm256_load_si256(s + 6), a21 = _mm256_load_si256(s + 7),
          a31 = _mm256_load_si256(s + 8), a41 = _mm256_load_si256(s + 9),
          a02 = _mm256_load_si256(s + 10), a12 = _mm256_load_si256(s + 11),
          a22 = _mm256_load_si256(s + 12), a32 = _mm256_load_si256(s + 13),
          a42 = _mm256_load_si256(s + 14), a03 = _mm256_load_si256(s + 15),
          a13 = _mm256_load_si256(s + 16), a23 = _mm256_load_si256(s + 17),
          a33 = _mm256_load_si256(s + 18), a43 = _mm256_load_si256(s + 19),
          a04 = _mm256_load_si256(s + 20), a14 = _mm256_load_si256(s + 21),
          a24 = _mm256_load_si256(s + 22), a34 = _mm256_load_si256(s + 23),
          a44 = _mm256_load_si256(s + 24);

  for (int round = 0; round < 24; ++round) {
    const __m256i c0 = xor5(a00, a01, a02, a03, a04);
    const __m256i c1 = xor5(a10, a11, a12, a13, a14);
    const __m256i c2 = xor5(a20, a21, a22, a23, a24);
    const __m256i c3 = xor5(a30, a31, a32, a33, a34);
    const __m256i c4 = xor5(a40, a41, a42, a43, a44);
    const __m256i d0 = _mm256_xor_si256(c4, rol<1>(c1));
    const __m256i d1 = _mm256_xor_si256(c0, rol<1>(c2));
    const __m256i d2 = _mm256_xor_si256(c1, rol<1>(c3));
    const __m256i d3 = _mm256_xor_si256(c2, rol<1>(c4));
    const __m256i d4 = _mm256_xor_si256(c3, rol<1>(c0));

    const __m256i b00 = _mm256_xor_si256(a00, d0);
    const __m256i b01 = rol<28>(_mm256_xor_si256(a30, d3));
    const __m256i b02 = rol<1>(_mm256_xor_si256(a10, d1));
    const __m256i b03 = rol<27>(_mm256_xor_si256(a40, d4));
    const __m256i b04 = rol<62>(_mm256_xor_si256(a20, d2));
    const __m256i b10 = rol<44>(_mm256_xor_si256(a11, d1));
    const __m256i b11 = rol<20>(_mm256_xor_si256(a41, d4));
    const __m256i b12 = rol<6>(_mm256_xor_si256(a21, d2));
    const __m256i b13 = rol<36>(_mm256_xor_si256(a01, d0));
    const __m256i b14 = rol<55>(_mm256_xor_si256(a31, d3));
    const __m256i b20 = rol<43>(_mm256_xor_si256(a22, d2));
    const __m256i b21 = rol<3>(_mm256_xor_si256(a02, d0));
    const __m256i b22 = rol<25>(_mm256_xor_si256(a32, d3));
    const __m256i b23 = rol<10>(_mm256_xor_si256(a12, d1));
    const __m256i b24 = rol<39>(_mm256_xor_si256(a42, d4));
    const __m256i b30 = rol<21>(_mm256_xor_si256(a33, d3));
    const __m256i b31 = rol<45>(_mm256_xor_si256(a13, d1));
    const __m256i b32 = rol<8>(_mm256_xor_si256(a43, d4));
    const __m256i b33 = rol<15>(_mm256_xor_si256(a23, d2));
    const __m256i b34 = rol<41>(_mm256_xor_si256(a03, d0));
    const __m256i b40 = rol<14>(_mm256_xor_si256(a44, d4));
    const __m256i b41 = rol<61>(_mm256_xor_si256(a24, d2));
    const __m256i b42 = rol<18>(_mm256_xor_si256(a04, d0));
    const __m256i b43 = rol<56>(_mm256_xor_si256(a34, d3));
    const __m256i b44 = rol<2>(_mm256_xor_si256(a14, d1));

    a00 = _mm256_xor_si256(chi(b00, b10, b20),
                           _mm256_set1_epi64x(static_cast<long long>(kKeccakRoundConstants[round])));
    a10 = chi(b10, b20, b30);
    a20 = chi(b20, b30, b40);
    a30 = chi(b30, b40, b00);
    a40 = chi(b40, b00, b10);
    a01 = chi(b01, b11, b21);
    a11 = chi(b11, b21, b31);
    a21 = chi(b21, b31, b41);
    a31 = chi(b31, b41, b01);
    a41 = chi(b41, b01, b11);
    a02 = chi(b02, b12, b22);
    a12 = chi(b12, b22, b32);
    a22 = chi(b22, b32, b42);
    a32 = chi(b32, b42, b02);
    a42 = chi(b42, b02, b12);
    a03 = chi(b03, b13, b23);
    a13 = chi(b13, b23, b33);
    a23 = chi(b23, b33, b43);
    a33 = chi(b33, b43, b03);
    a43 = chi(b43, b03, b13);
    a04 = chi(b04, b14, b24);
    a14 = chi(b14, b24, b34);
    a24 = chi(b24, b34, b44);
    a34 = chi(b34, b44, b04);
    a44 = chi(b44, b04, b14);
  }

  const __m256i out[25] = {a00, a10, a20, a30, a40, a01, a11, a21, a31, a41, a02, a12, a22,
                           a32, a42, a03, a13, a23, a33, a43, a04, a14, a24, a34, a44};
  for (int i = 0; i < 25; ++i) _mm256_store_si256(s + i, out[i]);
}

#undef KZR_AVX2

#endif

KeccakX4Permutation select_permutation() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) return keccak_f1600_x4_avx2;
#endif
  return keccak_f1600_x4_portable;
}

}  // namespace

void keccak_f1600_x4_portable(KeccakX4State& state) {
  std::array<uint64_t, 25> one;
  for (int k = 0; k < 4; ++k) {
    for (int i = 0; i < 25; ++i) one[i] = state.lanes[4 * i + k];
    keccak_f1600(one);
    for (int i = 0; i < 25; ++i) state.lanes[4 * i + k] = one[i];
  }
  OPENSSL_cleanse(one.data(), sizeof(one));
}

KeccakX4Permutation keccak_x4_permutation() {
  static const KeccakX4Permutation selected = select_permutation();
  return selected;
}

template <size_t kRate>
ShakeX4<kRate>::ShakeX4(std::span<const uint8_t> prefix,
                        const std::array<std::array<uint8_t, 2>, 4>& suffixes, size_t suffix_size)
    : permute_(keccak_x4_permutation()) {
  auto xor_byte = [this](int k, size_t position, uint8_t value) {
    state_.lanes[4 * (position / 8) + k] ^= uint64_t{value} << (8 * (position % 8));
  };
  for (int k = 0; k < 4; ++k) {
    for (size_t i = 0; i < prefix.size(); ++i) xor_byte(k, i, prefix[i]);
    for (size_t i = 0; i < suffix_size; ++i) xor_byte(k, prefix.size() + i, suffixes[k][i]);
    xor_byte(k, prefix.size() + suffix_size, 0x1f);
    xor_byte(k, kRate - 1, 0x80);
  }
}

template <size_t kRate>
ShakeX4<kRate>::~ShakeX4() {
  OPENSSL_cleanse(state_.lanes.data(), sizeof(state_.lanes));
}

template <size_t kRate>
void ShakeX4<kRate>::squeeze_blocks(const std::array<uint8_t*, 4>& out, size_t blocks) {
  for (size_t b = 0; b < blocks; ++b) {
    permute_(state_);
    for (int k = 0; k < 4; ++k) {
      uint8_t* dst = out[k] + b * kRate;
      for (size_t i = 0; i < kRate / 8; ++i) {
        std::memcpy(dst + 8 * i, &state_.lanes[4 * i + k], 8);
      }
    }
  }
}

template class ShakeX4<168>;
template class ShakeX4<136>;

}  // namespace kzr::crypto::detail
