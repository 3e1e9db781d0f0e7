/*
 * Implements bech32m strings over a 32-character data alphabet. decode validates the text, maps
 * data characters to 5-bit values through a reverse table and verifies the checksum. encode
 * computes six checksum values and appends them. Both share polymod, which is fed the prefix
 * expanded to its high bits, a zero value and its low bits, followed by the data values. to_5bit
 * and from_5bit regroup bits between bytes and 5-bit values.
 */
#include "bech32m.h"

#include <array>

namespace kzr::core::bech32m {

namespace {

constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// The value of a data character (either case), or -1.
constexpr std::array<int8_t, 128> make_reverse_charset() {
  // Every code not in the charset stays -1; a letter's uppercase form gets the same value as its
  // lowercase form.
  std::array<int8_t, 128> table{};
  table.fill(-1);
  for (size_t i = 0; i < kCharset.size(); ++i) {
    const char c = kCharset[i];
    table[static_cast<size_t>(c)] = static_cast<int8_t>(i);
    if (c >= 'a' && c <= 'z') table[static_cast<size_t>(c - 'a' + 'A')] = static_cast<int8_t>(i);
  }
  return table;
}

constexpr auto kReverseCharset = make_reverse_charset();

uint32_t polymod_step(uint32_t chk, uint8_t value) {
  constexpr std::array<uint32_t, 5> kGenerator = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd,
                                                  0x2a1462b3};
  // The state is 30 bits: the top 5 bits are taken off, the rest is shifted left by 5 with the new
  // value in the low bits, and each set top bit folds in one generator value.
  const uint32_t top = chk >> 25;
  chk = ((chk & 0x1ffffff) << 5) ^ value;
  for (size_t i = 0; i < kGenerator.size(); ++i) {
    if ((top >> i) & 1) chk ^= kGenerator[i];
  }
  return chk;
}

char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The checksum state after the expanded prefix (high bits, a zero, low bits) and the data.
uint32_t polymod(std::string_view lower_prefix, std::span<const uint8_t> data) {
  uint32_t chk = 1;
  // High three bits of each character, then a zero, then its low five bits.
  for (const char c : lower_prefix) chk = polymod_step(chk, static_cast<uint8_t>(c) >> 5);
  chk = polymod_step(chk, 0);
  for (const char c : lower_prefix) chk = polymod_step(chk, static_cast<uint8_t>(c) & 31);
  for (const uint8_t v : data) chk = polymod_step(chk, v);
  return chk;
}

}  // namespace

std::optional<Decoded> decode(std::string_view text) {
  if (text.size() > kMaxLength) return std::nullopt;
  bool has_lower = false;
  bool has_upper = false;
  for (const char c : text) {
    const auto code = static_cast<unsigned char>(c);
    // Rejecting codes above 127 also keeps every later kReverseCharset index within its 128
    // entries.
    if (code > 127) return std::nullopt;
    has_lower |= (c >= 'a' && c <= 'z');
    has_upper |= (c >= 'A' && c <= 'Z');
  }
  // Mixed case is rejected; a string in all lowercase or all uppercase is accepted.
  if (has_lower && has_upper) return std::nullopt;

  // The last '1' is the separator because the prefix may contain '1' while the data charset never
  // does.
  const size_t separator = text.rfind('1');
  if (separator == std::string_view::npos) return std::nullopt;
  const std::string_view prefix = text.substr(0, separator);
  const std::string_view data_text = text.substr(separator + 1);
  if (prefix.empty() || prefix.size() > kMaxPrefixLength) return std::nullopt;
  for (const char c : prefix) {
    if (c < 33 || c > 126) return std::nullopt;
  }
  // A data part of exactly six characters is valid and decodes to empty data.
  if (data_text.size() < kChecksumLength) return std::nullopt;

  std::vector<uint8_t> values;
  values.reserve(data_text.size());
  for (const char c : data_text) {
    const int8_t v = kReverseCharset[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    values.push_back(static_cast<uint8_t>(v));
  }

  // Checking over the lowercased prefix lets an uppercase string verify like its lowercase form,
  // while Decoded keeps the prefix as written.
  std::string lower_prefix(prefix);
  for (auto& c : lower_prefix) c = to_lower(c);
  // The checksum values stay in `values` here; only a correct string leaves exactly the bech32m
  // constant.
  if (polymod(lower_prefix, values) != kBech32mConstant) return std::nullopt;

  values.resize(values.size() - kChecksumLength);
  return Decoded{std::string(prefix), std::move(values)};
}

std::string encode(std::string_view prefix, std::span<const uint8_t> data, uint32_t constant) {
  // The state is computed over the data followed by six zero values; those slots then receive the
  // checksum, with the first slot taking bits 25 to 29 and the last bits 0 to 4.
  std::vector<uint8_t> values(data.begin(), data.end());
  values.resize(values.size() + kChecksumLength, 0);
  const uint32_t checksum = polymod(prefix, values) ^ constant;
  for (size_t i = 0; i < kChecksumLength; ++i) {
    values[data.size() + i] = static_cast<uint8_t>((checksum >> (5 * (5 - i))) & 31);
  }
  std::string out;
  out.reserve(prefix.size() + 1 + values.size());
  out.append(prefix);
  out.push_back('1');
  // The & 31 keeps every index inside the charset.
  for (const uint8_t v : values) out.push_back(kCharset[v & 31]);
  return out;
}

std::vector<uint8_t> to_5bit(std::span<const uint8_t> bytes) {
  std::vector<uint8_t> out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (const uint8_t byte : bytes) {
    // acc keeps shifting and may wrap, but at most 12 pending low bits are ever read, so nothing
    // lost matters.
    acc = (acc << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 31));
    }
  }
  // Example: 34 bytes are 272 bits, giving 54 full values and 2 bits left, padded with 3 zero bits
  // into the 55th value.
  if (bits > 0) out.push_back(static_cast<uint8_t>((acc << (5 - bits)) & 31));
  return out;
}

std::vector<uint8_t> from_5bit(std::span<const uint8_t> values) {
  std::vector<uint8_t> out;
  out.reserve(values.size() * 5 / 8);
  uint32_t acc = 0;
  int bits = 0;
  for (const uint8_t v : values) {
    // At most 7 pending bits plus 5 new ones, so 12 bits are all that must be kept.
    acc = ((acc << 5) | (v & 31)) & 0xfff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace kzr::core::bech32m
