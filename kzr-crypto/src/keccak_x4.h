// Four Keccak-f[1600] states permuted together, and sponges run four at a time on them: the
// samplers of ML-DSA and ML-KEM expand many independent seeds, which a vector unit can hash four
// at a time, beside the long hashes that do not depend on them. The permutation is chosen once per
// process: AVX-512VL or AVX2 where the processor has it, otherwise four calls of the scalar
// permutation (identical results either way).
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

// Copies the first `words` 64-bit words of each state k to out[k] (8 * words bytes): the form
// chosen for this processor and the portable one.
using KeccakX4Extraction = void (*)(const KeccakX4State&, const std::array<uint8_t*, 4>& out,
                                    size_t words);
[[nodiscard]] KeccakX4Extraction keccak_x4_extraction();
void keccak_x4_extract_portable(const KeccakX4State& state, const std::array<uint8_t*, 4>& out,
                                size_t words);

// One sponge computation for run_sponges: input ‖ tail absorbed at the given rate (in bytes, a
// multiple of 8) with the domain bits of FIPS 202 (0x1f for SHAKE, 0x06 for SHA3), padding
// included; then the output blocks, rate bytes each, handed to take(context, block) in order
// until it returns true. The spans must stay valid while the jobs run.
struct SpongeJob {
  std::span<const uint8_t> input;
  std::span<const uint8_t> tail;
  size_t rate = 0;
  uint8_t domain = 0;
  bool (*take)(void* context, std::span<const uint8_t> block) = nullptr;
  void* context = nullptr;
};

// Runs the jobs on the four-way permutation: each lane takes the next job (in order) as soon as
// its own is done, so jobs of different lengths (a long hash beside many short samplers) share
// the permutations without waiting for each other. A job's output equals that of a single
// sponge. The states are wiped at the end; the order of the work depends only on the input
// lengths and on when each take() returns true.
void run_sponges(std::span<SpongeJob> jobs);

// A job's output of a fixed length: take_fixed_output copies blocks into `out` until it is
// full.
struct FixedOutput {
  std::span<uint8_t> out;
  size_t filled = 0;
};
bool take_fixed_output(void* context, std::span<const uint8_t> block);

inline SpongeJob fixed_output_job(std::span<const uint8_t> input, std::span<const uint8_t> tail,
                                  size_t rate, uint8_t domain, FixedOutput& output) {
  return {input, tail, rate, domain, take_fixed_output, &output};
}

// Runs an optional first job (a long hash, so that it starts at once), then the jobs of each
// sampling in turn: a sampling offers kJobs jobs, job(0) .. job(kJobs - 1).
template <typename... Samplings>
void run_samplings(const SpongeJob* first, Samplings&... samplings) {
  std::array<SpongeJob, (Samplings::kJobs + ... + 0) + 1> jobs;
  size_t n = 0;
  if (first != nullptr) jobs[n++] = *first;
  (
      [&] {
        for (int i = 0; i < Samplings::kJobs; ++i) jobs[n++] = samplings.job(i);
      }(),
      ...);
  run_sponges(std::span<SpongeJob>(jobs.data(), n));
}

}  // namespace kzr::crypto::detail
