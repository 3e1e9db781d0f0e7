#include "ml_dsa.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kzr/crypto/hex.h"
#include "kzr/crypto/keccak.h"
#include "kzr/crypto/signature.h"
#include "signature_internal.h"
#include "test_vectors.h"

namespace kzr::crypto {
namespace {

using testing::hex_bytes;
using testing::read_records;

Seed seed_of(const std::vector<uint8_t>& bytes) {
  Seed seed{};
  EXPECT_EQ(bytes.size(), seed.size());
  std::memcpy(seed.data(), bytes.data(), std::min(bytes.size(), seed.size()));
  return seed;
}

// Key generation from xi, signing with the record's rnd and verification, against the
// published keys and signatures.
void check_known_answers(const std::string& file, bool hedged) {
  const auto records = read_records(file, "count");
  ASSERT_EQ(records.size(), 10u);
  for (const auto& r : records) {
    SCOPED_TRACE(file + " count " + r.at("count"));
    const SigningKey key = signing_key_from_seed(seed_of(hex_bytes(r.at("xi"))));
    const PublicKey pk = public_key_of(key);
    EXPECT_EQ(to_hex(pk.bytes()), r.at("pk"));

    mldsa::PublicKeyBytes pk_bytes;
    mldsa::ExpandedKey expanded;
    mldsa::SecretKeyBytes sk;
    mldsa::keygen_internal(key.seed(), pk_bytes, expanded, &sk);
    EXPECT_EQ(to_hex(sk), r.at("sk"));

    const auto message = hex_bytes(r.at("msg"));
    const auto context = hex_bytes(r.at("ctx"));
    std::array<uint8_t, 32> rnd{};
    if (hedged) {
      const auto rng = hex_bytes(r.at("rng"));
      ASSERT_EQ(rng.size(), 32u);
      std::memcpy(rnd.data(), rng.data(), 32);
    }
    const auto signature = sign_message_with_rnd(key, message, context, rnd);
    ASSERT_TRUE(signature.has_value());
    const auto sm = hex_bytes(r.at("sm"));
    ASSERT_EQ(sm.size(), kSignatureSize + message.size());
    EXPECT_EQ(to_hex(signature->bytes()),
              to_hex(std::span<const uint8_t>(sm).first(kSignatureSize)));
    EXPECT_TRUE(verify_signature(pk, message, context, *signature).has_value());
  }
}

TEST(MlDsa87, DeterministicKnownAnswers) {
  check_known_answers("ml-dsa-87/kat-deterministic-pure.rsp", false);
}

TEST(MlDsa87, HedgedKnownAnswers) { check_known_answers("ml-dsa-87/kat-hedged-pure.rsp", true); }

TEST(MlDsa87, AccumulatedHundredCases) {
  Shake128 seeds;
  Shake128 accumulated;
  const std::array<uint8_t, 32> zero_rnd{};
  for (int i = 0; i < 100; ++i) {
    Seed seed;
    seeds.squeeze(seed);
    const SigningKey key = signing_key_from_seed(seed);
    const PublicKey pk = public_key_of(key);
    accumulated.absorb(pk.bytes());
    const auto signature = sign_message_with_rnd(key, {}, {}, zero_rnd);
    ASSERT_TRUE(signature.has_value());
    accumulated.absorb(signature->bytes());
    ASSERT_TRUE(verify_signature(pk, {}, {}, *signature).has_value()) << "case " << i;
  }
  std::array<uint8_t, 32> digest;
  accumulated.squeeze(digest);
  EXPECT_EQ(to_hex(digest), "8c3ad714777622b8f21ce31bb35f71394f23bc0fcf3c78ace5d608990f3b061b");
}

}  // namespace
}  // namespace kzr::crypto
