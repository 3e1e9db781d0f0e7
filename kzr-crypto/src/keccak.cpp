#include "kzr/crypto/keccak.h"

#include <bit>
#include <cstring>

#include "keccak_f1600.h"
#include "kzr/crypto/fatal.h"
#include "wipe.h"

static_assert(std::endian::native == std::endian::little,
              "lanes are read from bytes in little-endian order");

namespace kzr::crypto {
namespace detail {
namespace {

inline uint64_t rol(uint64_t v, int n) { return std::rotl(v, n); }

// One round from state a into state e: theta's column parities and their mixing value d, then
// one output row at a time: rho and pi fused into the five loads that feed the row, chi across
// the row, iota on lane 0. Working row by row keeps few values alive at once, so the state
// stays in memory and the compiler need not spill. Lane (x, y) is a[x + 5y].
[[gnu::always_inline]] inline void keccak_round(const uint64_t* a, uint64_t* e, uint64_t rc) {
  const uint64_t c0 = a[0] ^ a[5] ^ a[10] ^ a[15] ^ a[20];
  const uint64_t c1 = a[1] ^ a[6] ^ a[11] ^ a[16] ^ a[21];
  const uint64_t c2 = a[2] ^ a[7] ^ a[12] ^ a[17] ^ a[22];
  const uint64_t c3 = a[3] ^ a[8] ^ a[13] ^ a[18] ^ a[23];
  const uint64_t c4 = a[4] ^ a[9] ^ a[14] ^ a[19] ^ a[24];
  const uint64_t d0 = c4 ^ rol(c1, 1);
  const uint64_t d1 = c0 ^ rol(c2, 1);
  const uint64_t d2 = c1 ^ rol(c3, 1);
  const uint64_t d3 = c2 ^ rol(c4, 1);
  const uint64_t d4 = c3 ^ rol(c0, 1);
  // Output row y takes, for x = 0..4, lane (x + 3y, x) rotated by its rho offset.
  const auto row = [](uint64_t* out, uint64_t b0, uint64_t b1, uint64_t b2, uint64_t b3,
                      uint64_t b4) {
    out[0] = b0 ^ (~b1 & b2);
    out[1] = b1 ^ (~b2 & b3);
    out[2] = b2 ^ (~b3 & b4);
    out[3] = b3 ^ (~b4 & b0);
    out[4] = b4 ^ (~b0 & b1);
  };
  row(e, a[0] ^ d0, rol(a[6] ^ d1, 44), rol(a[12] ^ d2, 43), rol(a[18] ^ d3, 21),
      rol(a[24] ^ d4, 14));
  e[0] ^= rc;
  row(e + 5, rol(a[3] ^ d3, 28), rol(a[9] ^ d4, 20), rol(a[10] ^ d0, 3), rol(a[16] ^ d1, 45),
      rol(a[22] ^ d2, 61));
  row(e + 10, rol(a[1] ^ d1, 1), rol(a[7] ^ d2, 6), rol(a[13] ^ d3, 25), rol(a[19] ^ d4, 8),
      rol(a[20] ^ d0, 18));
  row(e + 15, rol(a[4] ^ d4, 27), rol(a[5] ^ d0, 36), rol(a[11] ^ d1, 10), rol(a[17] ^ d2, 15),
      rol(a[23] ^ d3, 56));
  row(e + 20, rol(a[2] ^ d2, 62), rol(a[8] ^ d3, 55), rol(a[14] ^ d4, 39), rol(a[15] ^ d0, 41),
      rol(a[21] ^ d1, 2));
}

// The 24 rounds, two at a time between the state and a scratch copy.
[[gnu::always_inline]] inline void keccak_rounds(std::array<uint64_t, 25>& s) {
  uint64_t e[25];
  for (int round = 0; round < 24; round += 2) {
    keccak_round(s.data(), e, kKeccakRoundConstants[round]);
    keccak_round(e, s.data(), kKeccakRoundConstants[round + 1]);
  }
}

#if defined(__x86_64__)
// The same rounds where the processor has andn (BMI1) and rorx (BMI2): chi's ~b & c and the
// rotations each become one instruction that leaves its inputs intact, a third fewer in all.
[[gnu::target("bmi,bmi2")]] void keccak_f1600_bmi(std::array<uint64_t, 25>& state) {
  keccak_rounds(state);
}
#endif

using Permutation = void (*)(std::array<uint64_t, 25>&);

Permutation select_permutation() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2")) return keccak_f1600_bmi;
#endif
  return keccak_f1600_portable;
}

}  // namespace

void keccak_f1600_portable(std::array<uint64_t, 25>& state) { keccak_rounds(state); }

void keccak_f1600(std::array<uint64_t, 25>& state) {
  static const Permutation selected = select_permutation();
  selected(state);
}

}  // namespace detail

namespace {

uint8_t* state_bytes(std::array<uint64_t, 25>& state) {
  return reinterpret_cast<uint8_t*>(state.data());
}

}  // namespace

KeccakSponge::~KeccakSponge() { detail::wipe(state_.data(), sizeof(state_)); }

void KeccakSponge::absorb(std::span<const uint8_t> data) {
  if (squeezing_) fatal_error("absorb after squeeze");
  uint8_t* bytes = state_bytes(state_);
  while (!data.empty()) {
    if (offset_ == 0 && data.size() >= rate_) {
      // Whole blocks: XOR lane by lane.
      for (size_t lane = 0; lane < rate_ / 8; ++lane) {
        uint64_t v;
        std::memcpy(&v, data.data() + 8 * lane, 8);
        state_[lane] ^= v;
      }
      detail::keccak_f1600(state_);
      data = data.subspan(rate_);
      continue;
    }
    const size_t take = std::min(rate_ - offset_, data.size());
    for (size_t i = 0; i < take; ++i) bytes[offset_ + i] ^= data[i];
    offset_ += take;
    data = data.subspan(take);
    if (offset_ == rate_) {
      detail::keccak_f1600(state_);
      offset_ = 0;
    }
  }
}

void KeccakSponge::finish_absorbing() {
  uint8_t* bytes = state_bytes(state_);
  bytes[offset_] ^= domain_;
  bytes[rate_ - 1] ^= 0x80;
  detail::keccak_f1600(state_);
  offset_ = 0;
  squeezing_ = true;
}

void KeccakSponge::squeeze(std::span<uint8_t> out) {
  if (!squeezing_) finish_absorbing();
  const uint8_t* bytes = state_bytes(state_);
  while (!out.empty()) {
    if (offset_ == rate_) {
      detail::keccak_f1600(state_);
      offset_ = 0;
    }
    const size_t take = std::min(rate_ - offset_, out.size());
    std::memcpy(out.data(), bytes + offset_, take);
    offset_ += take;
    out = out.subspan(take);
  }
}

void KeccakSponge::squeeze_blocks(std::span<uint8_t> out) {
  if (!squeezing_) finish_absorbing();
  if (offset_ != 0 && offset_ != rate_) {
    squeeze(out);
    return;
  }
  const uint8_t* bytes = state_bytes(state_);
  // A fresh sponge holds its first output block already; later blocks need a permutation first.
  bool permute = offset_ == rate_;
  while (out.size() >= rate_) {
    if (permute) detail::keccak_f1600(state_);
    permute = true;
    std::memcpy(out.data(), bytes, rate_);
    out = out.subspan(rate_);
    offset_ = rate_;
  }
  if (!out.empty()) squeeze(out);
}

}  // namespace kzr::crypto
