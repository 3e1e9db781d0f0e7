/*
 * Keeps the node's two secrets in files under the data directory: a signing-key seed and an
 * administrative token. Each one is loaded when the stored bytes are usable, and otherwise
 * replaced by fresh random material written with owner-only permissions. Buffers that held secret
 * bytes are cleansed with OPENSSL_cleanse once they have been used. The token text read from disk
 * is trimmed of Unicode white space by trim_unicode_space before it is judged.
 */
#include "kzr/node/secrets.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "kzr/core/utf8.h"
#include "kzr/crypto/hex.h"
#include "kzr/crypto/random.h"
#include "kzr/node/files.h"

namespace kzr::node {
namespace {

// Read and write for the owner only, the POSIX mode given to each secret file written below.
constexpr unsigned kSecretMode = 0600;

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The code points that carry the Unicode White_Space property, which trim_unicode_space strips
// from both ends.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

void wipe_string(std::string& text) {
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

std::optional<std::string_view> trim_unicode_space(std::string_view text) {
  size_t begin = std::string_view::npos;
  size_t end = 0;
  for (size_t i = 0; i < text.size();) {
    const core::Utf8Sequence sequence = core::read_utf8(text, i);
    // Any ill-formed sequence, even one inside the text that would be kept, rejects the whole
    // input.
    if (!sequence.well_formed) return std::nullopt;
    if (!is_white_space(sequence.code_point)) {
      if (begin == std::string_view::npos) begin = i;
      end = i + sequence.length;
    }
    i += sequence.length;
  }
  // Empty input and input made only of white space both give an empty view rather than nullopt.
  if (begin == std::string_view::npos) return std::string_view();
  // Example: for " ab\n", begin is 1 and end is 3, giving "ab".
  return text.substr(begin, end - begin);
}

std::expected<crypto::SigningKey, std::string> load_or_create_identity(
    const std::filesystem::path& data_dir) {
  if (auto bytes = read_file(data_dir / kIdentityFile)) {
    // A file of any other size, like a missing or unreadable one, falls through and is overwritten
    // with a newly generated key.
    const bool is_seed = bytes->size() == crypto::kSeedSize;
    crypto::Seed seed{};
    if (is_seed) std::copy(bytes->begin(), bytes->end(), seed.begin());
    OPENSSL_cleanse(bytes->data(), bytes->size());
    if (is_seed) {
      crypto::SigningKey key = crypto::signing_key_from_seed(seed);
      OPENSSL_cleanse(seed.data(), seed.size());
      return key;
    }
  }
  auto key = crypto::generate_signing_key();
  if (!key) return std::unexpected(std::string(kRandomFailedText));
  if (auto written = replace_file_synced(data_dir / kIdentityFile, key->seed(), kSecretMode);
      !written) {
    return std::unexpected(std::move(written.error().text));
  }
  return std::move(*key);
}

std::expected<std::string, std::string> load_or_create_admin_token(
    const std::filesystem::path& data_dir) {
  if (auto bytes = read_file(data_dir / kAdminTokenFile)) {
    std::optional<std::string> token;
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    // Ill-formed UTF-8, or a token shorter than kMinAdminTokenBytes after trimming, leads to a new
    // token. The copy is taken before the file bytes are cleansed.
    if (const auto trimmed = trim_unicode_space(text);
        trimmed && trimmed->size() >= kMinAdminTokenBytes) {
      token.emplace(*trimmed);
    }
    OPENSSL_cleanse(bytes->data(), bytes->size());
    if (token) return std::move(*token);
  }
  std::array<uint8_t, kAdminTokenRandomBytes> random{};
  if (!crypto::os_random(random)) return std::unexpected(std::string(kRandomFailedText));
  std::string hex = crypto::to_hex(random);
  OPENSSL_cleanse(random.data(), random.size());
  auto written = replace_file_synced(data_dir / kAdminTokenFile, bytes_of(hex), kSecretMode);
  if (!written) {
    // On a failed write the new token is wiped, so the caller gets only the error text.
    wipe_string(hex);
    return std::unexpected(std::move(written.error().text));
  }
  return hex;
}

}  // namespace kzr::node
