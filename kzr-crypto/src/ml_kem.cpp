#include "ml_kem.h"

#include <cstring>

#include "constant_time.h"
#include "keccak_x4.h"
#include "kzr/crypto/fatal.h"
#include "kzr/crypto/keccak.h"
#include "poly_kernels.h"
#include "wipe.h"

namespace kzr::crypto::mlkem {
namespace {

using detail::ml_kem_kernels;
using detail::Wiped;

using PolyVec = std::array<Poly, kK>;

// ---- hash functions of FIPS 203 ----------------------------------------------------------------

// G: SHA3-512 over the concatenated parts, split into two 32-byte halves.
void g_hash(std::span<const uint8_t> a, std::span<const uint8_t> b, std::span<uint8_t, 32> first,
            std::span<uint8_t, 32> second) {
  Wiped<Sha3_512::Digest> digest;
  digest.value = Sha3_512().absorb(a).absorb(b).finish();
  std::memcpy(first.data(), digest.value.data(), 32);
  std::memcpy(second.data(), digest.value.data() + 32, 32);
}

std::array<uint8_t, 32> h_hash(std::span<const uint8_t> data) {
  return Sha3_256().absorb(data).finish();
}

constexpr uint8_t kShakeDomain = 0x1f;
constexpr uint8_t kSha3Domain = 0x06;

// ---- sampling, on the four-way sponges ---------------------------------------------------------

using Matrix = std::array<PolyVec, kK>;
using detail::SpongeJob;

// SampleNTT's rejection sampling of one matrix entry, block by block (168 is a multiple of 3,
// so no group straddles two blocks).
struct EntrySampler {
  int16_t* out = nullptr;
  int filled = 0;
  int blocks = 0;

  static bool take(void* self, std::span<const uint8_t> block) {
    EntrySampler& s = *static_cast<EntrySampler*>(self);
    // The bound only keeps a broken XOF from looping forever: each block adds coefficients
    // with overwhelming probability.
    if (++s.blocks > 1000) fatal_error("rejection sampling did not terminate");
    s.filled = ml_kem_kernels().rej_uniform(s.out, s.filled, block.data(), block.size());
    return s.filled == kN;
  }
};

// Â, or its transpose, from rho: Â[i][j] = SampleNTT(rho ‖ j ‖ i), one job per entry.
class MatrixSampling {
 public:
  MatrixSampling(std::span<const uint8_t, 32> rho, bool transposed, Matrix& a) : rho_(rho) {
    for (int n = 0; n < kK * kK; ++n) {
      const auto i = static_cast<uint8_t>(n / kK), j = static_cast<uint8_t>(n % kK);
      index_[n] = transposed ? std::array<uint8_t, 2>{i, j} : std::array<uint8_t, 2>{j, i};
      samplers_[n].out = a[i][j].c.data();
    }
  }

  static constexpr int kJobs = kK * kK;
  SpongeJob job(int n) {
    return {rho_, index_[n], Shake128::kRate, kShakeDomain, EntrySampler::take, &samplers_[n]};
  }

 private:
  std::span<const uint8_t, 32> rho_;
  std::array<std::array<uint8_t, 2>, kK * kK> index_;
  std::array<EntrySampler, kK * kK> samplers_;
};

// SamplePolyCBD_2(PRF_2(seed, first_nonce + i)) for i < kCount; PRF_2(s, b) = SHAKE256(s ‖ b, 128)
// fits in one block. The jobs fill the PRF outputs, finish() turns them into polynomials.
template <int kCount>
class NoiseSampling {
 public:
  NoiseSampling(std::span<const uint8_t, 32> seed, uint8_t first_nonce) : seed_(seed) {
    for (int i = 0; i < kCount; ++i) {
      nonce_[i] = static_cast<uint8_t>(first_nonce + i);
      output_[i].out = bytes_.value[i];
    }
  }

  static constexpr int kJobs = kCount;
  SpongeJob job(int i) {
    return detail::fixed_output_job(seed_, std::span<const uint8_t>(&nonce_[i], 1), Shake256::kRate,
                                    kShakeDomain, output_[i]);
  }

  void finish(Poly* out) const {
    for (int i = 0; i < kCount; ++i) ml_kem_kernels().cbd2(out[i].c.data(), bytes_.value[i].data());
  }

 private:
  std::span<const uint8_t, 32> seed_;
  std::array<uint8_t, kCount> nonce_;
  Wiped<std::array<std::array<uint8_t, 128>, kCount>> bytes_;
  std::array<detail::FixedOutput, kCount> output_;
};

// ---- polynomial helpers ------------------------------------------------------------------------

void ntt(Poly& p) { ml_kem_kernels().ntt(p.c.data()); }
void inverse_ntt(Poly& p) { ml_kem_kernels().inverse_ntt(p.c.data()); }

// out = sum over i < k of a[i] ∘ b[i].
void dot(Poly& out, const Poly* a, const Poly* b) {
  const int16_t* pa[kK];
  const int16_t* pb[kK];
  for (int i = 0; i < kK; ++i) {
    pa[i] = a[i].c.data();
    pb[i] = b[i].c.data();
  }
  ml_kem_kernels().dot(out.c.data(), pa, pb, kK);
}

void decode12(const uint8_t* in, Poly& p) { (void)ml_kem_kernels().decode12(p.c.data(), in); }

void compress_encode(const Poly& p, int d, uint8_t* out) {
  ml_kem_kernels().compress_encode(out, p.c.data(), d);
}

void decode_decompress(const uint8_t* in, int d, Poly& p) {
  ml_kem_kernels().decode_decompress(p.c.data(), in, d);
}

void add(Poly& p, const Poly& other) {
  for (int i = 0; i < kN; ++i) p.c[i] = static_cast<int16_t>(p.c[i] + other.c[i]);
}

// K-PKE.Encrypt(ek, m, r), with Â's transpose already sampled from ek's seed.
void pke_encrypt(std::span<const uint8_t, kEncapsulationKeyBytes> ek, const Matrix& a_t,
                 std::span<const uint8_t, 32> m, std::span<const uint8_t, 32> r,
                 Ciphertext& ciphertext) {
  PolyVec t_hat;  // from the public key
  struct Secret {
    // y (nonces 0..3, turned into ŷ in place), e1 (4..7) and e2 (8).
    std::array<Poly, 2 * kK + 1> noise;
    Poly u;
  };
  Wiped<Secret> work;
  auto& [noise, u] = work.value;
  const Poly* y_hat = noise.data();
  const Poly* e = noise.data() + kK;

  for (int i = 0; i < kK; ++i) decode12(ek.data() + kPolyBytes * i, t_hat[i]);
  {
    NoiseSampling<2 * kK + 1> sampling(r, 0);
    detail::run_samplings(nullptr, sampling);
    sampling.finish(noise.data());
  }
  for (int i = 0; i < kK; ++i) ntt(noise[i]);
  for (int i = 0; i < kK; ++i) {
    dot(u, a_t[i].data(), y_hat);
    inverse_ntt(u);
    add(u, e[i]);
    compress_encode(u, kDu, ciphertext.data() + 32 * kDu * i);
  }
  dot(u, t_hat.data(), y_hat);
  inverse_ntt(u);
  add(u, e[kK]);
  Poly& message = noise[2 * kK];            // e2 is added; its place takes the message
  decode_decompress(m.data(), 1, message);  // the message bits as 0 or (q + 1) / 2
  add(u, message);
  compress_encode(u, kDv, ciphertext.data() + 32 * kDu * kK);
}

// K-PKE.Decrypt(dk_PKE, c).
void pke_decrypt(std::span<const uint8_t, kK * kPolyBytes> dk_pke,
                 std::span<const uint8_t, kCiphertextBytes> ciphertext, std::span<uint8_t, 32> m) {
  struct Work {
    PolyVec u_hat;
    PolyVec s_hat;
    Poly w;
    Poly v;
  };
  Wiped<Work> work;
  auto& [u_hat, s_hat, w, v] = work.value;
  for (int i = 0; i < kK; ++i) {
    decode_decompress(ciphertext.data() + 32 * kDu * i, kDu, u_hat[i]);
    ntt(u_hat[i]);
    decode12(dk_pke.data() + kPolyBytes * i, s_hat[i]);
  }
  decode_decompress(ciphertext.data() + 32 * kDu * kK, kDv, v);
  dot(w, s_hat.data(), u_hat.data());
  inverse_ntt(w);
  for (int i = 0; i < kN; ++i) v.c[i] = static_cast<int16_t>(v.c[i] - w.c[i]);
  compress_encode(v, 1, m.data());
}

}  // namespace

void sample_ntt(std::span<const uint8_t, 32> rho, uint8_t j, uint8_t i, Poly& out) {
  Shake128 xof;
  xof.absorb(rho);
  const uint8_t index[2] = {j, i};
  xof.absorb(index);
  uint8_t buf[Shake128::kRate];
  int n = 0;
  for (int blocks = 0; n < kN; ++blocks) {
    if (blocks == 1000) fatal_error("rejection sampling did not terminate");
    xof.squeeze_blocks(buf);
    n = ml_kem_kernels().rej_uniform(out.c.data(), n, buf, sizeof(buf));
  }
}

void encode12(const Poly& p, uint8_t* out) { ml_kem_kernels().encode12(out, p.c.data()); }

void keygen_internal(std::span<const uint8_t, 32> d, std::span<const uint8_t, 32> z,
                     EncapsulationKey& ek, DecapsulationKey& dk, KeyGenVariant variant) {
  // rho and the matrix become public with ek; the rest is wiped.
  std::array<uint8_t, 32> rho;
  Matrix a;
  struct Work {
    std::array<uint8_t, 32> sigma;
    std::array<Poly, 2 * kK> noise;  // s (nonces 0..3) and e (4..7), turned into ŝ and ê
    Poly t;
  };
  Wiped<Work> work;
  auto& [sigma, noise, t] = work.value;
  const Poly* s_hat = noise.data();
  const Poly* e_hat = noise.data() + kK;

  const uint8_t k = kK;
  const size_t k_bytes = variant == KeyGenVariant::Fips203 ? 1 : 0;
  g_hash(d, std::span<const uint8_t>(&k, k_bytes), rho, sigma);
  {
    MatrixSampling matrix(rho, false, a);
    NoiseSampling<2 * kK> sampling(sigma, 0);
    detail::run_samplings(nullptr, matrix, sampling);
    sampling.finish(noise.data());
  }
  for (auto& p : noise) ntt(p);
  for (int i = 0; i < kK; ++i) {
    dot(t, a[i].data(), s_hat);
    // The products carry a factor 2^-16, which the scaling removes.
    ml_kem_kernels().scale_add(t.c.data(), t.c.data(), e_hat[i].c.data());
    encode12(t, ek.data() + kPolyBytes * i);
  }
  std::memcpy(ek.data() + kK * kPolyBytes, rho.data(), 32);

  for (int i = 0; i < kK; ++i) encode12(noise[i], dk.data() + kPolyBytes * i);
  uint8_t* rest = dk.data() + kK * kPolyBytes;
  std::memcpy(rest, ek.data(), kEncapsulationKeyBytes);
  const auto h = h_hash(ek);
  std::memcpy(rest + kEncapsulationKeyBytes, h.data(), 32);
  std::memcpy(rest + kEncapsulationKeyBytes + 32, z.data(), 32);
}

bool encapsulation_key_valid(std::span<const uint8_t, kEncapsulationKeyBytes> ek) {
  bool valid = true;
  Poly p;
  for (int i = 0; i < kK; ++i)
    valid &= ml_kem_kernels().decode12(p.c.data(), ek.data() + kPolyBytes * i);
  return valid;
}

void encaps_internal(std::span<const uint8_t, kEncapsulationKeyBytes> ek,
                     std::span<const uint8_t, 32> m, SharedSecret& key, Ciphertext& ciphertext) {
  // H(ek) beside the sampling of the matrix, which needs only ek's seed.
  std::array<uint8_t, 32> h;
  Matrix a_t;
  {
    detail::FixedOutput h_output{h};
    const SpongeJob hash = detail::fixed_output_job(ek, {}, Sha3_256::kRate, kSha3Domain, h_output);
    MatrixSampling matrix(ek.last<32>(), true, a_t);
    detail::run_samplings(&hash, matrix);
  }
  Wiped<std::array<uint8_t, 32>> r;
  g_hash(m, h, key, r.value);
  pke_encrypt(ek, a_t, m, r.value, ciphertext);
}

void decaps_internal(std::span<const uint8_t, kDecapsulationKeyBytes> dk,
                     std::span<const uint8_t, kCiphertextBytes> ciphertext, SharedSecret& key) {
  const auto dk_pke = dk.first<kK * kPolyBytes>();
  const auto ek = dk.subspan<kK * kPolyBytes, kEncapsulationKeyBytes>();
  const auto h = dk.subspan<kK * kPolyBytes + kEncapsulationKeyBytes, 32>();
  const auto z = dk.last<32>();

  struct Work {
    std::array<uint8_t, 32> m;
    std::array<uint8_t, 32> r;
    SharedSecret candidate;
    SharedSecret rejection;
    Ciphertext reencrypted;
  };
  Wiped<Work> work;
  auto& [m, r, candidate, rejection, reencrypted] = work.value;

  pke_decrypt(dk_pke, ciphertext, m);
  g_hash(m, h, candidate, r);
  // J(z ‖ c) beside the sampling of the matrix for the re-encryption.
  Matrix a_t;
  {
    detail::FixedOutput j_output{rejection};
    const SpongeJob j =
        detail::fixed_output_job(z, ciphertext, Shake256::kRate, kShakeDomain, j_output);
    MatrixSampling matrix(ek.last<32>(), true, a_t);
    detail::run_samplings(&j, matrix);
  }
  pke_encrypt(ek, a_t, m, r, reencrypted);

  // Constant-time comparison and selection: no branch or early exit depends on where, or
  // whether, the ciphertexts differ. The barrier keeps the compiler from seeing that the mask is
  // all zeros or all ones, which would let it turn the selection into a branch.
  uint32_t difference = 0;
  for (size_t i = 0; i < kCiphertextBytes; ++i) difference |= ciphertext[i] ^ reencrypted[i];
  const uint8_t use_rejection =
      detail::value_barrier(static_cast<uint8_t>(0u - ((difference + 0xff) >> 8)));
  for (size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<uint8_t>(candidate[i] ^ (use_rejection & (candidate[i] ^ rejection[i])));
  }
}

}  // namespace kzr::crypto::mlkem
