// Readers over tables already open in a read or a write transaction, shared by the queries,
// block acceptance, chain switching and verification.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "kzr/pow/difficulty.h"
#include "kzr/storage/queries.h"
#include "kzr/storage/records.h"
#include "store_access.h"

namespace kzr::storage {

// The decoded record of a block hash, or nothing. Label: "header meta".
template <typename Table>
[[nodiscard]] std::expected<std::optional<HeaderRecord>, StoreError> header_record_at(
    Table& headers, const Hash256& hash) {
  auto row = get_row(headers, hash.span());
  if (!row) return std::unexpected(row.error());
  if (!row->has_value()) return std::optional<HeaderRecord>();
  auto record = decode_header_record(bytes_of(**row));
  if (!record) return std::unexpected(StoreError::corrupt("header meta"));
  return std::optional<HeaderRecord>(std::move(*record));
}

// The (time, bits) pairs of `start` and its ancestors, at most n, oldest first; the list ends
// early at genesis. Label: "ancestor" for a missing record.
template <typename Table>
[[nodiscard]] std::expected<std::vector<pow::BitsEntry>, StoreError> ancestors_at(
    Table& headers, const Hash256& start, size_t n) {
  std::vector<pow::BitsEntry> out;
  out.reserve(n);
  Hash256 cur = start;
  while (out.size() < n) {
    auto record = header_record_at(headers, cur);
    if (!record) return std::unexpected(record.error());
    if (!record->has_value()) return std::unexpected(StoreError::corrupt("ancestor"));
    const core::BlockHeader& header = (*record)->header;
    out.push_back(pow::BitsEntry{.time = header.time, .bits = header.bits});
    if (header.height == 0) break;
    cur = header.prev_hash;
  }
  std::ranges::reverse(out);
  return out;
}

// The main-chain hash at a height, or nothing. Label: "hash".
template <typename Table>
[[nodiscard]] std::expected<std::optional<Hash256>, StoreError> main_hash_in(Table& main_chain,
                                                                             uint64_t height) {
  auto row = get_row(main_chain, height);
  if (!row) return std::unexpected(row.error());
  if (!row->has_value()) return std::optional<Hash256>();
  auto hash = hash_value(bytes_of(**row));
  if (!hash) return std::unexpected(hash.error());
  return std::optional<Hash256>(*hash);
}

// A u64 meta value: missing is Corrupt `missing_label`, a length other than 8 is "u64".
template <typename Table>
[[nodiscard]] std::expected<uint64_t, StoreError> meta_u64(Table& meta, std::string_view key,
                                                           std::string_view missing_label) {
  auto row = get_row(meta, key);
  if (!row) return std::unexpected(row.error());
  if (!row->has_value()) return std::unexpected(StoreError::corrupt(missing_label));
  const auto bytes = bytes_of(**row);
  if (bytes.size() != 8) return std::unexpected(StoreError::corrupt("u64"));
  uint64_t value = 0;
  for (size_t i = 8; i > 0; --i) value = (value << 8) | bytes[i - 1];
  return value;
}

// Meta "tip": missing is "tip", a length other than 32 is "hash".
template <typename Table>
[[nodiscard]] std::expected<Hash256, StoreError> meta_tip(Table& meta) {
  auto row = get_row(meta, meta_keys::tip);
  if (!row) return std::unexpected(row.error());
  if (!row->has_value()) return std::unexpected(StoreError::corrupt("tip"));
  return hash_value(bytes_of(**row));
}

// `chain_tip` inside an open read transaction.
[[nodiscard]] std::expected<ChainTip, StoreError> read_chain_tip(const vost::ReadTransaction& txn);

// The keys that begin with a lock hash: from the 32 bytes themselves (included) to their prefix
// successor (excluded): the last byte that is not 0xFF plus one, the bytes after it dropped. A
// hash of 32 bytes 0xFF has no successor and the range runs to the end of the table.
struct LockRange {
  std::vector<uint8_t> start;
  std::optional<std::vector<uint8_t>> end;
};
[[nodiscard]] LockRange lock_range(const Hash256& lock_hash);

}  // namespace kzr::storage
