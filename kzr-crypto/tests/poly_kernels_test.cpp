#include "poly_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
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
  template <typename T, size_t kSize>
  void fill(std::array<T, kSize>& a, int32_t bound) {
    std::uniform_int_distribution<int32_t> d(-bound + 1, bound - 1);
    for (auto& v : a) v = static_cast<T>(d(rng_));
  }
  template <size_t kSize>
  void fill_bytes(std::array<uint8_t, kSize>& a) {
    for (auto& v : a) v = static_cast<uint8_t>(rng_());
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

// Rejection sampling from every starting count near the end, with the guard lanes after the 256
// coefficients left alone; CBD from random bytes.
TEST_F(PolyKernelsTest, MlKemSamplersMatchPortable) {
  const auto& fast = ml_kem_kernels();
  const auto& portable = ml_kem_portable_kernels();
  for (int trial = 0; trial < 50; ++trial) {
    std::array<uint8_t, 3 * 168> buf;
    fill_bytes(buf);
    if (trial % 5 == 0) std::fill(buf.begin() + 3 * (trial % 7), buf.begin() + 200, 0xff);
    for (const size_t len : {size_t{168}, buf.size()}) {
      for (const int start : {0, 1, 100, 200, 239, 240, 241, 250, 255, 256}) {
        std::array<int16_t, 256 + 16> a, b;
        a.fill(-7);
        b.fill(-7);
        const int na = fast.rej_uniform(a.data(), start, buf.data(), len);
        const int nb = portable.rej_uniform(b.data(), start, buf.data(), len);
        ASSERT_EQ(na, nb) << "trial " << trial << ", length " << len << ", start " << start;
        // Lanes from the count on may hold anything below 256, and nothing after it.
        ASSERT_TRUE(std::equal(a.begin(), a.begin() + na, b.begin()) &&
                    std::equal(a.begin() + 256, a.end(), b.begin() + 256))
            << "trial " << trial << ", length " << len << ", start " << start;
      }
    }

    std::array<uint8_t, 128> bytes;
    fill_bytes(bytes);
    alignas(32) std::array<int16_t, 256> a, b;
    fast.cbd2(a.data(), bytes.data());
    portable.cbd2(b.data(), bytes.data());
    ASSERT_EQ(a, b) << "cbd2, trial " << trial;
  }
}

TEST_F(PolyKernelsTest, MlKemEncodingsMatchPortable) {
  const auto& fast = ml_kem_kernels();
  const auto& portable = ml_kem_portable_kernels();
  for (int trial = 0; trial < 50; ++trial) {
    std::array<uint8_t, 384> bytes;
    fill_bytes(bytes);
    if (trial % 2 == 0) {  // every value below q
      for (size_t i = 0; i < bytes.size(); i += 3) {
        bytes[i + 1] &= 0x77;
        bytes[i + 2] &= 0x7f;
      }
    }
    alignas(32) std::array<int16_t, 256> a, b;
    const bool valid_a = fast.decode12(a.data(), bytes.data());
    const bool valid_b = portable.decode12(b.data(), bytes.data());
    ASSERT_EQ(a, b) << "decode12, trial " << trial;
    ASSERT_EQ(valid_a, valid_b) << "decode12, trial " << trial;
    EXPECT_EQ(valid_b, trial % 2 == 0 || *std::max_element(b.begin(), b.end()) < mlkem::kFieldQ);

    fill(a, 32768);
    std::array<uint8_t, 384> out_a, out_b;
    fast.encode12(out_a.data(), a.data());
    portable.encode12(out_b.data(), a.data());
    ASSERT_EQ(out_a, out_b) << "encode12, trial " << trial;

    for (const int d : {1, 5, 11}) {
      const size_t size = 32 * static_cast<size_t>(d);
      out_a.fill(0);
      out_b.fill(0);
      fast.compress_encode(out_a.data(), a.data(), d);
      portable.compress_encode(out_b.data(), a.data(), d);
      ASSERT_EQ(out_a, out_b) << "compress_encode " << d << ", trial " << trial;

      std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(size), bytes.end(), 0);
      fast.decode_decompress(a.data(), bytes.data(), d);
      portable.decode_decompress(b.data(), bytes.data(), d);
      ASSERT_EQ(a, b) << "decode_decompress " << d << ", trial " << trial;
    }

    std::array<int16_t, 256> x, y;
    fill(x, 32768);
    fill(y, 8 * mlkem::kFieldQ);
    fast.scale_add(a.data(), x.data(), y.data());
    portable.scale_add(b.data(), x.data(), y.data());
    ASSERT_EQ(a, b) << "scale_add, trial " << trial;
  }
}

// Compression of every residue, in both representatives an NTT output may hold.
TEST_F(PolyKernelsTest, MlKemCompressEveryResidue) {
  const auto& fast = ml_kem_kernels();
  const auto& portable = ml_kem_portable_kernels();
  for (int first = 0; first < mlkem::kFieldQ; first += 256) {
    for (const int offset : {0, -mlkem::kFieldQ}) {
      alignas(32) std::array<int16_t, 256> a;
      for (int i = 0; i < 256; ++i) {
        a[i] = static_cast<int16_t>((first + i) % mlkem::kFieldQ + offset);
      }
      for (const int d : {1, 5, 11}) {
        std::array<uint8_t, 352> out_a{}, out_b{};
        fast.compress_encode(out_a.data(), a.data(), d);
        portable.compress_encode(out_b.data(), a.data(), d);
        ASSERT_EQ(out_a, out_b) << "d " << d << " from " << first + offset;
      }
    }
  }
}

}  // namespace
}  // namespace kzr::crypto::detail
