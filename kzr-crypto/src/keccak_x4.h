// Four Keccak-f[1600] states permuted together, and SHAKE over four short inputs at once: the
// samplers of ML-DSA and ML-KEM expand many independent seeds, which a vector unit can hash four
// at a time. The permutation is chosen once per process: AVX-512VL or AVX2 where the processor
// has it, otherwise four calls of the scalar permutation (identical results either way).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kzr::crypto::detail {

// Lane i of state k is lanes[4 * i + k].
struct alignas(32) KeccakX4State {
  std::array<uint64_t, 100> lanes{};
};

using KeccakX4Permutation = void (*)(KeccakX4State&);

// The selected permutation, the portable one, and every form this processor can run (the
// portable one first), for tests comparing them.
[[nodiscard]] KeccakX4Permutation keccak_x4_permutation();
void keccak_f1600_x4_portable(KeccakX4State& state);
[[nodiscard]] std::vector<KeccakX4Permutation> keccak_x4_permutations();

// SHAKE (rate 168 or 136) of four inputs prefix ‖ suffix[k], each shorter than one block.
template <size_t kRate>
class ShakeX4 {
 public:
  ShakeX4(std::span<const uint8_t> prefix, const std::array<std::array<uint8_t, 2>, 4>& suffixes,
          size_t suffix_size);
  ~ShakeX4();
  ShakeX4(const ShakeX4&) = delete;
  ShakeX4& operator=(const ShakeX4&) = delete;

  // The next `blocks` output blocks of each instance into out[k] (blocks * kRate bytes each).
  void squeeze_blocks(const std::array<uint8_t*, 4>& out, size_t blocks);

 private:
  KeccakX4State state_;
  KeccakX4Permutation permute_;
};

using Shake128X4 = ShakeX4<168>;
using Shake256X4 = ShakeX4<136>;

}  // namespace kzr::crypto::detail
