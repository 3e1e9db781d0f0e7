// The Keccak-f[1600] permutation on 25 little-endian 64-bit lanes (lane x + 5y).
#pragma once

#include <array>
#include <cstdint>

namespace kzr::crypto::detail {

// The round constants ι adds to lane 0, one per round.
inline constexpr uint64_t kKeccakRoundConstants[24] = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808a, 0x8000000080008000,
    0x000000000000808b, 0x0000000080000001, 0x8000000080008081, 0x8000000000008009,
    0x000000000000008a, 0x0000000000000088, 0x0000000080008009, 0x000000008000000a,
    0x000000008000808b, 0x800000000000008b, 0x8000000000008089, 0x8000000000008003,
    0x8000000000008002, 0x8000000000000080, 0x000000000000800a, 0x800000008000000a,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008,
};

// The permutation, chosen once per process from the processor's features.
void keccak_f1600(std::array<uint64_t, 25>& state);

// The form for any processor; tests compare the chosen one against it.
void keccak_f1600_portable(std::array<uint64_t, 25>& state);

}  // namespace kzr::crypto::detail
