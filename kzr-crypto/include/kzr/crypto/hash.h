// The 32-byte hash value and the tagged SHA3-256 hash behind every chain identifier.
//
// tagged_hash(tag, parts) = SHA3-256(len(tag) as one byte ‖ tag ‖ part 0 ‖ part 1 ‖ …).
// A tag longer than 255 bytes is a programming error and ends the process ("hash tag too
// long"); every tag the system uses is a short fixed ASCII string. All functions are pure and
// may be called from any thread.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kzr::crypto {

class Hash256 {
 public:
  static constexpr size_t kSize = 32;
  using Bytes = std::array<uint8_t, kSize>;

  // The zero hash: stands for an absent hash (a genesis block's parent, an empty merkle list).
  constexpr Hash256() = default;
  constexpr explicit Hash256(const Bytes& bytes) : bytes_(bytes) {}

  // Exactly 32 bytes, or nullopt.
  [[nodiscard]] static std::optional<Hash256> from_span(std::span<const uint8_t> bytes);
  // 64 hexadecimal characters in stored byte order, or nullopt.
  [[nodiscard]] static std::optional<Hash256> from_hex(std::string_view text);

  [[nodiscard]] const Bytes& bytes() const { return bytes_; }
  [[nodiscard]] std::span<const uint8_t, kSize> span() const { return bytes_; }
  [[nodiscard]] bool is_zero() const { return *this == Hash256{}; }

  // 64 lowercase hexadecimal characters in stored byte order.
  [[nodiscard]] std::string to_hex() const;
  // "Hash256(<hex>)".
  [[nodiscard]] std::string debug() const;

  friend auto operator<=>(const Hash256&, const Hash256&) = default;

 private:
  Bytes bytes_{};
};

// A named wrapper around one hash (an outpoint's txid); it differs only in its debug form.
struct Hash256Ser {
  Hash256 hash;

  // "Hash256Ser(Hash256(<hex>))".
  [[nodiscard]] std::string debug() const;

  friend auto operator<=>(const Hash256Ser&, const Hash256Ser&) = default;
};

// SHA3-256 over the tag's length byte, the tag and each part in order.
[[nodiscard]] Hash256 tagged_hash(std::string_view tag,
                                  std::span<const std::span<const uint8_t>> parts);
[[nodiscard]] Hash256 tagged_hash(std::string_view tag,
                                  std::initializer_list<std::span<const uint8_t>> parts = {});

// Plain SHA3-256 (FIPS 202).
[[nodiscard]] Hash256 sha3_256(std::span<const uint8_t> data);

}  // namespace kzr::crypto
