/*
 * Converts 256-bit targets to and from a compact 32-bit form: the target's byte length in the top
 * 8 bits and its three leading bytes as mantissa, with bit 0x800000 kept clear.
 */
#include "kzr/core/target.h"

namespace kzr::core {

uint32_t target_to_compact(const U256& target) {
  if (target.is_zero()) return 0;
  // Byte length, rounded up: a target whose top bytes are 00 00 0f ff, then all ones, has msb 235,
  // so size 30 and bits 0x1e0fffff.
  uint32_t size = (static_cast<uint32_t>(boost::multiprecision::msb(target)) + 1 + 7) / 8;
  const U256 shifted = size > 3 ? U256(target >> (8 * (size - 3))) : U256(target << (8 * (3 - size)));
  uint32_t mantissa = static_cast<uint32_t>(shifted & 0xffffff);
  // A set top bit would read as the sign flag, so 0x80 is stored as 0x02008000.
  if (mantissa & 0x800000) {
    mantissa >>= 8;
    size += 1;
  }
  return size << 24 | mantissa;
}

std::optional<U256> bits_to_target(uint32_t bits) {
  const uint32_t mantissa = bits & 0x7fffff;
  const uint32_t exponent = bits >> 24;
  if (mantissa == 0 || (bits & 0x800000) != 0) return std::nullopt;
  U256 target;
  if (exponent <= 3) {
    target = U256(mantissa >> (8 * (3 - exponent)));
    if (target.is_zero()) return std::nullopt;
  } else {
    // The mantissa has at most 23 significant bits; refuse before shifting, since a fixed-width
    // shift would silently drop the high bits.
    const uint32_t shift = 8 * (exponent - 3);
    const uint32_t mantissa_bits = 32 - static_cast<uint32_t>(__builtin_clz(mantissa));
    if (shift + mantissa_bits > 256) return std::nullopt;
    target = U256(mantissa) << shift;
  }
  // Rejects non-canonical bits, such as a mantissa with a leading zero byte.
  if (target_to_compact(target) != bits) return std::nullopt;
  return target;
}

}  // namespace kzr::core
