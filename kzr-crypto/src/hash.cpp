/*
 * SHA3-256 hashing through OpenSSL's EVP interface, plus parsing and hex printing of Hash256
 * values. The local Sha3_256 class owns one digest context for one hash: construct it, update it
 * any number of times, then finish it once. Any OpenSSL failure ends the process through
 * fatal_error, so every hashing function here returns a value.
 */
#include "kzr/crypto/hash.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "kzr/crypto/fatal.h"
#include "kzr/crypto/hex.h"

namespace kzr::crypto {

namespace {

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// SHA3-256 over a list of parts. OpenSSL can only fail here on allocation failure, which is
// not a condition the chain core can report.
class Sha3_256 {
 public:
  Sha3_256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha3_256(), nullptr) != 1) {
      fatal_error("SHA3-256 initialisation failed");
    }
  }
  void update(std::span<const uint8_t> data) {
    // Empty parts are skipped, so a span whose data pointer may be null never reaches OpenSSL.
    if (data.empty()) return;
    if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) {
      fatal_error("SHA3-256 update failed");
    }
  }
  Hash256 finish() {
    Hash256::Bytes out{};
    unsigned int len = 0;
    // A digest of any length other than 32 bytes also counts as failure.
    if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 || len != out.size()) {
      fatal_error("SHA3-256 finalisation failed");
    }
    return Hash256(out);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx_;
};

}  // namespace

std::optional<Hash256> Hash256::from_span(std::span<const uint8_t> bytes) {
  if (bytes.size() != kSize) return std::nullopt;
  Bytes out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return Hash256(out);
}

std::optional<Hash256> Hash256::from_hex(std::string_view text) {
  // Wrong-length text is rejected before any decoding or allocation.
  if (text.size() != 2 * kSize) return std::nullopt;
  const auto bytes = crypto::from_hex(text);
  if (!bytes) return std::nullopt;
  return from_span(*bytes);
}

std::string Hash256::to_hex() const { return crypto::to_hex(bytes_); }

std::string Hash256::debug() const { return "Hash256(" + to_hex() + ")"; }

std::string Hash256Ser::debug() const { return "Hash256Ser(" + hash.debug() + ")"; }

Hash256 tagged_hash(std::string_view tag, std::span<const std::span<const uint8_t>> parts) {
  // The tag's length must fit in the single length byte.
  if (tag.size() > 255) fatal_error("hash tag too long");
  Sha3_256 sha;
  // The length byte keeps tag and data apart: tag "ab" with part "c" hashes 02 'a' 'b' 'c', while
  // tag "a" with part "bc" hashes 01 'a' 'b' 'c'.
  const uint8_t length = static_cast<uint8_t>(tag.size());
  sha.update({&length, 1});
  sha.update({reinterpret_cast<const uint8_t*>(tag.data()), tag.size()});
  // Parts are joined with no separators, so {"ab"} and {"a", "b"} give the same hash.
  for (const auto part : parts) sha.update(part);
  return sha.finish();
}

Hash256 tagged_hash(std::string_view tag, std::initializer_list<std::span<const uint8_t>> parts) {
  return tagged_hash(tag, std::span<const std::span<const uint8_t>>(parts.begin(), parts.size()));
}

Hash256 sha3_256(std::span<const uint8_t> data) {
  Sha3_256 sha;
  sha.update(data);
  return sha.finish();
}

}  // namespace kzr::crypto
