// Lowercase hexadecimal text of byte strings, in stored byte order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kzr::crypto {

[[nodiscard]] std::string to_hex(std::span<const uint8_t> bytes);

// Parses hexadecimal text of either case; nullopt for an odd length or a non-hex character.
[[nodiscard]] std::optional<std::vector<uint8_t>> from_hex(std::string_view text);

}  // namespace kzr::crypto
