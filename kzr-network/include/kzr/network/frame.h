// Frames: how every handshake hello and every message travels on a peer connection.
//
// A frame on the wire:
//
//   offset  size    field
//   0       4       body length, u32 little-endian
//   4       length  body: a plain hello during the handshake; afterwards the ChaCha20-Poly1305
//                   ciphertext of one encoded message followed by its 16-byte tag
//
// Each direction of a connection has its own `DirectionKey`: a key and a u64 frame counter
// that starts at 0 and counts the frames sealed (or opened) so far. The nonce of a frame is 4
// zero bytes followed by the counter, little-endian; there is no associated data. A dropped,
// repeated, reordered or altered frame therefore fails to open, and nothing resynchronises: the
// connection ends. The counter value 2^64 - 1 is never used.
//
// Threads: one connection is served on one strand. Its socket is read only by the session
// (`read_frame`, `recv_message`) and written only by its writer (`writer_task`), both running
// on that strand. A `DirectionKey` belongs to one of them alone; it is move-only, because a copy
// would be a second sealer on the same nonces. The awaitable functions take the stream and the
// key by reference: both must outlive the awaited call.
#pragma once

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "kzr/crypto/aead.h"
#include "kzr/network/message.h"
#include "kzr/network/outbound_queue.h"
#include "kzr/network/transport_error.h"

namespace kzr::network {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The largest body of a message frame: the largest Block message (1 + 4 + 4,000,000 bytes) and
// its tag, with room to spare.
inline constexpr size_t kMaxMessageFrame = 4'001'056;
// A frame body is read into buffers of at most this size, so that what a frame holds in memory
// follows what has arrived, not what its length announced.
inline constexpr size_t kFrameReadChunk = 65'536;
inline constexpr std::chrono::steady_clock::duration kDefaultWriteDeadline =
    std::chrono::seconds(60);

class DirectionKey {
 public:
  explicit DirectionKey(std::span<const uint8_t, crypto::kAeadKeySize> key, uint64_t counter = 0)
      : key_(key), counter_(counter) {}

  // Frames sealed or opened so far under this key.
  [[nodiscard]] uint64_t counter() const { return counter_; }

 private:
  friend std::expected<std::vector<uint8_t>, crypto::CryptoError> seal_frame(
      DirectionKey& key, std::span<const uint8_t> plaintext);
  friend std::expected<std::vector<uint8_t>, crypto::CryptoError> open_frame(
      DirectionKey& key, std::span<const uint8_t> body);

  crypto::AeadKey key_;
  uint64_t counter_;
};

// Encrypts under the key's current counter, then advances it. A counter of 2^64 - 1 is refused
// (EncryptFailed) and left unchanged.
[[nodiscard]] std::expected<std::vector<uint8_t>, crypto::CryptoError> seal_frame(
    DirectionKey& key, std::span<const uint8_t> plaintext);

// Decrypts under the key's current counter and advances it, whether or not the body
// authenticates (DecryptFailed, also for a body shorter than the tag). A counter of 2^64 - 1 is
// refused and left unchanged.
[[nodiscard]] std::expected<std::vector<uint8_t>, crypto::CryptoError> open_frame(
    DirectionKey& key, std::span<const uint8_t> body);

// The message in a received frame body: DecryptionFailed when it does not open;
// MalformedMessage with the decoder's text when it does not decode, or with "trailing bytes
// after value" when bytes follow the message.
[[nodiscard]] std::expected<NetMessage, TransportError> open_message(DirectionKey& key,
                                                                     std::span<const uint8_t> body);

// `Io` for a failed read or write: "early eof" when the stream ended, otherwise the system
// error's text.
[[nodiscard]] TransportError io_error(const boost::system::error_code& error);

// One frame body of at most `max` bytes. A longer announced length is FrameTooLarge before any
// body byte is read; a stream that ends early is `Io` "early eof"; a length of 0 gives an empty
// body.
template <typename Stream>
asio::awaitable<std::expected<std::vector<uint8_t>, TransportError>> read_frame(Stream& stream,
                                                                                size_t max) {
  std::array<uint8_t, 4> header;
  const auto [header_error, header_read] =
      co_await asio::async_read(stream, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
  if (header_error) co_return std::unexpected(io_error(header_error));
  const uint32_t length = uint32_t{header[0]} | uint32_t{header[1]} << 8 |
                          uint32_t{header[2]} << 16 | uint32_t{header[3]} << 24;
  if (length > max) co_return std::unexpected(TransportError::frame_too_large(length));

  std::vector<std::vector<uint8_t>> chunks;
  size_t received = 0;
  while (received < length) {
    std::vector<uint8_t> chunk(std::min<size_t>(length - received, kFrameReadChunk));
    const auto [error, read] =
        co_await asio::async_read(stream, asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (error) co_return std::unexpected(io_error(error));
    received += chunk.size();
    chunks.push_back(std::move(chunk));
  }
  if (chunks.empty()) co_return std::vector<uint8_t>{};
  if (chunks.size() == 1) co_return std::move(chunks.front());

  std::vector<uint8_t> body;
  body.reserve(length);
  for (std::vector<uint8_t>& chunk : chunks) {
    body.insert(body.end(), chunk.begin(), chunk.end());
    std::vector<uint8_t>().swap(chunk);
  }
  co_return body;
}

// Writes the length and the body as one gathered write. A body longer than 2^32 - 1 bytes
// cannot be framed (FrameTooLarge); a write error is `Io`.
template <typename Stream>
asio::awaitable<std::expected<void, TransportError>> write_frame(Stream& stream,
                                                                 std::span<const uint8_t> body) {
  if (body.size() > std::numeric_limits<uint32_t>::max()) {
    co_return std::unexpected(TransportError::frame_too_large(body.size()));
  }
  const auto length = static_cast<uint32_t>(body.size());
  const std::array<uint8_t, 4> header{
      static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
      static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(header),
                                                  asio::buffer(body.data(), body.size())};
  const auto [error, written] =
      co_await asio::async_write(stream, buffers, asio::as_tuple(asio::use_awaitable));
  if (error) co_return std::unexpected(io_error(error));
  co_return std::expected<void, TransportError>{};
}

// The next message: a frame of at most kMaxMessageFrame bytes (its `Io` or FrameTooLarge as
// they are), then open_message with the receive key.
template <typename Stream>
asio::awaitable<std::expected<NetMessage, TransportError>> recv_message(Stream& stream,
                                                                        DirectionKey& recv_key) {
  const auto body = co_await read_frame(stream, kMaxMessageFrame);
  if (!body) co_return std::unexpected(body.error());
  co_return open_message(recv_key, *body);
}

// The connection's writer: pops each message from the queue, encodes and seals it with the send
// key and writes it as one frame, each write bounded by `write_deadline`. A failed seal or
// write, or a write still pending at its deadline, notifies the signal once and drops the
// message in hand; a closed and drained queue (or a cancelled wait for it) ends the writer
// without notifying. At its end, in every case, the writer closes the queue (later pushes fail,
// queued messages are never sent) and shuts down the sending direction of the socket.
// Spawn it on the strand that the connection's session runs on.
asio::awaitable<void> writer_task(
    std::shared_ptr<OutboundQueue> queue, std::shared_ptr<tcp::socket> socket,
    DirectionKey send_key, std::shared_ptr<DisconnectSignal> signal,
    std::chrono::steady_clock::duration write_deadline = kDefaultWriteDeadline);

}  // namespace kzr::network
