// Packing 256 small non-negative values of a fixed bit width into bytes, little-endian (the
// first value in the lowest bits of the first byte), and back: the portable form of every
// ML-DSA and ML-KEM byte encoding.
#pragma once

#include <cstdint>

namespace kzr::crypto::detail {

// Writes 32 * bits bytes; each value must fit in `bits` bits (at most 24).
template <typename T>
void pack_bits(const T* values, int bits, uint8_t* out) {
  uint64_t acc = 0;
  int filled = 0;
  for (int i = 0; i < 256; ++i) {
    acc |= static_cast<uint64_t>(static_cast<uint32_t>(values[i])) << filled;
    filled += bits;
    while (filled >= 8) {
      *out++ = static_cast<uint8_t>(acc);
      acc >>= 8;
      filled -= 8;
    }
  }
}

// Reads 32 * bits bytes.
template <typename T>
void unpack_bits(const uint8_t* in, int bits, T* values) {
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  uint64_t acc = 0;
  int filled = 0;
  for (int i = 0; i < 256; ++i) {
    while (filled < bits) {
      acc |= static_cast<uint64_t>(*in++) << filled;
      filled += 8;
    }
    values[i] = static_cast<T>(acc & mask);
    acc >>= bits;
    filled -= bits;
  }
}

}  // namespace kzr::crypto::detail
