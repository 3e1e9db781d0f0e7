// Values the chain-read routes compute from chain data and from texts typed into a path: the
// difficulty of compact bits, 256-bit work as a double, the fixed-width hexadecimal forms of bits
// and work, the one reader of heights, the names of transaction and lock kinds, and the saturating
// arithmetic of sums and counts that are put together from several read transactions (a block
// connected between two reads must not make a count wrap).
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kzr/core/target.h"
#include "kzr/core/tx.h"

namespace kzr::node::rpc {

// A u64 value exactly as a double when it fits in 64 bits. Otherwise the 64 bits from the highest
// set bit down, converted to a double (rounded to nearest, ties to even) and scaled by 2 to the
// number of bits below them; those lower bits are dropped, so this is not a correctly rounded
// conversion of the whole value.
[[nodiscard]] double work_to_f64(const core::U256& work);

// The work of one block at `bits` as a double: `block_work` of the target, the all-ones target
// standing in for bits that do not decode (so those give 1.0).
[[nodiscard]] double difficulty_of_bits(uint32_t bits);

// Compact bits as exactly 8 lowercase hexadecimal digits ("207fffff").
[[nodiscard]] std::string bits_hex(uint32_t bits);
// A 256-bit value as 64 lowercase hexadecimal digits, big-endian, leading zeros kept.
[[nodiscard]] std::string u256_hex(const core::U256& value);

// A height typed as text: one optional "+", then one or more ASCII digits (leading zeros allowed)
// whose value is below 2^64. Anything else, white space included, is no height.
[[nodiscard]] std::optional<uint64_t> parse_height(std::string_view text);

// "regular", "coinbase", "genesis".
[[nodiscard]] std::string_view tx_kind_name(core::TxKind kind);
// "key", "multisig".
[[nodiscard]] std::string_view lock_kind_name(core::LockKind kind);

// The sum of the output values; nothing when it does not fit in 64 bits.
[[nodiscard]] std::optional<uint64_t> output_sum(const core::Transaction& tx);

[[nodiscard]] constexpr uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}
[[nodiscard]] constexpr uint64_t saturating_sub(uint64_t a, uint64_t b) {
  return a > b ? a - b : 0;
}

// Blocks from `height` up to the tip, both counted; 0 when the tip lies below `height`.
[[nodiscard]] constexpr uint64_t confirmations_at(uint64_t tip_height, uint64_t height) {
  return tip_height >= height ? tip_height - height + 1 : 0;
}

// received − sent, computed without overflow and held within the i64 range.
[[nodiscard]] constexpr int64_t net_amount(uint64_t received, uint64_t sent) {
  const __int128 net = static_cast<__int128>(received) - static_cast<__int128>(sent);
  if (net > INT64_MAX) return INT64_MAX;
  if (net < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(net);
}

}  // namespace kzr::node::rpc
