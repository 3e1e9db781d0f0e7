/*
 * Tests the transaction wire format: a body of version, kind, height, extra, inputs and outputs,
 * then a u32 witness count and the witnesses. Encoding goes through encode_tx, encode_tx_body and
 * the per-part encoders. Decoding goes through decode_tx, decode_witness and decode_tx_out, and
 * decode_tx_exact also demands the whole slice. tx_size and tx_encoded_size must equal the bytes
 * written. The tests pin byte offsets, check that counts, lengths and kind bytes are validated as
 * each is read, and probe every limit at and one past its bound.
 */
#include "kzr/core/tx.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kzr/core/block.h"
#include "kzr/core/ids.h"
#include "kzr/crypto/hex.h"
#include "test_values.h"
#include "tx_internal.h"

namespace kzr::core {
namespace {

using testing::filled_hash;
using testing::one_input_tx;
using testing::single_witness;
using testing::transaction_of_size;
using Bytes = std::vector<uint8_t>;

// Reduces a decode to "ok" or the error text, so each case compares one string.
std::string decode_error_text(std::span<const uint8_t> bytes) {
  const auto tx = decode_tx_exact(bytes);
  return tx ? "ok" : to_string(tx.error());
}

// A multisig witness exercising every field: two keys, one entry.
Witness sample_multisig() {
  return MultisigWitness{
      .threshold = 1,
      .key_hashes = {filled_hash(0xa1), filled_hash(0xa2)},
      .entries = {MultisigEntry{1, testing::filled_key(3), testing::filled_signature(4)}},
  };
}

TEST(Transaction, OneInputTransactionHasTheDocumentedLayoutAndIdentifiers) {
  const Transaction tx = one_input_tx();
  Encoder body;
  encode_tx_body(body, tx);
  // 116 = 2 version + 1 kind + 8 height + 4 extra length + 4 input count + 36 input + 4 output
  // count + 57 output, with extra empty.
  EXPECT_EQ(body.size(), 116u);
  const Bytes bytes = encode_tx(tx);
  ASSERT_EQ(bytes.size(), 7342u);
  EXPECT_EQ(tx_size(tx), 7342u);
  // Body prefix, witness count 1, then the witness: kind 0, algorithm 1, key, algorithm 1.
  EXPECT_TRUE(std::equal(body.view().begin(), body.view().end(), bytes.begin()));
  // From offset 116 come the 4-byte witness count 1, the witness kind 0 at 120, and algorithm 1 at
  // 121.
  EXPECT_EQ(crypto::to_hex(std::span(bytes).subspan(116, 6)), "010000000001");
  // The 2592-byte key runs from 122, so the signature's algorithm byte sits at 116 + 4 + 2594 =
  // 2714.
  EXPECT_EQ(bytes[116 + 4 + 2594], 0x01);
  // Offsets inside the body: kind at 2, extra length at 11, the input from 19, the output's
  // lock kind at 19 + 36 + 4 + 8.
  EXPECT_EQ(bytes[2], 0x00);
  EXPECT_EQ(crypto::to_hex(std::span(bytes).subspan(11, 8)), "0000000001000000");
  EXPECT_EQ(bytes[19], 0x11);
  // Offset 67 is the output's lock kind, 0 for KeyHash, and 68 is the first byte of its hash.
  EXPECT_EQ(bytes[67], 0x00);
  EXPECT_EQ(bytes[68], 0x22);

  EXPECT_EQ(txid(tx).to_hex(), "3128e6300929bdb73cfe410fc05b7e267c0dd0797ee167e61a6dd4f6fe89ba1a");
  EXPECT_EQ(wtxid(tx).to_hex(), "229a97abf2e40308bfbbbf19a36fa842a8a5465d2e3974c55a9cbe55f33504cf");
}

TEST(Transaction, EncodingRoundTripsForEveryShape) {
  Transaction coinbase;
  coinbase.kind = TxKind::Coinbase;
  coinbase.height = 77;
  coinbase.extra = {'h', 'i'};
  coinbase.outputs.push_back(TxOut{.value = ~uint64_t{0},
                                   .lock = Lock{LockKind::Multisig, filled_hash(0x33)},
                                   .lock_height = 5,
                                   .lock_time = 1796083200});
  Transaction mixed = one_input_tx();
  mixed.inputs.push_back(OutPoint{Hash256Ser{filled_hash(0x44)}, 0xfffffffe});
  mixed.witnesses.push_back(sample_multisig());
  mixed.witnesses.push_back(MultisigWitness{});  // empty lists

  for (const Transaction& tx : {one_input_tx(), coinbase, mixed}) {
    const Bytes bytes = encode_tx(tx);
    // Both size functions must equal the written length for each shape. The shapes are a coinbase
    // with extra and the largest value, and a mix of witness kinds including one with empty lists.
    EXPECT_EQ(tx_encoded_size(tx), bytes.size());
    EXPECT_EQ(tx_size(tx), bytes.size());
    const auto decoded = decode_tx_exact(bytes);
    ASSERT_TRUE(decoded.has_value()) << to_string(decoded.error());
    EXPECT_EQ(*decoded, tx);
    // Re-encoding the decoded value reproduces the bytes exactly.
    EXPECT_EQ(encode_tx(*decoded), bytes);
  }
}

TEST(Transaction, MultisigWitnessLayout) {
  Encoder enc;
  encode_witness(enc, sample_multisig());
  const auto bytes = enc.view();
  // Kind, threshold, key count, two 32-byte hashes, entry count, then one fixed-size entry.
  ASSERT_EQ(bytes.size(), 1 + 1 + 4 + 64 + 4 + kMultisigEntrySize);
  EXPECT_EQ(crypto::to_hex(bytes.subspan(0, 7)), "010102000000a1");  // kind, threshold, count
  EXPECT_EQ(bytes[38], 0xa2);
  // At 70 come the entry count 1, then the entry's index 1, algorithm 1 and the key's first byte
  // 3.
  EXPECT_EQ(crypto::to_hex(bytes.subspan(70, 7)), "01000000010103");  // count, index, alg, key
}

TEST(Transaction, TruncatedOrExtendedInputIsRefused) {
  const Bytes bytes = encode_tx(one_input_tx());
  // Cuts fall inside the fixed header fields, right before the input count, one byte short of the
  // body, right after the witness count, one byte short of the key's end, and one byte short of
  // the whole.
  for (const size_t cut : {size_t{0}, size_t{1}, size_t{15}, size_t{115}, size_t{119}, size_t{2713},
                           bytes.size() - 1}) {
    EXPECT_EQ(decode_error_text(std::span(bytes).first(cut)), "unexpected end of input") << cut;
  }
  Bytes longer = bytes;
  longer.push_back(0);
  EXPECT_EQ(decode_error_text(longer), "trailing bytes after value");
  // decode_tx alone stops after the transaction and leaves the byte.
  Decoder dec(longer);
  // decode_tx stops after the transaction and leaves the byte for the caller; only the exact form
  // checks for leftovers.
  ASSERT_TRUE(decode_tx(dec).has_value());
  EXPECT_EQ(dec.remaining(), 1u);
}

TEST(Transaction, KindBytesOutsideTheirRangeAreInvalidValues) {
  const Bytes good = encode_tx(one_input_tx());
  struct Case {
    size_t offset;
    uint8_t byte;
    std::string text;
  };
  // Offset of the witness kind byte: the 116-byte body plus the 4-byte witness count.
  const size_t witness = 120;
  const std::vector<Case> cases = {
      {2, 2, "ok-kind"},  // genesis kind is a valid byte; the transaction still decodes
      {2, 3, "invalid value: tx kind"},
      {2, 0xff, "invalid value: tx kind"},
      {67, 2, "invalid value: lock kind"},
      {witness, 2, "invalid value: witness kind"},
      {witness + 1, 0, "crypto: unknown or disabled signature algorithm id 0"},
      {witness + 1, 2, "crypto: unknown or disabled signature algorithm id 2"},
      {witness + 2594, 0, "crypto: unknown or disabled signature algorithm id 0"},
  };
  for (const auto& c : cases) {
    Bytes bytes = good;
    bytes[c.offset] = c.byte;
    // Setting the tx kind to 2, Genesis, still decodes, so that case expects "ok". The others name
    // the field whose byte is out of range, and algorithm ids 0 and 2 are refused at either
    // algorithm byte.
    const std::string expected = c.text == "ok-kind" ? "ok" : c.text;
    EXPECT_EQ(decode_error_text(bytes), expected) << c.offset << " " << int{c.byte};
  }
}

TEST(Transaction, CountsAndLengthsAreCheckedBeforeAnythingIsRead) {
  // Each case ends right after the count or length: a limit check that came after reading
  // elements would report UnexpectedEnd instead.
  auto prefix = [](uint32_t extra_len) {
    Encoder enc;
    enc.put_u16(1);
    enc.put_u8(0);
    enc.put_u64(0);
    enc.put_u32(extra_len);
    return enc;
  };
  {
    // An extra length of 257 against the 256 limit is refused even though all 257 bytes follow.
    Encoder enc = prefix(257);
    enc.put_raw(Bytes(257, 0));  // even with the bytes present
    EXPECT_EQ(decode_error_text(enc.view()), "length 257 exceeds limit 256");
  }
  {
    Encoder enc = prefix(0);
    // Input count 501, right after an empty extra.
    enc.put_u32(501);
    EXPECT_EQ(decode_error_text(enc.view()), "length 501 exceeds limit 500");
  }
  {
    Encoder enc = prefix(0);
    enc.put_u32(0);
    // The output count limit is 1000.
    enc.put_u32(1001);
    EXPECT_EQ(decode_error_text(enc.view()), "length 1001 exceeds limit 1000");
  }
  {
    Encoder enc = prefix(0);
    enc.put_u32(0);
    enc.put_u32(0);
    // The witness count limit is 500.
    enc.put_u32(501);
    EXPECT_EQ(decode_error_text(enc.view()), "length 501 exceeds limit 500");
  }
  {
    Encoder enc = prefix(0);
    enc.put_u32(0);
    enc.put_u32(0);
    enc.put_u32(0xffffffff);
    // The largest u32 is reported in full in the error text.
    EXPECT_EQ(decode_error_text(enc.view()), "length 4294967295 exceeds limit 500");
  }
}

TEST(Transaction, MultisigCountsAbove16FailBeforeAnyElement) {
  Encoder keys;
  keys.put_u8(1);
  keys.put_u8(2);
  // Kind 1 for multisig, threshold 2 and a key count of 17 give too_long(17, 16) before any key is
  // read.
  keys.put_u32(17);
  Decoder key_dec(keys.view());
  const auto key_result = decode_witness(key_dec);
  ASSERT_FALSE(key_result.has_value());
  EXPECT_EQ(key_result.error(), DecodeError::too_long(17, 16));

  Encoder entries;
  entries.put_u8(1);
  entries.put_u8(2);
  entries.put_u32(0);
  // With no keys, an entry count of 17 is refused the same way.
  entries.put_u32(17);
  Decoder entry_dec(entries.view());
  const auto entry_result = decode_witness(entry_dec);
  ASSERT_FALSE(entry_result.has_value());
  EXPECT_EQ(entry_result.error(), DecodeError::too_long(17, 16));

  // 16 of each is the largest accepted.
  MultisigWitness full{.threshold = 16, .key_hashes = std::vector<Hash256>(16), .entries = {}};
  for (uint8_t i = 0; i < 16; ++i) {
    full.entries.push_back(MultisigEntry{i, testing::filled_key(i), testing::filled_signature()});
  }
  Encoder enc;
  encode_witness(enc, full);
  Decoder dec(enc.view());
  const auto decoded = decode_witness(dec);
  ASSERT_TRUE(decoded.has_value()) << to_string(decoded.error());
  EXPECT_EQ(std::get<MultisigWitness>(*decoded), full);
}

TEST(Transaction, ListLimitsAcceptTheMaximumAndRefuseOneMore) {
  struct Case {
    size_t inputs, outputs, witnesses;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {500, 1000, 500, "ok"},
      {501, 0, 0, "length 501 exceeds limit 500"},
      {0, 1001, 0, "length 1001 exceeds limit 1000"},
      {0, 0, 501, "length 501 exceeds limit 500"},
  };
  for (const auto& c : cases) {
    Transaction tx;
    for (size_t i = 0; i < c.inputs; ++i) {
      tx.inputs.push_back(OutPoint{Hash256Ser{filled_hash(1)}, static_cast<uint32_t>(i)});
    }
    tx.outputs.assign(c.outputs, TxOut{.value = 1, .lock = {}, .lock_height = 0, .lock_time = 0});
    // Empty multisig witnesses keep 500 witnesses far below the byte limit.
    tx.witnesses.assign(c.witnesses, MultisigWitness{});
    // 500 inputs, 1000 outputs and 500 ten-byte witnesses stay far below 1,000,000 bytes, so only
    // the list limits are in play.
    const Bytes bytes = encode_tx(tx);
    EXPECT_EQ(decode_error_text(bytes), c.expected);
    if (c.expected == "ok") {
      EXPECT_EQ(*decode_tx_exact(bytes), tx);
    }
  }
}

TEST(Transaction, ByteLimitIsMeasuredAfterEachWitness) {
  const Transaction exact = transaction_of_size(kMaxTxBytes);
  const Bytes bytes = encode_tx(exact);
  // transaction_of_size reaches the exact byte count, so this is the largest size accepted.
  ASSERT_EQ(bytes.size(), 1'000'000u);
  const auto decoded = decode_tx_exact(bytes);
  ASSERT_TRUE(decoded.has_value()) << to_string(decoded.error());
  EXPECT_EQ(decoded->witnesses.size(), exact.witnesses.size());

  // One byte more: the last witness carries it over, and the error names where that witness
  // ends.
  const Bytes over = encode_tx(transaction_of_size(kMaxTxBytes + 1));
  EXPECT_EQ(decode_error_text(over), "length 1000001 exceeds limit 1000000");

  // A large witness far past the limit is reported at its own end, not at the limit.
  Transaction big = transaction_of_size(kMaxTxBytes - 10);
  big.witnesses.push_back(single_witness());
  // The appended witness goes past the limit. The reported length is where that witness ends,
  // tx_size(big), not 1,000,001.
  const size_t expected_end = tx_size(big);
  EXPECT_EQ(decode_error_text(encode_tx(big)),
            "length " + std::to_string(expected_end) + " exceeds limit 1000000");
}

TEST(OutPoint, DebugFormAndEncoding) {
  const OutPoint out_point{Hash256Ser{filled_hash(0xab)}, 42};
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "ab";
  EXPECT_EQ(out_point.debug(), "OutPoint { txid: Hash256Ser(Hash256(" + hex + ")), vout: 42 }");
  Encoder enc;
  encode_out_point(enc, out_point);
  ASSERT_EQ(enc.size(), kOutPointSize);
  // 36 bytes: the 32-byte txid, then vout as a little-endian u32 (42) at offset 32.
  EXPECT_EQ(crypto::to_hex(enc.view().subspan(32)), "2a000000");

  const OutPoint other_vout{out_point.txid, 43};
  EXPECT_NE(out_point, other_vout);
  // Outpoints that differ only in vout must hash differently under std::hash.
  EXPECT_NE(std::hash<OutPoint>{}(out_point), std::hash<OutPoint>{}(other_vout));
}

TEST(TxOut, EncodesTo57BytesAtFixedOffsets) {
  const TxOut out{.value = 0x0102030405060708,
                  .lock = Lock{LockKind::Multisig, filled_hash(0xcd)},
                  .lock_height = 9,
                  .lock_time = 10};
  Encoder enc;
  encode_tx_out(enc, out);
  const auto bytes = enc.view();
  ASSERT_EQ(bytes.size(), kTxOutSize);
  // The value takes 8 little-endian bytes, then lock kind 1 for Multisig sits at offset 8.
  EXPECT_EQ(crypto::to_hex(bytes.subspan(0, 9)), "080706050403020101");
  EXPECT_EQ(bytes[9], 0xcd);
  EXPECT_EQ(bytes[40], 0xcd);
  // The lock hash fills 9..40, then lock_height and lock_time follow as u64 values from offsets 41
  // and 49.
  EXPECT_EQ(crypto::to_hex(bytes.subspan(41)), "09000000000000000a00000000000000");
  Decoder dec(bytes);
  EXPECT_EQ(*decode_tx_out(dec), out);
}

}  // namespace
}  // namespace kzr::core
