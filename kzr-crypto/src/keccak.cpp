#include "kzr/crypto/keccak.h"

#include <openssl/crypto.h>

#include <bit>
#include <cstring>

#include "keccak_f1600.h"
#include "kzr/crypto/fatal.h"

static_assert(std::endian::native == std::endian::little,
              "lanes are read from bytes in little-endian order");

namespace kzr::crypto {
namespace detail {
namespace {

inline uint64_t rol(uint64_t v, int n) { return std::rotl(v, n); }

}  // namespace

// One round written out lane by lane: theta, then rho and pi fused into the load of each
// lane, then chi row by row, then iota. Names follow the lane coordinates (a<x><y>).
void keccak_f1600(std::array<uint64_t, 25>& s) {
  uint64_t a00 = s[0], a10 = s[1], a20 = s[2], a30 = s[3], a40 = s[4];
  uint64_t a01 = s[5], a11 = s[6], a21 = s[7], a31 = s[8], a41 = s[9];
  uint64_t a02 = s[10], a12 = s[11], a22 = s[12], a32 = s[13], a42 = s[14];
  uint64_t a03 = s[15], a13 = s[16], a23 = s[17], a33 = s[18], a43 = s[19];
  uint64_t a04 = s[20], a14 = s[21], a24 = s[22], a34 = s[23], a44 = s[24];

  for (int round = 0; round < 24; ++round) {
    const uint64_t c0 = a00 ^ a01 ^ a02 ^ a03 ^ a04;
    const uint64_t c1 = a10 ^ a11 ^ a12 ^ a13 ^ a14;
    const uint64_t c2 = a20 ^ a21 ^ a22 ^ a23 ^ a24;
    const uint64_t c3 = a30 ^ a31 ^ a32 ^ a33 ^ a34;
    const uint64_t c4 = a40 ^ a41 ^ a42 ^ a43 ^ a44;
    const uint64_t d0 = c4 ^ rol(c1, 1);
    const uint64_t d1 = c0 ^ rol(c2, 1);
    const uint64_t d2 = c1 ^ rol(c3, 1);
    const uint64_t d3 = c2 ^ rol(c4, 1);
    const uint64_t d4 = c3 ^ rol(c0, 1);

    // b<x><y> = rol(a<x'><y'> ^ d<x'>, r[x'][y']) where (x, y) = (y', 2x' + 3y').
    const uint64_t b00 = a00 ^ d0;
    const uint64_t b01 = rol(a30 ^ d3, 28);
    const uint64_t b02 = rol(a10 ^ d1, 1);
    const uint64_t b03 = rol(a40 ^ d4, 27);
    const uint64_t b04 = rol(a20 ^ d2, 62);
    const uint64_t b10 = rol(a11 ^ d1, 44);
    const uint64_t b11 = rol(a41 ^ d4, 20);
    const uint64_t b12 = rol(a21 ^ d2, 6);
    const uint64_t b13 = rol(a01 ^ d0, 36);
    const uint64_t b14 = rol(a31 ^ d3, 55);
    const uint64_t b20 = rol(a22 ^ d2, 43);
    const uint64_t b21 = rol(a02 ^ d0, 3);
    const uint64_t b22 = rol(a32 ^ d3, 25);
    const uint64_t b23 = rol(a12 ^ d1, 10);
    const uint64_t b24 = rol(a42 ^ d4, 39);
    const uint64_t b30 = rol(a33 ^ d3, 21);
    const uint64_t b31 = rol(a13 ^ d1, 45);
    const uint64_t b32 = rol(a43 ^ d4, 8);
    const uint64_t b33 = rol(a23 ^ d2, 15);
    const uint64_t b34 = rol(a03 ^ d0, 41);
    const uint64_t b40 = rol(a44 ^ d4, 14);
    const uint64_t b41 = rol(a24 ^ d2, 61);
    const uint64_t b42 = rol(a04 ^ d0, 18);
    const uint64_t b43 = rol(a34 ^ d3, 56);
    const uint64_t b44 = rol(a14 ^ d1, 2);

    a00 = b00 ^ (~b10 & b20) ^ kKeccakRoundConstants[round];
    a10 = b10 ^ (~b20 & b30);
    a20 = b20 ^ (~b30 & b40);
    a30 = b30 ^ (~b40 & b00);
    a40 = b40 ^ (~b00 & b10);
    a01 = b01 ^ (~b11 & b21);
    a11 = b11 ^ (~b21 & b31);
    a21 = b21 ^ (~b31 & b41);
    a31 = b31 ^ (~b41 & b01);
    a41 = b41 ^ (~b01 & b11);
    a02 = b02 ^ (~b12 & b22);
    a12 = b12 ^ (~b22 & b32);
    a22 = b22 ^ (~b32 & b42);
    a32 = b32 ^ (~b42 & b02);
    a42 = b42 ^ (~b02 & b12);
    a03 = b03 ^ (~b13 & b23);
    a13 = b13 ^ (~b23 & b33);
    a23 = b23 ^ (~b33 & b43);
    a33 = b33 ^ (~b43 & b03);
    a43 = b43 ^ (~b03 & b13);
    a04 = b04 ^ (~b14 & b24);
    a14 = b14 ^ (~b24 & b34);
    a24 = b24 ^ (~b34 & b44);
    a34 = b34 ^ (~b44 & b04);
    a44 = b44 ^ (~b04 & b14);
  }

  s = {a00, a10, a20, a30, a40, a01, a11, a21, a31, a41, a02, a12, a22,
       a32, a42, a03, a13, a23, a33, a43, a04, a14, a24, a34, a44};
}

}  // namespace detail

namespace {

uint8_t* state_bytes(std::array<uint64_t, 25>& state) {
  return reinterpret_cast<uint8_t*>(state.data());
}

}  // namespace

KeccakSponge::~KeccakSponge() { OPENSSL_cleanse(state_.data(), sizeof(state_)); }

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
