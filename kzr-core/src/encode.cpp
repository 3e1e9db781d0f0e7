/*
 * Gives decode failures their text and holds the out-of-line parts of Encoder and Decoder. Encoder
 * writes lengths and counts as u32 and ends the process when a size does not fit, instead of
 * truncating it. Decoder reads little-endian integers byte by byte from its input span and
 * advances its position only when a read succeeds. The count and length readers rewind on failure,
 * so a failed read leaves the decoder where it was.
 */
#include "kzr/core/encode.h"

#include <fmt/format.h>

#include <limits>

#include "kzr/crypto/fatal.h"

namespace kzr::core {

std::string to_string(const DecodeError& error) {
  using Kind = DecodeError::Kind;
  switch (error.kind) {
    case Kind::UnexpectedEnd:
      return "unexpected end of input";
    case Kind::TrailingBytes:
      return "trailing bytes after value";
    case Kind::TooLong:
      // len is the value read and limit the maximum it exceeded.
      return fmt::format("length {} exceeds limit {}", error.len, error.limit);
    case Kind::InvalidValue:
      return fmt::format("invalid value: {}", error.field);
    case Kind::Crypto:
      return "crypto: " + crypto::to_string(error.crypto);
  }
  return "unknown decode error";
}

namespace {

uint32_t checked_u32(size_t length) {
  // A length beyond u32 cannot be represented in the encoding, so it is treated as fatal rather
  // than truncated.
  if (length > std::numeric_limits<uint32_t>::max()) crypto::fatal_error("length fits u32");
  return static_cast<uint32_t>(length);
}

}  // namespace

void Encoder::put_bytes(std::span<const uint8_t> bytes) {
  put_u32(checked_u32(bytes.size()));
  put_raw(bytes);
}

void Encoder::put_count(size_t count) { put_u32(checked_u32(count)); }

std::expected<uint64_t, DecodeError> Decoder::read_le(size_t width) {
  // The check comes before any byte is read, so a short input never moves the position.
  if (remaining() < width) return std::unexpected(DecodeError::unexpected_end());
  uint64_t value = 0;
  // Byte i fills bits 8i to 8i+7; for example, the bytes 01 02 read as 0x0201.
  for (size_t i = 0; i < width; ++i) value |= uint64_t{input_[pos_ + i]} << (8 * i);
  pos_ += width;
  return value;
}

std::expected<uint8_t, DecodeError> Decoder::read_u8() {
  auto v = read_le(1);
  if (!v) return std::unexpected(v.error());
  return static_cast<uint8_t>(*v);
}

std::expected<uint16_t, DecodeError> Decoder::read_u16() {
  auto v = read_le(2);
  if (!v) return std::unexpected(v.error());
  return static_cast<uint16_t>(*v);
}

std::expected<uint32_t, DecodeError> Decoder::read_u32() {
  auto v = read_le(4);
  if (!v) return std::unexpected(v.error());
  return static_cast<uint32_t>(*v);
}

std::expected<uint64_t, DecodeError> Decoder::read_u64() { return read_le(8); }

std::expected<std::span<const uint8_t>, DecodeError> Decoder::read_bytes(size_t n) {
  if (remaining() < n) return std::unexpected(DecodeError::unexpected_end());
  // The result is a view into the decoder's input and is valid only while that buffer lives.
  const auto bytes = input_.subspan(pos_, n);
  pos_ += n;
  return bytes;
}

std::expected<Hash256, DecodeError> Decoder::read_hash() {
  auto bytes = read_array<Hash256::kSize>();
  if (!bytes) return std::unexpected(bytes.error());
  return Hash256(*bytes);
}

std::expected<uint32_t, DecodeError> Decoder::read_count(size_t max) {
  const size_t start = pos_;
  auto count = read_u32();
  if (!count) return count;
  if (*count > max) {
    // Rewinds over the count so the decoder stands where it stood before the failed read.
    pos_ = start;
    return std::unexpected(DecodeError::too_long(*count, max));
  }
  return count;
}

std::expected<std::span<const uint8_t>, DecodeError> Decoder::read_len_bytes(size_t max) {
  const size_t start = pos_;
  auto length = read_count(max);
  if (!length) return std::unexpected(length.error());
  auto bytes = read_bytes(*length);
  // A length within the limit but longer than the remaining input also rewinds over the length
  // field.
  if (!bytes) pos_ = start;
  return bytes;
}

std::expected<void, DecodeError> Decoder::finish() const {
  // The position is only compared and never moved, so finish can be called on a const decoder.
  if (pos_ != input_.size()) return std::unexpected(DecodeError::trailing_bytes());
  return {};
}

}  // namespace kzr::core
