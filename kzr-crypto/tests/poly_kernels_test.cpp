/*
 * Checks that the ML-DSA and ML-KEM polynomial kernel tables chosen for this processor give, bit
 * for bit, what the portable tables give. The fixture draws a fresh seed for each test, fills
 * inputs with bounded random values, and shares two output buffers for the w1 packers. Each test
 * feeds one input to both tables and compares every output, every returned count and every pass or
 * fail verdict. Tests of the ML-DSA signing steps run the steps in signing order, so each step's
 * input is the previous step's output. Some tests walk every residue of q, and one tests every
 * bound check at its exact edge.
 */
#include "poly_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <random>
#include <string>

#include "kernel_support.h"
#include "ml_dsa_field.h"
#include "ml_kem_field.h"

namespace kzr::crypto::detail {
namespace {

// The kernels chosen for this processor must give exactly what the portable ones give, on
// inputs across the whole documented range.
class PolyKernelsTest : public ::testing::Test {
 protected:
  // Each test draws a new seed and prints it, so inputs that failed once can be rebuilt by seeding
  // with the printed value.
  void SetUp() override {
    const unsigned seed = std::random_device{}();
    std::cout << "seed " << seed << "\n";
    rng_.seed(seed);
  }
  template <typename T, size_t kSize>
  void fill(std::array<T, kSize>& a, int32_t bound) {
    // Values fall strictly inside (-bound, bound). With bound mldsa::kQ that is -(q - 1) to q - 1,
    // both representatives a coefficient may take. With bound 32768 it is every int16 value but
    // -32768.
    std::uniform_int_distribution<int32_t> d(-bound + 1, bound - 1);
    for (auto& v : a) v = static_cast<T>(d(rng_));
  }
  template <size_t kSize>
  void fill_bytes(std::array<uint8_t, kSize>& a) {
    // Only the low eight bits of each 32-bit draw are kept.
    for (auto& v : a) v = static_cast<uint8_t>(rng_());
  }
  std::mt19937 rng_;
  // Outputs of decompose_w1 and use_hint_w1, sized for 256 packed coefficients. They are compared
  // whole, so both forms must write the same bytes.
  std::array<uint8_t, 128> out_a_, out_b_;
};

TEST_F(PolyKernelsTest, MlDsaSelectedMatchesPortable) {
  const auto& fast = ml_dsa_kernels();
  const auto& portable = ml_dsa_portable_kernels();
  for (int trial = 0; trial < 50; ++trial) {
    // Aligned to 32 bytes, the width of one AVX2 register. b = a then gives both forms the same
    // input.
    alignas(32) std::array<int32_t, 256> a, b;
    fill(a, mldsa::kQ);
    b = a;
    fast.ntt(a.data());
    portable.ntt(b.data());
    ASSERT_EQ(a, b) << "ntt, trial " << trial;

    fill(a, mldsa::kQ);
    b = a;
    fast.inverse_ntt(a.data());
    portable.inverse_ntt(b.data());
    ASSERT_EQ(a, b) << "inverse ntt, trial " << trial;

    std::array<std::array<int32_t, 256>, 8> x, y;
    const int32_t* px[8];
    const int32_t* py[8];
    for (int i = 0; i < 8; ++i) {
      fill(x[i], mldsa::kQ);
      // The second operands range nine times wider than q, so dot is held to the portable result
      // on inputs far from reduced form.
      fill(y[i], 9 * mldsa::kQ);
      px[i] = x[i].data();
      py[i] = y[i].data();
    }
    // Counts 1, 7 and 8 give a single product, all slots but one, and all eight. a and b are equal
    // here, so any difference comes from dot alone.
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
      // As in the ML-DSA test, the second operands go well past q: here up to 8q.
      fill(y[i], 8 * mlkem::kFieldQ);
      px[i] = x[i].data();
      py[i] = y[i].data();
    }
    // The smallest count and the full four.
    for (const int count : {1, 4}) {
      fast.dot(a.data(), px, py, count);
      portable.dot(b.data(), px, py, count);
      ASSERT_EQ(a, b) << "dot of " << count << ", trial " << trial;
    }
  }
}

// Rejection sampling from every starting count near the end, with the guard lanes after the 256
// coefficients left alone.
TEST_F(PolyKernelsTest, MlDsaSamplersMatchPortable) {
  const auto& fast = ml_dsa_kernels();
  const auto& portable = ml_dsa_portable_kernels();
  using Sampler = int (*)(int32_t*, int, const uint8_t*, size_t);
  // Pairs each fast sampler with its portable one, so both go through the same loops.
  const struct {
    Sampler fast, portable;
    const char* name;
  } samplers[] = {{fast.rej_uniform, portable.rej_uniform, "uniform"},
                  {fast.rej_eta, portable.rej_eta, "eta"}};
  for (int trial = 0; trial < 50; ++trial) {
    // Five 168-byte blocks, 840 bytes in all.
    std::array<uint8_t, 5 * 168> buf;
    fill_bytes(buf);
    // Runs of rejected values: 0xff is above q as a 23-bit value and two 15s as half-bytes.
    if (trial % 3 == 0) std::fill(buf.begin() + trial, buf.begin() + 3 * trial + 40, 0xff);
    for (const auto& sampler : samplers) {
      // 136 and 168 are the SHAKE256 and SHAKE128 block sizes. 272 is two SHAKE256 blocks, and the
      // last length is the whole buffer.
      for (const size_t len : {size_t{136}, size_t{168}, size_t{272}, buf.size()}) {
        // Starts from 239 up put the count within one vector of 256, where a vector form must stop
        // part way. Start 256 is already full.
        for (const int start : {0, 1, 100, 200, 239, 240, 241, 248, 249, 255, 256}) {
          // Sixteen guard lanes follow the 256 coefficients. Every lane is set to -7 before each
          // call, so any stray write past 256 shows.
          std::array<int32_t, 256 + 16> a, b;
          a.fill(-7);
          b.fill(-7);
          const int na = sampler.fast(a.data(), start, buf.data(), len);
          const int nb = sampler.portable(b.data(), start, buf.data(), len);
          ASSERT_EQ(na, nb) << sampler.name << ", trial " << trial << ", length " << len
                            << ", start " << start;
          // Only the first na lanes and the guard lanes are compared. Lanes from na to 255 are
          // left out of the comparison.
          ASSERT_TRUE(std::equal(a.begin(), a.begin() + na, b.begin()) &&
                      std::equal(a.begin() + 256, a.end(), b.begin() + 256))
              << sampler.name << ", trial " << trial << ", length " << len << ", start " << start;
        }
      }
    }
  }
}

TEST_F(PolyKernelsTest, MlDsaEncodingsMatchPortable) {
  const auto& fast = ml_dsa_kernels();
  const auto& portable = ml_dsa_portable_kernels();
  for (int trial = 0; trial < 50; ++trial) {
    std::array<uint8_t, 640> bytes;
    fill_bytes(bytes);
    alignas(32) std::array<int32_t, 256> a, b;
    // Every 20-bit pattern is a valid packed z. So unpacking 640 random bytes (256 coefficients
    // times 20 bits) and packing them back must return the same bytes.
    fast.unpack_z(a.data(), bytes.data());
    portable.unpack_z(b.data(), bytes.data());
    ASSERT_EQ(a, b) << "unpack_z, trial " << trial;

    std::array<uint8_t, 640> out_a, out_b;
    fast.pack_z(out_a.data(), a.data());
    portable.pack_z(out_b.data(), a.data());
    ASSERT_EQ(out_a, out_b) << "pack_z, trial " << trial;
    EXPECT_EQ(out_a, bytes);

    fast.unpack_t1(a.data(), bytes.data());
    portable.unpack_t1(b.data(), bytes.data());
    ASSERT_EQ(a, b) << "unpack_t1, trial " << trial;

    std::array<int32_t, 256> t;
    // Odd trials use values up to 2^30 + 2^29 in size, beyond what key generation passes, so both
    // forms must agree there too.
    fill(t, (1 << 30) + (1 << 29));
    if (trial % 2 == 0) fill(t, mldsa::kQ + 2);  // what key generation passes
    std::array<int32_t, 256> t0_a, t0_b;
    // Zeroed so that any bytes power2round leaves unwritten compare equal.
    out_a.fill(0);
    out_b.fill(0);
    fast.power2round(out_a.data(), t0_a.data(), t.data());
    portable.power2round(out_b.data(), t0_b.data(), t.data());
    ASSERT_EQ(out_a, out_b) << "power2round, trial " << trial;
    ASSERT_EQ(t0_a, t0_b) << "power2round, trial " << trial;
  }
}

// The signing checks on inputs that pass and inputs that fail them.
TEST_F(PolyKernelsTest, MlDsaSigningStepsMatchPortable) {
  const auto& fast = ml_dsa_kernels();
  const auto& portable = ml_dsa_portable_kernels();
  constexpr int32_t kGamma1 = 1 << 19;
  constexpr int32_t kBeta = 120;
  // Counts how often each check passes. The test ends by requiring each count to lie strictly
  // between 0 and 200, so both outcomes were reached.
  std::array<int, 3> passed{};  // make_z, make_r0, centre_norm
  for (int trial = 0; trial < 200; ++trial) {
    // Small products (as c·s and c·t0 are) in either representative, or any from (-q, q).
    std::array<int32_t, 256> c;
    const bool small = trial % 2 == 0;
    fill(c, small ? kBeta + 1 : mldsa::kQ);
    if (small) {
      // Half the small values move to the other representative: for example, -5 becomes q - 5 and
      // 7 becomes 7 - q.
      for (auto& v : c) v += static_cast<int32_t>(rng_() % 2) * (v < 0 ? mldsa::kQ : -mldsa::kQ);
    }
    std::array<int32_t, 256> y;
    // Every fourth trial widens y by 200 past gamma1 - beta, so make_z rejects more often.
    fill(y, kGamma1 - kBeta + (trial % 4 == 0 ? 200 : 0));
    alignas(32) std::array<int32_t, 256> a, b;
    bool ok_a = fast.make_z(a.data(), y.data(), c.data(), kGamma1 - kBeta);
    bool ok_b = portable.make_z(b.data(), y.data(), c.data(), kGamma1 - kBeta);
    ASSERT_EQ(a, b) << "make_z, trial " << trial;
    ASSERT_EQ(ok_a, ok_b) << "make_z, trial " << trial;
    passed[0] += ok_b;

    std::array<int32_t, 256> w;
    fill(w, mldsa::kQ);
    // Each form gets its own copy of w, in a and b, so the changes each makes in place can be
    // compared as well as the packed w1.
    fast.decompose_w1(out_a_.data(), (a = w).data());
    portable.decompose_w1(out_b_.data(), (b = w).data());
    ASSERT_EQ(a, b) << "decompose_w1, trial " << trial;
    ASSERT_EQ(out_a_, out_b_) << "decompose_w1, trial " << trial;
    w = a;  // in [0, q), as signing holds it

    // With the low parts near the bound only sometimes.
    const int32_t low_bound = mldsa::kGamma2 - kBeta - (trial % 3 == 0 ? 0 : 100000);
    // Both restart from the decomposed w, since make_r0 changes its input in place.
    a = w;
    b = w;
    ok_a = fast.make_r0(a.data(), c.data(), low_bound);
    ok_b = portable.make_r0(b.data(), c.data(), low_bound);
    ASSERT_EQ(a, b) << "make_r0, trial " << trial;
    ASSERT_EQ(ok_a, ok_b) << "make_r0, trial " << trial;
    passed[1] += ok_b;

    std::array<int32_t, 256> ct0_a = c, ct0_b = c;
    // Small products are at most beta in size, so bounds of beta, beta - 1 and beta - 2 let
    // centre_norm both pass and fail. Large ones are held to gamma2.
    const int32_t norm_bound = small ? kBeta - (trial % 3) : mldsa::kGamma2;
    ok_a = fast.centre_norm(ct0_a.data(), norm_bound);
    ok_b = portable.centre_norm(ct0_b.data(), norm_bound);
    ASSERT_EQ(ct0_a, ct0_b) << "centre_norm, trial " << trial;
    ASSERT_EQ(ok_a, ok_b) << "centre_norm, trial " << trial;
    passed[2] += ok_b;
    // Both forms read the already centred ct0_a.
    ASSERT_EQ(fast.norm_below(ct0_a.data(), norm_bound),
              portable.norm_below(ct0_a.data(), norm_bound))
        << "norm_below, trial " << trial;

    // Takes a and b as make_r0 left them, which are equal here, together with w as decomposed and
    // the centred products.
    const int count_a = fast.make_hint(a.data(), w.data(), ct0_a.data());
    const int count_b = portable.make_hint(b.data(), w.data(), ct0_a.data());
    ASSERT_EQ(a, b) << "make_hint, trial " << trial;
    ASSERT_EQ(count_a, count_b) << "make_hint, trial " << trial;

    std::array<int32_t, 256> hint;
    // Random hints of 0 or 1, on a fresh w drawn from (-q, q).
    for (auto& h : hint) h = static_cast<int32_t>(rng_() % 2);
    fill(w, mldsa::kQ);
    fast.use_hint_w1(out_a_.data(), w.data(), hint.data());
    portable.use_hint_w1(out_b_.data(), w.data(), hint.data());
    ASSERT_EQ(out_a_, out_b_) << "use_hint_w1, trial " << trial;
  }
  for (const int count : passed) {
    EXPECT_GT(count, 0);
    EXPECT_LT(count, 200);
  }
}

// Every signing bound check at its edge: one coefficient whose checked value is exactly
// +-bound or +-(bound - 1), the others far inside, in each lane position class. Random inputs
// almost never land there, so a check off by one in either direction, in either form, passes
// them all; here the portable forms are held to the bound itself and the vector forms (where
// this processor has them) to the portable ones.
TEST_F(PolyKernelsTest, MlDsaBoundChecksAtTheBound) {
  using Coefficients = std::array<int32_t, 256>;
  constexpr int32_t kGamma1 = 1 << 19;
  constexpr int32_t kBeta = 120;
  constexpr int32_t kGamma2 = mldsa::kGamma2;
  constexpr int32_t kQ = mldsa::kQ;
  const MlDsaKernels& portable = ml_dsa_portable_kernels();
  const MlDsaKernels& selected = ml_dsa_kernels();
  // The two references are the same table when no vector form was selected.
  if (&selected == &portable) std::cout << "no AVX2 here: only the portable forms are checked\n";

  std::uniform_int_distribution<int32_t> small(-1000, 1000);
  const auto centred = [](int32_t v) { return static_cast<int32_t>(centre(v, kQ)); };
  // Products such as c·s1 as signing forms them: small, in either representative.
  const auto products = [&] {
    Coefficients c;
    fill(c, kBeta + 1);
    for (auto& v : c) v += static_cast<int32_t>(rng_() % 2) * (v < 0 ? kQ : -kQ);
    return c;
  };
  struct Check {
    const char* name;
    int32_t bound;  // the one signing uses
    // Inputs whose checked value at `lane` is `value`.
    std::function<void(Coefficients& a, Coefficients& c, int lane, int32_t value)> build;
    // Runs the check on a (changed in place as the kernel changes it).
    std::function<bool(const MlDsaKernels&, Coefficients& a, const Coefficients& c)> run;
  };
  const Check checks[] = {
      {"make_z", kGamma1 - kBeta,
       [&](Coefficients& y, Coefficients& c, int lane, int32_t value) {
         c = products();
         // Each y[i] is the target less the centred product, so z = y + c comes to value at lane
         // and to a small number elsewhere.
         for (int i = 0; i < 256; ++i) y[i] = (i == lane ? value : small(rng_)) - centred(c[i]);
       },
       [](const MlDsaKernels& k, Coefficients& y, const Coefficients& c) {
         Coefficients z;
         const bool ok = k.make_z(z.data(), y.data(), c.data(), kGamma1 - kBeta);
         y = z;
         return ok;
       }},
      {"make_r0", kGamma2 - kBeta,
       [&](Coefficients& w, Coefficients& c, int lane, int32_t value) {
         c = products();
         for (int i = 0; i < 256; ++i) {
           // In a middle bucket, so that w and w - c both stay in [0, q).
           const int32_t r = static_cast<int32_t>(1 + rng_() % 14) * 2 * kGamma2 +
                             (i == lane ? value : small(rng_));
           if (i == lane) {
             // A failed ASSERT here only returns from the lambda, so the caller checks
             // HasFatalFailure afterwards.
             ASSERT_EQ(mldsa::low_bits<kGamma2>(r), value);
           }
           // Adding the centred product means that w minus c gives back r.
           w[i] = r + centred(c[i]);
         }
       },
       [](const MlDsaKernels& k, Coefficients& w, const Coefficients& c) {
         return k.make_r0(w.data(), c.data(), kGamma2 - kBeta);
       }},
      {"centre_norm", kGamma2,
       [&](Coefficients& p, Coefficients&, int lane, int32_t value) {
         for (int i = 0; i < 256; ++i) {
           const int32_t v = i == lane ? value : small(rng_);
           // Each coefficient, the edge value included, appears as v or as v moved by q, so
           // centre_norm is tested on both representatives.
           p[i] = rng_() % 2 == 0 ? v : v + (v < 0 ? kQ : -kQ);
         }
       },
       [](const MlDsaKernels& k, Coefficients& p, const Coefficients&) {
         return k.centre_norm(p.data(), kGamma2);
       }},
      {"norm_below", kGamma1 - kBeta,
       [&](Coefficients& p, Coefficients&, int lane, int32_t value) {
         for (int i = 0; i < 256; ++i) p[i] = i == lane ? value : small(rng_);
       },
       [](const MlDsaKernels& k, Coefficients& p, const Coefficients&) {
         return k.norm_below(p.data(), kGamma1 - kBeta);
       }},
  };
  for (const Check& check : checks) {
    const int32_t b = check.bound;
    // Only ±(bound - 1) may pass: each check accepts values strictly inside (-bound, bound).
    for (const int32_t value : {b, -b, b - 1, -(b - 1)}) {
      // Lanes 0, 7, 8 and 255 are the first and last of the first eight-lane group, the first of
      // the second, and the last overall. The fifth lane is random.
      for (const int lane : {0, 7, 8, 255, static_cast<int>(rng_() % 256)}) {
        const std::string label = std::string(check.name) + " at " + std::to_string(value) +
                                  " in lane " + std::to_string(lane);
        alignas(32) Coefficients input{}, c{};
        check.build(input, c, lane, value);
        // Ends the test if an ASSERT inside build failed, since that failure does not stop the
        // test by itself.
        if (HasFatalFailure()) return;
        // The portable verdict is held to the bound. The selected form must give the same verdict
        // and change the coefficients in the same way.
        Coefficients expected = input;
        EXPECT_EQ(check.run(portable, expected, c), value < b && value > -b) << label;
        Coefficients got = input;
        EXPECT_EQ(check.run(selected, got, c), value < b && value > -b)
            << label << ", selected form";
        EXPECT_EQ(got, expected) << label;
      }
    }
  }
}

// The high parts, with and without a hint, of every residue: the vector forms divide by
// 2 gamma2 in a way proven only by its own reasoning, so every value is checked.
TEST_F(PolyKernelsTest, MlDsaDecomposeEveryResidue) {
  const auto& fast = ml_dsa_kernels();
  const auto& portable = ml_dsa_portable_kernels();
  std::array<int32_t, 256> ones;
  ones.fill(1);
  std::array<int32_t, 256> zeros{};
  // Steps through the values in blocks of 256 consecutive integers, one kernel call per block.
  for (int32_t first = 0; first < mldsa::kQ; first += 256) {
    alignas(32) std::array<int32_t, 256> a, b;
    for (int i = 0; i < 256; ++i) a[i] = (first + i) % mldsa::kQ;
    b = a;
    fast.decompose_w1(out_a_.data(), a.data());
    portable.decompose_w1(out_b_.data(), b.data());
    ASSERT_EQ(out_a_, out_b_) << "decompose_w1 from " << first;
    // Hints of all ones and all zeros, applied to a as decompose_w1 left it. Both forms read the
    // same a.
    for (const auto* hint : {&ones, &zeros}) {
      fast.use_hint_w1(out_a_.data(), a.data(), hint->data());
      portable.use_hint_w1(out_b_.data(), a.data(), hint->data());
      ASSERT_EQ(out_a_, out_b_) << "use_hint_w1 from " << first;
    }
  }
}

// Rejection sampling from every starting count near the end, with the guard lanes after the 256
// coefficients left alone; CBD from random bytes.
TEST_F(PolyKernelsTest, MlKemSamplersMatchPortable) {
  const auto& fast = ml_kem_kernels();
  const auto& portable = ml_kem_portable_kernels();
  for (int trial = 0; trial < 50; ++trial) {
    // 504 bytes: three 168-byte blocks.
    std::array<uint8_t, 3 * 168> buf;
    fill_bytes(buf);
    // Every fifth trial writes a run of 0xff up to byte 199; trial 5 starts it at byte 15.
    // All-ones 12-bit values are above q, so the whole run is rejected.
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
    // 128 bytes give four bits to each of the 256 coefficients.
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
        // Masking byte i + 1 with 0x77 caps the first 12-bit value at 0x7ff. Masking the same byte
        // and byte i + 2 with 0x7f as well caps the second at 0x7f7. Both caps are below q.
        bytes[i + 1] &= 0x77;
        bytes[i + 2] &= 0x7f;
      }
    }
    alignas(32) std::array<int16_t, 256> a, b;
    const bool valid_a = fast.decode12(a.data(), bytes.data());
    const bool valid_b = portable.decode12(b.data(), bytes.data());
    ASSERT_EQ(a, b) << "decode12, trial " << trial;
    ASSERT_EQ(valid_a, valid_b) << "decode12, trial " << trial;
    // On odd trials, decode12 must report valid exactly when every decoded value is below q.
    EXPECT_EQ(valid_b, trial % 2 == 0 || *std::max_element(b.begin(), b.end()) < mlkem::kFieldQ);

    fill(a, 32768);
    std::array<uint8_t, 384> out_a, out_b;
    fast.encode12(out_a.data(), a.data());
    portable.encode12(out_b.data(), a.data());
    ASSERT_EQ(out_a, out_b) << "encode12, trial " << trial;

    for (const int d : {1, 5, 11}) {
      // d bits for each of 256 coefficients is 32 * d bytes: 32, 160 and 352.
      const size_t size = 32 * static_cast<size_t>(d);
      // Zeroed so that bytes past the 32 * d written compare equal.
      out_a.fill(0);
      out_b.fill(0);
      fast.compress_encode(out_a.data(), a.data(), d);
      portable.compress_encode(out_b.data(), a.data(), d);
      ASSERT_EQ(out_a, out_b) << "compress_encode " << d << ", trial " << trial;

      // Only the first size bytes are decode input; the rest are zeroed.
      std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(size), bytes.end(), 0);
      // This overwrites a, so the next d compresses these decoded values rather than the random
      // fill.
      fast.decode_decompress(a.data(), bytes.data(), d);
      portable.decode_decompress(b.data(), bytes.data(), d);
      ASSERT_EQ(a, b) << "decode_decompress " << d << ", trial " << trial;
    }

    std::array<int16_t, 256> x, y;
    fill(x, 32768);
    fill(y, 8 * mlkem::kFieldQ);
    // x spans the int16 range and y goes up to 8q; only agreement between the forms is checked.
    fast.scale_add(a.data(), x.data(), y.data());
    portable.scale_add(b.data(), x.data(), y.data());
    ASSERT_EQ(a, b) << "scale_add, trial " << trial;
  }
}

// Compression of every residue, in both representatives an NTT output may hold.
TEST_F(PolyKernelsTest, MlKemCompressEveryResidue) {
  const auto& fast = ml_kem_kernels();
  const auto& portable = ml_kem_portable_kernels();
  // first runs 0, 256, ..., 3328. In the last block the % wraps values from 3329 to 3583 back to 0
  // through 254.
  for (int first = 0; first < mlkem::kFieldQ; first += 256) {
    // An offset of -q gives the same residues in [-q, 0).
    for (const int offset : {0, -mlkem::kFieldQ}) {
      alignas(32) std::array<int16_t, 256> a;
      for (int i = 0; i < 256; ++i) {
        a[i] = static_cast<int16_t>((first + i) % mlkem::kFieldQ + offset);
      }
      for (const int d : {1, 5, 11}) {
        // 352 bytes hold the largest output, at d = 11. They start at zero, so shorter outputs
        // also compare equal past their end.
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
