/*
 * Turns chain quantities into API values. These are difficulty as a double derived from work,
 * fixed-width lowercase hex for bits and 256-bit numbers, and strict decimal heights. The file
 * also gives names for transaction and lock kinds and an overflow-checked output sum.
 */
#include "kzr/node/rpc/chain_values.h"

#include <cmath>

#include "kzr/pow/difficulty.h"

namespace kzr::node::rpc {

double work_to_f64(const core::U256& work) {
  if (work <= UINT64_MAX) return static_cast<double>(static_cast<uint64_t>(work));
  // Above 64 bits only the top 64 bits are kept and then scaled back. For work 2^70, msb is 70, so
  // shift is 7, the window is 2^63 and ldexp gives 2^70.
  const auto shift = static_cast<int>(boost::multiprecision::msb(work)) - 63;
  const auto window = static_cast<uint64_t>(work >> shift);
  return std::ldexp(static_cast<double>(window), shift);
}

double difficulty_of_bits(uint32_t bits) {
  // Bits that decode to no target fall back to the largest U256 as the target.
  const core::U256 target = core::bits_to_target(bits).value_or(~core::U256(0));
  return work_to_f64(pow::block_work(target));
}

std::string bits_hex(uint32_t bits) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string text(8, '0');
  // Digits are written from the last one backward and zero-padded, so 0x1d00ffff gives 1d00ffff.
  for (int i = 7; i >= 0; --i, bits >>= 4) text[static_cast<size_t>(i)] = kDigits[bits & 0xf];
  return text;
}

std::string u256_hex(const core::U256& value) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string text(64, '0');
  // Four 64-bit words, the least significant first, each written as 16 digits.
  for (size_t word = 0; word < 4; ++word) {
    const auto bits = static_cast<uint64_t>(value >> (64 * word));
    for (size_t digit = 0; digit < 16; ++digit) {
      text[63 - 16 * word - digit] = kDigits[(bits >> (4 * digit)) & 0xf];
    }
  }
  return text;
}

std::optional<uint64_t> parse_height(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // The check rejects a value before it overflows. 18446744073709551615 is accepted, while one
    // more fails at its last digit because 1844674407370955161 exceeds (UINT64_MAX - 6) / 10.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string_view tx_kind_name(core::TxKind kind) {
  switch (kind) {
    case core::TxKind::Regular:
      return "regular";
    case core::TxKind::Coinbase:
      return "coinbase";
    case core::TxKind::Genesis:
      return "genesis";
  }
  // This line is reached only for a value outside the named kinds.
  return "regular";
}

std::string_view lock_kind_name(core::LockKind kind) {
  switch (kind) {
    case core::LockKind::KeyHash:
      return "key";
    case core::LockKind::Multisig:
      return "multisig";
  }
  return "key";
}

std::optional<uint64_t> output_sum(const core::Transaction& tx) {
  uint64_t sum = 0;
  for (const core::TxOut& out : tx.outputs) {
    // The sum stops at the first output that would overflow, so it is either exact or absent.
    if (out.value > UINT64_MAX - sum) return std::nullopt;
    sum += out.value;
  }
  return sum;
}

}  // namespace kzr::node::rpc
