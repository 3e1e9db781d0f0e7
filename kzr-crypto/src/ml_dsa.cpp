#include "ml_dsa.h"

#include <openssl/crypto.h>

#include <cstring>
#include <memory>

#include "bit_packing.h"
#include "constant_time.h"
#include "keccak_x4.h"
#include "kzr/crypto/fatal.h"
#include "kzr/crypto/keccak.h"
#include "poly_kernels.h"
#include "wipe.h"

namespace kzr::crypto::mldsa {
namespace {

using detail::ml_dsa_kernels;

using detail::Wiped;

// ---- bit packing -----------------------------------------------------------------------------

// BitPack(w, a, b): stores b - w_i.
void pack_offset(const Poly& p, int32_t b, int bits, uint8_t* out) {
  Poly t;
  for (int i = 0; i < kN; ++i) t.c[i] = b - p.c[i];
  detail::pack_bits(t.c.data(), bits, out);
  detail::wipe(&t, sizeof(t));
}

// ---- sampling ----------------------------------------------------------------------------------

using detail::SpongeJob;
using Parser = int (*)(int32_t* out, int filled, const uint8_t* buf, size_t len);
constexpr uint8_t kShakeDomain = 0x1f;

// RejNTTPoly or RejBoundedPoly, block by block (168 and 136 are multiples of 3 and 1, so no
// group straddles two blocks).
struct RejectionSampler {
  int32_t* out = nullptr;
  Parser parse = nullptr;
  int filled = 0;
  int blocks = 0;

  static bool take(void* self, std::span<const uint8_t> block) {
    RejectionSampler& s = *static_cast<RejectionSampler*>(self);
    // Each block adds coefficients with overwhelming probability; the bound only keeps a broken
    // XOF from looping forever.
    if (++s.blocks > 1000) fatal_error("rejection sampling did not terminate");
    s.filled = s.parse(s.out, s.filled, block.data(), block.size());
    return s.filled == kN;
  }
};

// Polynomials sampled by rejection from SHAKE(seed ‖ index as two bytes), one job each.
template <int kCount>
class RejectionSampling {
 public:
  static constexpr int kJobs = kCount;

  RejectionSampling(std::span<const uint8_t> seed, size_t rate, Parser parse)
      : seed_(seed), rate_(rate) {
    for (auto& sampler : samplers_) sampler.parse = parse;
  }

  void add(int n, uint16_t index, Poly& out) {
    index_[n] = {static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8)};
    samplers_[n].out = out.c.data();
  }

  SpongeJob job(int n) {
    return {seed_, index_[n], rate_, kShakeDomain, RejectionSampler::take, &samplers_[n]};
  }

 private:
  std::span<const uint8_t> seed_;
  size_t rate_;
  std::array<std::array<uint8_t, 2>, kCount> index_;
  std::array<RejectionSampler, kCount> samplers_;
};

// ExpandA: Â[r][s] = RejNTTPoly(rho ‖ s ‖ r).
class MatrixSampling : public RejectionSampling<kK * kL> {
 public:
  MatrixSampling(std::span<const uint8_t, 32> rho, std::array<std::array<Poly, kL>, kK>& a)
      : RejectionSampling(rho, Shake128::kRate, ml_dsa_kernels().rej_uniform) {
    for (int r = 0; r < kK; ++r) {
      for (int s = 0; s < kL; ++s) add(kL * r + s, static_cast<uint16_t>(s | (r << 8)), a[r][s]);
    }
  }
};

// ExpandS: s1[r] = RejBoundedPoly(rho′ ‖ r), s2[r] = RejBoundedPoly(rho′ ‖ (r + l)).
class SecretSampling : public RejectionSampling<kL + kK> {
 public:
  SecretSampling(std::span<const uint8_t, 64> rho_prime, std::array<Poly, kL>& s1,
                 std::array<Poly, kK>& s2)
      : RejectionSampling(rho_prime, Shake256::kRate, ml_dsa_kernels().rej_eta) {
    for (int r = 0; r < kL; ++r) add(r, static_cast<uint16_t>(r), s1[r]);
    for (int r = 0; r < kK; ++r) add(kL + r, static_cast<uint16_t>(kL + r), s2[r]);
  }
};

// ExpandMask(rho″, kappa): row r from the first 640 bytes of H(rho″ ‖ (kappa + r) as two
// bytes), 20-bit values.
class MaskSampling {
 public:
  static constexpr int kJobs = kL;

  MaskSampling(std::span<const uint8_t, 64> rho_pp, uint16_t kappa) : rho_pp_(rho_pp) {
    for (int r = 0; r < kL; ++r) {
      const auto n = static_cast<uint16_t>(kappa + r);
      index_[r] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)};
      output_[r].out = bytes_.value[r];
    }
  }

  SpongeJob job(int r) {
    return detail::fixed_output_job(rho_pp_, index_[r], Shake256::kRate, kShakeDomain, output_[r]);
  }

  void finish(std::array<Poly, kL>& y) const {
    for (int r = 0; r < kL; ++r) ml_dsa_kernels().unpack_z(y[r].c.data(), bytes_.value[r].data());
  }

 private:
  std::span<const uint8_t, 64> rho_pp_;
  std::array<std::array<uint8_t, 2>, kL> index_;
  Wiped<std::array<std::array<uint8_t, 640>, kL>> bytes_;
  std::array<detail::FixedOutput, kL> output_;
};

void expand_mask(std::span<const uint8_t, 64> rho_pp, uint16_t kappa, std::array<Poly, kL>& y) {
  MaskSampling mask(rho_pp, kappa);
  detail::run_samplings(nullptr, mask);
  mask.finish(y);
}

// SampleInBall(c̃): tau coefficients of ±1 placed by a Fisher-Yates style walk.
void sample_in_ball(std::span<const uint8_t, kCTildeBytes> c_tilde, Poly& c) {
  Shake256 xof;
  xof.absorb(c_tilde);
  uint8_t buf[Shake256::kRate];
  xof.squeeze_blocks(buf);
  uint64_t signs = 0;
  for (int i = 0; i < 8; ++i) signs |= uint64_t{buf[i]} << (8 * i);
  size_t pos = 8;
  c.c.fill(0);
  for (int i = kN - kTau; i < kN; ++i) {
    int j;
    do {
      if (pos == sizeof(buf)) {
        xof.squeeze_blocks(buf);
        pos = 0;
      }
      j = buf[pos++];
    } while (j > i);
    c.c[i] = c.c[j];
    c.c[j] = 1 - 2 * static_cast<int32_t>(signs & 1);
    signs >>= 1;
  }
}

// ---- polynomial helpers ------------------------------------------------------------------------

void ntt(Poly& p) { ml_dsa_kernels().ntt(p.c.data()); }
void inverse_ntt(Poly& p) { ml_dsa_kernels().inverse_ntt(p.c.data()); }

// out = INTT(sum of a[i] ∘ b[i]).
template <size_t kCount>
void dot(Poly& out, const std::array<Poly, kCount>& a, const std::array<Poly, kCount>& b) {
  const int32_t* pa[kCount];
  const int32_t* pb[kCount];
  for (size_t i = 0; i < kCount; ++i) {
    pa[i] = a[i].c.data();
    pb[i] = b[i].c.data();
  }
  ml_dsa_kernels().dot(out.c.data(), pa, pb, static_cast<int>(kCount));
}

void pointwise(Poly& out, const Poly& a, const Poly& b) {
  const int32_t* pa[1] = {a.c.data()};
  const int32_t* pb[1] = {b.c.data()};
  ml_dsa_kernels().dot(out.c.data(), pa, pb, 1);
}

std::array<uint8_t, kCTildeBytes> commitment_hash(const Mu& mu,
                                                  const std::array<uint8_t, kK * 128>& w1) {
  Shake256 h;
  h.absorb(mu);
  h.absorb(w1);
  std::array<uint8_t, kCTildeBytes> c_tilde;
  h.squeeze(c_tilde);
  return c_tilde;
}

}  // namespace

// ---- key generation ----------------------------------------------------------------------------

void wipe_secrets(ExpandedKey& key) {
  detail::wipe(key.key.data(), key.key.size());
  detail::wipe(key.s1_hat.data(), sizeof(key.s1_hat));
  detail::wipe(key.s2_hat.data(), sizeof(key.s2_hat));
  detail::wipe(key.t0_hat.data(), sizeof(key.t0_hat));
}

void keygen_internal(std::span<const uint8_t, 32> xi, PublicKeyBytes& public_key,
                     ExpandedKey& expanded, SecretKeyBytes* secret_key) {
  Wiped<std::array<uint8_t, 128>> seeds;
  {
    Shake256 h;
    h.absorb(xi);
    const uint8_t kl[2] = {kK, kL};
    h.absorb(kl);
    h.squeeze(seeds.value);
  }
  std::memcpy(expanded.rho.data(), seeds.value.data(), 32);
  const std::span<const uint8_t, 64> rho_prime(seeds.value.data() + 32, 64);
  std::memcpy(expanded.key.data(), seeds.value.data() + 96, 32);

  struct Secrets {
    std::array<Poly, kL> s1;
    std::array<Poly, kK> s2;
    std::array<Poly, kK> t0;
    Poly t;
  };
  Wiped<Secrets> secrets;
  auto& [s1, s2, t0, t] = secrets.value;
  {
    MatrixSampling matrix(expanded.rho, expanded.a_hat);
    SecretSampling secret(rho_prime, s1, s2);
    detail::run_samplings(nullptr, matrix, secret);
  }

  for (int r = 0; r < kL; ++r) {
    expanded.s1_hat[r] = s1[r];
    ntt(expanded.s1_hat[r]);
  }

  std::memcpy(public_key.data(), expanded.rho.data(), 32);
  for (int r = 0; r < kK; ++r) {
    dot(t, expanded.a_hat[r], expanded.s1_hat);
    inverse_ntt(t);
    for (int i = 0; i < kN; ++i) t.c[i] += s2[r].c[i];
    ml_dsa_kernels().power2round(public_key.data() + 32 + 320 * r, t0[r].c.data(), t.c.data());
    expanded.s2_hat[r] = s2[r];
    ntt(expanded.s2_hat[r]);
    expanded.t0_hat[r] = t0[r];
    ntt(expanded.t0_hat[r]);
  }

  expanded.tr = public_key_hash(public_key);

  if (secret_key != nullptr) {
    uint8_t* out = secret_key->data();
    std::memcpy(out, expanded.rho.data(), 32);
    std::memcpy(out + 32, expanded.key.data(), 32);
    std::memcpy(out + 64, expanded.tr.data(), 64);
    out += 128;
    for (int r = 0; r < kL; ++r, out += 96) pack_offset(s1[r], kEta, 3, out);
    for (int r = 0; r < kK; ++r, out += 96) pack_offset(s2[r], kEta, 3, out);
    for (int r = 0; r < kK; ++r, out += 416) pack_offset(t0[r], 1 << (kD - 1), 13, out);
  }
}

std::array<uint8_t, 64> public_key_hash(std::span<const uint8_t, kPublicKeyBytes> pk) {
  Shake256 h;
  h.absorb(pk);
  std::array<uint8_t, 64> tr;
  h.squeeze(tr);
  return tr;
}

Mu message_representative(std::span<const uint8_t, 64> tr, std::span<const uint8_t> message,
                          std::span<const uint8_t> context) {
  if (context.size() > 255) fatal_error("context longer than 255 bytes");
  Shake256 h;
  h.absorb(tr);
  const uint8_t prefix[2] = {0, static_cast<uint8_t>(context.size())};
  h.absorb(prefix);
  h.absorb(context);
  h.absorb(message);
  Mu mu;
  h.squeeze(mu);
  return mu;
}

// ---- signing -----------------------------------------------------------------------------------

void sign_internal(const ExpandedKey& key, const Mu& mu, std::span<const uint8_t, 32> rnd,
                   SignatureBytes& signature) {
  Wiped<std::array<uint8_t, 64>> rho_pp;
  {
    Shake256 h;
    h.absorb(key.key);
    h.absorb(rnd);
    h.absorb(mu);
    h.squeeze(rho_pp.value);
  }

  struct Work {
    std::array<Poly, kL> y;
    std::array<Poly, kL> y_hat;
    std::array<Poly, kL> z;
    std::array<Poly, kK> w;
    std::array<uint8_t, kK * 128> w1;
    std::array<Poly, kK> hint;
    Poly c_hat;
    Poly product;
  };
  Wiped<Work> work;
  auto& [y, y_hat, z, w, w1, hint, c_hat, product] = work.value;
  const detail::MlDsaKernels& kernels = ml_dsa_kernels();

  // kappa is encoded in two bytes; running past that would take more than 9000 rejections in a
  // row, which does not happen for any key.
  for (uint32_t kappa = 0; kappa + kL <= 0x10000; kappa += kL) {
    expand_mask(rho_pp.value, static_cast<uint16_t>(kappa), y);
    for (int r = 0; r < kL; ++r) {
      y_hat[r] = y[r];
      ntt(y_hat[r]);
    }
    for (int r = 0; r < kK; ++r) {
      dot(w[r], key.a_hat[r], y_hat);
      inverse_ntt(w[r]);
      kernels.decompose_w1(w1.data() + 128 * r, w[r].c.data());
    }
    const std::array<uint8_t, kCTildeBytes> c_tilde = commitment_hash(mu, w1);
    // SampleInBall branches on c̃ and indexes by it. c̃ is published in the signature when the
    // candidate is accepted; for a rejected one it is a hash output that is thrown away, which
    // (the hash modelled as a random oracle) says nothing about y or the key.
    detail::declassify(c_tilde.data(), c_tilde.size());
    sample_in_ball(c_tilde, c_hat);
    ntt(c_hat);

    // Whether a candidate is rejected, and by which check, is public: the number of attempts
    // shows in the signing time anyway, and a rejected candidate's z, r0, c·t0 and hint are
    // discarded, never published (the rejection is what keeps the published z independent of
    // the key). Each check's outcome is declassified as it is made, and only that bit.
    bool accepted = true;
    for (int r = 0; r < kL && accepted; ++r) {
      pointwise(product, c_hat, key.s1_hat[r]);
      inverse_ntt(product);
      accepted = detail::declassify(
          kernels.make_z(z[r].c.data(), y[r].c.data(), product.c.data(), kGamma1 - kBeta));
    }
    if (!accepted) continue;

    // w becomes w - c·s2 in place; the hint compares its high bits with those of w - c·s2 + c·t0.
    for (int r = 0; r < kK && accepted; ++r) {
      pointwise(product, c_hat, key.s2_hat[r]);
      inverse_ntt(product);
      accepted =
          detail::declassify(kernels.make_r0(w[r].c.data(), product.c.data(), kGamma2 - kBeta));
    }
    if (!accepted) continue;

    int hint_count = 0;
    for (int r = 0; r < kK && accepted; ++r) {
      pointwise(product, c_hat, key.t0_hat[r]);
      inverse_ntt(product);
      accepted = detail::declassify(kernels.centre_norm(product.c.data(), kGamma2));
      hint_count += kernels.make_hint(hint[r].c.data(), w[r].c.data(), product.c.data());
    }
    if (!accepted || detail::declassify(hint_count > kOmega)) continue;
    // Accepted: the hint is about to be published in the signature.
    detail::declassify(hint.data(), sizeof(hint));

    uint8_t* out = signature.data();
    std::memcpy(out, c_tilde.data(), kCTildeBytes);
    out += kCTildeBytes;
    for (int r = 0; r < kL; ++r, out += 640) kernels.pack_z(out, z[r].c.data());
    std::memset(out, 0, kHintBytes);
    int index = 0;
    for (int r = 0; r < kK; ++r) {
      for (int i = 0; i < kN; ++i) {
        if (hint[r].c[i] != 0) out[index++] = static_cast<uint8_t>(i);
      }
      out[kOmega + r] = static_cast<uint8_t>(index);
    }
    return;
  }
  fatal_error("ML-DSA signing did not terminate");
}

// ---- verification ------------------------------------------------------------------------------

bool hint_encoding_valid(std::span<const uint8_t, kHintBytes> hint) {
  int index = 0;
  for (int r = 0; r < kK; ++r) {
    const int end = hint[kOmega + r];
    if (end < index || end > kOmega) return false;
    for (int i = index + 1; i < end; ++i) {
      if (hint[i - 1] >= hint[i]) return false;
    }
    index = end;
  }
  for (int i = index; i < kOmega; ++i) {
    if (hint[i] != 0) return false;
  }
  return true;
}

namespace {

// The message representative, given or computed from the message: in the second case
// tr = H(pk) is hashed beside ExpandA.
struct MessageInput {
  const Mu* mu;
  std::span<const uint8_t> message;
  std::span<const uint8_t> context;
};

VerifyResult verify(std::span<const uint8_t, kPublicKeyBytes> pk, const MessageInput& input,
                    std::span<const uint8_t, kSignatureBytes> signature) {
  const auto c_tilde = signature.first<kCTildeBytes>();
  const auto hint_bytes = signature.last<kHintBytes>();
  if (!hint_encoding_valid(hint_bytes)) return VerifyResult::MalformedSignature;

  struct Work {
    std::array<std::array<Poly, kL>, kK> a_hat;
    std::array<Poly, kL> z_hat;
    std::array<uint8_t, kK * 128> w1;
    Poly w;
    Poly hint;
    Poly c_hat;
    Poly t1_hat;
  };
  auto work = std::make_unique_for_overwrite<Work>();
  auto& [a_hat, z_hat, w1, w, hint, c_hat, t1_hat] = *work;
  const detail::MlDsaKernels& kernels = ml_dsa_kernels();

  bool z_ok = true;
  for (int r = 0; r < kL; ++r) {
    kernels.unpack_z(z_hat[r].c.data(), signature.data() + kCTildeBytes + 640 * r);
    z_ok &= kernels.norm_below(z_hat[r].c.data(), kGamma1 - kBeta);
    ntt(z_hat[r]);
  }
  if (!z_ok) return VerifyResult::Invalid;

  std::array<uint8_t, 64> tr;
  {
    detail::FixedOutput tr_output{tr};
    const SpongeJob tr_job =
        detail::fixed_output_job(pk, {}, Shake256::kRate, kShakeDomain, tr_output);
    MatrixSampling matrix(pk.first<32>(), a_hat);
    detail::run_samplings(input.mu == nullptr ? &tr_job : nullptr, matrix);
  }
  const Mu mu =
      input.mu != nullptr ? *input.mu : message_representative(tr, input.message, input.context);
  sample_in_ball(c_tilde, c_hat);
  ntt(c_hat);
  for (auto& v : c_hat.c) v = -reduce32(v);

  // w = A z - c t1 in the NTT domain, the last product (by -c) as one more term of the sum.
  const int32_t* left[kL + 1];
  const int32_t* right[kL + 1];
  for (int s = 0; s < kL; ++s) right[s] = z_hat[s].c.data();
  left[kL] = c_hat.c.data();
  right[kL] = t1_hat.c.data();
  int hint_index = 0;
  for (int r = 0; r < kK; ++r) {
    kernels.unpack_t1(t1_hat.c.data(), pk.data() + 32 + 320 * r);
    ntt(t1_hat);
    for (int s = 0; s < kL; ++s) left[s] = a_hat[r][s].c.data();
    kernels.dot(w.c.data(), left, right, kL + 1);
    inverse_ntt(w);
    hint.c.fill(0);
    for (const int end = hint_bytes[kOmega + r]; hint_index < end; ++hint_index) {
      hint.c[hint_bytes[hint_index]] = 1;
    }
    kernels.use_hint_w1(w1.data() + 128 * r, w.c.data(), hint.c.data());
  }
  const std::array<uint8_t, kCTildeBytes> expected = commitment_hash(mu, w1);
  return CRYPTO_memcmp(expected.data(), c_tilde.data(), kCTildeBytes) == 0 ? VerifyResult::Valid
                                                                           : VerifyResult::Invalid;
}

}  // namespace

VerifyResult verify_internal(std::span<const uint8_t, kPublicKeyBytes> pk, const Mu& mu,
                             std::span<const uint8_t, kSignatureBytes> signature) {
  return verify(pk, {&mu, {}, {}}, signature);
}

VerifyResult verify_message(std::span<const uint8_t, kPublicKeyBytes> pk,
                            std::span<const uint8_t> message, std::span<const uint8_t> context,
                            std::span<const uint8_t, kSignatureBytes> signature) {
  return verify(pk, {nullptr, message, context}, signature);
}

}  // namespace kzr::crypto::mldsa
