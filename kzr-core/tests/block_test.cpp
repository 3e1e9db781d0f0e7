/*
 * Checks the block wire format: a 96-byte header at fixed offsets, then a u32 transaction count
 * and the transactions, read back by decode_block_exact, which must consume every byte. Each test
 * builds blocks from the shared test transactions. It compares the decoded value with the
 * original, or compares the single string that block_error_text makes of a failure. The limits on
 * transaction count and on running byte size are probed at and one past their bounds.
 */
#include "kzr/core/block.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kzr/crypto/hex.h"
#include "test_values.h"

namespace kzr::core {
namespace {

using testing::filled_hash;
using Bytes = std::vector<uint8_t>;

BlockHeader sample_header() {
  return BlockHeader{.version = 1,
                     .height = 0x1122,
                     .prev_hash = filled_hash(0xaa),
                     .merkle_root = filled_hash(0xbb),
                     .time = 1796083200,
                     .bits = 0x1f00ffff,
                     .nonce = 0x0102030405060708};
}

// Reduces a decode to "ok" or the error's text, so each case compares one string.
std::string block_error_text(std::span<const uint8_t> bytes) {
  const auto block = decode_block_exact(bytes);
  return block ? "ok" : to_string(block.error());
}

TEST(BlockHeader, Encodes96BytesAtFixedOffsets) {
  const auto bytes = encode_header(sample_header());
  const std::span<const uint8_t> view = bytes;
  // Bytes 0..11 carry version and height. prev_hash fills 12..43 and merkle_root 44..75, so the
  // 0xaa and 0xbb checks hit each field's first and last byte. Time, bits and nonce fill the last
  // 20 bytes.
  EXPECT_EQ(crypto::to_hex(view.subspan(0, 12)), "010000002211000000000000");
  EXPECT_EQ(view[12], 0xaa);
  EXPECT_EQ(view[43], 0xaa);
  EXPECT_EQ(view[44], 0xbb);
  EXPECT_EQ(view[75], 0xbb);
  EXPECT_EQ(crypto::to_hex(view.subspan(76)), "000e0e6b00000000ffff001f0807060504030201");

  Decoder dec(view);
  EXPECT_EQ(*decode_header(dec), sample_header());
  // One byte short of 96 must fail as unexpected end rather than yield a partial header.
  Decoder short_dec(view.first(95));
  EXPECT_EQ(decode_header(short_dec).error(), DecodeError::unexpected_end());
}

TEST(Block, RoundTripsAndRequiresEveryByteUsed) {
  Block block{sample_header(), {testing::one_input_tx(), testing::one_input_tx()}};
  block.txs[1].height = 5;
  const Bytes bytes = encode_block(block);
  // 96 header bytes, a 4-byte count and two 7342-byte transactions. Giving the second a height
  // keeps the two transactions distinct.
  EXPECT_EQ(bytes.size(), 96 + 4 + 2 * 7342u);
  EXPECT_EQ(crypto::to_hex(std::span(bytes).subspan(96, 4)), "02000000");
  const auto decoded = decode_block_exact(bytes);
  ASSERT_TRUE(decoded.has_value()) << to_string(decoded.error());
  EXPECT_EQ(*decoded, block);

  Bytes longer = bytes;
  longer.push_back(1);
  EXPECT_EQ(block_error_text(longer), "trailing bytes after value");
  // The reader demands the whole slice: one byte over is trailing bytes, one byte under is
  // unexpected end.
  EXPECT_EQ(block_error_text(std::span(bytes).first(bytes.size() - 1)), "unexpected end of input");

  // An empty block is the structure check's business, not the reader's.
  EXPECT_EQ(block_error_text(encode_block(Block{sample_header(), {}})), "ok");
}

TEST(Block, TransactionCountAboveLimitFailsAtOnce) {
  Encoder enc;
  encode_header(enc, sample_header());
  enc.put_u32(10'001);  // nothing follows: reading any transaction would give UnexpectedEnd
  // The count is refused as soon as it is read, which is why the text is a limit error and not
  // unexpected end.
  EXPECT_EQ(block_error_text(enc.view()), "length 10001 exceeds limit 10000");

  Encoder at_limit;
  encode_header(at_limit, sample_header());
  at_limit.put_u32(10'000);
  // Exactly 10,000 passes the check, so decoding goes on and runs out of input.
  EXPECT_EQ(block_error_text(at_limit.view()), "unexpected end of input");
}

TEST(Block, ByteLimitIsMeasuredFromTheHeaderAfterEachTransaction) {
  // Three transactions of 1,000,000 bytes and one that brings the block to exactly 4,000,000.
  Block block{sample_header(), {}};
  for (int i = 0; i < 3; ++i) block.txs.push_back(testing::transaction_of_size(kMaxTxBytes));
  block.txs.push_back(testing::transaction_of_size(kMaxBlockBytes - 3 * kMaxTxBytes - 100));
  const Bytes exact = encode_block(block);
  // Worked sum: 3 × 1,000,000 + 999,900 transaction bytes, plus the 96-byte header and the 4-byte
  // count, gives 4,000,000.
  ASSERT_EQ(exact.size(), kMaxBlockBytes);
  EXPECT_EQ(block_error_text(exact), "ok");

  Block over = block;
  over.txs.back() = testing::transaction_of_size(kMaxBlockBytes - 3 * kMaxTxBytes - 100 + 1);
  // One more byte in the last transaction gives 4,000,001, so the header and count are part of the
  // measured length.
  EXPECT_EQ(block_error_text(encode_block(over)), "length 4000001 exceeds limit 4000000");

  // The size is checked after each transaction, and the error names where the transaction
  // that crossed the limit ends.
  block.txs.push_back(testing::one_input_tx());
  // The extra 7342-byte transaction ends at 4,000,000 + 7342 = 4,007,342, the figure the error
  // reports.
  EXPECT_EQ(block_error_text(encode_block(block)), "length 4007342 exceeds limit 4000000");
}

}  // namespace
}  // namespace kzr::core
