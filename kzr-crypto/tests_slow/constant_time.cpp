// The constant-time check: runs ML-KEM-1024 decapsulation and ML-DSA-87 signing with their secrets
// marked as undefined memory for Valgrind's memcheck, which then reports every conditional jump,
// conditional move or memory address that depends on a secret. Outputs are marked defined again
// before they are compared. Run it under `valgrind --error-exitcode=1`: any such report fails the
// run, and so does a wrong output. Alone (not under Valgrind) it refuses to run, since it would
// check nothing.
//
// Memcheck sees branches and addresses, not instructions whose time depends on their operands
// (a division, say): those are kept out by the code's own formulas.
#include "constant_time.h"

#include <valgrind/memcheck.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>

#include "kzr/crypto/keccak.h"
#include "ml_dsa.h"
#include "ml_kem.h"

namespace {

using namespace kzr::crypto;

int failures = 0;

void check(bool ok, std::string_view what) {
  std::printf("%s: %.*s\n", ok ? "ok" : "FAILED", static_cast<int>(what.size()), what.data());
  if (!ok) ++failures;
}

void classify(const void* data, size_t size) { (void)VALGRIND_MAKE_MEM_UNDEFINED(data, size); }

template <size_t kSize>
std::array<uint8_t, kSize> pattern(uint8_t first) {
  std::array<uint8_t, kSize> out;
  for (size_t i = 0; i < kSize; ++i) out[i] = static_cast<uint8_t>(first + 7 * i);
  return out;
}

void decapsulation() {
  using namespace mlkem;
  const auto d = pattern<32>(1);
  const auto z = pattern<32>(2);
  const auto m = pattern<32>(3);
  EncapsulationKey ek;
  DecapsulationKey dk;
  keygen_internal(d, z, ek, dk);
  SharedSecret sent;
  Ciphertext valid;
  encaps_internal(ek, m, sent, valid);

  Ciphertext tampered = valid;
  tampered[kCiphertextBytes / 2] ^= 0x10;
  // The implicit-rejection secret J(z ‖ c), from a copy of z that stays defined.
  SharedSecret rejection;
  Shake256 j;
  j.absorb(z);
  j.absorb(tampered);
  j.squeeze(rejection);

  // dk = dk_PKE ‖ ek ‖ H(ek) ‖ z. The encapsulation key and its hash are public (the matrix is
  // sampled from ek's seed by rejection, a legitimate branch on public data); dk_PKE and z are
  // the secrets.
  classify(dk.data(), kK * kPolyBytes);
  classify(dk.data() + kDecapsulationKeyBytes - 32, 32);

  const struct {
    const Ciphertext& ciphertext;
    const SharedSecret& expected;
    std::string_view name;
  } cases[] = {
      {valid, sent, "ML-KEM-1024 decapsulation of a valid ciphertext gives the sent secret"},
      {tampered, rejection, "ML-KEM-1024 decapsulation of a tampered ciphertext gives J(z ‖ c)"},
  };
  for (const auto& c : cases) {
    SharedSecret key;
    decaps_internal(dk, c.ciphertext, key);
    detail::declassify(key.data(), key.size());
    check(key == c.expected, c.name);
  }
}

void signing() {
  using namespace mldsa;
  const auto xi = pattern<32>(4);
  PublicKeyBytes public_key;
  const auto key = std::make_unique<ExpandedKey>();
  keygen_internal(xi, public_key, *key);
  const std::array<uint8_t, 32> rnd{};  // deterministic signing, so the result can be compared

  // With this key, "message 288" has its first candidate rejected by the z check and its second
  // by the hint count; "message 927" has its first rejected by the hint count and its second by
  // the r0 check. (The c·t0 check practically never rejects.)
  constexpr std::string_view kMessages[] = {"message 288", "message 927"};
  std::array<Mu, std::size(kMessages)> mus;
  std::array<SignatureBytes, std::size(kMessages)> expected;
  for (size_t i = 0; i < mus.size(); ++i) {
    const std::span message(reinterpret_cast<const uint8_t*>(kMessages[i].data()),
                            kMessages[i].size());
    mus[i] = message_representative(key->tr, message, {});
    sign_internal(*key, mus[i], rnd, expected[i]);  // before the key is marked
  }

  // The secret parts of the expanded key: K and s1, s2, t0 in the NTT domain. rho, the matrix and
  // tr are public.
  classify(key->key.data(), key->key.size());
  classify(&key->s1_hat, sizeof(key->s1_hat));
  classify(&key->s2_hat, sizeof(key->s2_hat));
  classify(&key->t0_hat, sizeof(key->t0_hat));

  bool same = true;
  bool verified = true;
  for (size_t i = 0; i < mus.size(); ++i) {
    SignatureBytes signature;
    sign_internal(*key, mus[i], rnd, signature);
    detail::declassify(signature.data(), signature.size());
    same &= signature == expected[i];
    verified &= verify_internal(public_key, mus[i], signature) == VerifyResult::Valid;
  }
  check(same, "ML-DSA-87 signatures with the key marked secret equal those made before");
  check(verified, "ML-DSA-87 signatures with the key marked secret verify");
}

}  // namespace

int main() {
  if (RUNNING_ON_VALGRIND == 0) {
    std::fprintf(stderr,
                 "constant_time: run me under valgrind (memcheck); alone I check nothing\n");
    return 2;
  }
  decapsulation();
  signing();
  return failures == 0 ? 0 : 1;
}
