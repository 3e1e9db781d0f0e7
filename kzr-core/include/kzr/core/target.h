// 256-bit targets and their compact 32-bit "bits" encoding.
//
// bits = size << 24 | mantissa: size is the number of significant bytes of the target, the
// 23-bit mantissa its top three significant bytes; bit 23 is a sign bit that a valid encoding
// never sets. Only canonical encodings are accepted, so every valid bits value names exactly one
// target and the conversion round-trips. Pure functions.
#pragma once

#include <boost/multiprecision/cpp_int.hpp>
#include <cstdint>
#include <optional>

namespace kzr::core {

// Fixed-width unsigned integers. They wrap silently on overflow: check before shifting.
using U256 = boost::multiprecision::uint256_t;
using U512 = boost::multiprecision::uint512_t;

// The compact form of a target; 0 for the zero target. Truncates to three significant bytes.
[[nodiscard]] uint32_t target_to_compact(const U256& target);

// The target of canonical bits; nullopt for a zero mantissa, the sign bit, a target beyond
// 256 bits, a target of zero, or any non-canonical form.
[[nodiscard]] std::optional<U256> bits_to_target(uint32_t bits);

}  // namespace kzr::core
