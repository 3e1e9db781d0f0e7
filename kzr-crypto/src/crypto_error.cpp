/*
 * Maps each CryptoError kind to a fixed English message.
 */
#include "kzr/crypto/crypto_error.h"

namespace kzr::crypto {

std::string to_string(const CryptoError& error) {
  using Kind = CryptoError::Kind;
  switch (error.kind) {
    case Kind::UnknownAlgorithm:
      // The only kind that uses the error's algorithm field, printed as a decimal number.
      return "unknown or disabled signature algorithm id " + std::to_string(error.algorithm);
    case Kind::InvalidPublicKey:
      return "invalid public key encoding";
    case Kind::InvalidSignature:
      return "invalid signature encoding";
    case Kind::VerifyFailed:
      return "signature verification failed";
    case Kind::ContextTooLong:
      return "context string too long";
    case Kind::RngFailed:
      return "operating-system random number generator failed";
    case Kind::KeyDerivation:
      return "key derivation failed";
    case Kind::DecryptFailed:
      return "authenticated decryption failed (wrong password or corrupted data)";
    case Kind::EncryptFailed:
      return "encryption failed";
    case Kind::InvalidKemData:
      return "invalid KEM key or ciphertext";
  }
  // Reached only for a kind value that matches no enumerator, for example one cast from an
  // out-of-range integer.
  return "unknown crypto error";
}

}  // namespace kzr::crypto
