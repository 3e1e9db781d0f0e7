/*
 * Converts NetMessage variants to and from bytes: one tag byte equal to the variant index, then
 * the fields in a fixed order. encode_message writes through core::Encoder by std::visit.
 * decode_message switches on the tag and hands each body to a reader that caps every count and
 * length before reserving or copying. Hash lists are a count followed by raw hashes, text fields
 * are length-prefixed and must be UTF-8 when read, and blocks and transactions are length-prefixed
 * byte blobs.
 */
#include "kzr/network/message.h"

#include <string_view>
#include <type_traits>

#include "kzr/core/utf8.h"

namespace kzr::network {
namespace {

// These pin the wire tags: the decoder's case numbers assume these indices, so reordering or
// adding a type stops compilation instead of shifting tags.
static_assert(std::variant_size_v<NetMessage> == 12);
static_assert(std::is_same_v<std::variant_alternative_t<0, NetMessage>, msg::Version>);
static_assert(std::is_same_v<std::variant_alternative_t<5, NetMessage>, msg::Addr>);
static_assert(std::is_same_v<std::variant_alternative_t<9, NetMessage>, msg::Block>);
static_assert(std::is_same_v<std::variant_alternative_t<11, NetMessage>, msg::NotFound>);

// Merges the lambdas into one visitor; an alternative with no matching lambda fails to compile.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};

// A count, then raw hashes with no per-hash prefix, the form read_hash_list reads back.
void put_hash_list(core::Encoder& enc, const std::vector<Hash256>& hashes) {
  enc.put_count(hashes.size());
  for (const Hash256& hash : hashes) enc.put_raw(hash.span());
}

// Copies the bytes, already held within limit by read_len_bytes, into a vector the message owns.
std::expected<std::vector<uint8_t>, DecodeError> read_owned_bytes(Decoder& dec, size_t limit) {
  const auto bytes = dec.read_len_bytes(limit);
  if (!bytes) return std::unexpected(bytes.error());
  return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

std::expected<std::string, DecodeError> read_text(Decoder& dec, size_t limit,
                                                  std::string_view field) {
  const auto bytes = dec.read_len_bytes(limit);
  if (!bytes) return std::unexpected(bytes.error());
  // Invalid UTF-8 is reported under the given field name; an empty string passes.
  if (!core::is_utf8(*bytes)) return std::unexpected(DecodeError::invalid_value(field));
  return std::string(bytes->begin(), bytes->end());
}

// The two lists of Inv, GetData and NotFound.
template <typename M>
std::expected<NetMessage, DecodeError> read_two_lists(Decoder& dec) {
  // Blocks first, then transactions, the order the encoder writes them in.
  auto blocks = read_hash_list(dec, kMaxInvHashes);
  if (!blocks) return std::unexpected(blocks.error());
  auto txs = read_hash_list(dec, kMaxInvHashes);
  if (!txs) return std::unexpected(txs.error());
  return M{std::move(*blocks), std::move(*txs)};
}

// Fields are read in the encoder's order: height, best hash, user agent, nonce, listen port.
std::expected<NetMessage, DecodeError> read_version(Decoder& dec) {
  msg::Version v;
  const auto height = dec.read_u64();
  if (!height) return std::unexpected(height.error());
  v.height = *height;
  const auto best = dec.read_hash();
  if (!best) return std::unexpected(best.error());
  v.best_hash = *best;
  auto agent = read_text(dec, kMaxUserAgentBytes, "user agent utf8");
  if (!agent) return std::unexpected(agent.error());
  v.user_agent = std::move(*agent);
  const auto nonce = dec.read_u64();
  if (!nonce) return std::unexpected(nonce.error());
  v.nonce = *nonce;
  const auto port = dec.read_u16();
  if (!port) return std::unexpected(port.error());
  v.listen_port = *port;
  return v;
}

std::expected<NetMessage, DecodeError> read_addr(Decoder& dec) {
  // The count is capped before reserve, so a large declared count can't force a large allocation.
  const auto count = dec.read_count(kMaxAddrCount);
  if (!count) return std::unexpected(count.error());
  msg::Addr a;
  a.addrs.reserve(*count);
  for (uint32_t i = 0; i < *count; ++i) {
    // Each address is only length-capped and UTF-8-checked here, not parsed as a socket address.
    auto text = read_text(dec, kMaxAddrBytes, "addr");
    if (!text) return std::unexpected(text.error());
    a.addrs.push_back(std::move(*text));
  }
  return a;
}

}  // namespace

std::vector<uint8_t> encode_message(const NetMessage& message) {
  core::Encoder enc;
  // The tag is the variant index, which fits in a byte for the twelve alternatives.
  enc.put_u8(static_cast<uint8_t>(message.index()));
  std::visit(Overloaded{
                 [&](const msg::Version& v) {
                   enc.put_u64(v.height);
                   enc.put_raw(v.best_hash.span());
                   enc.put_bytes({reinterpret_cast<const uint8_t*>(v.user_agent.data()),
                                  v.user_agent.size()});
                   enc.put_u64(v.nonce);
                   enc.put_u16(v.listen_port);
                 },
                 [](const msg::Verack&) {},
                 [&](const msg::Ping& p) { enc.put_u64(p.nonce); },
                 [&](const msg::Pong& p) { enc.put_u64(p.nonce); },
                 [](const msg::GetAddr&) {},
                 [&](const msg::Addr& a) {
                   enc.put_count(a.addrs.size());
                   for (const std::string& text : a.addrs) {
                     enc.put_bytes({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
                   }
                 },
                 [&](const msg::Inv& m) {
                   put_hash_list(enc, m.blocks);
                   put_hash_list(enc, m.txs);
                 },
                 [&](const msg::GetBlocks& m) { put_hash_list(enc, m.locator); },
                 [&](const msg::GetData& m) {
                   put_hash_list(enc, m.blocks);
                   put_hash_list(enc, m.txs);
                 },
                 [&](const msg::Block& b) {
                   // Reserving first lets the payload be copied once, without the buffer
                   // regrowing.
                   enc.reserve(5 + b.block.size());
                   enc.put_bytes(b.block);
                 },
                 [&](const msg::Tx& t) {
                   enc.reserve(5 + t.tx.size());
                   enc.put_bytes(t.tx);
                 },
                 [&](const msg::NotFound& m) {
                   put_hash_list(enc, m.blocks);
                   put_hash_list(enc, m.txs);
                 },
             },
             message);
  return std::move(enc).take();
}

// Stops at the first hash the decoder can't read and returns its error.
std::expected<std::vector<Hash256>, DecodeError> read_hash_list(Decoder& decoder, size_t limit) {
  const auto count = decoder.read_count(limit);
  if (!count) return std::unexpected(count.error());
  std::vector<Hash256> hashes;
  hashes.reserve(*count);
  for (uint32_t i = 0; i < *count; ++i) {
    const auto hash = decoder.read_hash();
    if (!hash) return std::unexpected(hash.error());
    hashes.push_back(*hash);
  }
  return hashes;
}

std::expected<NetMessage, DecodeError> decode_message(Decoder& decoder) {
  const auto tag = decoder.read_u8();
  if (!tag) return std::unexpected(tag.error());
  // Each case number must match the variant index fixed by the static_asserts above.
  switch (*tag) {
    case 0:
      return read_version(decoder);
    case 1:
      return msg::Verack{};
    case 2:
    // Ping and Pong share one body, a nonce; the tag picks the type.
    case 3: {
      const auto nonce = decoder.read_u64();
      if (!nonce) return std::unexpected(nonce.error());
      if (*tag == 2) return msg::Ping{*nonce};
      return msg::Pong{*nonce};
    }
    case 4:
      return msg::GetAddr{};
    case 5:
      return read_addr(decoder);
    case 6:
      return read_two_lists<msg::Inv>(decoder);
    case 7: {
      auto locator = read_hash_list(decoder, kMaxLocatorHashes);
      if (!locator) return std::unexpected(locator.error());
      return msg::GetBlocks{std::move(*locator)};
    }
    case 8:
      return read_two_lists<msg::GetData>(decoder);
    case 9: {
      auto block = read_owned_bytes(decoder, kMaxBlockMessageBytes);
      if (!block) return std::unexpected(block.error());
      return msg::Block{std::move(*block)};
    }
    case 10: {
      auto tx = read_owned_bytes(decoder, kMaxTxMessageBytes);
      if (!tx) return std::unexpected(tx.error());
      return msg::Tx{std::move(*tx)};
    }
    case 11:
      return read_two_lists<msg::NotFound>(decoder);
    // Any tag past the last alternative is refused.
    default:
      return std::unexpected(DecodeError::invalid_value("message type"));
  }
}

}  // namespace kzr::network
