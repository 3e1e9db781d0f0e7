// ML-DSA-87 (FIPS 204) signatures behind a small interface with fixed sizes.
//
// A signing key is made from, and stored only as, a 32-byte seed (key generation from the seed
// is exactly FIPS 204 ML-DSA.KeyGen_internal). Public keys and signatures are immutable byte
// values held on the heap and shared on copy, so values that carry them stay cheap to move.
// The seed and the expanded key are wiped when a SigningKey is destroyed. Every function may be
// called from any thread; none keeps state between calls.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "kzr/crypto/crypto_error.h"

namespace kzr::crypto {

enum class SignatureAlgorithm : uint8_t { MlDsa87 = 1 };

inline constexpr size_t kSeedSize = 32;
inline constexpr size_t kPublicKeySize = 2592;
inline constexpr size_t kSignatureSize = 4627;
inline constexpr size_t kMaxContextSize = 255;

using Seed = std::array<uint8_t, kSeedSize>;

// The algorithm named by a byte; any byte but 1 is UnknownAlgorithm with that byte.
[[nodiscard]] std::expected<SignatureAlgorithm, CryptoError> signature_algorithm_from_byte(
    uint8_t byte);

class PublicKey {
 public:
  using Bytes = std::array<uint8_t, kPublicKeySize>;

  [[nodiscard]] SignatureAlgorithm algorithm() const { return SignatureAlgorithm::MlDsa87; }
  [[nodiscard]] std::span<const uint8_t, kPublicKeySize> bytes() const { return *bytes_; }

  friend bool operator==(const PublicKey& a, const PublicKey& b) { return *a.bytes_ == *b.bytes_; }

 private:
  friend class PublicKeyAccess;
  explicit PublicKey(std::shared_ptr<const Bytes> bytes) : bytes_(std::move(bytes)) {}
  std::shared_ptr<const Bytes> bytes_;
};

class Signature {
 public:
  using Bytes = std::array<uint8_t, kSignatureSize>;

  [[nodiscard]] SignatureAlgorithm algorithm() const { return SignatureAlgorithm::MlDsa87; }
  [[nodiscard]] std::span<const uint8_t, kSignatureSize> bytes() const { return *bytes_; }

  friend bool operator==(const Signature& a, const Signature& b) { return *a.bytes_ == *b.bytes_; }

 private:
  friend class SignatureAccess;
  explicit Signature(std::shared_ptr<const Bytes> bytes) : bytes_(std::move(bytes)) {}
  std::shared_ptr<const Bytes> bytes_;
};

// An ML-DSA-87 signing key with the seed it was generated from. Move-only; wiped on destruction.
class SigningKey {
 public:
  struct Expanded;  // the expanded secret key, private to the implementation

  SigningKey(SigningKey&&) noexcept;
  SigningKey& operator=(SigningKey&&) noexcept;
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  ~SigningKey();

  [[nodiscard]] const Seed& seed() const { return seed_; }
  [[nodiscard]] const Expanded& expanded() const { return *expanded_; }

 private:
  friend SigningKey signing_key_from_seed(const Seed& seed);
  SigningKey(const Seed& seed, std::unique_ptr<Expanded> expanded);

  Seed seed_;
  std::unique_ptr<Expanded> expanded_;
};

// 32 bytes from the operating system's random source, then signing_key_from_seed.
[[nodiscard]] std::expected<SigningKey, CryptoError> generate_signing_key();

// Deterministic: ML-DSA.KeyGen_internal(ξ = seed). Never fails.
[[nodiscard]] SigningKey signing_key_from_seed(const Seed& seed);

[[nodiscard]] PublicKey public_key_of(const SigningKey& key);

// Hedged ML-DSA.Sign with a context: 32 fresh random bytes per signature. ContextTooLong for a
// context of 256 bytes or more; RngFailed when the random source fails.
[[nodiscard]] std::expected<Signature, CryptoError> sign_message(const SigningKey& key,
                                                                 std::span<const uint8_t> message,
                                                                 std::span<const uint8_t> context);

// The internal form of `sign_message` for known-answer tests and reproducible test data: ML-DSA.Sign
// with the given 32 bytes as rnd (32 zero bytes give the deterministic variant). ContextTooLong as
// `sign_message`; it never draws from the random source. Only tests and benchmarks call it.
[[nodiscard]] std::expected<Signature, CryptoError> sign_message_with_rnd(
    const SigningKey& key, std::span<const uint8_t> message, std::span<const uint8_t> context,
    std::span<const uint8_t, 32> rnd);

// Checks, in this order: the context length (ContextTooLong), the key length
// (InvalidPublicKey), the signature decoding with its hint checks (InvalidSignature), then the
// verification itself (VerifyFailed).
[[nodiscard]] std::expected<void, CryptoError> verify_signature(const PublicKey& key,
                                                                std::span<const uint8_t> message,
                                                                std::span<const uint8_t> context,
                                                                const Signature& signature);

// Exactly 2592 bytes whose decoding re-encodes to the same bytes, else InvalidPublicKey.
[[nodiscard]] std::expected<PublicKey, CryptoError> parse_public_key(
    SignatureAlgorithm algorithm, std::span<const uint8_t> bytes);

// Exactly 4627 bytes that decode as an ML-DSA-87 signature, else InvalidSignature.
[[nodiscard]] std::expected<Signature, CryptoError> parse_signature(
    SignatureAlgorithm algorithm, std::span<const uint8_t> bytes);

}  // namespace kzr::crypto
