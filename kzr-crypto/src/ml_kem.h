// ML-KEM-1024 (FIPS 203): the internal algorithms with their randomness as arguments, for the
// public wrappers in kem.cpp and for known-answer tests.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace kzr::crypto::mlkem {

inline constexpr int kN = 256;
inline constexpr int kK = 4;
inline constexpr int16_t kQ = 3329;
inline constexpr int kDu = 11;
inline constexpr int kDv = 5;

inline constexpr size_t kPolyBytes = 384;
inline constexpr size_t kEncapsulationKeyBytes = kK * kPolyBytes + 32;
inline constexpr size_t kDecapsulationKeyBytes = 2 * kK * kPolyBytes + 96;
inline constexpr size_t kCiphertextBytes = 32 * (kDu * kK + kDv);

using EncapsulationKey = std::array<uint8_t, kEncapsulationKeyBytes>;
using DecapsulationKey = std::array<uint8_t, kDecapsulationKeyBytes>;
using Ciphertext = std::array<uint8_t, kCiphertextBytes>;
using SharedSecret = std::array<uint8_t, 32>;

struct alignas(32) Poly {
  std::array<int16_t, kN> c;
};

// SampleNTT(rho ‖ j ‖ i): the matrix entry Â[i][j], one entry at a time (key generation and
// encryption sample four entries at once through the four-way Keccak).
void sample_ntt(std::span<const uint8_t, 32> rho, uint8_t j, uint8_t i, Poly& out);

// ByteEncode12 of a polynomial with coefficients in [0, q).
void encode12(const Poly& p, uint8_t* out);

// FIPS 203 derives (rho, sigma) = G(d ‖ k); its initial public draft used G(d), and the
// published intermediate-value, unlucky-sampling and accumulated tests were made with that
// draft. Everything else is identical, so tests run those answers through the draft form.
enum class KeyGenVariant { Fips203, InitialPublicDraft };

// ML-KEM.KeyGen_internal(d, z).
void keygen_internal(std::span<const uint8_t, 32> d, std::span<const uint8_t, 32> z,
                     EncapsulationKey& ek, DecapsulationKey& dk,
                     KeyGenVariant variant = KeyGenVariant::Fips203);

// The encapsulation-key check: ByteEncode12(ByteDecode12(t̂)) equals t̂, i.e. every 12-bit
// value of the first 1536 bytes is below q.
[[nodiscard]] bool encapsulation_key_valid(std::span<const uint8_t, kEncapsulationKeyBytes> ek);

// ML-KEM.Encaps_internal(ek, m) for a key that passed the check.
void encaps_internal(std::span<const uint8_t, kEncapsulationKeyBytes> ek,
                     std::span<const uint8_t, 32> m, SharedSecret& key, Ciphertext& ciphertext);

// ML-KEM.Decaps_internal(dk, c), implicit rejection included.
void decaps_internal(std::span<const uint8_t, kDecapsulationKeyBytes> dk,
                     std::span<const uint8_t, kCiphertextBytes> ciphertext, SharedSecret& key);

}  // namespace kzr::crypto::mlkem
