#include "ml_dsa_field.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kzr/crypto/hex.h"
#include "kzr/crypto/keccak.h"

namespace kzr::crypto::mldsa {
namespace {

constexpr int32_t kGamma2Small = (kQ - 1) / 88;

// A text buffer that is handed to the hash whenever it fills up.
class Lines {
 public:
  explicit Lines(Shake128& sink) : sink_(sink) {}
  ~Lines() { flush(); }

  // Appends the decimal text of v and a newline.
  void line(int32_t v) {
    if (size_ + 16 > sizeof(buffer_)) flush();
    char digits[12];
    int n = 0;
    uint32_t magnitude = v < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(v)) : uint32_t(v);
    do {
      digits[n++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (v < 0) buffer_[size_++] = '-';
    while (n > 0) buffer_[size_++] = static_cast<uint8_t>(digits[--n]);
    buffer_[size_++] = '\n';
  }

  void flush() {
    sink_.absorb(std::span<const uint8_t>(buffer_, size_));
    size_ = 0;
  }

 private:
  Shake128& sink_;
  uint8_t buffer_[1 << 16];
  size_t size_ = 0;
};

template <int32_t kG2>
void append_rounding(Lines& out, int32_t r) {
  const int32_t low = low_bits<kG2>(r);
  out.line(high_bits<kG2>(r));
  out.line(use_hint<kG2>(true, r));
  out.line(low);
  out.line(std::abs(low));
}

void append_lines(Lines& out, int32_t r) {
  const int32_t c = centered(r);
  out.line(c);
  out.line(std::abs(c));
  const Split p = power2round(r);
  out.line(p.high);
  out.line(p.low < 0 ? p.low + kQ : p.low);
  append_rounding<kGamma2Small>(out, r);
  append_rounding<kGamma2>(out, r);
}

TEST(MlDsaField, PublishedLinesForOneValue) {
  Shake128 ours;
  {
    Lines out(ours);
    append_lines(out, 6010000);
  }
  const std::string expected =
      "-2370417\n2370417\n734\n8377489\n32\n31\n-84848\n84848\n11\n12\n248464\n248464\n";
  Shake128 theirs;
  theirs.absorb({reinterpret_cast<const uint8_t*>(expected.data()), expected.size()});
  std::array<uint8_t, 32> a, b;
  ours.squeeze(a);
  theirs.squeeze(b);
  EXPECT_EQ(a, b);
}

// Every r in [0, q) through the rounding functions, hashed: one wrong value anywhere changes
// the digest.
TEST(MlDsaField, DigestOverEveryFieldElement) {
  Shake128 digest;
  {
    auto lines = std::make_unique<Lines>(digest);
    for (int32_t r = 0; r < kQ; ++r) append_lines(*lines, r);
  }
  std::array<uint8_t, 32> out;
  digest.squeeze(out);
  EXPECT_EQ(to_hex(out), "f930663417278156ab05d940294a77210a809c924d8ab63ec72f4526247602c7");
}

TEST(MlDsaField, ReductionsAgreeWithPlainArithmetic) {
  for (int64_t a : {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{kQ} * 1000 + 17,
                    -int64_t{kQ} * 123456, (int64_t{1} << 31) * (kQ - 1) - 1}) {
    const int32_t m = montgomery_reduce(a);
    EXPECT_LT(std::abs(m), kQ);
    // m * 2^32 ≡ a (mod q)
    EXPECT_EQ(((int64_t{m} << 32) - a) % kQ, 0) << a;
  }
  for (int32_t a : {0, 1, -1, kQ, -kQ, INT32_MAX - (1 << 22), INT32_MIN}) {
    const int32_t f = freeze(a);
    EXPECT_GE(f, 0);
    EXPECT_LT(f, kQ);
    EXPECT_EQ((int64_t{f} - a) % kQ, 0) << a;
  }
  for (int32_t a : {-(kQ - 1), -1, 0, 1, kQ - 1, kQ, 2 * kQ - 1}) {
    const int32_t r = reduce_once(a);
    EXPECT_GE(r, 0) << a;
    EXPECT_LT(r, kQ) << a;
    EXPECT_EQ((int64_t{r} - a) % kQ, 0) << a;
  }
}

}  // namespace
}  // namespace kzr::crypto::mldsa
