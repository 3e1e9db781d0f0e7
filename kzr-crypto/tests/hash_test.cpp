#include "kzr/crypto/hash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kzr/crypto/crypto_error.h"
#include "kzr/crypto/hex.h"

namespace kzr::crypto {
namespace {

std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(Sha3_256, KnownAnswers) {
  EXPECT_EQ(sha3_256({}).to_hex(),
            "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  EXPECT_EQ(sha3_256(as_bytes("abc")).to_hex(),
            "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
}

TEST(TaggedHash, IndependentlyComputedAnswers) {
  const std::string long_tag(255, 'a');
  const struct {
    std::string tag;
    const char* expected;
  } cases[] = {
      {"KZR/txid/v1", "f32bad3ccf054e8032319249c1068177b905c99969baeaaacde789b93eb868f8"},
      {"KZR/block/v1", "f46c53ee9548f9f18e3443de287a3af26ac78452def6c48ccdada2153476ab94"},
      {long_tag, "c22f806209797a7b56b626fbb8e996eed6b2753471b3179b3b250020aa4b5b4e"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tagged_hash(c.tag).to_hex(), c.expected) << c.tag.size() << "-byte tag " << c.tag;
  }
}

TEST(TaggedHash, IsSha3OfLengthByteTagAndPartsConcatenated) {
  const std::string tag = "KZR/merkle-node/v1";
  std::vector<uint8_t> joined{static_cast<uint8_t>(tag.size())};
  joined.insert(joined.end(), tag.begin(), tag.end());
  const std::vector<uint8_t> a{1, 2, 3}, b{}, c{4, 5};
  for (const auto& part : {a, b, c}) joined.insert(joined.end(), part.begin(), part.end());

  EXPECT_EQ(tagged_hash(tag, {a, b, c}), sha3_256(joined));
  // Part boundaries carry no meaning: the same bytes split differently hash alike.
  const std::vector<uint8_t> ab{1, 2}, bc{3, 4, 5};
  EXPECT_EQ(tagged_hash(tag, {ab, bc}), tagged_hash(tag, {a, c}));
  EXPECT_NE(tagged_hash(tag, {a}), tagged_hash("KZR/merkle-leaf/v1", {a}));
}

TEST(TaggedHashDeathTest, TagOf256BytesIsFatal) {
  const std::string tag(256, 'a');
  EXPECT_DEATH((void)tagged_hash(tag), "hash tag too long");
}

TEST(Hash256, TextAndDebugForms) {
  const Hash256 zero;
  EXPECT_TRUE(zero.is_zero());
  EXPECT_EQ(zero.to_hex(), std::string(64, '0'));
  EXPECT_EQ(zero.debug(), "Hash256(" + std::string(64, '0') + ")");

  Hash256::Bytes bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 8 + 1);
  const Hash256 h(bytes);
  const std::string hex = "0109111921293139414951596169717981899199a1a9b1b9c1c9d1d9e1e9f1f9";
  EXPECT_EQ(h.to_hex(), hex);
  EXPECT_EQ(Hash256Ser{h}.debug(), "Hash256Ser(Hash256(" + hex + "))");
  EXPECT_EQ(Hash256::from_hex(hex), h);
  EXPECT_EQ(Hash256::from_hex("01"), std::nullopt);
  EXPECT_EQ(Hash256::from_hex(std::string(63, '0') + "g"), std::nullopt);
}

TEST(Hash256, OrderIsBytewiseFirstByteFirst) {
  Hash256::Bytes low{}, high{};
  low[0] = 1;
  low[31] = 0xff;
  high[0] = 2;
  EXPECT_LT(Hash256(low), Hash256(high));
  EXPECT_LT(Hash256(), Hash256(low));
}

TEST(Hex, RoundTripAndRefusals) {
  const std::vector<uint8_t> bytes{0x00, 0xab, 0xff};
  EXPECT_EQ(to_hex(bytes), "00abff");
  EXPECT_EQ(from_hex("00ABff"), bytes);
  EXPECT_EQ(from_hex("abc"), std::nullopt);
  EXPECT_EQ(from_hex("zz"), std::nullopt);
}

TEST(CryptoError, Texts) {
  using Kind = CryptoError::Kind;
  const struct {
    CryptoError error;
    const char* text;
  } cases[] = {
      {CryptoError::unknown_algorithm(7), "unknown or disabled signature algorithm id 7"},
      {{Kind::InvalidPublicKey}, "invalid public key encoding"},
      {{Kind::InvalidSignature}, "invalid signature encoding"},
      {{Kind::VerifyFailed}, "signature verification failed"},
      {{Kind::ContextTooLong}, "context string too long"},
      {{Kind::RngFailed}, "operating-system random number generator failed"},
      {{Kind::KeyDerivation}, "key derivation failed"},
      {{Kind::DecryptFailed}, "authenticated decryption failed (wrong password or corrupted data)"},
      {{Kind::EncryptFailed}, "encryption failed"},
      {{Kind::InvalidKemData}, "invalid KEM key or ciphertext"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.error), c.text);
}

}  // namespace
}  // namespace kzr::crypto
