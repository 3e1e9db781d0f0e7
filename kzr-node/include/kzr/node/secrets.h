// The node's two secrets in its data directory: the identity key and the administrative token.
//
//   file                content
//   node_identity.key   exactly 32 bytes: the seed of the node's ML-DSA-87 identity key
//   admin.token         the bearer token of the administrative routes as UTF-8 text; as created,
//                       64 lowercase hexadecimal characters and no line end
//
// A file that is missing, unreadable or malformed (a key of any length but 32; a token that is
// not UTF-8 or shorter than 32 bytes once Unicode white space is trimmed from both ends) is
// replaced by a new random secret; a valid file is used as it is and never rewritten. A token's
// characters are not checked further.
//
// A new secret is written to `<name>.tmp` created afresh with mode 0600 (never through an
// existing file or link), synced, renamed over `<name>`, and the directory synced: other local
// users can never read it, and a crash leaves the old file or the whole new one, never a torn
// key that the next start would silently replace. Secret bytes held on the way (the file's
// content, the random bytes, the hex text) are wiped once used.
//
// Plain functions; the caller serialises access to one data directory.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kzr/crypto/signature.h"

namespace kzr::node {

inline constexpr std::string_view kIdentityFile = "node_identity.key";
inline constexpr std::string_view kAdminTokenFile = "admin.token";
inline constexpr size_t kMinAdminTokenBytes = 32;
inline constexpr size_t kAdminTokenRandomBytes = 32;

inline constexpr std::string_view kRandomFailedText =
    "operating-system random number generator failed";

// The identity key from `node_identity.key`, or a new one whose seed replaces the file. Errors:
// the operating system's text of a failed write, or kRandomFailedText.
[[nodiscard]] std::expected<crypto::SigningKey, std::string> load_or_create_identity(
    const std::filesystem::path& data_dir);

// The administrative token from `admin.token` (trimmed), or a new one that replaces the file.
// Errors as `load_or_create_identity`.
[[nodiscard]] std::expected<std::string, std::string> load_or_create_admin_token(
    const std::filesystem::path& data_dir);

// The text between the leading and trailing characters of the Unicode White_Space property, or
// nothing when `text` is not well-formed UTF-8 (overlong forms, surrogates and values above
// U+10FFFF are not).
[[nodiscard]] std::optional<std::string_view> trim_unicode_space(std::string_view text);

// Overwrites the bytes of `text` with zeros in a way the optimiser keeps, then empties it.
void wipe_string(std::string& text);

}  // namespace kzr::node
