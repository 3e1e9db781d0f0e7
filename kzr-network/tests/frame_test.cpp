/*
 * Tests the counter-nonce framing and the TransportError texts. seal_frame and open_frame each
 * take a DirectionKey whose counter becomes the AEAD nonce and moves up by one per frame. An open
 * that fails still moves it, and a counter at the uint64 maximum refuses to seal or open and stays
 * where it is. Sealed output is compared byte for byte with crypto::aead_seal, so a frame is
 * exactly that AEAD output and nothing more.
 */
#include "kzr/network/frame.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "kzr/crypto/aead.h"

namespace kzr::network {
namespace {

using Bytes = std::vector<uint8_t>;
// The exhausted counter: seal_frame and open_frame refuse at this value, so kMax - 1 is the last
// one that can be used.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

std::array<uint8_t, 32> test_key() {
  std::array<uint8_t, 32> key;
  // Any fixed key will do; a set pattern keeps the expected ciphertexts the same on every run.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xa0 + i);
  return key;
}

// The nonce is 4 zero bytes and the counter in little-endian order.
TEST(Frame, SealUsesTheCounterAsNonceAndAdvancesIt) {
  const auto key = test_key();
  const Bytes plaintext{1, 2, 3, 4, 5};
  // Includes 0, the first step, a value whose eight bytes all differ so any byte-order mistake
  // shows, and kMax - 1 (the last usable counter, which moves the counter up to kMax).
  for (const uint64_t counter :
       {uint64_t{0}, uint64_t{1}, uint64_t{0x0102030405060708}, kMax - 1}) {
    DirectionKey sealer(key, counter);
    const auto sealed = seal_frame(sealer, plaintext);
    ASSERT_TRUE(sealed.has_value()) << counter;
    EXPECT_EQ(sealer.counter(), counter + 1);
    std::array<uint8_t, crypto::kAeadNonceSize> nonce{};
    // Fills nonce bytes 4..11 with the counter's bytes, least significant first; for
    // 0x0102030405060708 that gives 08 07 06 05 04 03 02 01.
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
    EXPECT_EQ(*sealed, crypto::aead_seal(key, nonce, plaintext).value()) << counter;

    DirectionKey opener(key, counter);
    EXPECT_EQ(open_frame(opener, *sealed).value(), plaintext);
    EXPECT_EQ(opener.counter(), counter + 1);
  }
}

// Once the counter reaches kMax, the step to kMax would wrap, so both directions refuse and the
// counter is left unchanged.
TEST(Frame, ExhaustedCounterRefusesAndStaysPut) {
  const auto key = test_key();
  DirectionKey sealer(key, kMax);
  EXPECT_FALSE(seal_frame(sealer, Bytes{1}).has_value());
  EXPECT_EQ(sealer.counter(), kMax);

  // A frame that would open under the last usable counter is refused at the exhausted one.
  DirectionKey last(key, kMax - 1);
  // Sealing at kMax - 1 succeeds and leaves the counter at kMax, where the next seal is refused.
  const Bytes sealed = seal_frame(last, Bytes{1}).value();
  EXPECT_EQ(last.counter(), kMax);
  EXPECT_FALSE(seal_frame(last, Bytes{2}).has_value());
  DirectionKey opener(key, kMax);
  EXPECT_FALSE(open_frame(opener, sealed).has_value());
  EXPECT_EQ(opener.counter(), kMax);
}

// A frame that fails to open still uses up its number: the next frame opens at the next one.
TEST(Frame, FailedOpenAdvancesTheCounter) {
  const auto key = test_key();
  DirectionKey sealer(key);
  const Bytes first = seal_frame(sealer, Bytes{1}).value();
  const Bytes second = seal_frame(sealer, Bytes{2}).value();
  DirectionKey opener(key);
  // Flipping one bit of the tag's last byte makes authentication fail at counter 0.
  Bytes tampered = first;
  tampered.back() ^= 1;
  EXPECT_FALSE(open_frame(opener, tampered).has_value());
  EXPECT_EQ(opener.counter(), 1u);
  EXPECT_FALSE(open_frame(opener, Bytes(15)).has_value());  // shorter than a tag
  EXPECT_EQ(opener.counter(), 2u);

  // A fresh key at counter 1 opens the second frame, which shows that it was sealed at 1 no matter
  // what happened to the first.
  DirectionKey again(key, 1);
  EXPECT_EQ(open_frame(again, second).value(), Bytes{2});
}

TEST(TransportError, Texts) {
  using Kind = TransportError::Kind;
  const struct {
    TransportError error;
    const char* text;
  } cases[] = {
      {TransportError::io("early eof"), "io: early eof"},
      {TransportError::of(Kind::HandshakeTimedOut), "handshake timed out"},
      {TransportError::of(Kind::WrongNetwork), "peer is on another network or genesis"},
      {TransportError::unsupported_version(2), "unsupported protocol version 2"},
      {TransportError::of(Kind::AuthenticationFailed), "peer authentication failed"},
      {TransportError::frame_too_large(4001057), "frame too large (4001057 bytes)"},
      {TransportError::of(Kind::DecryptionFailed),
       "decryption failed (tampered, replayed or reordered frame)"},
      {TransportError::malformed("short hello"), "malformed message: short hello"},
      {TransportError::of(Kind::ConnectedToSelf), "connected to self"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.error), c.text);
  // The eof code is given the fixed text "early eof". Other asio codes take the library's own
  // message after "io: ".
  EXPECT_EQ(to_string(io_error(asio::error::eof)), "io: early eof");
  EXPECT_EQ(to_string(io_error(asio::error::connection_reset)),
            "io: " + asio::error::make_error_code(asio::error::connection_reset).message());
}

}  // namespace
}  // namespace kzr::network
