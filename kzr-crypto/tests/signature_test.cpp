/*
 * Tests the ML-DSA-87 signing interface through its public calls. Covered are key derivation from
 * a seed, hedged signing, the context-length limit, parsing of key and signature lengths,
 * rejection of tampered signatures and of malformed hint sections, and failing randomness. The
 * fixture derives one key from a fixed seed and signs one message with a fixed rnd. Most tests
 * tamper with or re-verify that single signature. The hint test checks both parse_signature and
 * the internal verifier on the same malformed bytes.
 */
#include "kzr/crypto/signature.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "kzr/crypto/crypto_error.h"
#include "ml_dsa.h"
#include "signature_internal.h"

namespace kzr::crypto {
namespace {

using Kind = CryptoError::Kind;

// A random source that always fails, for the error-path tests.
std::expected<void, CryptoError> failing_source(std::span<uint8_t>) {
  return std::unexpected(CryptoError{Kind::RngFailed});
}

Seed test_seed(uint8_t first) {
  Seed seed{};
  // Gives the bytes first, first + 3, first + 6, ..., wrapping modulo 256; seed 1 starts 1, 4, 7.
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(first + 3 * i);
  return seed;
}

class SignatureTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so key_, pk_, message_ and context_ exist before
  // signature_ uses them.
  const SigningKey key_ = signing_key_from_seed(test_seed(1));
  const PublicKey pk_ = public_key_of(key_);
  const std::vector<uint8_t> message_{'p', 'a', 'y', ' ', '1', '0'};
  const std::vector<uint8_t> context_{'K', 'Z', 'R', '/', 't', 'x', '/', 'v', '1'};
  // A fixed rnd keeps the tampering cases below on one known hint layout.
  static constexpr std::array<uint8_t, 32> kRnd = [] {
    std::array<uint8_t, 32> rnd{};
    rnd.fill(0x5a);
    return rnd;
  }();
  // .value() throws if signing fails, so a fixture without a signature can never be built.
  const Signature signature_ = sign_message_with_rnd(key_, message_, context_, kRnd).value();

  // A copy the tests can change.
  std::vector<uint8_t> signature_bytes() const {
    return {signature_.bytes().begin(), signature_.bytes().end()};
  }
};

TEST(SignatureAlgorithmTest, OnlyByteOneIsKnown) {
  EXPECT_EQ(signature_algorithm_from_byte(1), SignatureAlgorithm::MlDsa87);
  // Bytes around the one known id, and far from it, must each fail with unknown_algorithm carrying
  // that byte.
  for (const int byte : {0, 2, 7, 255}) {
    const auto result = signature_algorithm_from_byte(static_cast<uint8_t>(byte));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CryptoError::unknown_algorithm(static_cast<uint8_t>(byte)));
  }
  EXPECT_EQ(to_string(signature_algorithm_from_byte(7).error()),
            "unknown or disabled signature algorithm id 7");
}

TEST_F(SignatureTest, KeyFromSeedIsDeterministicAndKeepsTheSeed) {
  const SigningKey again = signing_key_from_seed(test_seed(1));
  EXPECT_EQ(public_key_of(again), pk_);
  EXPECT_EQ(again.seed(), test_seed(1));
  // A different seed must give a different public key.
  EXPECT_NE(public_key_of(signing_key_from_seed(test_seed(2))), pk_);

  SigningKey moved = signing_key_from_seed(test_seed(1));
  // The key moved into target must still give the same public key.
  const SigningKey target = std::move(moved);
  EXPECT_EQ(public_key_of(target), pk_);
}

TEST_F(SignatureTest, HedgedSignaturesDifferAndBothVerify) {
  // sign_message draws its own randomness, so its signature differs from the fixture's fixed-rnd
  // one while both verify.
  const auto second = sign_message(key_, message_, context_);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, signature_);
  EXPECT_TRUE(verify_signature(pk_, message_, context_, signature_).has_value());
  EXPECT_TRUE(verify_signature(pk_, message_, context_, *second).has_value());
}

TEST_F(SignatureTest, GeneratedKeysDiffer) {
  const auto a = generate_signing_key();
  const auto b = generate_signing_key();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->seed(), b->seed());
  const auto signature = sign_message(*a, message_, {});
  ASSERT_TRUE(signature.has_value());
  EXPECT_TRUE(verify_signature(public_key_of(*a), message_, {}, *signature).has_value());
  // A signature from one generated key must not verify under the other key.
  EXPECT_EQ(verify_signature(public_key_of(*b), message_, {}, *signature).error().kind,
            Kind::VerifyFailed);
}

TEST_F(SignatureTest, ContextLengthLimit) {
  // 255 is the longest context accepted; 256 and 300 are too long.
  const std::vector<uint8_t> ctx255(255, 0xab), ctx256(256, 0xab), ctx300(300, 0);
  const auto signed255 = sign_message(key_, message_, ctx255);
  ASSERT_TRUE(signed255.has_value());
  EXPECT_TRUE(verify_signature(pk_, message_, ctx255, *signed255).has_value());

  EXPECT_EQ(sign_message(key_, message_, ctx256).error().kind, Kind::ContextTooLong);
  EXPECT_EQ(verify_signature(pk_, message_, ctx256, *signed255).error().kind, Kind::ContextTooLong);
  // The context is checked before the key: a wrong key with an over-long context still reports
  // the context.
  const PublicKey other = public_key_of(signing_key_from_seed(test_seed(9)));
  EXPECT_EQ(verify_signature(other, message_, ctx300, signature_).error().kind,
            Kind::ContextTooLong);
  EXPECT_EQ(to_string(CryptoError{Kind::ContextTooLong}), "context string too long");
}

TEST_F(SignatureTest, WrongMessageOrContextFailsVerification) {
  std::vector<uint8_t> other_message = message_;
  other_message.back() ^= 1;
  const std::vector<uint8_t> other_context{'K', 'Z', 'R', '/', 'p', '2', 'p'};
  EXPECT_EQ(verify_signature(pk_, other_message, context_, signature_).error().kind,
            Kind::VerifyFailed);
  EXPECT_EQ(verify_signature(pk_, message_, other_context, signature_).error().kind,
            Kind::VerifyFailed);
  EXPECT_EQ(verify_signature(pk_, message_, {}, signature_).error().kind, Kind::VerifyFailed);
}

TEST_F(SignatureTest, EncodingLengths) {
  const std::vector<uint8_t> pk(pk_.bytes().begin(), pk_.bytes().end());
  const auto parsed = parse_public_key(SignatureAlgorithm::MlDsa87, pk);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, pk_);
  // An empty key, and keys one byte short of and one byte over the 2592-byte encoding, are
  // refused.
  for (const size_t size : {size_t{0}, size_t{2591}, size_t{2593}}) {
    std::vector<uint8_t> bytes = pk;
    bytes.resize(size);
    EXPECT_EQ(parse_public_key(SignatureAlgorithm::MlDsa87, bytes).error().kind,
              Kind::InvalidPublicKey)
        << size;
  }

  const auto sig = signature_bytes();
  const auto reparsed = parse_signature(SignatureAlgorithm::MlDsa87, sig);
  ASSERT_TRUE(reparsed.has_value());
  EXPECT_EQ(*reparsed, signature_);
  // The same for signatures: empty, and one byte short of and over the 4627-byte encoding.
  for (const size_t size : {size_t{0}, size_t{4626}, size_t{4628}}) {
    std::vector<uint8_t> bytes = sig;
    bytes.resize(size);
    EXPECT_EQ(parse_signature(SignatureAlgorithm::MlDsa87, bytes).error().kind,
              Kind::InvalidSignature)
        << size;
  }
}

TEST_F(SignatureTest, FlippedBitsInChallengeOrResponseFailVerification) {
  // Positions 63 and 64 lie on either side of the end of the 64-byte challenge. All positions lie
  // before the hints, so the flipped bytes still parse and only verification can refuse them.
  for (const size_t position : {size_t{0}, size_t{63}, size_t{64}, size_t{2000}, size_t{4543}}) {
    auto bytes = signature_bytes();
    bytes[position] ^= 0x10;
    const auto tampered = parse_signature(SignatureAlgorithm::MlDsa87, bytes);
    ASSERT_TRUE(tampered.has_value()) << position;
    EXPECT_EQ(verify_signature(pk_, message_, context_, *tampered).error().kind, Kind::VerifyFailed)
        << position;
  }
}

TEST_F(SignatureTest, MalformedHintsAreRefused) {
  // The hint section begins here: kOmega index bytes, then one running end count per row.
  constexpr size_t kHints = kSignatureSize - mldsa::kHintBytes;
  const auto sig = signature_bytes();
  // A row with at least two hints, to put two indices out of order.
  int row = -1, start = 0;
  // Row r's indices run from the previous row's end to its own. The first row holding at least two
  // of them is chosen.
  for (int r = 0, previous = 0; r < mldsa::kK; ++r) {
    const int end = sig[kHints + mldsa::kOmega + r];
    if (end - previous >= 2 && row < 0) {
      row = r;
      start = previous;
    }
    previous = end;
  }
  ASSERT_GE(row, 0) << "the fixture signature has no row with two hints";

  std::vector<std::vector<uint8_t>> cases;
  auto swapped = sig;  // indices out of order inside a row
  // Indices inside a row are kept in ascending order, so swapping the first two puts them out of
  // order.
  std::swap(swapped[kHints + start], swapped[kHints + start + 1]);
  cases.push_back(swapped);
  auto repeated = sig;  // one index twice
  repeated[kHints + start + 1] = repeated[kHints + start];
  cases.push_back(repeated);
  auto too_many = sig;  // the last row ends beyond omega
  // Sets the last row's end past the kOmega index bytes.
  too_many[kHints + mldsa::kOmega + mldsa::kK - 1] = mldsa::kOmega + 1;
  cases.push_back(too_many);
  auto decreasing = sig;  // a row ending before the previous one
  // Makes rows 0 and 1 end at 1 and 0.
  decreasing[kHints + mldsa::kOmega] = 1;
  decreasing[kHints + mldsa::kOmega + 1] = 0;
  cases.push_back(decreasing);
  auto padding = sig;  // a non-zero byte after the last index
  // The last end must be below omega; otherwise byte kOmega - 1 would be a used index rather than
  // padding.
  ASSERT_LT(sig[kHints + mldsa::kOmega + mldsa::kK - 1], mldsa::kOmega);
  padding[kHints + mldsa::kOmega - 1] = 1;
  cases.push_back(padding);

  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(parse_signature(SignatureAlgorithm::MlDsa87, cases[i]).error().kind,
              Kind::InvalidSignature)
        << "case " << i;
    // The same bytes go to verify_internal, with mu derived from the public key hash, so
    // verification itself refuses them and not only parsing.
    const auto tr = mldsa::public_key_hash(pk_.bytes());
    const auto mu = mldsa::message_representative(tr, message_, context_);
    EXPECT_EQ(
        mldsa::verify_internal(pk_.bytes(), mu, std::span<const uint8_t, kSignatureSize>(cases[i])),
        mldsa::VerifyResult::MalformedSignature)
        << "case " << i;
  }
}

TEST_F(SignatureTest, FailingRandomSourceIsReported) {
  EXPECT_EQ(generate_signing_key_from(failing_source).error().kind, Kind::RngFailed);
  EXPECT_EQ(sign_message_from(key_, message_, context_, failing_source).error().kind,
            Kind::RngFailed);
  const std::vector<uint8_t> ctx256(256, 0);
  // The context is checked before any randomness is drawn, so the failing source never decides
  // this case.
  EXPECT_EQ(sign_message_from(key_, message_, ctx256, failing_source).error().kind,
            Kind::ContextTooLong);
  EXPECT_EQ(to_string(CryptoError{Kind::RngFailed}),
            "operating-system random number generator failed");
}

}  // namespace
}  // namespace kzr::crypto
