// The seed of every randomised test of the store.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace vost::test {

// KZR_TEST_SEED when set (to replay a failure, or to try other seeds), else the test's own fixed
// `seed`; printed either way, with how to repeat the run.
inline uint64_t test_seed(uint64_t seed) {
  if (const char* text = std::getenv("KZR_TEST_SEED"); text != nullptr && *text != '\0') {
    seed = std::strtoull(text, nullptr, 10);
  }
  std::printf("seed %llu (set KZR_TEST_SEED=%llu to repeat)\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  return seed;
}

}  // namespace vost::test
