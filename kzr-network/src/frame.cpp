/*
 * Seals and opens frames under per-direction counters, and runs the connection's writer loop.
 * seal_frame and open_frame build each nonce from the key's counter and advance the counter before
 * the AEAD call, so a failed open still uses up its counter value. open_message adds decoding and
 * the trailing-bytes check on top of open_frame. writer_task pops messages from the shared queue,
 * seals them in order, and races each write against a timer.
 */
#include "kzr/network/frame.h"

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace kzr::network {
namespace {

using crypto::CryptoError;

// Bytes 0-3 stay zero from value-initialisation, and the counter fills the following bytes low
// byte first. For example, counter 258 puts 2 in byte 4 and 1 in byte 5.
std::array<uint8_t, crypto::kAeadNonceSize> frame_nonce(uint64_t counter) {
  std::array<uint8_t, crypto::kAeadNonceSize> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  return nonce;
}

// Both functions refuse this value, so the post-increment never wraps to 0 and nonce 0 is never
// reused.
constexpr uint64_t kExhausted = std::numeric_limits<uint64_t>::max();

}  // namespace

std::expected<std::vector<uint8_t>, CryptoError> seal_frame(DirectionKey& key,
                                                            std::span<const uint8_t> plaintext) {
  if (key.counter_ == kExhausted)
    return std::unexpected(CryptoError{CryptoError::Kind::EncryptFailed});
  // The frame uses the current counter, and the key moves on even when the seal itself fails.
  const auto nonce = frame_nonce(key.counter_++);
  return key.key_.seal(nonce, plaintext);
}

std::expected<std::vector<uint8_t>, CryptoError> open_frame(DirectionKey& key,
                                                            std::span<const uint8_t> body) {
  if (key.counter_ == kExhausted)
    return std::unexpected(CryptoError{CryptoError::Kind::DecryptFailed});
  const auto nonce = frame_nonce(key.counter_++);
  return key.key_.open(nonce, body);
}

std::expected<NetMessage, TransportError> open_message(DirectionKey& key,
                                                       std::span<const uint8_t> body) {
  const auto plaintext = open_frame(key, body);
  if (!plaintext)
    return std::unexpected(TransportError::of(TransportError::Kind::DecryptionFailed));
  Decoder decoder(*plaintext);
  auto message = decode_message(decoder);
  if (!message) return std::unexpected(TransportError::malformed(core::to_string(message.error())));
  if (decoder.remaining() != 0) {
    return std::unexpected(
        TransportError::malformed(core::to_string(DecodeError::trailing_bytes())));
  }
  return std::move(*message);
}

TransportError io_error(const boost::system::error_code& error) {
  if (error == asio::error::eof) return TransportError::io("early eof");
  return TransportError::io(error.message());
}

asio::awaitable<void> writer_task(std::shared_ptr<OutboundQueue> queue,
                                  std::shared_ptr<tcp::socket> socket, DirectionKey send_key,
                                  std::shared_ptr<DisconnectSignal> signal,
                                  std::chrono::steady_clock::duration write_deadline) {
  using namespace asio::experimental::awaitable_operators;
  // A cancelled writer (its session ends) sees its waits fail and ends as below, instead of an
  // exception out of the next suspension.
  co_await asio::this_coro::throw_if_cancelled(false);
  // Whatever ends the writer, even an exception, closes the queue and the sending direction.
  struct End {
    OutboundQueue& queue;
    tcp::socket& socket;
    ~End() {
      queue.close();
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
    }
  } end{*queue, *socket};

  asio::steady_timer deadline(co_await asio::this_coro::executor);
  for (;;) {
    // An empty result means the queue is closed and drained, or the wait was cancelled; either way
    // the writer ends without notifying.
    std::optional<NetMessage> message = co_await queue->pop();
    if (!message) break;
    const std::vector<uint8_t> plaintext = encode_message(*message);
    // Released before sealing so the message is not held alongside its encoded and sealed copies
    // during the write.
    message.reset();
    const auto sealed = seal_frame(send_key, plaintext);
    // Matches write_frame's u32 length limit, so a body that cannot be framed is handled like a
    // failed seal.
    if (!sealed || sealed->size() > std::numeric_limits<uint32_t>::max()) {
      signal->notify();
      break;
    }
    deadline.expires_after(write_deadline);
    // The || operator cancels whichever operation loses. Index 0 means write_frame finished first;
    // index 1 means the timer fired.
    const auto outcome =
        co_await (write_frame(*socket, *sealed) || deadline.async_wait(asio::use_awaitable));
    if (outcome.index() != 0 || !std::get<0>(outcome)) {
      signal->notify();
      break;
    }
  }
}

}  // namespace kzr::network
