/*
 * Exercises Encoder and Decoder, the little-endian byte writer and reader used by the other
 * formats. Encoder appends fixed-width integers, raw bytes and u32 length-prefixed byte strings,
 * and aborts when a length does not fit in u32. Decoder reads the same items back in order and
 * checks each length against the caller's limit before reading. It leaves its position unchanged
 * on failure, and its finish refuses leftover bytes. DecodeError values render as the fixed texts
 * that the other test files match against.
 */
#include "kzr/core/encode.h"

#include <gtest/gtest.h>

#include <vector>

namespace kzr::core {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Encoder, WritesLittleEndianFixedWidthAndU32Lengths) {
  Encoder enc;
  enc.put_u8(0xab);
  enc.put_u16(0x0102);
  enc.put_u32(0x03040506);
  enc.put_u64(0x0708090a0b0c0d0e);
  enc.put_raw(Bytes{0xee, 0xff});
  enc.put_bytes(Bytes{0x11, 0x22, 0x33});
  // put_raw writes no length, while put_bytes and put_count each write a u32. The empty string
  // still costs its 4-byte zero length, for 32 bytes in all.
  enc.put_count(2);
  enc.put_bytes(Bytes{});
  const Bytes expected{0xab, 0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 0x0e, 0x0d, 0x0c, 0x0b,
                       0x0a, 0x09, 0x08, 0x07, 0xee, 0xff, 0x03, 0x00, 0x00, 0x00, 0x11,
                       0x22, 0x33, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(enc.size(), expected.size());
  EXPECT_EQ(std::move(enc).take(), expected);
}

TEST(EncoderDeathTest, CountBeyondU32IsFatal) {
  Encoder enc;
  // 2^32 is the first count that cannot be written as a u32, so the process must die with the
  // assertion text.
  EXPECT_DEATH(enc.put_count(size_t{1} << 32), "length fits u32");
  // A length is checked before any byte of the value is touched.
  const std::span<const uint8_t> huge(static_cast<const uint8_t*>(nullptr), size_t{1} << 32);
  // The span points at no memory. Dying with the length message, rather than on a read through the
  // null pointer, shows that the check comes first.
  EXPECT_DEATH(enc.put_bytes(huge), "length fits u32");
}

TEST(Decoder, ReadsWhatTheEncoderWrote) {
  Encoder enc;
  enc.put_u8(7);
  enc.put_u16(0xbeef);
  enc.put_u32(0xdeadbeef);
  enc.put_u64(0x0123456789abcdef);
  enc.put_bytes(Bytes{1, 2, 3});
  Hash256::Bytes raw{};
  raw[0] = 0x42;
  enc.put_raw(raw);
  const Bytes data = std::move(enc).take();

  Decoder dec(data);
  EXPECT_EQ(dec.read_u8(), 7);
  EXPECT_EQ(dec.read_u16(), 0xbeef);
  EXPECT_EQ(dec.read_u32(), 0xdeadbeef);
  EXPECT_EQ(dec.read_u64(), 0x0123456789abcdefu);
  // read_len_bytes reads the u32 length, checks it against the given limit, then reads that many
  // bytes.
  const auto bytes = dec.read_len_bytes(3);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(Bytes(bytes->begin(), bytes->end()), (Bytes{1, 2, 3}));
  EXPECT_EQ(dec.read_hash(), Hash256(raw));
  // finish succeeds only once every byte has been consumed.
  EXPECT_TRUE(dec.finish());
}

TEST(Decoder, CountLimits) {
  const struct {
    Bytes input;
    size_t max;
    std::expected<uint32_t, DecodeError> expected;
  } cases[] = {
      {{0xf4, 0x01, 0x00, 0x00}, 500, 500u},
      {{0xf5, 0x01, 0x00, 0x00}, 500, std::unexpected(DecodeError::too_long(501, 500))},
      {{0x00, 0x00, 0x00, 0x00}, 0, 0u},
      {{0xff, 0xff, 0xff, 0xff}, 0xffffffffu, 0xffffffffu},
      {{0x01, 0x00, 0x00}, 500, std::unexpected(DecodeError::unexpected_end())},
  };
  for (const auto& c : cases) {
    Decoder dec(c.input);
    // The limit itself is accepted, and one above it gives too_long naming both numbers. A zero
    // limit admits zero, the full u32 range can be allowed, and three bytes cannot form a count.
    EXPECT_EQ(dec.read_count(c.max), c.expected) << c.max;
  }
  const Bytes over{0xf5, 0x01, 0x00, 0x00};
  Decoder dec(over);
  EXPECT_EQ(to_string(dec.read_count(500).error()), "length 501 exceeds limit 500");
}

TEST(Decoder, LengthIsCheckedBeforeTheBytesAreRead) {
  // extra's length field reads 257 against a limit of 256, with 257 bytes present.
  Bytes input{0x01, 0x01, 0x00, 0x00};
  input.resize(input.size() + 257, 0xaa);
  Decoder dec(input);
  const auto result = dec.read_len_bytes(256);
  ASSERT_FALSE(result);
  EXPECT_EQ(to_string(result.error()), "length 257 exceeds limit 256");
  // Position 0 means the 4-byte length was not consumed either: a refused length undoes its own
  // prefix.
  EXPECT_EQ(dec.position(), 0u);
}

TEST(Decoder, ShortInputFailsAndLeavesThePositionAlone) {
  const Bytes seven{0, 5, 0, 0, 0, 1, 2};
  Decoder dec(seven);
  ASSERT_TRUE(dec.read_u8());
  EXPECT_EQ(dec.read_u64(), std::unexpected(DecodeError::unexpected_end()));
  // The failed 8-byte read leaves the decoder just after the one byte it did read.
  EXPECT_EQ(dec.position(), 1u);
  // A length of 5 with two bytes behind it.
  EXPECT_EQ(dec.read_len_bytes(100), std::unexpected(DecodeError::unexpected_end()));
  // A length of 5 with only 2 bytes behind it fails, and the position rewinds past the length
  // field too.
  EXPECT_EQ(dec.position(), 1u);

  const Bytes empty;
  Decoder none(empty);
  EXPECT_EQ(none.read_u8(), std::unexpected(DecodeError::unexpected_end()));
  EXPECT_EQ(none.read_u16(), std::unexpected(DecodeError::unexpected_end()));
  EXPECT_EQ(none.read_u32(), std::unexpected(DecodeError::unexpected_end()));
  EXPECT_EQ(none.read_bytes(1), std::unexpected(DecodeError::unexpected_end()));
  // Zero bytes can be read even from empty input, and an empty decoder finishes without error.
  EXPECT_TRUE(none.read_bytes(0));
  EXPECT_TRUE(none.finish());
}

TEST(Decoder, FinishRefusesALeftoverByte) {
  const Bytes two{1, 2};
  Decoder dec(two);
  ASSERT_TRUE(dec.read_u8());
  // One unread byte after the value gives trailing_bytes.
  EXPECT_EQ(dec.finish(), std::unexpected(DecodeError::trailing_bytes()));
}

TEST(DecodeError, Texts) {
  const struct {
    DecodeError error;
    const char* text;
  } cases[] = {
      {DecodeError::unexpected_end(), "unexpected end of input"},
      {DecodeError::trailing_bytes(), "trailing bytes after value"},
      {DecodeError::too_long(1000001, 1000000), "length 1000001 exceeds limit 1000000"},
      {DecodeError::invalid_value("tx kind"), "invalid value: tx kind"},
      {DecodeError::from_crypto(crypto::CryptoError::unknown_algorithm(2)),
       "crypto: unknown or disabled signature algorithm id 2"},
  };
  // Crypto errors keep their own text behind a "crypto: " prefix.
  for (const auto& c : cases) EXPECT_EQ(to_string(c.error), c.text);
}

}  // namespace
}  // namespace kzr::core
