// kem_encapsulate with an explicit random source, for tests of a failing source.
#pragma once

#include <expected>
#include <span>

#include "kzr/crypto/kem.h"
#include "signature_internal.h"

namespace kzr::crypto {

[[nodiscard]] std::expected<KemEncapsulation, CryptoError> kem_encapsulate_from(
    std::span<const uint8_t> encapsulation_key, RandomSource source);

}  // namespace kzr::crypto
