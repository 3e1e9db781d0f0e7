#include "ml_kem.h"

#include <cstring>

#include "constant_time.h"
#include "keccak_x4.h"
#include "kzr/crypto/fatal.h"
#include "kzr/crypto/keccak.h"
#include "ml_kem_field.h"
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

// out[i] = SamplePolyCBD_2(PRF_2(seed, first_nonce + i)) for i < count, four PRFs at a time;
// PRF_2(s, b) = SHAKE256(s ‖ b, 128) fits in one block.
void sample_cbd2(std::span<const uint8_t, 32> seed, uint8_t first_nonce, Poly* out, int count) {
  Wiped<std::array<std::array<uint8_t, Shake256::kRate>, 4>> buf;
  auto& b = buf.value;
  for (int first = 0; first < count; first += 4) {
    std::array<std::array<uint8_t, 2>, 4> nonces{};
    for (int k = 0; k < 4; ++k) nonces[k][0] = static_cast<uint8_t>(first_nonce + first + k);
    detail::Shake256X4 prf(seed, nonces, 1);
    prf.squeeze_blocks({b[0].data(), b[1].data(), b[2].data(), b[3].data()}, 1);
    for (int k = 0; k < 4 && first + k < count; ++k) {
      ml_kem_kernels().cbd2(out[first + k].c.data(), b[k].data());
    }
  }
}

// ---- polynomial helpers ------------------------------------------------------------------------

void ntt(Poly& p) { ml_kem_kernels().ntt(p.c.data()); }
void inverse_ntt(Poly& p) { ml_kem_kernels().inverse_ntt(p.c.data()); }

void dot(Poly& out, const PolyVec& a, const PolyVec& b) {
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

int parse_uniform(const uint8_t* buf, size_t len, Poly& out, int filled) {
  return ml_kem_kernels().rej_uniform(out.c.data(), filled, buf, len);
}

void add(Poly& p, const Poly& other) {
  for (int i = 0; i < kN; ++i) p.c[i] = static_cast<int16_t>(p.c[i] + other.c[i]);
}

// Â, or its transpose, from rho, four entries at a time. 168 is a multiple of 3, so no group
// straddles two blocks.
void expand_matrix(std::span<const uint8_t, 32> rho, bool transposed, std::array<PolyVec, kK>& a) {
  constexpr size_t kFirstBlocks = 3;  // 336 candidates, 81% accepted
  std::array<std::array<uint8_t, kFirstBlocks * Shake128::kRate>, 4> buf;
  static_assert(kK * kK % 4 == 0);
  for (int first = 0; first < kK * kK; first += 4) {
    std::array<std::array<uint8_t, 2>, 4> index;
    std::array<Poly*, 4> out;
    for (int k = 0; k < 4; ++k) {
      const int i = (first + k) / kK, j = (first + k) % kK;
      // Â[i][j] = SampleNTT(rho ‖ j ‖ i); the transpose swaps the two bytes.
      index[k] = transposed ? std::array<uint8_t, 2>{uint8_t(i), uint8_t(j)}
                            : std::array<uint8_t, 2>{uint8_t(j), uint8_t(i)};
      out[k] = &a[i][j];
    }
    detail::Shake128X4 xof(rho, index, 2);
    xof.squeeze_blocks({buf[0].data(), buf[1].data(), buf[2].data(), buf[3].data()}, kFirstBlocks);
    std::array<int, 4> filled;
    for (int k = 0; k < 4; ++k) filled[k] = parse_uniform(buf[k].data(), buf[k].size(), *out[k], 0);
    // The bound only keeps a broken XOF from looping forever: each block adds coefficients
    // with overwhelming probability.
    for (int extra = 0;; ++extra) {
      if (filled[0] == kN && filled[1] == kN && filled[2] == kN && filled[3] == kN) break;
      if (extra == 1000) fatal_error("rejection sampling did not terminate");
      xof.squeeze_blocks({buf[0].data(), buf[1].data(), buf[2].data(), buf[3].data()}, 1);
      for (int k = 0; k < 4; ++k) {
        if (filled[k] < kN) {
          filled[k] = parse_uniform(buf[k].data(), Shake128::kRate, *out[k], filled[k]);
        }
      }
    }
  }
}

// K-PKE.Encrypt(ek, m, r).
void pke_encrypt(std::span<const uint8_t, kEncapsulationKeyBytes> ek,
                 std::span<const uint8_t, 32> m, std::span<const uint8_t, 32> r,
                 Ciphertext& ciphertext) {
  // The matrix and t̂ come from the public key; the rest is wiped.
  struct Public {
    std::array<PolyVec, kK> a_t;
    PolyVec t_hat;
  };
  struct Secret {
    PolyVec y_hat;
    std::array<Poly, kK + 1> e;
    Poly u;
  };
  Public known;
  auto& [a_t, t_hat] = known;
  Wiped<Secret> work;
  auto& [y_hat, e, u] = work.value;

  for (int i = 0; i < kK; ++i) decode12(ek.data() + kPolyBytes * i, t_hat[i]);
  expand_matrix(ek.last<32>(), true, a_t);

  // y uses nonces 0..3, e1 4..7 and e2 8.
  sample_cbd2(r, 0, y_hat.data(), kK);
  for (int i = 0; i < kK; ++i) ntt(y_hat[i]);
  sample_cbd2(r, kK, e.data(), kK + 1);
  for (int i = 0; i < kK; ++i) {
    dot(u, a_t[i], y_hat);
    inverse_ntt(u);
    add(u, e[i]);
    compress_encode(u, kDu, ciphertext.data() + 32 * kDu * i);
  }
  dot(u, t_hat, y_hat);
  inverse_ntt(u);
  add(u, e[kK]);
  decode_decompress(m.data(), 1, e[kK]);  // the message bits as 0 or (q + 1) / 2
  add(u, e[kK]);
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
  dot(w, s_hat, u_hat);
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
    n = parse_uniform(buf, sizeof(buf), out, n);
  }
}

void encode12(const Poly& p, uint8_t* out) { ml_kem_kernels().encode12(out, p.c.data()); }

void keygen_internal(std::span<const uint8_t, 32> d, std::span<const uint8_t, 32> z,
                     EncapsulationKey& ek, DecapsulationKey& dk, KeyGenVariant variant) {
  // rho and the matrix become public with ek; the rest is wiped.
  std::array<uint8_t, 32> rho;
  std::array<PolyVec, kK> a;
  struct Work {
    std::array<uint8_t, 32> sigma;
    PolyVec s_hat;
    PolyVec e_hat;
    Poly t;
  };
  Wiped<Work> work;
  auto& [sigma, s_hat, e_hat, t] = work.value;

  const uint8_t k = kK;
  const size_t k_bytes = variant == KeyGenVariant::Fips203 ? 1 : 0;
  g_hash(d, std::span<const uint8_t>(&k, k_bytes), rho, sigma);
  expand_matrix(rho, false, a);
  sample_cbd2(sigma, 0, s_hat.data(), kK);
  sample_cbd2(sigma, kK, e_hat.data(), kK);
  for (int i = 0; i < kK; ++i) {
    ntt(s_hat[i]);
    ntt(e_hat[i]);
  }
  for (int i = 0; i < kK; ++i) {
    dot(t, a[i], s_hat);
    // The products carry a factor 2^-16, which the scaling removes.
    ml_kem_kernels().scale_add(t.c.data(), t.c.data(), e_hat[i].c.data());
    encode12(t, ek.data() + kPolyBytes * i);
  }
  std::memcpy(ek.data() + kK * kPolyBytes, rho.data(), 32);

  for (int i = 0; i < kK; ++i) encode12(s_hat[i], dk.data() + kPolyBytes * i);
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
  Wiped<std::array<uint8_t, 32>> r;
  const auto h = h_hash(ek);
  g_hash(m, h, key, r.value);
  pke_encrypt(ek, m, r.value, ciphertext);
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
  Shake256 j;
  j.absorb(z);
  j.absorb(ciphertext);
  j.squeeze(rejection);
  pke_encrypt(ek, m, r, reencrypted);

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
