#include "kzr/crypto/aead.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kzr/crypto/hex.h"

namespace kzr::crypto {
namespace {

std::array<uint8_t, kAeadKeySize> key_from(uint8_t first) {
  std::array<uint8_t, kAeadKeySize> key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(first + i);
  return key;
}

const std::string kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
    "future, sunscreen would be it.";

// RFC 8439 §2.8.2's key, nonce and plaintext. The RFC's example also authenticates 12 bytes of
// associated data, which this interface never sends: the ciphertext is the RFC's (the keystream
// does not depend on associated data), and the tag is the one its construction gives with empty
// associated data, computed independently from the RFC's algorithm description (that
// computation reproduces the RFC's own tag 1ae10b59… when given the RFC's associated data).
TEST(Aead, Rfc8439CiphertextAndRoundTrip) {
  const auto key = key_from(0x80);
  const std::array<uint8_t, kAeadNonceSize> nonce{0x07, 0x00, 0x00, 0x00, 0x40, 0x41,
                                                  0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
  const std::vector<uint8_t> plaintext(kSunscreen.begin(), kSunscreen.end());
  const auto sealed = aead_seal(key, nonce, plaintext);
  ASSERT_TRUE(sealed.has_value());
  ASSERT_EQ(sealed->size(), plaintext.size() + kAeadTagSize);
  EXPECT_EQ(to_hex(std::span<const uint8_t>(*sealed).first(plaintext.size())),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
            "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
            "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
            "3ff4def08e4b7a9de576d26586cec64b6116");
  EXPECT_EQ(to_hex(std::span<const uint8_t>(*sealed).last(kAeadTagSize)),
            "6a23a4681fd59456aea1d29f82477216");
  const auto opened = aead_open(key, nonce, *sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, plaintext);
}

TEST(Aead, TamperingAndShortInputFailToOpen) {
  const auto key = key_from(1);
  const std::array<uint8_t, kAeadNonceSize> nonce{9};
  const std::vector<uint8_t> plaintext(100, 0x33);
  const auto sealed = aead_seal(key, nonce, plaintext).value();

  for (const size_t position : {size_t{0}, size_t{99}, size_t{100}, size_t{115}}) {
    auto tampered = sealed;
    tampered[position] ^= 0x80;
    EXPECT_EQ(aead_open(key, nonce, tampered).error().kind, CryptoError::Kind::DecryptFailed)
        << position;
  }
  const std::array<uint8_t, kAeadNonceSize> other_nonce{10};
  EXPECT_FALSE(aead_open(key, other_nonce, sealed).has_value());
  EXPECT_FALSE(aead_open(key_from(2), nonce, sealed).has_value());
  for (const size_t size : {size_t{0}, size_t{1}, size_t{15}}) {
    const std::vector<uint8_t> short_input(sealed.begin(), sealed.begin() + size);
    EXPECT_EQ(aead_open(key, nonce, short_input).error().kind, CryptoError::Kind::DecryptFailed)
        << size;
  }
  // The empty plaintext seals to a bare tag, which opens to nothing.
  const auto empty = aead_seal(key, nonce, {}).value();
  ASSERT_EQ(empty.size(), kAeadTagSize);
  const auto opened = aead_open(key, nonce, empty);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
}

// A key held in one context gives the free functions' bytes for every nonce and size, whether
// its calls alternate between sealing and opening or not, and refuses what they refuse.
TEST(Aead, KeyedContextMatchesTheFreeFunctions) {
  const auto raw = key_from(0x40);
  AeadKey key(raw);
  AeadKey opener(raw);
  for (const size_t size :
       {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{1024}, size_t{65537}}) {
    std::vector<uint8_t> plaintext(size);
    for (size_t i = 0; i < size; ++i) plaintext[i] = static_cast<uint8_t>(i * 31 + size);
    for (const uint8_t n : {uint8_t{0}, uint8_t{1}, uint8_t{0xff}}) {
      std::array<uint8_t, kAeadNonceSize> nonce{};
      nonce[4] = n;
      nonce[11] = static_cast<uint8_t>(size);
      const auto sealed = key.seal(nonce, plaintext);
      ASSERT_TRUE(sealed.has_value());
      EXPECT_EQ(*sealed, aead_seal(raw, nonce, plaintext).value()) << size << " " << int{n};
      EXPECT_EQ(key.open(nonce, *sealed).value(), plaintext);
      EXPECT_EQ(opener.open(nonce, *sealed).value(), plaintext);

      auto tampered = *sealed;
      tampered[tampered.size() / 2] ^= 0x04;
      EXPECT_EQ(opener.open(nonce, tampered).error().kind, CryptoError::Kind::DecryptFailed);
      // A failed open leaves the context usable.
      EXPECT_EQ(opener.open(nonce, *sealed).value(), plaintext);
    }
  }
  const std::array<uint8_t, kAeadNonceSize> nonce{};
  EXPECT_EQ(key.open(nonce, std::vector<uint8_t>(15)).error().kind,
            CryptoError::Kind::DecryptFailed);

  AeadKey moved = std::move(key);
  EXPECT_EQ(moved.seal(nonce, {}).value(), aead_seal(raw, nonce, {}).value());
  // A moved-from key refuses to work.
  EXPECT_EQ(key.seal(nonce, {}).error().kind, CryptoError::Kind::EncryptFailed);
}

}  // namespace
}  // namespace kzr::crypto
