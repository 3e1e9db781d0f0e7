#include "kzr/node/secrets.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "kzr/crypto/hex.h"
#include "kzr/crypto/random.h"
#include "kzr/node/files.h"

namespace kzr::node {
namespace {

constexpr unsigned kSecretMode = 0600;

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Decodes one UTF-8 character at `i`: its length, or 0 when the bytes there are not UTF-8.
size_t decode_utf8(std::string_view text, size_t i, char32_t& out) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    out = lead;
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  out = value;
  return length;
}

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
    char32_t c = 0;
    const size_t length = decode_utf8(text, i, c);
    if (length == 0) return std::nullopt;
    if (!is_white_space(c)) {
      if (begin == std::string_view::npos) begin = i;
      end = i + length;
    }
    i += length;
  }
  if (begin == std::string_view::npos) return std::string_view();
  return text.substr(begin, end - begin);
}

std::expected<crypto::SigningKey, std::string> load_or_create_identity(
    const std::filesystem::path& data_dir) {
  if (auto bytes = read_file(data_dir / kIdentityFile)) {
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
    wipe_string(hex);
    return std::unexpected(std::move(written.error().text));
  }
  return hex;
}

}  // namespace kzr::node
