// The hot loops of ML-DSA and ML-KEM behind one table of function pointers, chosen once per
// process from the processor's features. Every entry has a portable form; a vectorised form may
// replace it where the processor allows, and must give identical results, so known answers
// cover both. Coefficients are stored in plain arrays of 256 so that vector code can load them
// without reshuffling.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kzr::crypto::detail {

struct MlDsaKernels {
  // Forward NTT in place; input |a| < q, output |a| < 9q, in bit-reversed order.
  void (*ntt)(int32_t* a);
  // Inverse NTT in place with the factor 2^32 / 256 folded in; output in (-q, q).
  void (*inverse_ntt)(int32_t* a);
  // out = sum over i < count of a[i] * b[i] * 2^-32, pointwise; out in (-q, q).
  void (*dot)(int32_t* out, const int32_t* const* a, const int32_t* const* b, int count);
};

struct MlKemKernels {
  // Forward NTT in place; input |a| < q, output |a| < 8q.
  void (*ntt)(int16_t* a);
  // Inverse NTT in place with the factor 2^16 / 128 folded in; output |a| < q.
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
