#include "poly_kernels.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>

#include "ml_dsa_field.h"
#include "ml_kem_field.h"

namespace kzr::crypto::detail {
namespace {

// The kernels chosen for this processor must give exactly what the portable ones give, on
// inputs across the whole documented range.
class PolyKernelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const unsigned seed = std::random_device{}();
    std::cout << "seed " << seed << "\n";
    rng_.seed(seed);
  }
  template <typename T>
  void fill(std::array<T, 256>& a, int32_t bound) {
    std::uniform_int_distribution<int32_t> d(-bound + 1, bound - 1);
    for (auto& v : a) v = static_cast<T>(d(rng_));
  }
  std::mt19937 rng_;
};

TEST_F(PolyKernelsTest, MlDsaSelectedMatchesPortable) {
  const auto& fast = ml_dsa_kernels();
  const auto& portable = ml_dsa_portable_kernels();
  for (int trial = 0; trial < 50; ++trial) {
    alignas(32) std::array<int32_t, 256> a, b;
    fill(a, mldsa::kQ);
    b = a;
    fast.ntt(a.data());
    portable.ntt(b.data());
    ASSERT_EQ(a, b) << "ntt, trial " << trial;

    fill(a, 2 * mldsa::kQ);
    b = a;
    fast.inverse_ntt(a.data());
    portable.inverse_ntt(b.data());
    ASSERT_EQ(a, b) << "inverse ntt, trial " << trial;

    std::array<std::array<int32_t, 256>, 8> x, y;
    const int32_t* px[8];
    const int32_t* py[8];
    for (int i = 0; i < 8; ++i) {
      fill(x[i], mldsa::kQ);
      fill(y[i], 9 * mldsa::kQ);
      px[i] = x[i].data();
      py[i] = y[i].data();
    }
    for (const int count : {1, 7, 8}) {
      fast.dot(a.data(), px, py, count);
      portable.dot(b.data(), px, py, count);
      ASSERT_EQ(a, b) << "dot of " << count << ", trial " << trial;
    }
  }
}

TEST_F(PolyKernelsTest, MlKemSelectedMatchesPortable) {
  const auto& fast = ml_kem_kernels();
  const auto& portable = ml_kem_portable_kernels();
  for (int trial = 0; trial < 50; ++trial) {
    alignas(32) std::array<int16_t, 256> a, b;
    fill(a, mlkem::kFieldQ);
    b = a;
    fast.ntt(a.data());
    portable.ntt(b.data());
    ASSERT_EQ(a, b) << "ntt, trial " << trial;

    fill(a, mlkem::kFieldQ);
    b = a;
    fast.inverse_ntt(a.data());
    portable.inverse_ntt(b.data());
    ASSERT_EQ(a, b) << "inverse ntt, trial " << trial;

    std::array<std::array<int16_t, 256>, 4> x, y;
    const int16_t* px[4];
    const int16_t* py[4];
    for (int i = 0; i < 4; ++i) {
      fill(x[i], mlkem::kFieldQ);
      fill(y[i], 8 * mlkem::kFieldQ);
      px[i] = x[i].data();
      py[i] = y[i].data();
    }
    for (const int count : {1, 4}) {
      fast.dot(a.data(), px, py, count);
      portable.dot(b.data(), px, py, count);
      ASSERT_EQ(a, b) << "dot of " << count << ", trial " << trial;
    }
  }
}

}  // namespace
}  // namespace kzr::crypto::detail
