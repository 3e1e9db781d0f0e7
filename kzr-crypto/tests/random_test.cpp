#include "kzr/crypto/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace kzr::crypto {
namespace {

TEST(OsRandom, FillsBuffersOfAnySize) {
  std::vector<uint8_t> a(32), b(32);
  ASSERT_TRUE(os_random(a).has_value());
  ASSERT_TRUE(os_random(b).has_value());
  EXPECT_NE(a, b);  // equal 256-bit draws would mean a broken source

  // Larger than one kernel read of some sources; every 64-byte stretch must have been written.
  std::vector<uint8_t> large(1 << 20, 0);
  ASSERT_TRUE(os_random(large).has_value());
  for (size_t offset = 0; offset < large.size(); offset += 64) {
    EXPECT_TRUE(std::any_of(large.begin() + offset, large.begin() + offset + 64, [](uint8_t v) {
      return v != 0;
    })) << offset;
  }
  EXPECT_TRUE(os_random({}).has_value());
}

}  // namespace
}  // namespace kzr::crypto
