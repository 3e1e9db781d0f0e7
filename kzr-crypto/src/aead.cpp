/*
 * ChaCha20-Poly1305 sealing and opening through OpenSSL's EVP interface. A sealed message is the
 * ciphertext, as long as the plaintext, followed by the kAeadTagSize-byte tag. aead_seal and
 * aead_open create, key and free a context on every call. AeadKey keys one context when it is
 * built and only sets a new nonce for each message. Both paths then share seal_with and open_with,
 * and report any failure only as EncryptFailed or DecryptFailed, without saying which step failed.
 */
#include "kzr/crypto/aead.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace kzr::crypto {
namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// OpenSSL takes lengths as int: larger buffers go through in pieces.
constexpr size_t kMaxPiece = INT_MAX / 2;

// Keys a context in three steps: choose the cipher with no key, set the nonce length to
// kAeadNonceSize before any nonce is given, then load the key with -1 so the direction from the
// first step stays. The nonce itself is left for set_nonce.
bool init_cipher(EVP_CIPHER_CTX* ctx, bool encrypt, const uint8_t* key) {
  return EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr,
                           encrypt ? 1 : 0) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, kAeadNonceSize, nullptr) == 1 &&
         EVP_CipherInit_ex(ctx, nullptr, nullptr, key, nullptr, -1) == 1;
}

// Sets the nonce (and the direction) of a keyed context; this also resets its state.
bool set_nonce(EVP_CIPHER_CTX* ctx, bool encrypt, std::span<const uint8_t, kAeadNonceSize> nonce) {
  // The null cipher and key keep the ones already set, so one keyed context can serve many
  // messages.
  return EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), encrypt ? 1 : 0) == 1;
}

bool update(EVP_CIPHER_CTX* ctx, std::span<const uint8_t> in, uint8_t* out) {
  size_t done = 0;
  while (done < in.size()) {
    // Each call handles at most kMaxPiece bytes so the length fits OpenSSL's int; empty input
    // makes no call and succeeds.
    const size_t piece = std::min(in.size() - done, kMaxPiece);
    int written = 0;
    // A stream cipher writes exactly as many bytes as it reads, so any other count counts as
    // failure.
    if (EVP_CipherUpdate(ctx, out + done, &written, in.data() + done, static_cast<int>(piece)) !=
            1 ||
        static_cast<size_t>(written) != piece) {
      return false;
    }
    done += piece;
  }
  return true;
}

// Encrypts with a context whose key and nonce are set.
std::expected<std::vector<uint8_t>, CryptoError> seal_with(EVP_CIPHER_CTX* ctx,
                                                           std::span<const uint8_t> plaintext) {
  const auto failed = std::unexpected(CryptoError{CryptoError::Kind::EncryptFailed});
  // Room for the ciphertext with the tag after it.
  std::vector<uint8_t> out(plaintext.size() + kAeadTagSize);
  if (!update(ctx, plaintext, out.data())) return failed;
  int final_len = 0;
  // Finalising writes nothing for this cipher (final_len must stay 0); the tag is then read
  // straight into the last kAeadTagSize bytes.
  if (EVP_CipherFinal_ex(ctx, out.data() + plaintext.size(), &final_len) != 1 || final_len != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize,
                          out.data() + plaintext.size()) != 1) {
    return failed;
  }
  return out;
}

// Decrypts with a context whose key and nonce are set; `sealed` holds at least the tag.
std::expected<std::vector<uint8_t>, CryptoError> open_with(EVP_CIPHER_CTX* ctx,
                                                           std::span<const uint8_t> sealed) {
  // Both callers have checked that `sealed` holds at least the tag, so this subtraction cannot
  // wrap.
  const auto ciphertext = sealed.first(sealed.size() - kAeadTagSize);
  const auto tag = sealed.last<kAeadTagSize>();
  std::vector<uint8_t> out(ciphertext.size());
  uint8_t tag_copy[kAeadTagSize];
  // Copied because the tag-setting control takes a writable pointer.
  std::copy(tag.begin(), tag.end(), tag_copy);
  int final_len = 0;
  // The expected tag must be set before finalising, because finalising is where the tag is
  // compared; on a mismatch `out` already holds the decrypted bytes.
  if (!update(ctx, ciphertext, out.data()) ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag_copy) != 1 ||
      EVP_CipherFinal_ex(ctx, out.data() + out.size(), &final_len) != 1) {
    // Wipes the unauthenticated plaintext before the vector frees its memory.
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(CryptoError{CryptoError::Kind::DecryptFailed});
  }
  return out;
}

}  // namespace

std::expected<std::vector<uint8_t>, CryptoError> aead_seal(
    std::span<const uint8_t, kAeadKeySize> key, std::span<const uint8_t, kAeadNonceSize> nonce,
    std::span<const uint8_t> plaintext) {
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || !init_cipher(ctx.get(), true, key.data()) || !set_nonce(ctx.get(), true, nonce)) {
    return std::unexpected(CryptoError{CryptoError::Kind::EncryptFailed});
  }
  return seal_with(ctx.get(), plaintext);
}

std::expected<std::vector<uint8_t>, CryptoError> aead_open(
    std::span<const uint8_t, kAeadKeySize> key, std::span<const uint8_t, kAeadNonceSize> nonce,
    std::span<const uint8_t> sealed) {
  const auto failed = std::unexpected(CryptoError{CryptoError::Kind::DecryptFailed});
  // Input shorter than a tag cannot be a sealed message, and this check keeps open_with's split in
  // range.
  if (sealed.size() < kAeadTagSize) return failed;
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || !init_cipher(ctx.get(), false, key.data()) || !set_nonce(ctx.get(), false, nonce)) {
    return failed;
  }
  return open_with(ctx.get(), sealed);
}

void AeadKey::ContextFree::operator()(evp_cipher_ctx_st* context) const {
  EVP_CIPHER_CTX_free(context);
}

AeadKey::AeadKey(std::span<const uint8_t, kAeadKeySize> key) : context_(EVP_CIPHER_CTX_new()) {
  // A failed key setup leaves context_ null, so seal and open then fail on every call instead of
  // using a half-set context.
  if (context_ && !init_cipher(context_.get(), true, key.data())) context_.reset();
}

std::expected<std::vector<uint8_t>, CryptoError> AeadKey::seal(
    std::span<const uint8_t, kAeadNonceSize> nonce, std::span<const uint8_t> plaintext) {
  // Setting the nonce also resets whatever state the previous message left in the context.
  if (!context_ || !set_nonce(context_.get(), true, nonce)) {
    return std::unexpected(CryptoError{CryptoError::Kind::EncryptFailed});
  }
  return seal_with(context_.get(), plaintext);
}

std::expected<std::vector<uint8_t>, CryptoError> AeadKey::open(
    std::span<const uint8_t, kAeadNonceSize> nonce, std::span<const uint8_t> sealed) {
  if (!context_ || sealed.size() < kAeadTagSize || !set_nonce(context_.get(), false, nonce)) {
    return std::unexpected(CryptoError{CryptoError::Kind::DecryptFailed});
  }
  return open_with(context_.get(), sealed);
}

}  // namespace kzr::crypto
