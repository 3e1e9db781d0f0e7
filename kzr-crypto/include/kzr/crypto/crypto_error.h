// Errors of the signature and key-encapsulation layer.
//
// The kinds and their order are fixed: other layers show them by their text (a decode error
// shows "crypto: " followed by it), and peers are scored on those texts.
#pragma once

#include <cstdint>
#include <string>

namespace kzr::crypto {

struct CryptoError {
  enum class Kind : uint8_t {
    UnknownAlgorithm,  // carries `algorithm`
    InvalidPublicKey,
    InvalidSignature,
    VerifyFailed,
    ContextTooLong,
    RngFailed,
    KeyDerivation,
    DecryptFailed,
    EncryptFailed,
    InvalidKemData,
  };

  Kind kind;
  uint8_t algorithm = 0;  // the refused algorithm byte, for UnknownAlgorithm only

  static CryptoError unknown_algorithm(uint8_t byte) { return {Kind::UnknownAlgorithm, byte}; }

  friend bool operator==(const CryptoError&, const CryptoError&) = default;
};

// The fixed English text of an error.
[[nodiscard]] std::string to_string(const CryptoError& error);

}  // namespace kzr::crypto
