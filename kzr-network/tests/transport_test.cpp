// Frames and message receipt over real TCP after a real handshake.
#include <gtest/gtest.h>

#include <boost/asio/write.hpp>
#include <string>
#include <utility>
#include <vector>

#include "kzr/crypto/aead.h"
#include "kzr/crypto/hex.h"
#include "kzr/network/frame.h"
#include "kzr/network/handshake.h"
#include "loopback.h"

namespace kzr::network {
namespace {

using namespace testing;
using Bytes = std::vector<uint8_t>;

// Turns a handshake failure into nullopt, so secure_pair can check both sides the same way.
asio::awaitable<std::optional<SecureChannel>> secure(tcp::socket socket, Role role,
                                                     HandshakeConfig config) {
  auto channel = co_await handshake(std::move(socket), role, config);
  if (!channel) co_return std::nullopt;
  co_return std::move(*channel);
}

// Two channels of one connection: the initiator's first, the responder's second.
std::pair<SecureChannel, SecureChannel> secure_pair(Loopback& loop) {
  // Static, so each identity is built once and shared by every test case.
  static const auto initiator_key = identity(0x61);
  static const auto responder_key = identity(0x62);
  const std::array<uint8_t, 4> magic{'K', 'Z', 'R', 'L'};
  const Hash256 genesis = Hash256::from_hex(std::string(64, '9')).value();
  auto [dialled, accepted] = loop.connect();
  auto initiator =
      loop.spawn(secure(std::move(dialled), Role::Initiator,
                        {.magic = magic, .genesis_hash = genesis, .identity = initiator_key}));
  auto responder =
      loop.spawn(secure(std::move(accepted), Role::Responder,
                        {.magic = magic, .genesis_hash = genesis, .identity = responder_key}));
  // Both handshakes must run on the same loop until each finishes, because each side waits on the
  // other's messages.
  loop.run();
  auto i = take(initiator);
  auto r = take(responder);
  if (!i || !r) throw std::runtime_error("handshake failed");
  return {std::move(*i), std::move(*r)};
}

// Four-byte little-endian length, read by the receiver as the frame size. For example, 4001057
// becomes 21 0d 3d 00.
Bytes length_bytes(size_t length) {
  const auto n = static_cast<uint32_t>(length);
  return Bytes{static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
               static_cast<uint8_t>(n >> 24)};
}

// Prefixes a body with its length without sealing, so the body can be garbage or sealed by hand.
Bytes frame_bytes(const Bytes& body) {
  Bytes out = length_bytes(body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Each value is one way the sending side breaks the framing, sealing or message rules, paired in
// ReceiveFailuresAfterTheHandshake with the error the receiver must report.
enum class Attack {
  Garbage,
  Replay,
  Swap,
  FlipBit,
  CloseInLength,
  CloseInBody,
  TooLarge,
  LargestFrame,
  TrailingByte,
  TagTwelve,
  ZeroLength,
  EmptyPlaintext,
};

asio::awaitable<void> write_raw(tcp::socket& socket, Bytes bytes) {
  const auto [error, n] =
      co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  EXPECT_FALSE(error) << error.message();
}

// The sender's side: the bytes each attack puts on the wire, sealed with the sender's own key.
asio::awaitable<void> attack(SecureChannel& sender, Attack kind) {
  tcp::socket& socket = *sender.socket;
  DirectionKey& key = sender.send_key;
  // Each call seals under send_key's next position, and the receiver opens frames only in sealing
  // order, which Replay and Swap break.
  const auto seal = [&](const Bytes& plaintext) { return seal_frame(key, plaintext).value(); };
  const Bytes ping = encode_message(msg::Ping{1});
  switch (kind) {
    case Attack::Garbage:
      co_await write_raw(socket, frame_bytes(Bytes(40, 0x5c)));
      break;
    case Attack::Replay: {
      const Bytes frame = frame_bytes(seal(ping));
      co_await write_raw(socket, frame);
      co_await write_raw(socket, frame);
      break;
    }
    case Attack::Swap: {
      const Bytes first = frame_bytes(seal(ping));
      const Bytes second = frame_bytes(seal(encode_message(msg::Pong{1})));
      // `second` was sealed after `first` but goes out first, so the receiver's first open meets
      // the wrong sequence.
      co_await write_raw(socket, second);
      co_await write_raw(socket, first);
      break;
    }
    case Attack::FlipBit: {
      Bytes frame = frame_bytes(seal(ping));
      // Byte 9 lies in the body, five bytes past the 4-byte length. The length still reads
      // correctly and only authentication fails.
      frame[9] ^= 0x08;
      co_await write_raw(socket, frame);
      break;
    }
    case Attack::CloseInLength:
      co_await write_raw(socket, Bytes(2, 0x19));
      socket.shutdown(tcp::socket::shutdown_send);
      break;
    case Attack::CloseInBody: {
      Bytes frame = frame_bytes(seal(ping));
      // Keeps the 4-byte length and 12 body bytes, then ends the stream short of the announced
      // body.
      frame.resize(4 + 12);
      co_await write_raw(socket, frame);
      socket.shutdown(tcp::socket::shutdown_send);
      break;
    }
    case Attack::TooLarge:
      // Only the length: the body is held back, so a reader that waited for it would hang.
      co_await write_raw(socket, length_bytes(kMaxMessageFrame + 1));
      break;
    case Attack::LargestFrame: {
      // A Block message one length field too long for its limit, sealed into a body of exactly
      // the largest frame size.
      core::Encoder enc;
      // The plaintext is 1 tag byte + 4 length bytes + payload = kMaxMessageFrame - kAeadTagSize,
      // and sealing brings it to exactly the frame limit. The transport accepts that frame, and
      // only message decoding rejects the payload length 4001035 against the Block limit of
      // 4,000,000.
      enc.put_u8(9);
      enc.put_bytes(Bytes(kMaxMessageFrame - crypto::kAeadTagSize - 5, 0xb1));
      const Bytes body = seal(std::move(enc).take());
      EXPECT_EQ(body.size(), kMaxMessageFrame);
      co_await write_raw(socket, frame_bytes(body));
      break;
    }
    case Attack::TrailingByte: {
      Bytes plaintext = ping;
      // recv_message rejects plaintext left over after one message, unlike decode_message on its
      // own.
      plaintext.push_back(0);
      co_await write_raw(socket, frame_bytes(seal(plaintext)));
      break;
    }
    case Attack::TagTwelve:
      co_await write_raw(socket, frame_bytes(seal(Bytes(1, 12))));
      break;
    case Attack::ZeroLength:
      // A bare zero length is read as a frame and fails authentication, rather than being taken as
      // an empty message.
      co_await write_raw(socket, length_bytes(0));
      break;
    case Attack::EmptyPlaintext:
      // An empty plaintext seals into a body that authenticates, so the failure comes from
      // decoding, which finds no tag byte.
      co_await write_raw(socket, frame_bytes(seal(Bytes())));
      break;
  }
}

struct Received {
  int messages = 0;
  std::string error;
};

// The receiving side: messages until the first error, then the connection is closed.
asio::awaitable<Received> receive_until_error(SecureChannel& receiver) {
  // Each case sends at most one valid frame before failing, so only Ping{1} is ever expected and
  // 10 is only a cap.
  Received out;
  for (; out.messages < 10; ++out.messages) {
    const auto message = co_await recv_message(*receiver.socket, receiver.recv_key);
    if (!message) {
      out.error = to_string(message.error());
      break;
    }
    EXPECT_EQ(*message, NetMessage(msg::Ping{1}));
  }
  // Closing lets the sending side see the connection end, which the test requires of each case.
  receiver.socket->close();
  co_return out;
}

asio::awaitable<bool> attack_then_drain(SecureChannel& sender, Attack kind) {
  co_await attack(sender, kind);
  co_return co_await drained_to_close(*sender.socket);
}

TEST(Transport, ReceiveFailuresAfterTheHandshake) {
  // Garbage, replay, reordering, bit flips and a zero-length frame all report this one text.
  const std::string decryption = "decryption failed (tampered, replayed or reordered frame)";
  const struct {
    const char* name;
    Attack attack;
    int messages;  // received before the failure
    std::string error;
  } cases[] = {
      {"garbage", Attack::Garbage, 0, decryption},
      {"replayed frame", Attack::Replay, 1, decryption},
      {"swapped frames", Attack::Swap, 0, decryption},
      {"flipped bit", Attack::FlipBit, 0, decryption},
      {"close after 2 length bytes", Attack::CloseInLength, 0, "io: early eof"},
      {"close after half a body", Attack::CloseInBody, 0, "io: early eof"},
      {"4,001,057 bytes announced", Attack::TooLarge, 0, "frame too large (4001057 bytes)"},
      {"4,001,056 bytes read", Attack::LargestFrame, 0,
       "malformed message: length 4001035 exceeds limit 4000000"},
      {"ping and one byte", Attack::TrailingByte, 0,
       "malformed message: trailing bytes after value"},
      {"single byte 12", Attack::TagTwelve, 0, "malformed message: invalid value: message type"},
      {"zero-length frame", Attack::ZeroLength, 0, decryption},
      {"empty plaintext", Attack::EmptyPlaintext, 0, "malformed message: unexpected end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback loop;
    auto [initiator, responder] = secure_pair(loop);
    auto received = loop.spawn(receive_until_error(initiator));
    // Each case uses a fresh loop and handshake, so both keys start in step.
    auto sender = loop.spawn(attack_then_drain(responder, c.attack));
    loop.run();
    const Received r = take(received);
    EXPECT_EQ(r.messages, c.messages);
    EXPECT_EQ(r.error, c.error);
    EXPECT_TRUE(take(sender)) << "the sender did not see the connection close";
  }
}

// Bodies are read in chunks; whatever the size, the bytes arrive whole and in order.
asio::awaitable<void> send_frames(tcp::socket& socket, std::vector<Bytes> bodies) {
  for (const Bytes& body : bodies) EXPECT_TRUE((co_await write_frame(socket, body)).has_value());
  socket.shutdown(tcp::socket::shutdown_send);
}

asio::awaitable<std::vector<Bytes>> read_frames(tcp::socket& socket, size_t count, size_t max) {
  std::vector<Bytes> out;
  for (size_t i = 0; i < count; ++i) {
    auto body = co_await read_frame(socket, max);
    if (!body) {
      ADD_FAILURE() << to_string(body.error());
      break;
    }
    out.push_back(std::move(*body));
  }
  const auto end = co_await read_frame(socket, max);
  // After the sender's shutdown, one further read reports early eof rather than an empty frame.
  EXPECT_EQ(end.error(), TransportError::io("early eof"));
  co_return out;
}

TEST(Transport, FramesOfEverySizeArriveWhole) {
  std::vector<Bytes> bodies;
  // Sizes straddle kFrameReadChunk and span several chunks with a remainder, plus empty and
  // one-byte bodies.
  for (const size_t size : {size_t{0}, size_t{1}, kFrameReadChunk - 1, kFrameReadChunk,
                            kFrameReadChunk + 1, size_t{3} * kFrameReadChunk + 17}) {
    Bytes body(size);
    // Byte values depend on both size and position, so a chunk misplaced or mixed from another
    // frame changes the comparison.
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<uint8_t>(i * 7 + size);
    bodies.push_back(std::move(body));
  }
  Loopback loop;
  auto [a, b] = loop.connect();
  auto sent = loop.spawn(send_frames(a, bodies));
  // The limit 4 * kFrameReadChunk is above the largest body, 3 * kFrameReadChunk + 17, so every
  // frame must be accepted.
  auto read = loop.spawn(read_frames(b, bodies.size(), 4 * kFrameReadChunk));
  loop.run();
  take(sent);
  EXPECT_EQ(take(read), bodies);
}

}  // namespace
}  // namespace kzr::network
