// Bech32m strings (BIP 350): a human-readable prefix, the separator '1', a data part of 5-bit
// values in the bech32 character set, and a 6-character checksum.
//
// Private to kzr-core (addresses are built on it); tests reach it through the source directory.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kzr::core::bech32m {

inline constexpr uint32_t kBech32Constant = 1;  // BIP 173; only tests write it
inline constexpr uint32_t kBech32mConstant = 0x2bc830a3;
inline constexpr size_t kMaxLength = 1023;
inline constexpr size_t kMaxPrefixLength = 83;
inline constexpr size_t kChecksumLength = 6;

struct Decoded {
  std::string prefix;         // as written: prefixes are compared case-sensitively afterwards
  std::vector<uint8_t> data;  // 5-bit values, checksum removed
};

// A checked bech32m string, or nullopt: a non-ASCII character, mixed case, more than 1023
// characters, no separator (the last '1'), a prefix outside 1 to 83 characters of codes 33 to
// 126, fewer than 6 characters after the separator, a character outside the bech32 set, or a
// checksum that does not verify with the bech32m constant over the lowercased prefix and data.
[[nodiscard]] std::optional<Decoded> decode(std::string_view text);

// Prefix, '1', the data characters and the checksum under `constant`, all lowercase. The
// prefix must be lowercase and the data 5-bit values; the caller keeps within the limits.
[[nodiscard]] std::string encode(std::string_view prefix, std::span<const uint8_t> data,
                                 uint32_t constant = kBech32mConstant);

// Bytes regrouped into 5-bit values, most significant bit first, the last group padded with
// zero bits.
[[nodiscard]] std::vector<uint8_t> to_5bit(std::span<const uint8_t> bytes);
// 5-bit values regrouped into bytes, most significant bit first; the fewer than 8 bits left over
// at the end are dropped unexamined.
[[nodiscard]] std::vector<uint8_t> from_5bit(std::span<const uint8_t> values);

}  // namespace kzr::core::bech32m
