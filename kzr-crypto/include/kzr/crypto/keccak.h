// Keccak-f[1600] sponges: SHA3-256, SHA3-512 (FIPS 202) and the extendable-output functions
// SHAKE128 and SHAKE256, all incremental.
//
// A sponge absorbs any number of byte strings; the first squeeze pads the input, and later
// squeezes continue the same output stream (so reading 3 bytes then 5 gives the same 8 bytes as
// reading 8 at once). Absorbing after the first squeeze is a programming error and ends the
// process. The state is wiped when a sponge is destroyed. A sponge is a plain value: copy it to
// fork a stream; use one instance from one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kzr::crypto {

// The sponge construction over Keccak-f[1600] with a rate in bytes and the domain-separation
// bits of FIPS 202 (0x06 for SHA3, 0x1f for SHAKE), padding included.
class KeccakSponge {
 public:
  KeccakSponge(size_t rate, uint8_t domain) : rate_(rate), domain_(domain) {}
  KeccakSponge(const KeccakSponge&) = default;
  KeccakSponge& operator=(const KeccakSponge&) = default;
  ~KeccakSponge();

  void absorb(std::span<const uint8_t> data);
  void squeeze(std::span<uint8_t> out);
  // Squeezes whole rate-sized blocks straight into `out` (its size a multiple of the rate) when
  // no partial block is pending; the fast path of the samplers. Same stream as squeeze().
  void squeeze_blocks(std::span<uint8_t> out);

  [[nodiscard]] size_t rate() const { return rate_; }

 private:
  void finish_absorbing();

  std::array<uint64_t, 25> state_{};
  size_t rate_;
  size_t offset_ = 0;  // bytes absorbed into, or squeezed from, the current block
  uint8_t domain_;
  bool squeezing_ = false;
};

class Shake128 : public KeccakSponge {
 public:
  static constexpr size_t kRate = 168;
  Shake128() : KeccakSponge(kRate, 0x1f) {}
};

class Shake256 : public KeccakSponge {
 public:
  static constexpr size_t kRate = 136;
  Shake256() : KeccakSponge(kRate, 0x1f) {}
};

// SHA3 with a fixed digest size; finish() may be called once.
template <size_t kDigestSize>
class Sha3 {
 public:
  static constexpr size_t kRate = 200 - 2 * kDigestSize;
  using Digest = std::array<uint8_t, kDigestSize>;

  Sha3& absorb(std::span<const uint8_t> data) {
    sponge_.absorb(data);
    return *this;
  }
  [[nodiscard]] Digest finish() {
    Digest out;
    sponge_.squeeze(out);
    return out;
  }

 private:
  KeccakSponge sponge_{kRate, 0x06};
};

using Sha3_256 = Sha3<32>;
using Sha3_512 = Sha3<64>;

}  // namespace kzr::crypto
