#include "ml_kem.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kem_internal.h"
#include "kzr/crypto/hex.h"
#include "kzr/crypto/keccak.h"
#include "kzr/crypto/kem.h"
#include "ml_kem_field.h"
#include "test_vectors.h"

namespace kzr::crypto {
namespace {

using testing::hex_bytes;
using testing::read_records;

template <size_t kSize>
std::array<uint8_t, kSize> fixed(const std::string& hex) {
  const auto bytes = hex_bytes(hex);
  std::array<uint8_t, kSize> out{};
  EXPECT_EQ(bytes.size(), kSize);
  std::memcpy(out.data(), bytes.data(), std::min(kSize, bytes.size()));
  return out;
}

// The published key-generation answers come from FIPS 203's initial public draft (see
// KeyGenVariant); encapsulation and decapsulation are the same in both.
constexpr auto kDraft = mlkem::KeyGenVariant::InitialPublicDraft;

// Compress_d against its definition, computed in floating point (2^d·x/q is never within 1/(2q)
// of a half, far above double's error): every x in [0, q) for every d the encodings use.
TEST(MlKem1024, CompressRoundsToTheNearestValue) {
  for (const int d : {1, 4, 5, 10, 11, 12}) {
    for (int x = 0; x < mlkem::kQ; ++x) {
      const auto rounded = std::lround(std::ldexp(double(x), d) / mlkem::kQ);
      const auto expected = static_cast<uint16_t>(rounded % (long{1} << d));
      ASSERT_EQ(mlkem::compress(static_cast<int16_t>(x), d), expected) << "x " << x << " d " << d;
    }
  }
}

// The published run of KeyGen, Encaps and Decaps on one key and message, checked at the
// values our layering exposes: the matrix, both keys, the ciphertext and both secrets.
TEST(MlKem1024, IntermediateValues) {
  const auto records = read_records("ml-kem-1024/intermediate.txt", "d");
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records[0];

  const auto rho = fixed<32>(r.at("ρ"));
  std::string matrix;
  for (uint8_t i = 0; i < mlkem::kK; ++i) {
    for (uint8_t j = 0; j < mlkem::kK; ++j) {
      mlkem::Poly p;
      mlkem::sample_ntt(rho, j, i, p);
      std::array<uint8_t, mlkem::kPolyBytes> encoded;
      mlkem::encode12(p, encoded.data());
      matrix += to_hex(encoded);
    }
  }
  EXPECT_EQ(matrix, r.at("A"));

  mlkem::EncapsulationKey ek;
  mlkem::DecapsulationKey dk;
  mlkem::keygen_internal(fixed<32>(r.at("d")), fixed<32>(r.at("z")), ek, dk, kDraft);
  EXPECT_EQ(to_hex(ek), r.at("ek"));
  EXPECT_EQ(to_hex(dk), r.at("dk"));
  EXPECT_EQ("NTT(s) = " + to_hex(std::span<const uint8_t>(dk).first(1536)), r.at("dkPKE"));
  EXPECT_EQ(to_hex(std::span<const uint8_t>(ek).last(32)), r.at("ρ"));
  EXPECT_EQ(to_hex(std::span<const uint8_t>(dk).subspan(3104, 32)), r.at("H(ek)"));

  mlkem::SharedSecret k;
  mlkem::Ciphertext c;
  mlkem::encaps_internal(ek, fixed<32>(r.at("m")), k, c);
  EXPECT_EQ(to_hex(k), r.at("K"));
  EXPECT_EQ(to_hex(c), r.at("c"));
  const auto derand = kem_encapsulate_derand(ek, fixed<32>(r.at("m")));
  ASSERT_TRUE(derand.has_value());
  EXPECT_EQ(to_hex(derand->shared_secret), r.at("K"));
  EXPECT_EQ(to_hex(derand->ciphertext), r.at("c"));
  EXPECT_EQ(to_hex(std::span<const uint8_t>(c).first(1408)), r.at("c1"));
  EXPECT_EQ(to_hex(std::span<const uint8_t>(c).last(160)), r.at("c2"));

  mlkem::SharedSecret decapsulated;
  mlkem::decaps_internal(dk, c, decapsulated);
  EXPECT_EQ(decapsulated, k);

  // The implicit-rejection secret J(z ‖ c) is what a changed ciphertext must produce.
  Shake256 j;
  j.absorb(fixed<32>(r.at("z")));
  j.absorb(c);
  mlkem::SharedSecret k_bar;
  j.squeeze(k_bar);
  EXPECT_EQ(to_hex(k_bar), r.at("KBar"));
}

// The final standard appends k = 4 to d before G: rho, the tail of ek, is SHA3-512(d ‖ 4)'s
// first half (computed by OpenSSL here), and the draft form gives a different key.
TEST(MlKem1024, FinalKeyGenerationSeparatesDomains) {
  std::array<uint8_t, 33> d_k;
  for (size_t i = 0; i < 32; ++i) d_k[i] = static_cast<uint8_t>(0x40 + i);
  d_k[32] = 4;
  std::array<uint8_t, 64> g;
  unsigned int size = 0;
  ASSERT_EQ(EVP_Digest(d_k.data(), d_k.size(), g.data(), &size, EVP_sha3_512(), nullptr), 1);
  const auto d = std::span<const uint8_t>(d_k).first<32>();
  const std::array<uint8_t, 32> z{};
  mlkem::EncapsulationKey ek, ek_draft;
  mlkem::DecapsulationKey dk, dk_draft;
  mlkem::keygen_internal(d, z, ek, dk);
  mlkem::keygen_internal(d, z, ek_draft, dk_draft, kDraft);
  EXPECT_EQ(to_hex(std::span<const uint8_t>(ek).last(32)),
            to_hex(std::span<const uint8_t>(g).first(32)));
  EXPECT_NE(ek, ek_draft);

  const std::array<uint8_t, 32> m{1, 2, 3};
  mlkem::SharedSecret k, k_decapsulated;
  mlkem::Ciphertext c;
  mlkem::encaps_internal(ek, m, k, c);
  mlkem::decaps_internal(dk, c, k_decapsulated);
  EXPECT_EQ(k, k_decapsulated);
}

TEST(MlKem1024, UnluckySampling) {
  const auto r = read_records("ml-kem-1024/unlucky-sample.txt", "d").at(0);
  mlkem::EncapsulationKey ek;
  mlkem::DecapsulationKey dk;
  mlkem::keygen_internal(fixed<32>(r.at("d")), fixed<32>(r.at("z")), ek, dk, kDraft);
  EXPECT_EQ(to_hex(ek), r.at("ek"));
  EXPECT_EQ(to_hex(dk), r.at("dk"));
  mlkem::SharedSecret k;
  mlkem::Ciphertext c;
  mlkem::encaps_internal(ek, fixed<32>(r.at("m")), k, c);
  EXPECT_EQ(to_hex(k), r.at("K"));
  EXPECT_EQ(to_hex(c), r.at("c"));
  const auto derand = kem_encapsulate_derand(ek, fixed<32>(r.at("m")));
  ASSERT_TRUE(derand.has_value());
  EXPECT_EQ(to_hex(derand->shared_secret), r.at("K"));
  EXPECT_EQ(to_hex(derand->ciphertext), r.at("c"));
}

// Ciphertexts that agree with the re-encryption up to a zero byte: a compare that stops at
// zero would accept them.
TEST(MlKem1024, StrcmpCases) {
  const auto records = read_records("ml-kem-1024/strcmp.txt", "dk");
  ASSERT_FALSE(records.empty());
  for (const auto& r : records) {
    const KemDecapsulationKey dk(fixed<mlkem::kDecapsulationKeyBytes>(r.at("dk")));
    const auto c = fixed<mlkem::kCiphertextBytes>(r.at("c"));
    EXPECT_EQ(to_hex(kem_decapsulate(dk, c)), r.at("K"));
  }
}

TEST(MlKem1024, EveryBadEncapsulationKeyIsRefused) {
  const std::string command =
      "gzip -dc '" + testing::vector_path("ml-kem-1024/bad-encapsulation-keys.txt.gz") + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  ASSERT_NE(pipe, nullptr);
  std::string text;
  char chunk[65536];
  for (size_t n; (n = std::fread(chunk, 1, sizeof(chunk), pipe.get())) > 0;) text.append(chunk, n);

  size_t count = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    const auto key = hex_bytes(line);
    ASSERT_EQ(key.size(), kKemEncapsulationKeySize);
    const auto result = kem_encapsulate(key);
    ASSERT_FALSE(result.has_value()) << "key " << count;
    EXPECT_EQ(result.error().kind, CryptoError::Kind::InvalidKemData);
    ++count;
  }
  EXPECT_EQ(count, 1040u);
}

TEST(MlKem1024, AccumulatedTenThousandCases) {
  Shake128 input;
  Shake128 output;
  mlkem::EncapsulationKey ek;
  mlkem::DecapsulationKey dk;
  mlkem::SharedSecret k, k_decapsulated, k_rejected;
  mlkem::Ciphertext c, random_c;
  for (int i = 0; i < 10000; ++i) {
    std::array<uint8_t, 32> d, z, m;
    input.squeeze(d);
    input.squeeze(z);
    input.squeeze(m);
    input.squeeze(random_c);
    mlkem::keygen_internal(d, z, ek, dk, kDraft);
    output.absorb(ek);
    output.absorb(dk);
    mlkem::encaps_internal(ek, m, k, c);
    output.absorb(c);
    output.absorb(k);
    mlkem::decaps_internal(dk, c, k_decapsulated);
    ASSERT_EQ(k_decapsulated, k) << "case " << i;
    mlkem::decaps_internal(dk, random_c, k_rejected);
    output.absorb(k_rejected);
  }
  std::array<uint8_t, 32> digest;
  output.squeeze(digest);
  EXPECT_EQ(to_hex(digest), "47ac888fe61544efc0518f46094b4f8a600965fc89822acb06dc7169d24f3543");
}

class KemTest : public ::testing::Test {
 protected:
  static std::array<uint8_t, kKemSeedSize> seed() {
    std::array<uint8_t, kKemSeedSize> s;
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(7 * i + 1);
    return s;
  }
  const KemKeyPair pair_ = kem_keygen(seed());
};

TEST_F(KemTest, RoundTripAndFreshRandomness) {
  const auto a = kem_encapsulate(pair_.encapsulation_key);
  const auto b = kem_encapsulate(pair_.encapsulation_key);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->ciphertext, b->ciphertext);
  EXPECT_NE(a->shared_secret, b->shared_secret);
  EXPECT_EQ(kem_decapsulate(pair_.decapsulation_key, a->ciphertext), a->shared_secret);
  EXPECT_EQ(kem_decapsulate(pair_.decapsulation_key, b->ciphertext), b->shared_secret);
  // Seed = d ‖ z exactly.
  mlkem::EncapsulationKey ek;
  mlkem::DecapsulationKey dk;
  const auto s = seed();
  mlkem::keygen_internal(std::span(s).first<32>(), std::span(s).last<32>(), ek, dk);
  EXPECT_EQ(ek, pair_.encapsulation_key);
  EXPECT_TRUE(std::equal(dk.begin(), dk.end(), pair_.decapsulation_key.bytes().begin()));
}

TEST_F(KemTest, FlippedCiphertextByteGivesImplicitRejectionSecret) {
  const auto sent = kem_encapsulate(pair_.encapsulation_key).value();
  const auto z = pair_.decapsulation_key.bytes().last<32>();
  for (const size_t position : {size_t{0}, size_t{700}, size_t{1407}, size_t{1408}, size_t{1567}}) {
    KemCiphertext tampered = sent.ciphertext;
    tampered[position] ^= 0x01;
    Shake256 j;
    j.absorb(z);
    j.absorb(tampered);
    KemSharedSecret expected;
    j.squeeze(expected);
    const KemSharedSecret got = kem_decapsulate(pair_.decapsulation_key, tampered);
    EXPECT_EQ(got, expected) << position;
    EXPECT_NE(got, sent.shared_secret) << position;
  }
}

TEST_F(KemTest, MalformedEncapsulationKeys) {
  using Kind = CryptoError::Kind;
  const std::vector<uint8_t> good(pair_.encapsulation_key.begin(), pair_.encapsulation_key.end());
  for (const size_t size : {size_t{0}, size_t{1567}, size_t{1569}}) {
    std::vector<uint8_t> key = good;
    key.resize(size);
    EXPECT_EQ(kem_encapsulate(key).error().kind, Kind::InvalidKemData) << size;
  }
  // Coefficient 0 of the last polynomial set to q, then to 4095: not reduced modulo q.
  for (const uint16_t value : {uint16_t{3329}, uint16_t{4095}}) {
    std::vector<uint8_t> key = good;
    key[3 * 384] = static_cast<uint8_t>(value);
    key[3 * 384 + 1] = static_cast<uint8_t>((key[3 * 384 + 1] & 0xf0) | (value >> 8));
    EXPECT_EQ(kem_encapsulate(key).error().kind, Kind::InvalidKemData) << value;
  }
  const std::array<uint8_t, 32> m{};
  EXPECT_EQ(kem_encapsulate_derand(std::span(good).first(1567), m).error().kind,
            Kind::InvalidKemData);
  // The largest reduced value is accepted; the seed half is never checked.
  std::vector<uint8_t> key = good;
  key[0] = 3328 & 0xff;
  key[1] = static_cast<uint8_t>((key[1] & 0xf0) | (3328 >> 8));
  key[1567] ^= 0xff;
  EXPECT_TRUE(kem_encapsulate(key).has_value());
  EXPECT_EQ(to_string(CryptoError{Kind::InvalidKemData}), "invalid KEM key or ciphertext");
}

TEST_F(KemTest, FailingRandomSourceIsAnErrorNotAnAbort) {
  auto failing = [](std::span<uint8_t>) -> std::expected<void, CryptoError> {
    return std::unexpected(CryptoError{CryptoError::Kind::RngFailed});
  };
  const auto result = kem_encapsulate_from(pair_.encapsulation_key, failing);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, CryptoError::Kind::RngFailed);
  // A bad key is reported before the random source is asked.
  const std::vector<uint8_t> short_key(100);
  EXPECT_EQ(kem_encapsulate_from(short_key, failing).error().kind,
            CryptoError::Kind::InvalidKemData);
}

}  // namespace
}  // namespace kzr::crypto
