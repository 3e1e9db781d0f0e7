#include "kzr/crypto/kem.h"

#include <openssl/crypto.h>

#include <cstring>

#include "kem_internal.h"
#include "kzr/crypto/random.h"
#include "ml_kem.h"
#include "wipe.h"

namespace kzr::crypto {

static_assert(mlkem::kEncapsulationKeyBytes == kKemEncapsulationKeySize);
static_assert(mlkem::kDecapsulationKeyBytes == kKemDecapsulationKeySize);
static_assert(mlkem::kCiphertextBytes == kKemCiphertextSize);

KemDecapsulationKey::KemDecapsulationKey(const Bytes& bytes)
    : bytes_(std::make_unique<Bytes>(bytes)) {}

KemDecapsulationKey& KemDecapsulationKey::operator=(KemDecapsulationKey&& other) noexcept {
  if (this != &other) {
    if (bytes_) OPENSSL_cleanse(bytes_->data(), bytes_->size());
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

KemDecapsulationKey::~KemDecapsulationKey() {
  if (bytes_) OPENSSL_cleanse(bytes_->data(), bytes_->size());
}

KemKeyPair kem_keygen(std::span<const uint8_t, kKemSeedSize> seed) {
  detail::Wiped<KemDecapsulationKey::Bytes> dk;
  KemEncapsulationKey ek;
  mlkem::keygen_internal(seed.first<32>(), seed.last<32>(), ek, dk.value);
  return KemKeyPair{KemDecapsulationKey(dk.value), ek};
}

std::expected<KemEncapsulation, CryptoError> kem_encapsulate_from(
    std::span<const uint8_t> encapsulation_key, RandomSource source) {
  if (encapsulation_key.size() != kKemEncapsulationKeySize ||
      !mlkem::encapsulation_key_valid(encapsulation_key.first<kKemEncapsulationKeySize>())) {
    return std::unexpected(CryptoError{CryptoError::Kind::InvalidKemData});
  }
  detail::Wiped<std::array<uint8_t, 32>> m;
  const auto drawn = source(m.value);
  if (!drawn) return std::unexpected(drawn.error());
  KemEncapsulation out;
  mlkem::encaps_internal(encapsulation_key.first<kKemEncapsulationKeySize>(), m.value,
                         out.shared_secret, out.ciphertext);
  return out;
}

std::expected<KemEncapsulation, CryptoError> kem_encapsulate(
    std::span<const uint8_t> encapsulation_key) {
  return kem_encapsulate_from(encapsulation_key, os_random);
}

KemSharedSecret kem_decapsulate(const KemDecapsulationKey& key,
                                std::span<const uint8_t, kKemCiphertextSize> ciphertext) {
  KemSharedSecret secret;
  mlkem::decaps_internal(key.bytes(), ciphertext, secret);
  return secret;
}

}  // namespace kzr::crypto
