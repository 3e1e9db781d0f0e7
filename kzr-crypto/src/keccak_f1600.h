// The Keccak-f[1600] permutation on 25 little-endian 64-bit lanes (lane x + 5y).
#pragma once

#include <array>
#include <cstdint>

namespace kzr::crypto::detail {

void keccak_f1600(std::array<uint64_t, 25>& state);

}  // namespace kzr::crypto::detail
