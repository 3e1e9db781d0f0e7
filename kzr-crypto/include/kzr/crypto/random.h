// The operating system's random source, the one place the chain core draws randomness from.
// Thread-safe; blocks only until the kernel's pool is first initialised after boot.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "kzr/crypto/crypto_error.h"

namespace kzr::crypto {

// Fills `out` with cryptographically secure random bytes, or RngFailed.
[[nodiscard]] std::expected<void, CryptoError> os_random(std::span<uint8_t> out);

}  // namespace kzr::crypto
