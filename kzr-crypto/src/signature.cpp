/*
 * Implements the public ML-DSA-87 signing interface on top of the mldsa layer. A seed goes through
 * keygen_internal, which fills an expanded secret key and a public key; SigningKey::Expanded holds
 * both, and the public key is shared through a shared_ptr. Signing first derives the message
 * representative from tr, the message and the context, then passes 32 random bytes to
 * sign_internal; those bytes come from os_random unless the caller supplies a RandomSource.
 * Verification and parsing map mldsa's results and length checks onto CryptoError kinds. Seeds and
 * random bytes are wiped as soon as they have been used.
 */
#include "kzr/crypto/signature.h"

#include <cstring>

#include "kzr/crypto/random.h"
#include "ml_dsa.h"
#include "signature_internal.h"
#include "wipe.h"

namespace kzr::crypto {

// The parsers copy kPublicKeySize and kSignatureSize bytes into buffers that mldsa reads at its
// own sizes, so the two sets of constants must agree at compile time.
static_assert(mldsa::kPublicKeyBytes == kPublicKeySize);
static_assert(mldsa::kSignatureBytes == kSignatureSize);

// Gives this file a way to build a PublicKey from shared bytes. public_key_of passes the signing
// key's own shared_ptr, so the public key shares that buffer rather than copying it.
class PublicKeyAccess {
 public:
  static PublicKey make(std::shared_ptr<const PublicKey::Bytes> bytes) {
    return PublicKey(std::move(bytes));
  }
};

class SignatureAccess {
 public:
  static Signature make(std::shared_ptr<const Signature::Bytes> bytes) {
    return Signature(std::move(bytes));
  }
};

namespace {

std::unexpected<CryptoError> fail(CryptoError::Kind kind) {
  return std::unexpected(CryptoError{kind});
}

}  // namespace

std::expected<SignatureAlgorithm, CryptoError> signature_algorithm_from_byte(uint8_t byte) {
  if (byte == static_cast<uint8_t>(SignatureAlgorithm::MlDsa87)) return SignatureAlgorithm::MlDsa87;
  return std::unexpected(CryptoError::unknown_algorithm(byte));
}

// ---- SigningKey --------------------------------------------------------------------------------

SigningKey::SigningKey(const Seed& seed, std::unique_ptr<Expanded> expanded)
    : seed_(seed), expanded_(std::move(expanded)) {}

// The seed array is copied, then the source's copy is zeroed, so only one live copy of the seed
// remains; the expanded key changes owner through the pointer move.
SigningKey::SigningKey(SigningKey&& other) noexcept
    : seed_(other.seed_), expanded_(std::move(other.expanded_)) {
  detail::wipe(other.seed_.data(), other.seed_.size());
}

SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
  if (this != &other) {
    // The secrets this key held are wiped before they are replaced. The self-check above matters
    // here: without it, self-assignment would wipe this key's own secrets and then wipe its seed.
    if (expanded_) mldsa::wipe_secrets(expanded_->key);
    seed_ = other.seed_;
    expanded_ = std::move(other.expanded_);
    detail::wipe(other.seed_.data(), other.seed_.size());
  }
  return *this;
}

SigningKey::~SigningKey() {
  detail::wipe(seed_.data(), seed_.size());
  // expanded_ is null after a move, so only a key that still owns expanded secrets wipes them.
  if (expanded_) mldsa::wipe_secrets(expanded_->key);
}

SigningKey signing_key_from_seed(const Seed& seed) {
  // The expanded key starts uninitialised and is filled by keygen_internal below.
  auto expanded = std::make_unique_for_overwrite<SigningKey::Expanded>();
  auto public_key = std::make_shared<PublicKey::Bytes>();
  mldsa::keygen_internal(seed, *public_key, expanded->key);
  expanded->public_key = std::move(public_key);
  return SigningKey(seed, std::move(expanded));
}

std::expected<SigningKey, CryptoError> generate_signing_key_from(RandomSource source) {
  Seed seed;
  const auto drawn = source(seed);
  if (!drawn) {
    // The seed is wiped on failure too, because the source may have written part of it before
    // failing.
    detail::wipe(seed.data(), seed.size());
    return std::unexpected(drawn.error());
  }
  SigningKey key = signing_key_from_seed(seed);
  // SigningKey holds its own copy of the seed, so the local one is no longer needed.
  detail::wipe(seed.data(), seed.size());
  return key;
}

std::expected<SigningKey, CryptoError> generate_signing_key() {
  return generate_signing_key_from(os_random);
}

PublicKey public_key_of(const SigningKey& key) {
  return PublicKeyAccess::make(key.expanded().public_key);
}

// ---- signing -----------------------------------------------------------------------------------

std::expected<Signature, CryptoError> sign_message_with_rnd(const SigningKey& key,
                                                            std::span<const uint8_t> message,
                                                            std::span<const uint8_t> context,
                                                            std::span<const uint8_t, 32> rnd) {
  if (context.size() > kMaxContextSize) return fail(CryptoError::Kind::ContextTooLong);
  const mldsa::ExpandedKey& expanded = key.expanded().key;
  const mldsa::Mu mu = mldsa::message_representative(expanded.tr, message, context);
  auto signature = std::make_shared<Signature::Bytes>();
  mldsa::sign_internal(expanded, mu, rnd, *signature);
  return SignatureAccess::make(std::move(signature));
}

std::expected<Signature, CryptoError> sign_message_from(const SigningKey& key,
                                                        std::span<const uint8_t> message,
                                                        std::span<const uint8_t> context,
                                                        RandomSource source) {
  // Checked here as well as in sign_message_with_rnd so that a bad context is refused before any
  // randomness is drawn.
  if (context.size() > kMaxContextSize) return fail(CryptoError::Kind::ContextTooLong);
  std::array<uint8_t, 32> rnd;
  const auto drawn = source(rnd);
  if (!drawn) return std::unexpected(drawn.error());
  auto signature = sign_message_with_rnd(key, message, context, rnd);
  // rnd is wiped whether signing succeeded or failed.
  detail::wipe(rnd.data(), rnd.size());
  return signature;
}

std::expected<Signature, CryptoError> sign_message(const SigningKey& key,
                                                   std::span<const uint8_t> message,
                                                   std::span<const uint8_t> context) {
  return sign_message_from(key, message, context, os_random);
}

// ---- verification and parsing ------------------------------------------------------------------

std::expected<void, CryptoError> verify_signature(const PublicKey& key,
                                                  std::span<const uint8_t> message,
                                                  std::span<const uint8_t> context,
                                                  const Signature& signature) {
  if (context.size() > kMaxContextSize) return fail(CryptoError::Kind::ContextTooLong);
  // A PublicKey always holds exactly 2592 bytes (its type fixes the size), and every 2592-byte
  // string is a well-formed key, so the key check cannot fail here.
  switch (mldsa::verify_message(key.bytes(), message, context, signature.bytes())) {
    case mldsa::VerifyResult::Valid:
      return {};
    // A signature that is not well formed is reported apart from a well-formed signature that does
    // not match.
    case mldsa::VerifyResult::MalformedSignature:
      return fail(CryptoError::Kind::InvalidSignature);
    case mldsa::VerifyResult::Invalid:
      return fail(CryptoError::Kind::VerifyFailed);
  }
  // Reached only for a VerifyResult outside the three named cases; treating it as failure keeps
  // the function from accepting by default.
  return fail(CryptoError::Kind::VerifyFailed);
}

std::expected<PublicKey, CryptoError> parse_public_key(SignatureAlgorithm algorithm,
                                                       std::span<const uint8_t> bytes) {
  // pkEncode packs each t1 coefficient in exactly 10 bits, so every string of the right length
  // decodes and re-encodes to itself: the length is the whole check.
  if (algorithm != SignatureAlgorithm::MlDsa87 || bytes.size() != kPublicKeySize) {
    return fail(CryptoError::Kind::InvalidPublicKey);
  }
  auto copy = std::make_shared<PublicKey::Bytes>();
  std::memcpy(copy->data(), bytes.data(), kPublicKeySize);
  return PublicKeyAccess::make(std::move(copy));
}

std::expected<Signature, CryptoError> parse_signature(SignatureAlgorithm algorithm,
                                                      std::span<const uint8_t> bytes) {
  // c̃ and the 20-bit z coefficients accept any bits; only the hint encoding can be malformed.
  if (algorithm != SignatureAlgorithm::MlDsa87 || bytes.size() != kSignatureSize ||
      !mldsa::hint_encoding_valid(bytes.last<mldsa::kHintBytes>())) {
    return fail(CryptoError::Kind::InvalidSignature);
  }
  auto copy = std::make_shared<Signature::Bytes>();
  std::memcpy(copy->data(), bytes.data(), kSignatureSize);
  return SignatureAccess::make(std::move(copy));
}

}  // namespace kzr::crypto
