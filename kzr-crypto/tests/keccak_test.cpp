#include "kzr/crypto/keccak.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "keccak_f1600.h"
#include "keccak_x4.h"
#include "kzr/crypto/hex.h"

namespace kzr::crypto {
namespace {

std::vector<uint8_t> openssl_digest(const EVP_MD* md, std::span<const uint8_t> data,
                                    size_t out_size) {
  std::vector<uint8_t> out(out_size);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestInit_ex(ctx, md, nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, data.data(), data.size()), 1);
  if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
    EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out.size()), 1);
  } else {
    unsigned int size = 0;
    EXPECT_EQ(EVP_DigestFinal_ex(ctx, out.data(), &size), 1);
    EXPECT_EQ(size, out_size);
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(Keccak, Fips202Answers) {
  // FIPS 202 example values for the empty message and "abc".
  EXPECT_EQ(to_hex(Sha3_256().finish()),
            "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  EXPECT_EQ(to_hex(Sha3_512().absorb(bytes_of("abc")).finish()),
            "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
            "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0");
  std::array<uint8_t, 32> out;
  Shake128().squeeze(out);
  EXPECT_EQ(to_hex(out), "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
  Shake256().squeeze(out);
  EXPECT_EQ(to_hex(out), "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f");
  // 1600 bits of 0xa3: the longer FIPS 202 example messages.
  const std::vector<uint8_t> a3(200, 0xa3);
  EXPECT_EQ(to_hex(Sha3_256().absorb(a3).finish()),
            "79f38adec5c20307a98ef76e8324afbfd46cfd81b22e3973c65fa1bd9de31787");
}

// Our sponges against OpenSSL's one-shot digests, over every length around the rate
// boundaries, absorbed and squeezed in irregular pieces.
TEST(Keccak, MatchesOpenSslInPieces) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::vector<uint8_t> data(700);
  for (auto& b : data) b = static_cast<uint8_t>(rng());

  for (size_t len = 0; len <= data.size(); len += (len < 350 ? 1 : 13)) {
    const std::span<const uint8_t> input(data.data(), len);
    const size_t split = len == 0 ? 0 : rng() % (len + 1);
    SCOPED_TRACE("length " + std::to_string(len));

    Sha3_256 sha256;
    sha256.absorb(input.first(split)).absorb(input.subspan(split));
    const auto d256 = sha256.finish();
    EXPECT_EQ(std::vector<uint8_t>(d256.begin(), d256.end()),
              openssl_digest(EVP_sha3_256(), input, 32));
    Sha3_512 sha512;
    sha512.absorb(input.first(split)).absorb(input.subspan(split));
    const auto d512 = sha512.finish();
    EXPECT_EQ(std::vector<uint8_t>(d512.begin(), d512.end()),
              openssl_digest(EVP_sha3_512(), input, 64));

    const size_t out_size = 1 + rng() % 600;
    for (const bool wide : {false, true}) {
      std::vector<uint8_t> ours(out_size);
      auto absorb_and_squeeze = [&](KeccakSponge& sponge) {
        sponge.absorb(input.first(split));
        sponge.absorb(input.subspan(split));
        // Squeeze in pieces of 1..200 bytes, sometimes in whole blocks.
        size_t done = 0;
        while (done < out_size) {
          const size_t piece = std::min<size_t>(out_size - done, 1 + rng() % 200);
          sponge.squeeze(std::span<uint8_t>(ours.data() + done, piece));
          done += piece;
          if (rng() % 3 == 0 && out_size - done >= sponge.rate()) {
            sponge.squeeze_blocks(std::span<uint8_t>(ours.data() + done, sponge.rate()));
            done += sponge.rate();
          }
        }
      };
      if (wide) {
        Shake256 sponge;
        absorb_and_squeeze(sponge);
        EXPECT_EQ(ours, openssl_digest(EVP_shake256(), input, out_size));
      } else {
        Shake128 sponge;
        absorb_and_squeeze(sponge);
        EXPECT_EQ(ours, openssl_digest(EVP_shake128(), input, out_size));
      }
    }
  }
}

TEST(Keccak, SqueezeBlocksContinuesTheStream) {
  std::vector<uint8_t> whole(4 * Shake128::kRate);
  Shake128 a;
  a.absorb(bytes_of("stream"));
  a.squeeze(whole);
  std::vector<uint8_t> pieces(whole.size());
  Shake128 b;
  b.absorb(bytes_of("stream"));
  b.squeeze_blocks(std::span<uint8_t>(pieces.data(), 2 * Shake128::kRate));
  b.squeeze(std::span<uint8_t>(pieces.data() + 2 * Shake128::kRate, 5));
  b.squeeze_blocks(
      std::span<uint8_t>(pieces.data() + 2 * Shake128::kRate + 5, 2 * Shake128::kRate - 5));
  EXPECT_EQ(pieces, whole);
}

// The scalar permutation chosen for this processor against the portable one, and every
// four-way permutation this processor can run against four runs of the portable one.
TEST(Keccak, EveryPermutationMatchesPortable) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  std::array<uint64_t, 25> one;
  for (auto& lane : one) lane = rng();
  std::array<uint64_t, 25> expected_one = one;
  for (int round = 0; round < 3; ++round) {
    detail::keccak_f1600(one);
    detail::keccak_f1600_portable(expected_one);
    ASSERT_EQ(one, expected_one) << "round " << round;
  }

  const auto forms = detail::keccak_x4_permutations();
  ASSERT_FALSE(forms.empty());
  EXPECT_NE(std::find(forms.begin(), forms.end(), detail::keccak_x4_permutation()), forms.end());
  for (size_t form = 0; form < forms.size(); ++form) {
    detail::KeccakX4State state;
    for (auto& lane : state.lanes) lane = rng();
    detail::KeccakX4State expected = state;
    for (int round = 0; round < 3; ++round) {
      forms[form](state);
      for (int k = 0; k < 4; ++k) {
        for (int i = 0; i < 25; ++i) one[i] = expected.lanes[4 * i + k];
        detail::keccak_f1600_portable(one);
        for (int i = 0; i < 25; ++i) expected.lanes[4 * i + k] = one[i];
      }
      ASSERT_EQ(state.lanes, expected.lanes) << "form " << form << ", round " << round;
    }
  }
}

TEST(Keccak, FourWayExtractionMatchesPortable) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  detail::KeccakX4State state;
  for (auto& lane : state.lanes) lane = rng();
  for (const size_t words : {size_t{1}, size_t{9}, size_t{17}, size_t{21}, size_t{25}}) {
    std::array<std::array<uint8_t, 200>, 4> a{}, b{};
    detail::keccak_x4_extraction()(state, {a[0].data(), a[1].data(), a[2].data(), a[3].data()},
                                   words);
    detail::keccak_x4_extract_portable(state, {b[0].data(), b[1].data(), b[2].data(), b[3].data()},
                                       words);
    EXPECT_EQ(a, b) << words << " words";
    uint64_t first;
    std::memcpy(&first, b[2].data(), 8);
    EXPECT_EQ(first, state.lanes[2]);
  }
}

// Jobs of every rate and domain, with inputs around the block boundaries split anywhere between
// input and tail and outputs of any length, more of them than lanes: each gives what one sponge
// gives.
TEST(Keccak, FourWaySpongeJobsMatchSingleSponges) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::vector<uint8_t> data(3000);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  const struct {
    size_t rate;
    uint8_t domain;
  } kinds[] = {{168, 0x1f}, {136, 0x1f}, {136, 0x06}, {72, 0x06}};
  for (int round = 0; round < 20; ++round) {
    const size_t count = 1 + rng() % 11;
    std::vector<detail::SpongeJob> jobs(count);
    std::vector<detail::FixedOutput> outputs(count);
    std::vector<std::vector<uint8_t>> results(count), expected(count);
    for (size_t n = 0; n < count; ++n) {
      const auto& kind = kinds[rng() % std::size(kinds)];
      const size_t lengths[] = {0, 1, 34, kind.rate - 1, kind.rate, kind.rate + 1, 2592};
      const size_t length = lengths[rng() % std::size(lengths)];
      const size_t split = rng() % (length + 1);
      const size_t offset = rng() % (data.size() - length);
      const std::span<const uint8_t> input(data.data() + offset, split);
      const std::span<const uint8_t> tail(data.data() + offset + split, length - split);
      results[n].resize(1 + rng() % 600);
      outputs[n].out = results[n];
      jobs[n] = detail::fixed_output_job(input, tail, kind.rate, kind.domain, outputs[n]);

      KeccakSponge one(kind.rate, kind.domain);
      one.absorb(input);
      one.absorb(tail);
      expected[n].resize(results[n].size());
      one.squeeze(expected[n]);
    }
    detail::run_sponges(jobs);
    for (size_t n = 0; n < count; ++n) {
      EXPECT_EQ(results[n], expected[n]) << "round " << round << ", job " << n;
    }
  }
}

TEST(KeccakDeathTest, AbsorbAfterSqueezeIsFatal) {
  Shake256 sponge;
  std::array<uint8_t, 1> out;
  sponge.squeeze(out);
  EXPECT_DEATH(sponge.absorb(out), "absorb after squeeze");
}

}  // namespace
}  // namespace kzr::crypto
