// Forms of the signature operations that take their randomness as an argument, for known-answer
// tests and for tests of a failing random source.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "kzr/crypto/crypto_error.h"
#include "kzr/crypto/signature.h"
#include "ml_dsa.h"

namespace kzr::crypto {

// Fills its argument with random bytes or fails; os_random is the production source.
using RandomSource = std::expected<void, CryptoError> (*)(std::span<uint8_t>);

struct SigningKey::Expanded {
  mldsa::ExpandedKey key;
  std::shared_ptr<const PublicKey::Bytes> public_key;
};

[[nodiscard]] std::expected<SigningKey, CryptoError> generate_signing_key_from(RandomSource source);

[[nodiscard]] std::expected<Signature, CryptoError> sign_message_from(
    const SigningKey& key, std::span<const uint8_t> message, std::span<const uint8_t> context,
    RandomSource source);

}  // namespace kzr::crypto
