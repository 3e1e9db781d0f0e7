#include "keccak_x4.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "keccak_f1600.h"
#include "wipe.h"

namespace kzr::crypto::detail {
namespace {

#if defined(__x86_64__)

// The vector round is written once with GCC's generic vectors and compiled twice: for AVX2, and
// for AVX-512VL on the same 256-bit registers, where the compiler turns each rotation into one
// vprolq and chi's b ^ (~c & d) into one vpternlogq (about half the instructions). Everything
// below is inlined into those two targets, so the generic vector type never crosses a call and
// GCC's note that such a call's ABI differs without AVX does not apply (it reports it at the end
// of the file, so it stays off to the end).
#pragma GCC diagnostic ignored "-Wpsabi"

using Lanes = uint64_t __attribute__((vector_size(32)));
using LaneBytes = uint8_t __attribute__((vector_size(32)));
using UnalignedLanes = uint64_t __attribute__((vector_size(32), aligned(1), may_alias));

// The byte shuffle that rotates each 64-bit lane left by kBytes bytes.
template <size_t kBytes, size_t... kI>
consteval LaneBytes byte_rotation(std::index_sequence<kI...>) {
  return LaneBytes{static_cast<uint8_t>((kI & ~size_t{7}) | ((kI - kBytes) & 7))...};
}

// Rotation left by kN bits in each 64-bit lane; by whole bytes it is one byte shuffle.
template <int kN>
[[gnu::always_inline]] inline Lanes rol(Lanes v) {
  if constexpr (kN % 8 == 0) {
    constexpr LaneBytes kIndex = byte_rotation<kN / 8>(std::make_index_sequence<32>());
    return reinterpret_cast<Lanes>(__builtin_shuffle(reinterpret_cast<LaneBytes>(v), kIndex));
  } else {
    return (v << kN) | (v >> (64 - kN));
  }
}

[[gnu::always_inline]] inline Lanes chi(Lanes b, Lanes c, Lanes d) { return b ^ (~c & d); }

// The same round as the scalar permutation, one vector holding one lane of each of the four
// states.
[[gnu::always_inline]] inline void keccak_x4_rounds(KeccakX4State& state) {
  Lanes* s = reinterpret_cast<Lanes*>(state.lanes.data());
  Lanes a00 = s[0], a10 = s[1], a20 = s[2], a30 = s[3], a40 = s[4];
  Lanes a01 = s[5], a11 = s[6], a21 = s[7], a31 = s[8], a41 = s[9];
  Lanes a02 = s[10], a12 = s[11], a22 = s[12], a32 = s[13], a42 = s[14];
  Lanes a03 = s[15], a13 = s[16], a23 = s[17], a33 = s[18], a43 = s[19];
  Lanes a04 = s[20], a14 = s[21], a24 = s[22], a34 = s[23], a44 = s[24];

  for (int round = 0; round < 24; ++round) {
    const Lanes c0 = a00 ^ a01 ^ a02 ^ a03 ^ a04;
    const Lanes c1 = a10 ^ a11 ^ a12 ^ a13 ^ a14;
    const Lanes c2 = a20 ^ a21 ^ a22 ^ a23 ^ a24;
    const Lanes c3 = a30 ^ a31 ^ a32 ^ a33 ^ a34;
    const Lanes c4 = a40 ^ a41 ^ a42 ^ a43 ^ a44;
    const Lanes d0 = c4 ^ rol<1>(c1);
    const Lanes d1 = c0 ^ rol<1>(c2);
    const Lanes d2 = c1 ^ rol<1>(c3);
    const Lanes d3 = c2 ^ rol<1>(c4);
    const Lanes d4 = c3 ^ rol<1>(c0);

    const Lanes b00 = a00 ^ d0;
    const Lanes b01 = rol<28>(a30 ^ d3);
    const Lanes b02 = rol<1>(a10 ^ d1);
    const Lanes b03 = rol<27>(a40 ^ d4);
    const Lanes b04 = rol<62>(a20 ^ d2);
    const Lanes b10 = rol<44>(a11 ^ d1);
    const Lanes b11 = rol<20>(a41 ^ d4);
    const Lanes b12 = rol<6>(a21 ^ d2);
    const Lanes b13 = rol<36>(a01 ^ d0);
    const Lanes b14 = rol<55>(a31 ^ d3);
    const Lanes b20 = rol<43>(a22 ^ d2);
    const Lanes b21 = rol<3>(a02 ^ d0);
    const Lanes b22 = rol<25>(a32 ^ d3);
    const Lanes b23 = rol<10>(a12 ^ d1);
    const Lanes b24 = rol<39>(a42 ^ d4);
    const Lanes b30 = rol<21>(a33 ^ d3);
    const Lanes b31 = rol<45>(a13 ^ d1);
    const Lanes b32 = rol<8>(a43 ^ d4);
    const Lanes b33 = rol<15>(a23 ^ d2);
    const Lanes b34 = rol<41>(a03 ^ d0);
    const Lanes b40 = rol<14>(a44 ^ d4);
    const Lanes b41 = rol<61>(a24 ^ d2);
    const Lanes b42 = rol<18>(a04 ^ d0);
    const Lanes b43 = rol<56>(a34 ^ d3);
    const Lanes b44 = rol<2>(a14 ^ d1);

    a00 = chi(b00, b10, b20) ^ kKeccakRoundConstants[round];
    a10 = chi(b10, b20, b30);
    a20 = chi(b20, b30, b40);
    a30 = chi(b30, b40, b00);
    a40 = chi(b40, b00, b10);
    a01 = chi(b01, b11, b21);
    a11 = chi(b11, b21, b31);
    a21 = chi(b21, b31, b41);
    a31 = chi(b31, b41, b01);
    a41 = chi(b41, b01, b11);
    a02 = chi(b02, b12, b22);
    a12 = chi(b12, b22, b32);
    a22 = chi(b22, b32, b42);
    a32 = chi(b32, b42, b02);
    a42 = chi(b42, b02, b12);
    a03 = chi(b03, b13, b23);
    a13 = chi(b13, b23, b33);
    a23 = chi(b23, b33, b43);
    a33 = chi(b33, b43, b03);
    a43 = chi(b43, b03, b13);
    a04 = chi(b04, b14, b24);
    a14 = chi(b14, b24, b34);
    a24 = chi(b24, b34, b44);
    a34 = chi(b34, b44, b04);
    a44 = chi(b44, b04, b14);
  }

  const Lanes out[25] = {a00, a10, a20, a30, a40, a01, a11, a21, a31, a41, a02, a12, a22,
                         a32, a42, a03, a13, a23, a33, a43, a04, a14, a24, a34, a44};
  for (int i = 0; i < 25; ++i) s[i] = out[i];
}

// The first `words` words of each state k copied to out[k]: a 4x4 transpose per four words.
[[gnu::target("avx2")]] void extract_avx2(const KeccakX4State& state,
                                          const std::array<uint8_t*, 4>& out, size_t words) {
  const auto* s = reinterpret_cast<const Lanes*>(state.lanes.data());
  size_t i = 0;
  for (; i + 4 <= words; i += 4) {
    const Lanes a = s[i], b = s[i + 1], c = s[i + 2], d = s[i + 3];
    const Lanes ab_even = __builtin_shuffle(a, b, Lanes{0, 4, 2, 6});
    const Lanes ab_odd = __builtin_shuffle(a, b, Lanes{1, 5, 3, 7});
    const Lanes cd_even = __builtin_shuffle(c, d, Lanes{0, 4, 2, 6});
    const Lanes cd_odd = __builtin_shuffle(c, d, Lanes{1, 5, 3, 7});
    *reinterpret_cast<UnalignedLanes*>(out[0] + 8 * i) =
        __builtin_shuffle(ab_even, cd_even, Lanes{0, 1, 4, 5});
    *reinterpret_cast<UnalignedLanes*>(out[1] + 8 * i) =
        __builtin_shuffle(ab_odd, cd_odd, Lanes{0, 1, 4, 5});
    *reinterpret_cast<UnalignedLanes*>(out[2] + 8 * i) =
        __builtin_shuffle(ab_even, cd_even, Lanes{2, 3, 6, 7});
    *reinterpret_cast<UnalignedLanes*>(out[3] + 8 * i) =
        __builtin_shuffle(ab_odd, cd_odd, Lanes{2, 3, 6, 7});
  }
  for (; i < words; ++i) {
    for (int k = 0; k < 4; ++k) std::memcpy(out[k] + 8 * i, &state.lanes[4 * i + k], 8);
  }
}

[[gnu::target("avx2")]] void keccak_f1600_x4_avx2(KeccakX4State& state) { keccak_x4_rounds(state); }

[[gnu::target("avx2,avx512f,avx512vl")]] void keccak_f1600_x4_avx512(KeccakX4State& state) {
  keccak_x4_rounds(state);
}

#endif

KeccakX4Extraction select_extraction() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) return extract_avx2;
#endif
  return keccak_x4_extract_portable;
}

KeccakX4Permutation select_permutation() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) {
    return keccak_f1600_x4_avx512;
  }
  if (__builtin_cpu_supports("avx2")) return keccak_f1600_x4_avx2;
#endif
  return keccak_f1600_x4_portable;
}

}  // namespace

void keccak_f1600_x4_portable(KeccakX4State& state) {
  std::array<uint64_t, 25> one;
  for (int k = 0; k < 4; ++k) {
    for (int i = 0; i < 25; ++i) one[i] = state.lanes[4 * i + k];
    keccak_f1600(one);
    for (int i = 0; i < 25; ++i) state.lanes[4 * i + k] = one[i];
  }
  wipe(one.data(), sizeof(one));
}

std::vector<KeccakX4Permutation> keccak_x4_permutations() {
  std::vector<KeccakX4Permutation> out{keccak_f1600_x4_portable};
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) out.push_back(keccak_f1600_x4_avx2);
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) {
    out.push_back(keccak_f1600_x4_avx512);
  }
#endif
  return out;
}

void keccak_x4_extract_portable(const KeccakX4State& state, const std::array<uint8_t*, 4>& out,
                                size_t words) {
  for (size_t i = 0; i < words; ++i) {
    for (size_t k = 0; k < 4; ++k) std::memcpy(out[k] + 8 * i, &state.lanes[4 * i + k], 8);
  }
}

KeccakX4Extraction keccak_x4_extraction() {
  static const KeccakX4Extraction selected = select_extraction();
  return selected;
}

KeccakX4Permutation keccak_x4_permutation() {
  static const KeccakX4Permutation selected = select_permutation();
  return selected;
}

namespace {

// One lane's progress through its job.
struct Lane {
  SpongeJob* job = nullptr;
  size_t absorbed = 0;     // bytes of input ‖ tail absorbed so far
  bool squeezing = false;  // the state holds an output block after each permutation
};

// XORs the next block of the lane's input (the padded last one when less than a block is left)
// into lane k of the state, or for a job's first block stores it over whatever the lane held,
// with the rest of the state zero; returns whether that was the last.
bool absorb_block(KeccakX4State& state, int k, Lane& lane, std::array<uint8_t, 200>& block) {
  const SpongeJob& job = *lane.job;
  const size_t total = job.input.size() + job.tail.size();
  const size_t take = std::min(job.rate, total - lane.absorbed);
  const bool last = take < job.rate;
  if (last) std::fill(block.begin(), block.begin() + static_cast<ptrdiff_t>(job.rate), 0);
  const size_t from_input =
      lane.absorbed < job.input.size() ? std::min(take, job.input.size() - lane.absorbed) : 0;
  if (from_input > 0) std::memcpy(block.data(), job.input.data() + lane.absorbed, from_input);
  if (take > from_input) {
    std::memcpy(block.data() + from_input,
                job.tail.data() + (lane.absorbed + from_input - job.input.size()),
                take - from_input);
  }
  lane.absorbed += take;
  if (last) {
    block[take] ^= job.domain;
    block[job.rate - 1] ^= 0x80;
  }
  const size_t words = job.rate / 8;
  uint64_t* lanes = state.lanes.data() + k;
  if (lane.absorbed == take) {  // the job's first block
    for (size_t i = 0; i < words; ++i) std::memcpy(lanes + 4 * i, block.data() + 8 * i, 8);
    for (size_t i = words; i < 25; ++i) lanes[4 * i] = 0;
  } else {
    for (size_t i = 0; i < words; ++i) {
      uint64_t word;
      std::memcpy(&word, block.data() + 8 * i, 8);
      lanes[4 * i] ^= word;
    }
  }
  return last;
}

}  // namespace

void run_sponges(std::span<SpongeJob> jobs) {
  KeccakX4State state;
  std::array<Lane, 4> lanes;
  std::array<std::array<uint8_t, 200>, 4> blocks;
  const std::array<uint8_t*, 4> out = {blocks[0].data(), blocks[1].data(), blocks[2].data(),
                                       blocks[3].data()};
  size_t next = 0;
  const auto start = [&](int k) {
    lanes[static_cast<size_t>(k)] = next < jobs.size() ? Lane{&jobs[next++]} : Lane{};
  };
  for (int k = 0; k < 4; ++k) start(k);
  static const KeccakX4Permutation permute = keccak_x4_permutation();
  static const KeccakX4Extraction extract = keccak_x4_extraction();
  while (lanes[0].job != nullptr || lanes[1].job != nullptr || lanes[2].job != nullptr ||
         lanes[3].job != nullptr) {
    size_t words = 0;  // the widest rate among the lanes with output after this permutation
    for (int k = 0; k < 4; ++k) {
      Lane& lane = lanes[static_cast<size_t>(k)];
      if (lane.job == nullptr) continue;
      if (!lane.squeezing) {
        lane.squeezing = absorb_block(state, k, lane, blocks[static_cast<size_t>(k)]);
      }
      if (lane.squeezing) words = std::max(words, lane.job->rate / 8);
    }
    permute(state);
    extract(state, out, words);
    for (int k = 0; k < 4; ++k) {
      Lane& lane = lanes[static_cast<size_t>(k)];
      if (lane.job == nullptr || !lane.squeezing) continue;
      const std::span<const uint8_t> block(out[static_cast<size_t>(k)], lane.job->rate);
      if (lane.job->take(lane.job->context, block)) start(k);
    }
  }
  wipe(state.lanes.data(), sizeof(state.lanes));
  wipe(blocks.data(), sizeof(blocks));
}

bool take_fixed_output(void* context, std::span<const uint8_t> block) {
  FixedOutput& output = *static_cast<FixedOutput*>(context);
  const size_t n = std::min(block.size(), output.out.size() - output.filled);
  std::memcpy(output.out.data() + output.filled, block.data(), n);
  output.filled += n;
  return output.filled == output.out.size();
}

}  // namespace kzr::crypto::detail
