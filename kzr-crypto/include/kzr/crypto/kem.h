// ML-KEM-1024 (FIPS 203) key encapsulation for the peer-to-peer transport.
//
// The transport makes an ephemeral key pair from 64 random bytes (kem_keygen), sends the
// encapsulation key, and the peer encapsulates to it (kem_encapsulate) and sends back the
// ciphertext, which the first side decapsulates (kem_decapsulate). Decapsulation never fails: a
// ciphertext that does not re-encrypt correctly yields the implicit-rejection secret, so a
// tampered ciphertext shows up only as a key mismatch later. The decapsulation key is wiped
// when dropped. All functions are pure apart from kem_encapsulate's random source and may be
// called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "kzr/crypto/crypto_error.h"

namespace kzr::crypto {

inline constexpr size_t kKemSeedSize = 64;
inline constexpr size_t kKemEncapsulationKeySize = 1568;
inline constexpr size_t kKemDecapsulationKeySize = 3168;
inline constexpr size_t kKemCiphertextSize = 1568;
inline constexpr size_t kKemSharedSecretSize = 32;

using KemEncapsulationKey = std::array<uint8_t, kKemEncapsulationKeySize>;
using KemCiphertext = std::array<uint8_t, kKemCiphertextSize>;
using KemSharedSecret = std::array<uint8_t, kKemSharedSecretSize>;

// The FIPS 203 decapsulation key (dk) on the heap. Move-only; wiped on destruction.
class KemDecapsulationKey {
 public:
  using Bytes = std::array<uint8_t, kKemDecapsulationKeySize>;

  explicit KemDecapsulationKey(const Bytes& bytes);
  KemDecapsulationKey(KemDecapsulationKey&&) noexcept = default;
  KemDecapsulationKey& operator=(KemDecapsulationKey&&) noexcept;
  KemDecapsulationKey(const KemDecapsulationKey&) = delete;
  KemDecapsulationKey& operator=(const KemDecapsulationKey&) = delete;
  ~KemDecapsulationKey();

  [[nodiscard]] std::span<const uint8_t, kKemDecapsulationKeySize> bytes() const { return *bytes_; }

 private:
  std::unique_ptr<Bytes> bytes_;
};

struct KemKeyPair {
  KemDecapsulationKey decapsulation_key;
  KemEncapsulationKey encapsulation_key;
};

struct KemEncapsulation {
  KemCiphertext ciphertext;
  KemSharedSecret shared_secret;
};

// ML-KEM.KeyGen_internal(d, z) with seed = d ‖ z. Deterministic; never fails.
[[nodiscard]] KemKeyPair kem_keygen(std::span<const uint8_t, kKemSeedSize> seed);

// ML-KEM.Encaps with 32 fresh bytes from the operating system's random source. InvalidKemData
// unless the key is exactly 1568 bytes with every packed coefficient below q = 3329; RngFailed
// when the random source fails.
[[nodiscard]] std::expected<KemEncapsulation, CryptoError> kem_encapsulate(
    std::span<const uint8_t> encapsulation_key);

// ML-KEM.Encaps_internal with the caller's 32 bytes as the message m: deterministic, for known
// answers and for callers that draw m themselves. InvalidKemData as kem_encapsulate.
[[nodiscard]] std::expected<KemEncapsulation, CryptoError> kem_encapsulate_derand(
    std::span<const uint8_t> encapsulation_key, std::span<const uint8_t, 32> m);

// ML-KEM.Decaps with implicit rejection and a constant-time ciphertext comparison.
[[nodiscard]] KemSharedSecret kem_decapsulate(
    const KemDecapsulationKey& key, std::span<const uint8_t, kKemCiphertextSize> ciphertext);

}  // namespace kzr::crypto
