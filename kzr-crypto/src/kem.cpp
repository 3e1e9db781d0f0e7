/*
 * Wraps the ML-KEM routines in the public KEM interface. Key generation splits the seed into its
 * first and last 32 bytes and returns the keys; encapsulation checks the key's size and contents
 * before encapsulating with a given or freshly drawn 32-byte value; decapsulation runs on the
 * stored key. The decapsulation key lives in heap bytes that are wiped on destruction and
 * move-assignment, and secret temporaries sit in Wiped wrappers.
 */
#include "kzr/crypto/kem.h"

#include <cstring>

#include "kem_internal.h"
#include "kzr/crypto/random.h"
#include "ml_kem.h"
#include "wipe.h"

namespace kzr::crypto {

// The public sizes must equal the ML-KEM encodings, since fixed-size spans are cut with first<>
// and handed straight to the mlkem routines.
static_assert(mlkem::kEncapsulationKeyBytes == kKemEncapsulationKeySize);
static_assert(mlkem::kDecapsulationKeyBytes == kKemDecapsulationKeySize);
static_assert(mlkem::kCiphertextBytes == kKemCiphertextSize);

KemDecapsulationKey::KemDecapsulationKey(const Bytes& bytes)
    : bytes_(std::make_unique<Bytes>(bytes)) {}

// Self-assignment is skipped because it would wipe the key being kept; a moved-from key holds a
// null pointer, hence the check.
KemDecapsulationKey& KemDecapsulationKey::operator=(KemDecapsulationKey&& other) noexcept {
  if (this != &other) {
    if (bytes_) detail::wipe(bytes_->data(), bytes_->size());
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

KemDecapsulationKey::~KemDecapsulationKey() {
  if (bytes_) detail::wipe(bytes_->data(), bytes_->size());
}

KemKeyPair kem_keygen(std::span<const uint8_t, kKemSeedSize> seed) {
  // The stack copy of the decapsulation key is cleared once it has been copied into the heap-held
  // key.
  detail::Wiped<KemDecapsulationKey::Bytes> dk;
  KemEncapsulationKey ek;
  mlkem::keygen_internal(seed.first<32>(), seed.last<32>(), ek, dk.value);
  return KemKeyPair{KemDecapsulationKey(dk.value), ek};
}

namespace {

// The size is tested first so first<> never cuts a shorter span.
bool encapsulation_key_valid(std::span<const uint8_t> key) {
  return key.size() == kKemEncapsulationKeySize &&
         mlkem::encapsulation_key_valid(key.first<kKemEncapsulationKeySize>());
}

// Encapsulation to a key already checked by encapsulation_key_valid.
KemEncapsulation encapsulate_checked(std::span<const uint8_t> encapsulation_key,
                                     std::span<const uint8_t, 32> m) {
  KemEncapsulation out;
  mlkem::encaps_internal(encapsulation_key.first<kKemEncapsulationKeySize>(), m, out.shared_secret,
                         out.ciphertext);
  return out;
}

}  // namespace

std::expected<KemEncapsulation, CryptoError> kem_encapsulate_derand(
    std::span<const uint8_t> encapsulation_key, std::span<const uint8_t, 32> m) {
  if (!encapsulation_key_valid(encapsulation_key)) {
    return std::unexpected(CryptoError{CryptoError::Kind::InvalidKemData});
  }
  return encapsulate_checked(encapsulation_key, m);
}

std::expected<KemEncapsulation, CryptoError> kem_encapsulate_from(
    std::span<const uint8_t> encapsulation_key, RandomSource source) {
  // A bad key is reported before the random source is asked.
  if (!encapsulation_key_valid(encapsulation_key)) {
    return std::unexpected(CryptoError{CryptoError::Kind::InvalidKemData});
  }
  detail::Wiped<std::array<uint8_t, 32>> m;
  const auto drawn = source(m.value);
  // A failing source ends the call with its own error and nothing is encapsulated.
  if (!drawn) return std::unexpected(drawn.error());
  return encapsulate_checked(encapsulation_key, m.value);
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
