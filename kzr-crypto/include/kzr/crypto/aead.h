// ChaCha20-Poly1305 (RFC 8439) with empty associated data, for the transport's frames.
//
// The caller owns nonce uniqueness: a (key, nonce) pair must never seal two different
// plaintexts. The free functions key a fresh cipher context per call, keep no state and may be
// called from any thread. `AeadKey` keys one context once and reuses it for every call (about
// twice the throughput on small frames); it is move-only, its context is wiped when it is
// dropped, and one instance is used from one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "kzr/crypto/crypto_error.h"

struct evp_cipher_ctx_st;  // OpenSSL's cipher context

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

// A ChaCha20-Poly1305 key held in one cipher context. seal/open give the same bytes as
// aead_seal/aead_open with this key. A key whose context could not be set up (the cipher
// library failed) makes every seal and open fail; a moved-from key does the same.
class AeadKey {
 public:
  explicit AeadKey(std::span<const uint8_t, kAeadKeySize> key);

  // The ciphertext followed by the 16-byte tag; EncryptFailed if the cipher library fails.
  [[nodiscard]] std::expected<std::vector<uint8_t>, CryptoError> seal(
      std::span<const uint8_t, kAeadNonceSize> nonce, std::span<const uint8_t> plaintext);
  // The plaintext, or DecryptFailed when the tag does not authenticate.
  [[nodiscard]] std::expected<std::vector<uint8_t>, CryptoError> open(
      std::span<const uint8_t, kAeadNonceSize> nonce, std::span<const uint8_t> sealed);

 private:
  // Freeing the context wipes the key schedule it holds.
  struct ContextFree {
    void operator()(evp_cipher_ctx_st* context) const;
  };
  std::unique_ptr<evp_cipher_ctx_st, ContextFree> context_;
};

}  // namespace kzr::crypto
