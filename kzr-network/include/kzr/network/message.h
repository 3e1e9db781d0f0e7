// The twelve wire messages that peers exchange after the handshake, and their codec.
//
// On the wire a message is one tag byte (the index of its kind in `NetMessage`) followed by its
// fields in the order below, little-endian, with nothing after the last field. Three shapes
// recur: a hash is 32 raw bytes; a hash list is a u32 count and that many hashes; a byte string
// is a u32 length and that many bytes.
//
//   tag  kind       fields                                              decoding limits
//   0    Version    height u64, best_hash hash, user_agent byte string, user_agent at most 64
//                   nonce u64, listen_port u16                          bytes, valid UTF-8
//   1    Verack     none
//   2    Ping       nonce u64
//   3    Pong       nonce u64
//   4    GetAddr    none
//   5    Addr       addrs: u32 count, then count byte strings           at most 250 entries of
//                   ("ip:port" texts)                                   at most 64 bytes, UTF-8
//   6    Inv        blocks hash list, txs hash list                     2000 hashes per list
//   7    GetBlocks  locator hash list (newest first)                    64 hashes
//   8    GetData    blocks hash list, txs hash list                     2000 hashes per list
//   9    Block      block byte string (an encoded block)                4,000,000 bytes
//   10   Tx         tx byte string (an encoded transaction)             1,000,000 bytes
//   11   NotFound   blocks hash list, txs hash list                     2000 hashes per list
//
// Every count and length is checked against its limit before anything is reserved for it, so
// a hostile length cannot make the receiver allocate beyond the limits. Decoded messages own
// their bytes (never views into the frame). The codec is pure: no state, no I/O, callable from
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "kzr/core/encode.h"

namespace kzr::network {

using core::DecodeError;
using core::Decoder;
using core::Hash256;

inline constexpr size_t kMaxUserAgentBytes = 64;
inline constexpr size_t kMaxAddrCount = 250;
inline constexpr size_t kMaxAddrBytes = 64;
inline constexpr size_t kMaxInvHashes = 2000;
inline constexpr size_t kMaxLocatorHashes = 64;
inline constexpr size_t kMaxBlockMessageBytes = 4'000'000;
inline constexpr size_t kMaxTxMessageBytes = 1'000'000;

namespace msg {

struct Version {
  uint64_t height = 0;
  Hash256 best_hash;
  std::string user_agent;
  uint64_t nonce = 0;
  uint16_t listen_port = 0;
  friend bool operator==(const Version&, const Version&) = default;
};
struct Verack {
  friend bool operator==(const Verack&, const Verack&) = default;
};
struct Ping {
  uint64_t nonce = 0;
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct Pong {
  uint64_t nonce = 0;
  friend bool operator==(const Pong&, const Pong&) = default;
};
struct GetAddr {
  friend bool operator==(const GetAddr&, const GetAddr&) = default;
};
struct Addr {
  std::vector<std::string> addrs;
  friend bool operator==(const Addr&, const Addr&) = default;
};
struct Inv {
  std::vector<Hash256> blocks;
  std::vector<Hash256> txs;
  friend bool operator==(const Inv&, const Inv&) = default;
};
struct GetBlocks {
  std::vector<Hash256> locator;
  friend bool operator==(const GetBlocks&, const GetBlocks&) = default;
};
struct GetData {
  std::vector<Hash256> blocks;
  std::vector<Hash256> txs;
  friend bool operator==(const GetData&, const GetData&) = default;
};
struct Block {
  std::vector<uint8_t> block;  // the chain encoding of one block, not decoded here
  friend bool operator==(const Block&, const Block&) = default;
};
struct Tx {
  std::vector<uint8_t> tx;  // the chain encoding of one transaction, not decoded here
  friend bool operator==(const Tx&, const Tx&) = default;
};
struct NotFound {
  std::vector<Hash256> blocks;
  std::vector<Hash256> txs;
  friend bool operator==(const NotFound&, const NotFound&) = default;
};

}  // namespace msg

// In tag order: `index()` is the wire tag.
using NetMessage =
    std::variant<msg::Version, msg::Verack, msg::Ping, msg::Pong, msg::GetAddr, msg::Addr, msg::Inv,
                 msg::GetBlocks, msg::GetData, msg::Block, msg::Tx, msg::NotFound>;

// The tag byte and the fields in a fresh buffer. Never fails for a message the node builds; a
// count or length beyond u32 ends the process ("length fits u32"). Limits are not enforced.
[[nodiscard]] std::vector<uint8_t> encode_message(const NetMessage& message);

// Reads one message and leaves the cursor after its last field; bytes after it are the
// caller's to reject. The first failing step decides the error: UnexpectedEnd for missing
// bytes, TooLong(value, limit) for a count or length above its limit, InvalidValue with
// "message type" (tag above 11), "user agent utf8" or "addr" (text that is not UTF-8).
[[nodiscard]] std::expected<NetMessage, DecodeError> decode_message(Decoder& decoder);

// A u32 count, TooLong(count, limit) above the limit before any hash is read, then the hashes.
[[nodiscard]] std::expected<std::vector<Hash256>, DecodeError> read_hash_list(Decoder& decoder,
                                                                              size_t limit);

}  // namespace kzr::network
