/*
 * Checks the wire encoding of each NetMessage kind. encode_message writes a one-byte tag, then
 * little-endian integers and u32-length-prefixed strings and lists, and decode_message reads that
 * back from a Decoder. Golden hex pins the exact bytes. Round trips at each kind's largest sizes
 * show the limits are inclusive. Hand-built encodings that encode_message cannot produce check
 * which DecodeError each malformed input yields.
 */
#include "kzr/network/message.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kzr/crypto/hex.h"

namespace kzr::network {
namespace {

using Bytes = std::vector<uint8_t>;
using core::Encoder;

// All 32 bytes equal `fill`, so a golden case can write the hash as 32 repeats of one hex pair.
Hash256 filled_hash(uint8_t fill) {
  Hash256::Bytes bytes;
  bytes.fill(fill);
  return Hash256(bytes);
}

// Hash i is filled with i, so counts above 256 wrap and repeat values, and the round trips show
// the decoder accepts the duplicates.
std::vector<Hash256> hashes(size_t count) {
  std::vector<Hash256> out;
  for (size_t i = 0; i < count; ++i) out.push_back(filled_hash(static_cast<uint8_t>(i)));
  return out;
}

std::string repeat(const std::string& text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Unread bytes left in the Decoder are ignored, so trailing input is not an error through this
// helper.
std::expected<NetMessage, DecodeError> decode(const Bytes& bytes) {
  Decoder decoder(bytes);
  return decode_message(decoder);
}

TEST(Message, GoldenEncodingsDecodeBackEqual) {
  const struct {
    const char* name;
    NetMessage message;
    std::string hex;
  } cases[] = {
      {"Verack", msg::Verack{}, "01"},
      {"GetAddr", msg::GetAddr{}, "04"},
      {"Ping", msg::Ping{5}, "020500000000000000"},
      {"GetBlocks", msg::GetBlocks{{}}, "0700000000"},
      {"NotFound", msg::NotFound{{}, {}}, "0b0000000000000000"},
      {"Block", msg::Block{{1, 2, 3}}, "0903000000010203"},
      {"Inv", msg::Inv{{filled_hash(0x11)}, {filled_hash(0x22)}},
       "0601000000" + repeat("11", 32) + "01000000" + repeat("22", 32)},
      {"Addr", msg::Addr{{"127.0.0.1:39330", "[::1]:39330"}},
       "05020000000f0000003132372e302e302e313a33393333300b0000005b3a3a315d3a3339333330"},
      {"Version",
       msg::Version{7, filled_hash(0xab), "kzr-node/0.1.0/node", 0x0102030405060708, 39330},
       "000700000000000000" + repeat("ab", 32) +
           "130000006b7a722d6e6f64652f302e312e302f6e6f64650807060504030201a299"},
  };
  for (const auto& c : cases) {
    const Bytes encoded = encode_message(c.message);
    EXPECT_EQ(crypto::to_hex(encoded), c.hex) << c.name;
    const auto decoded = decode(encoded);
    ASSERT_TRUE(decoded.has_value()) << c.name;
    EXPECT_EQ(*decoded, c.message) << c.name;
  }
  // Sizes add up field by field. Inv is 1 tag + 4 count + 32 hash + 4 count + 32 hash = 73.
  // Version is 1 + 8 + 32 + 4 length + 19 agent + 8 + 2 = 74.
  EXPECT_EQ(encode_message(msg::Inv{{filled_hash(0x11)}, {filled_hash(0x22)}}).size(), 73u);
  EXPECT_EQ(encode_message(msg::Version{7, filled_hash(0xab), "kzr-node/0.1.0/node", 1, 2}).size(),
            74u);
}

// Every kind at its limits, and a few values inside them, survives the round trip.
TEST(Message, EveryKindRoundTripsAtItsLimits) {
  // Lists and byte strings sit exactly at their largest accepted size, mixed with empty lists,
  // zero values and a non-ASCII agent that the decoder's UTF-8 check must accept.
  const std::vector<NetMessage> messages = {
      msg::Version{~uint64_t{0}, filled_hash(0xff), std::string(64, 'x'), 42, 65535},
      msg::Version{0, Hash256{}, "\xf4\x8f\xbf\xbf \xe2\x82\xac", 0, 0},
      msg::Verack{},
      msg::Ping{~uint64_t{0}},
      msg::Pong{0x8000000000000001},
      msg::GetAddr{},
      msg::Addr{std::vector<std::string>(250, std::string(64, '9'))},
      msg::Addr{{}},
      msg::Inv{hashes(2000), hashes(2000)},
      msg::GetBlocks{hashes(64)},
      msg::GetData{hashes(3), hashes(2000)},
      msg::Block{Bytes(kMaxBlockMessageBytes, 0x5a)},
      msg::Tx{Bytes(kMaxTxMessageBytes, 0xa5)},
      msg::Tx{{}},
      msg::NotFound{hashes(2000), {}},
  };
  for (const NetMessage& message : messages) {
    const Bytes encoded = encode_message(message);
    // Tags are numbered in the same order as the NetMessage alternatives, so the variant index
    // predicts the first byte.
    EXPECT_EQ(encoded.front(), message.index());
    Decoder decoder(encoded);
    const auto decoded = decode_message(decoder);
    ASSERT_TRUE(decoded.has_value()) << message.index() << ": " << core::to_string(decoded.error());
    EXPECT_EQ(*decoded, message) << message.index();
    // A limit-sized message must be consumed to its last byte, which shows no length field was
    // misread.
    EXPECT_EQ(decoder.remaining(), 0u);
  }
}

// Builders for raw encodings that no valid message produces.
Bytes version_with_agent(const Bytes& agent) {
  // Writes a Version field by field so the agent can break the length or UTF-8 rule. After the
  // agent come 10 fixed bytes (a u64 and a u16), and the truncation cases below count on that.
  Encoder enc;
  enc.put_u8(0);
  enc.put_u64(1);
  enc.put_raw(filled_hash(1).span());
  enc.put_bytes(agent);
  enc.put_u64(2);
  enc.put_u16(3);
  return std::move(enc).take();
}

// `count` is written independently of `entries`, so the declared count can exceed what follows.
Bytes addr_with(uint32_t count, const std::vector<Bytes>& entries) {
  Encoder enc;
  enc.put_u8(5);
  enc.put_u32(count);
  for (const Bytes& entry : entries) enc.put_bytes(entry);
  return std::move(enc).take();
}

// A tag, a u32 count or length, then `body` bytes.
Bytes tagged_count(uint8_t tag, uint32_t count, size_t body = 0) {
  Encoder enc;
  enc.put_u8(tag);
  enc.put_u32(count);
  enc.put_raw(Bytes(body, 0x77));
  return std::move(enc).take();
}

Bytes truncated(Bytes bytes, size_t drop) {
  bytes.resize(bytes.size() - drop);
  return bytes;
}

TEST(Message, DecodingEdgeCases) {
  const DecodeError end = DecodeError::unexpected_end();
  const auto too_long = DecodeError::too_long;
  const auto invalid = DecodeError::invalid_value;
  const Bytes good_addr(64, 'a');
  // The length stays exactly at the 64-byte limit and the string ends in a lone 0xc0, which is
  // never valid UTF-8, so only the UTF-8 check can reject it.
  Bytes bad_utf8(64, 'a');
  bad_utf8[63] = 0xc0;

  // Counts are checked before elements are read, so a huge count with no body gives too_long, not
  // unexpected end. In "agent longer than input", dropping 19 bytes removes the 10 fixed bytes and
  // 9 of the 10 agent bytes, leaving a length the input cannot cover.
  const struct {
    const char* name;
    Bytes bytes;
    std::optional<DecodeError> error;  // none: decodes
  } cases[] = {
      {"empty", {}, end},
      {"tag 12", {12}, invalid("message type")},
      {"tag 255", {255}, invalid("message type")},
      {"ping short", {2, 5, 0, 0, 0, 0, 0, 0}, end},
      {"agent 64", version_with_agent(Bytes(64, 'u')), std::nullopt},
      {"agent 65", version_with_agent(Bytes(65, 'u')), too_long(65, 64)},
      {"agent 64 not utf8", version_with_agent(bad_utf8), invalid("user agent utf8")},
      {"agent longer than input", truncated(version_with_agent(Bytes(10, 'u')), 19), end},
      {"version without port", truncated(version_with_agent(Bytes(3, 'u')), 1), end},
      {"addr 251 without entries", addr_with(251, {}), too_long(251, 250)},
      {"addr 250 of 64", addr_with(250, std::vector<Bytes>(250, good_addr)), std::nullopt},
      {"addr entry 65", addr_with(2, {good_addr, Bytes(65, 'a')}), too_long(65, 64)},
      {"addr entry not utf8", addr_with(3, {good_addr, bad_utf8, good_addr}), invalid("addr")},
      {"addr entry missing", addr_with(2, {good_addr}), end},
      {"inv 2001 without hashes", tagged_count(6, 2001), too_long(2001, 2000)},
      {"getdata 2001", tagged_count(8, 2001), too_long(2001, 2000)},
      {"notfound 2001", tagged_count(11, 2001), too_long(2001, 2000)},
      {"inv second list 2001",
       [] {
         // One hash for the first Inv list, then the second list's count as little-endian 0x07d1 =
         // 2001.
         Bytes b = tagged_count(6, 1, 32);
         for (const uint8_t x : {0xd1, 0x07, 0x00, 0x00}) b.push_back(x);
         return b;
       }(),
       too_long(2001, 2000)},
      {"inv second list truncated", truncated(encode_message(msg::Inv{hashes(1), hashes(2)}), 1),
       end},
      {"inv second count missing", tagged_count(6, 0), end},
      {"getblocks 65", tagged_count(7, 65, 65 * 32), too_long(65, 64)},
      {"getblocks 64", tagged_count(7, 64, 64 * 32), std::nullopt},
      {"block 4000001", tagged_count(9, 4'000'001), too_long(4'000'001, 4'000'000)},
      {"block 4000000", tagged_count(9, 4'000'000, 4'000'000), std::nullopt},
      {"block short", tagged_count(9, 10, 9), end},
      {"tx 1000001", tagged_count(10, 1'000'001), too_long(1'000'001, 1'000'000)},
      {"tx 1000000", tagged_count(10, 1'000'000, 1'000'000), std::nullopt},
      {"tx length cut", {10, 1, 0}, end},
  };
  for (const auto& c : cases) {
    const auto decoded = decode(c.bytes);
    if (c.error) {
      ASSERT_FALSE(decoded.has_value()) << c.name;
      EXPECT_EQ(decoded.error(), *c.error) << c.name << ": " << core::to_string(decoded.error());
    } else {
      EXPECT_TRUE(decoded.has_value()) << c.name << ": " << core::to_string(decoded.error());
    }
  }
}

// A Ping is 9 bytes (tag plus u64), so the decoder stops at position 9 and leaves the two extra
// bytes for a later read.
TEST(Message, DecodingStopsAfterTheMessage) {
  Bytes bytes = encode_message(msg::Ping{9});
  bytes.push_back(0xee);
  bytes.push_back(0xff);
  Decoder decoder(bytes);
  const auto decoded = decode_message(decoder);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, NetMessage(msg::Ping{9}));
  EXPECT_EQ(decoder.position(), 9u);
  EXPECT_EQ(decoder.remaining(), 2u);
}

}  // namespace
}  // namespace kzr::network
