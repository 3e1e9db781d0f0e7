#include "kzr/crypto/aead.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace kzr::crypto {
namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// OpenSSL takes lengths as int: larger buffers go through in pieces.
constexpr size_t kMaxPiece = INT_MAX / 2;

bool init(EVP_CIPHER_CTX* ctx, bool encrypt, std::span<const uint8_t, kAeadKeySize> key,
          std::span<const uint8_t, kAeadNonceSize> nonce) {
  return EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr,
                           encrypt ? 1 : 0) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, kAeadNonceSize, nullptr) == 1 &&
         EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data(), -1) == 1;
}

bool update(EVP_CIPHER_CTX* ctx, std::span<const uint8_t> in, uint8_t* out) {
  size_t done = 0;
  while (done < in.size()) {
    const size_t piece = std::min(in.size() - done, kMaxPiece);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out + done, &written, in.data() + done, static_cast<int>(piece)) !=
            1 ||
        static_cast<size_t>(written) != piece) {
      return false;
    }
    done += piece;
  }
  return true;
}

}  // namespace

std::expected<std::vector<uint8_t>, CryptoError> aead_seal(
    std::span<const uint8_t, kAeadKeySize> key, std::span<const uint8_t, kAeadNonceSize> nonce,
    std::span<const uint8_t> plaintext) {
  const auto failed = std::unexpected(CryptoError{CryptoError::Kind::EncryptFailed});
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || !init(ctx.get(), true, key, nonce)) return failed;
  std::vector<uint8_t> out(plaintext.size() + kAeadTagSize);
  if (!update(ctx.get(), plaintext, out.data())) return failed;
  int final_len = 0;
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + plaintext.size(), &final_len) != 1 ||
      final_len != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kAeadTagSize,
                          out.data() + plaintext.size()) != 1) {
    return failed;
  }
  return out;
}

std::expected<std::vector<uint8_t>, CryptoError> aead_open(
    std::span<const uint8_t, kAeadKeySize> key, std::span<const uint8_t, kAeadNonceSize> nonce,
    std::span<const uint8_t> sealed) {
  const auto failed = std::unexpected(CryptoError{CryptoError::Kind::DecryptFailed});
  if (sealed.size() < kAeadTagSize) return failed;
  const auto ciphertext = sealed.first(sealed.size() - kAeadTagSize);
  const auto tag = sealed.last<kAeadTagSize>();
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || !init(ctx.get(), false, key, nonce)) return failed;
  std::vector<uint8_t> out(ciphertext.size());
  uint8_t tag_copy[kAeadTagSize];
  std::copy(tag.begin(), tag.end(), tag_copy);
  int final_len = 0;
  if (!update(ctx.get(), ciphertext, out.data()) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag_copy) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + out.size(), &final_len) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return failed;
  }
  return out;
}

}  // namespace kzr::crypto
