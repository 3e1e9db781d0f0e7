#include "kzr/node/rpc/chain_values.h"

#include <array>
#include <cmath>

#include "kzr/pow/difficulty.h"

namespace kzr::node::rpc {

double work_to_f64(const core::U256& work) {
  if (work <= UINT64_MAX) return static_cast<double>(static_cast<uint64_t>(work));
  const auto shift = static_cast<int>(boost::multiprecision::msb(work)) - 63;
  const auto window = static_cast<uint64_t>(work >> shift);
  return std::ldexp(static_cast<double>(window), shift);
}

double difficulty_of_bits(uint32_t bits) {
  const core::U256 target = core::bits_to_target(bits).value_or(~core::U256(0));
  return work_to_f64(pow::block_work(target));
}

std::string bits_hex(uint32_t bits) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string text(8, '0');
  for (int i = 7; i >= 0; --i, bits >>= 4) text[static_cast<size_t>(i)] = kDigits[bits & 0xf];
  return text;
}

std::string u256_hex(const core::U256& value) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string text(64, '0');
  core::U256 rest = value;
  for (int i = 63; i >= 0 && rest != 0; --i, rest >>= 4) {
    text[static_cast<size_t>(i)] = kDigits[static_cast<unsigned>(rest & 0xf)];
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
    if (out.value > UINT64_MAX - sum) return std::nullopt;
    sum += out.value;
  }
  return sum;
}

std::string utf8_lossy(std::string_view bytes) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // The continuation bytes a lead byte needs, and the range its first one must lie in (which
    // excludes overlong forms, surrogates and values above U+10FFFF).
    size_t needed = 0;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      needed = 2;
      low = lead == 0xE0 ? 0xA0 : 0x80;
      high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      needed = 3;
      low = lead == 0xF0 ? 0x90 : 0x80;
      high = lead == 0xF4 ? 0x8F : 0xBF;
    }
    size_t end = i + 1;
    size_t seen = 0;
    while (seen < needed && end < bytes.size()) {
      const auto next = static_cast<unsigned char>(bytes[end]);
      if (next < low || next > high) break;
      low = 0x80;
      high = 0xBF;
      ++end;
      ++seen;
    }
    if (needed != 0 && seen == needed) {
      out.append(bytes.substr(i, end - i));
    } else {
      // The ill-formed part ends before the byte that broke it; that byte starts afresh.
      out += kReplacement;
    }
    i = end;
  }
  return out;
}

std::string utf8_lossy(std::span<const uint8_t> bytes) {
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace kzr::node::rpc
