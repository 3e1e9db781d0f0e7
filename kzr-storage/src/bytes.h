// Fixed-width integers inside keys (big-endian) and values (little-endian), and 256-bit work as
// 32 bytes, most significant first.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "kzr/core/target.h"

namespace kzr::storage {

inline void put_be(uint8_t* out, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out[i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
}

inline uint64_t read_be(std::span<const uint8_t> bytes) {
  uint64_t value = 0;
  for (const uint8_t byte : bytes) value = (value << 8) | byte;
  return value;
}

inline uint64_t read_le(std::span<const uint8_t> bytes) {
  uint64_t value = 0;
  for (size_t i = bytes.size(); i > 0; --i) value = (value << 8) | bytes[i - 1];
  return value;
}

inline std::array<uint8_t, 8> u64_le(uint64_t value) {
  std::array<uint8_t, 8> out{};
  for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
  return out;
}

// Byte by byte, so that leading zero bytes are kept (a bulk export would drop them).
inline std::array<uint8_t, 32> work_to_bytes(const core::U256& work) {
  std::array<uint8_t, 32> out{};
  core::U256 rest = work;
  for (size_t i = 32; i > 0; --i) {
    out[i - 1] = static_cast<uint8_t>(rest & 0xff);
    rest >>= 8;
  }
  return out;
}

inline core::U256 work_from_bytes(std::span<const uint8_t> bytes) {
  core::U256 work = 0;
  for (const uint8_t byte : bytes) work = (work << 8) | byte;
  return work;
}

}  // namespace kzr::storage
