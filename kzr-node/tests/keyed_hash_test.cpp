/*
 * Checks that KeyedHash computes SipHash-2-4 in three cases: against reference vectors under a
 * counting key, on an out point through its chain encoding, and with the process-wide key as the
 * default.
 */
#include "kzr/node/keyed_hash.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "kzr/core/encode.h"

namespace kzr::node {
namespace {

// The key bytes run 0 to 15, the key the SipHash reference vectors use.
SipKey reference_key() {
  std::array<uint8_t, 16> bytes;
  std::iota(bytes.begin(), bytes.end(), uint8_t{0});
  return SipKey::from_bytes(bytes);
}

// Returns n bytes counting up from 0, the inputs the reference vectors are defined on.
std::vector<uint8_t> counting(size_t n) {
  std::vector<uint8_t> bytes(n);
  std::iota(bytes.begin(), bytes.end(), uint8_t{0});
  return bytes;
}

TEST(KeyedHash, MatchesSipHashReferenceVectors) {
  const struct {
    size_t length;
    uint64_t expected;
  } cases[] = {
      {0, 0x726fdb47dd0e0e31ULL},  {1, 0x74f839c593dc67fdULL},  {15, 0xa129ca6149be45e5ULL},
      {32, 0x7127512f72f27cceULL}, {36, 0x314dffbe0815a3b4ULL},
  };
  const KeyedHash hash(reference_key());
  for (const auto& c : cases) {
    const auto input = counting(c.length);
    EXPECT_EQ(siphash_2_4(reference_key(), input), c.expected) << c.length << " bytes";
    EXPECT_EQ(hash(std::span<const uint8_t>(input)), c.expected) << c.length << " bytes";
  }
}

// An out point must hash exactly like the bytes encode_out_point writes for it, and a bare hash
// like its raw bytes.
TEST(KeyedHash, OutPointHashesItsChainEncoding) {
  core::OutPoint out_point;
  auto bytes = out_point.txid.hash.bytes();
  std::iota(bytes.begin(), bytes.end(), uint8_t{7});
  out_point.txid.hash = crypto::Hash256(bytes);
  out_point.vout = 0x01020304;
  core::Encoder enc;
  core::encode_out_point(enc, out_point);

  const KeyedHash hash(reference_key());
  EXPECT_EQ(hash(out_point), siphash_2_4(reference_key(), enc.view()));
  EXPECT_EQ(hash(out_point.txid.hash), siphash_2_4(reference_key(), out_point.txid.hash.span()));
}

// process_hash_key hands back the same object on every call, and a default-built KeyedHash hashes
// with it.
TEST(KeyedHash, ProcessKeyIsDrawnOnceAndUsedByDefault) {
  const SipKey& first = process_hash_key();
  EXPECT_EQ(&first, &process_hash_key());
  EXPECT_FALSE(first.k0 == 0 && first.k1 == 0);
  const auto input = counting(32);
  EXPECT_EQ(KeyedHash()(std::span<const uint8_t>(input)), siphash_2_4(first, input));
}

}  // namespace
}  // namespace kzr::node
