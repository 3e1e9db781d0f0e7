// The chain encoding: little-endian fixed-width integers, u32 counts and u32 byte-string
// lengths, no variable-length integers, no padding.
//
// `Encoder` appends to a buffer it owns and never fails, except that a length or count beyond
// the u32 range is a programming error that ends the process ("length fits u32"). `Decoder`
// reads from a borrowed slice; every read either succeeds and advances past what it read, or
// fails with a `DecodeError` and leaves the position where it was. Counts and lengths are
// checked against their limits as soon as they are read, before anything is reserved.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kzr/crypto/crypto_error.h"
#include "kzr/crypto/hash.h"

namespace kzr::core {

using crypto::Hash256;
using crypto::Hash256Ser;

struct DecodeError {
  enum class Kind : uint8_t { UnexpectedEnd, TrailingBytes, TooLong, InvalidValue, Crypto };

  Kind kind;
  size_t len = 0;              // TooLong: the length or count that was read
  size_t limit = 0;            // TooLong: the limit it exceeded
  std::string_view field = {};  // InvalidValue: a fixed text naming the field
  crypto::CryptoError crypto{crypto::CryptoError::Kind::UnknownAlgorithm};  // Crypto

  static DecodeError unexpected_end() { return {.kind = Kind::UnexpectedEnd}; }
  static DecodeError trailing_bytes() { return {.kind = Kind::TrailingBytes}; }
  static DecodeError too_long(size_t len, size_t limit) {
    return {.kind = Kind::TooLong, .len = len, .limit = limit};
  }
  static DecodeError invalid_value(std::string_view field) {
    return {.kind = Kind::InvalidValue, .field = field};
  }
  static DecodeError from_crypto(crypto::CryptoError error) {
    return {.kind = Kind::Crypto, .crypto = error};
  }

  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// The fixed English text: "unexpected end of input", "trailing bytes after value",
// "length {len} exceeds limit {limit}", "invalid value: {field}", "crypto: {crypto text}".
[[nodiscard]] std::string to_string(const DecodeError& error);

class Encoder {
 public:
  void put_u8(uint8_t value) { buffer_.push_back(value); }
  void put_u16(uint16_t value) { put_le(value, 2); }
  void put_u32(uint32_t value) { put_le(value, 4); }
  void put_u64(uint64_t value) { put_le(value, 8); }
  // Bytes as they are, without a length: fixed-size values (hashes, keys, signatures).
  void put_raw(std::span<const uint8_t> bytes) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  }
  // A u32 length, then the bytes.
  void put_bytes(std::span<const uint8_t> bytes);
  // A list's element count as u32; the caller then writes the elements.
  void put_count(size_t count);

  void reserve(size_t bytes) { buffer_.reserve(bytes); }
  [[nodiscard]] size_t size() const { return buffer_.size(); }
  [[nodiscard]] std::span<const uint8_t> view() const { return buffer_; }
  // The finished encoding.
  [[nodiscard]] std::vector<uint8_t> take() && { return std::move(buffer_); }

 private:
  void put_le(uint64_t value, int width) {
    for (int i = 0; i < width; ++i) buffer_.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }

  std::vector<uint8_t> buffer_;
};

class Decoder {
 public:
  explicit Decoder(std::span<const uint8_t> input) : input_(input) {}
  // The decoder borrows its input: a temporary buffer would dangle.
  explicit Decoder(std::vector<uint8_t>&&) = delete;

  [[nodiscard]] std::expected<uint8_t, DecodeError> read_u8();
  [[nodiscard]] std::expected<uint16_t, DecodeError> read_u16();
  [[nodiscard]] std::expected<uint32_t, DecodeError> read_u32();
  [[nodiscard]] std::expected<uint64_t, DecodeError> read_u64();
  // The next n bytes, borrowed from the input.
  [[nodiscard]] std::expected<std::span<const uint8_t>, DecodeError> read_bytes(size_t n);
  // The next N bytes, copied.
  template <size_t N>
  [[nodiscard]] std::expected<std::array<uint8_t, N>, DecodeError> read_array() {
    auto bytes = read_bytes(N);
    if (!bytes) return std::unexpected(bytes.error());
    std::array<uint8_t, N> out;
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
  }
  [[nodiscard]] std::expected<Hash256, DecodeError> read_hash();
  // A u32 count; above `max` it is TooLong(count, max).
  [[nodiscard]] std::expected<uint32_t, DecodeError> read_count(size_t max);
  // A u32 length checked like read_count, then that many bytes.
  [[nodiscard]] std::expected<std::span<const uint8_t>, DecodeError> read_len_bytes(size_t max);
  // Succeeds only at the end of the input.
  [[nodiscard]] std::expected<void, DecodeError> finish() const;

  [[nodiscard]] size_t position() const { return pos_; }
  [[nodiscard]] size_t remaining() const { return input_.size() - pos_; }

 private:
  [[nodiscard]] std::expected<uint64_t, DecodeError> read_le(size_t width);

  std::span<const uint8_t> input_;
  size_t pos_ = 0;
};

// Decodes one value that must use the whole slice: a byte left over is TrailingBytes.
template <typename Decode>
[[nodiscard]] auto decode_whole(std::span<const uint8_t> bytes, Decode decode)
    -> decltype(decode(std::declval<Decoder&>())) {
  Decoder dec(bytes);
  auto value = decode(dec);
  if (!value) return value;
  if (auto done = dec.finish(); !done) return std::unexpected(done.error());
  return value;
}

}  // namespace kzr::core
