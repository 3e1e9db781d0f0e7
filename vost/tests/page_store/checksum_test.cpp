/*
 * Tests the 128-bit page checksum. checksum_of must match the xxHash library's XXH3_128bits for
 * many lengths, and a seed other than zero must change the value. store_checksum and load_checksum
 * must round-trip, with the low 64 bits stored first, so a value with its halves swapped does not
 * match.
 */
#include <gtest/gtest.h>
#include <xxhash.h>

#include <array>
#include <vector>

#include "page_store/xxh3.h"

namespace vost {
namespace {

// Writes each byte as two lowercase digits, high nibble first, so the stored byte order can be
// compared as one string.
std::string hex(std::span<const uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

TEST(ChecksumTest, EmptyInputIsStoredLowHalfFirst) {
  const Checksum empty = checksum_of({});
  EXPECT_EQ(static_cast<uint64_t>(empty >> 64), 0x99aa06d3014798d8ULL);
  EXPECT_EQ(static_cast<uint64_t>(empty), 0x6001c324468d497fULL);
  std::array<uint8_t, CHECKSUM_SIZE> stored{};
  store_checksum(empty, stored);
  EXPECT_EQ(hex(stored), "7f498d4624c30160d8984701d306aa99");
  EXPECT_EQ(load_checksum(stored), empty);
}

TEST(ChecksumTest, SeedZeroEqualsTheUnseededHashOnEveryPath) {
  std::vector<uint8_t> data(4096);
  // Truncating i * 131 + 7 to a byte gives varied input rather than a repeated byte.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  // The lengths come in pairs on either side of the sizes where XXH3 changes code path, so each
  // path is checked.
  for (const size_t len : {0, 1, 3, 4, 8, 9, 16, 17, 128, 129, 240, 241, 1024, 1025, 4096}) {
    const XXH128_hash_t reference = XXH3_128bits(data.data(), len);
    const Checksum ours = checksum_of(std::span(data).first(len));
    EXPECT_EQ(static_cast<uint64_t>(ours), reference.low64) << len;
    EXPECT_EQ(static_cast<uint64_t>(ours >> 64), reference.high64) << len;
  }
  // A different seed gives a different value: the seed really is passed through.
  EXPECT_NE(xxh3_128_with_seed(std::span(data).first(100), 1),
            checksum_of(std::span(data).first(100)));
}

TEST(ChecksumTest, SwappedHalvesAreAMismatch) {
  const std::vector<uint8_t> data = {1, 2, 3};
  const Checksum value = checksum_of(data);
  std::array<uint8_t, CHECKSUM_SIZE> stored{};
  store_checksum(value, stored);
  std::array<uint8_t, CHECKSUM_SIZE> swapped{};
  std::copy(stored.begin() + 8, stored.end(), swapped.begin());
  std::copy(stored.begin(), stored.begin() + 8, swapped.begin() + 8);
  EXPECT_NE(load_checksum(swapped), value);
  EXPECT_EQ(load_checksum(stored), value);
  // Fixes the stored bytes of DEFERRED_CHECKSUM, so any change to its on-disk form fails this
  // test.
  std::array<uint8_t, CHECKSUM_SIZE> deferred{};
  store_checksum(DEFERRED_CHECKSUM, deferred);
  EXPECT_EQ(hex(deferred), "e7030000000000000000000000000000");
}

}  // namespace
}  // namespace vost
