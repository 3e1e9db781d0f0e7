// The hot loops of ML-DSA and ML-KEM behind one table of function pointers, chosen once per
// process from the processor's features. Every entry has a portable form; a vectorised form may
// replace it where the processor allows, and must give identical results, so known answers
// cover both. Coefficients are stored in plain arrays of 256 so that vector code can load them
// without reshuffling.
#pragma once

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
};

[[nodiscard]] const MlDsaKernels& ml_dsa_kernels();
[[nodiscard]] const MlKemKernels& ml_kem_kernels();

// The portable forms, always available; tests compare the selected kernels against them.
[[nodiscard]] const MlDsaKernels& ml_dsa_portable_kernels();
[[nodiscard]] const MlKemKernels& ml_kem_portable_kernels();

}  // namespace kzr::crypto::detail
