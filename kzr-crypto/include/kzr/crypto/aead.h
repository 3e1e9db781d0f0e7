// ChaCha20-Poly1305 (RFC 8439) with empty associated data, for the transport's frames.
//
// The caller owns nonce uniqueness: a (key, nonce) pair must never seal two different
// plaintexts. Thread-safe; no state between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "kzr/crypto/crypto_error.h"

namespace kzr::crypto {

inline constexpr size_t kAeadKeySize = 32;
inline constexpr size_t kAeadNonceSize = 12;
inline constexpr size_t kAeadTagSize = 16;

// The ciphertext followed by the 16-byte tag; EncryptFailed if the cipher library fails.
[[nodiscard]] std::expected<std::vector<uint8_t>, CryptoError> aead_seal(
    std::span<const uint8_t, kAeadKeySize> key, std::span<const uint8_t, kAeadNonceSize> nonce,
    std::span<const uint8_t> plaintext);

// The plaintext of ciphertext ‖ tag, or DecryptFailed when the tag does not authenticate
// (including input shorter than the tag). Nothing of an unauthenticated plaintext is returned.
[[nodiscard]] std::expected<std::vector<uint8_t>, CryptoError> aead_open(
    std::span<const uint8_t, kAeadKeySize> key, std::span<const uint8_t, kAeadNonceSize> nonce,
    std::span<const uint8_t> sealed);

}  // namespace kzr::crypto
