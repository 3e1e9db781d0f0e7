// The hot loops of ML-DSA and ML-KEM behind one table of function pointers, chosen once per
// process from the processor's features. Every entry has a portable form; a vectorised form may
// replace it where the processor allows, and must give identical results, so known answers
// cover both. Coefficients are stored in plain arrays of 256 so that vector code can load them
// without reshuffling.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kzr::crypto::detail {

// Coefficients "from (-q, q)" are what the inverse NTT and products give; "centred" means the
// representative in [-(q-1)/2, (q-1)/2]; the high and low parts are Decompose's for
// gamma2 = (q - 1) / 32, as in ML-DSA-87.
struct MlDsaKernels {
  // Forward NTT in place; input |a| < q, output |a| < 9q, in bit-reversed order.
  void (*ntt)(int32_t* a);
  // Inverse NTT in place with the factor 2^32 / 256 folded in; input |a| < q, output in (-q, q).
  void (*inverse_ntt)(int32_t* a);
  // out = sum over i < count of a[i] * b[i] * 2^-32, pointwise; out in (-q, q).
  void (*dot)(int32_t* out, const int32_t* const* a, const int32_t* const* b, int count);

  // RejNTTPoly's parsing: the 23-bit values of the 3-byte groups of buf (len a multiple of 3)
  // that are below q, in order, appended to out[filled..256); returns the count filled. Entries
  // after that count (below 256) may be overwritten.
  int (*rej_uniform)(int32_t* out, int filled, const uint8_t* buf, size_t len);
  // RejBoundedPoly's parsing for eta = 2: each half-byte z below 15 (low half first) appends
  // 2 - (z mod 5); otherwise as rej_uniform.
  int (*rej_eta)(int32_t* out, int filled, const uint8_t* buf, size_t len);
  // BitUnpack(in, gamma1 - 1, gamma1) of 640 bytes: gamma1 minus each 20-bit value.
  void (*unpack_z)(int32_t* out, const uint8_t* in);
  // BitPack(z, gamma1 - 1, gamma1) into 640 bytes.
  void (*pack_z)(uint8_t* out, const int32_t* z);
  // SimpleBitUnpack of t1 (320 bytes of 10-bit values), each times 2^13.
  void (*unpack_t1)(int32_t* out, const uint8_t* in);
  // Power2Round of t (in reduce32's input range) taken to [0, q): the high parts packed 10 bits
  // each into 320 bytes, and the low parts.
  void (*power2round)(uint8_t* t1_packed, int32_t* t0, const int32_t* t);
  // w (from (-q, q)) taken to [0, q) in place, and its high parts packed 4 bits each into 128
  // bytes (w1Encode).
  void (*decompose_w1)(uint8_t* w1_packed, int32_t* w);
  // z = y + c with c (from (-q, q)) centred; whether every |z| < bound.
  bool (*make_z)(int32_t* z, const int32_t* y, const int32_t* c, int32_t bound);
  // w (in [0, q)) minus c (from (-q, q), centred) taken to [0, q) in place; whether every low
  // part has absolute value below bound.
  bool (*make_r0)(int32_t* w, const int32_t* c, int32_t bound);
  // p (from (-q, q)) centred in place; whether every |p| < bound.
  bool (*centre_norm)(int32_t* p, int32_t bound);
  // hint = 1 where the high part of w + c (taken to [0, q)) differs from that of w, else 0, for
  // w in [0, q) and c centred; returns the number of ones.
  int (*make_hint)(int32_t* hint, const int32_t* w, const int32_t* c);
  // UseHint(hint, w) for w from (-q, q) taken to [0, q) and hint 0 or 1, packed as by
  // decompose_w1.
  void (*use_hint_w1)(uint8_t* w1_packed, const int32_t* w, const int32_t* hint);
  // Whether every |p| < bound.
  bool (*norm_below)(const int32_t* p, int32_t bound);
};

struct MlKemKernels {
  // Forward NTT in place; input |a| < q, output |a| < 8q.
  void (*ntt)(int16_t* a);
  // Inverse NTT in place with the factor 2^16 / 128 folded in; input |a| <= q, output |a| < q.
  void (*inverse_ntt)(int16_t* a);
  // out = sum over i < count of a[i] ∘ b[i] (NTT-domain products) * 2^-16; |out| < q.
  void (*dot)(int16_t* out, const int16_t* const* a, const int16_t* const* b, int count);

  // SampleNTT's parsing: the 12-bit values of buf (len a multiple of 3) that are below q, in
  // order, appended to out[filled..256); returns the count filled. Entries after that count
  // (below 256) may be overwritten.
  int (*rej_uniform)(int16_t* out, int filled, const uint8_t* buf, size_t len);
  // SamplePolyCBD_2 of 128 bytes.
  void (*cbd2)(int16_t* out, const uint8_t* buf);
  // ByteDecode12 of 384 bytes; whether every value is below q.
  bool (*decode12)(int16_t* out, const uint8_t* in);
  // ByteEncode12 of the representatives in [0, q) of any values.
  void (*encode12)(uint8_t* out, const int16_t* a);
  // ByteEncode_d(Compress_d(x)) for d in {1, 5, 11}, x the representative in [0, q) of a[i].
  void (*compress_encode)(uint8_t* out, const int16_t* a, int d);
  // Decompress_d(ByteDecode_d(in)) for d in {1, 5, 11}.
  void (*decode_decompress)(int16_t* out, const uint8_t* in, int d);
  // out = a * 2^16 + b mod q (a times 2^32 in Montgomery form, undoing the 2^-16 of a product),
  // for |b| < 8q; |out| < 9q.
  void (*scale_add)(int16_t* out, const int16_t* a, const int16_t* b);
};

[[nodiscard]] const MlDsaKernels& ml_dsa_kernels();
[[nodiscard]] const MlKemKernels& ml_kem_kernels();

// The portable forms, always available; tests compare the selected kernels against them.
[[nodiscard]] const MlDsaKernels& ml_dsa_portable_kernels();
[[nodiscard]] const MlKemKernels& ml_kem_portable_kernels();

}  // namespace kzr::crypto::detail
