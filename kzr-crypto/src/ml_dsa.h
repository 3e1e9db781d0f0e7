// ML-DSA-87 (FIPS 204): key generation from a seed, signing and verification of a message
// representative mu, and the byte encodings of keys and signatures. The public wrappers in
// signature.cpp add contexts, the random source and the error kinds; tests use these directly
// for known answers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "ml_dsa_field.h"

namespace kzr::crypto::mldsa {

inline constexpr int kN = 256;
inline constexpr int kK = 8;
inline constexpr int kL = 7;
inline constexpr int kEta = 2;
inline constexpr int kTau = 60;
inline constexpr int kBeta = kTau * kEta;
inline constexpr int32_t kGamma1 = 1 << 19;
inline constexpr int kOmega = 75;
inline constexpr size_t kCTildeBytes = 64;

inline constexpr size_t kPublicKeyBytes = 32 + kK * 320;
inline constexpr size_t kSecretKeyBytes = 128 + (kK + kL) * 96 + kK * 416;
inline constexpr size_t kSignatureBytes = kCTildeBytes + kL * 640 + kOmega + kK;
inline constexpr size_t kHintBytes = kOmega + kK;

using PublicKeyBytes = std::array<uint8_t, kPublicKeyBytes>;
using SecretKeyBytes = std::array<uint8_t, kSecretKeyBytes>;
using SignatureBytes = std::array<uint8_t, kSignatureBytes>;
using Mu = std::array<uint8_t, 64>;

struct alignas(32) Poly {
  std::array<int32_t, kN> c;
};

// Everything signing needs, computed once per key: the matrix and the secret vectors in the
// NTT domain. Never stored; wiped by its owner.
struct ExpandedKey {
  std::array<uint8_t, 32> rho;
  std::array<uint8_t, 32> key;
  std::array<uint8_t, 64> tr;
  std::array<std::array<Poly, kL>, kK> a_hat;
  std::array<Poly, kL> s1_hat;
  std::array<Poly, kK> s2_hat;
  std::array<Poly, kK> t0_hat;
};

// Wipes the secret parts of an expanded key (K, s1, s2, t0); the rest is public.
void wipe_secrets(ExpandedKey& key);

// ML-DSA.KeyGen_internal(xi). `secret_key` receives skEncode's bytes when given.
void keygen_internal(std::span<const uint8_t, 32> xi, PublicKeyBytes& public_key,
                     ExpandedKey& expanded, SecretKeyBytes* secret_key = nullptr);

// mu = H(tr ‖ M′, 64) with M′ = 0 ‖ |ctx| ‖ ctx ‖ message; the context is at most 255 bytes.
[[nodiscard]] Mu message_representative(std::span<const uint8_t, 64> tr,
                                        std::span<const uint8_t> message,
                                        std::span<const uint8_t> context);

// tr = H(pk, 64).
[[nodiscard]] std::array<uint8_t, 64> public_key_hash(std::span<const uint8_t, kPublicKeyBytes> pk);

// ML-DSA.Sign_internal from mu on: deterministic given rnd.
void sign_internal(const ExpandedKey& key, const Mu& mu, std::span<const uint8_t, 32> rnd,
                   SignatureBytes& signature);

// HintBitUnpack's checks on the last omega + k bytes of a signature: each row's end index
// within [previous end, omega], indices strictly increasing within a row, unused bytes zero.
[[nodiscard]] bool hint_encoding_valid(std::span<const uint8_t, kHintBytes> hint);

enum class VerifyResult { Valid, MalformedSignature, Invalid };

// ML-DSA.Verify_internal from mu on, telling a signature that does not decode apart from one
// that does not verify.
[[nodiscard]] VerifyResult verify_internal(std::span<const uint8_t, kPublicKeyBytes> pk,
                                           const Mu& mu,
                                           std::span<const uint8_t, kSignatureBytes> signature);

// The same from the message and its context (at most 255 bytes) on: mu from tr = H(pk), which
// is hashed beside the matrix expansion.
[[nodiscard]] VerifyResult verify_message(std::span<const uint8_t, kPublicKeyBytes> pk,
                                          std::span<const uint8_t> message,
                                          std::span<const uint8_t> context,
                                          std::span<const uint8_t, kSignatureBytes> signature);

}  // namespace kzr::crypto::mldsa
