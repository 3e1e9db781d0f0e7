// Page and commit-slot checksums: XXH3-128 with seed 0 (libxxhash).
//
// A `Checksum` is high * 2^64 + low of the XXH3-128 result. Wherever one is stored it takes 16
// bytes, little-endian u128: the low half first, then the high half. `DEFERRED_CHECKSUM` (999)
// marks, in a branch entry or tree root, a page rewritten in the running write transaction whose
// real checksum the commit has not computed yet. Pure functions; no state.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

namespace vost {

using Checksum = unsigned __int128;

inline constexpr Checksum DEFERRED_CHECKSUM = 999;
inline constexpr size_t CHECKSUM_SIZE = 16;

[[nodiscard]] Checksum xxh3_128_with_seed(std::span<const uint8_t> bytes, uint64_t seed);
// The store's checksum of a byte string: XXH3-128 with seed 0.
[[nodiscard]] inline Checksum checksum_of(std::span<const uint8_t> bytes) {
  return xxh3_128_with_seed(bytes, 0);
}

inline void store_checksum(Checksum value, std::span<uint8_t, CHECKSUM_SIZE> out) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out.data(), &value, CHECKSUM_SIZE);
  } else {
    for (size_t i = 0; i < CHECKSUM_SIZE; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

[[nodiscard]] inline Checksum load_checksum(std::span<const uint8_t, CHECKSUM_SIZE> in) {
  Checksum value = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&value, in.data(), CHECKSUM_SIZE);
  } else {
    for (size_t i = CHECKSUM_SIZE; i-- > 0;) value = (value << 8) | in[i];
  }
  return value;
}

}  // namespace vost
