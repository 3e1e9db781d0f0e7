// Persistent savepoints: reading the two system tables that keep them.
//
// "next_savepoint_id" (key "()" of width 0, value "vost::SavepointId", 8 bytes little-endian)
// holds the next savepoint number; "persistent_savepoints" (key "vost::SavepointId", value
// "vost::SerializedSavepoint") holds one 50-byte record per savepoint:
//
// | Offset | Size | Field                                                 |
// |--------|------|-------------------------------------------------------|
// | 0      | 1    | version, 3                                            |
// | 1      | 8    | savepoint id                                          |
// | 9      | 8    | transaction id whose state the savepoint keeps        |
// | 17     | 1    | root present: 0 or 1                                  |
// | 18     | 8    | root page (packed PageNumber)                         |
// | 26     | 16   | root checksum                                         |
// | 42     | 8    | root entry count                                      |
//
// Nothing in this store writes savepoints; a file that holds them has them registered in the
// tracker at open, each keeping its transaction's pages from being reused.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>

#include "page_store/header.h"
#include "vost/error.h"

namespace vost {

namespace detail {
struct DatabaseState;
}

struct SavepointRecord {
  uint64_t savepoint_id = 0;
  uint64_t transaction_id = 0;
  std::optional<BtreeHeader> root;
};

[[nodiscard]] std::expected<SavepointRecord, StorageError> decode_savepoint_record(
    std::span<const uint8_t> bytes);

// Reads both tables from the latest commit's system tree and registers what they hold in the
// tracker. In the multi-process modes a transaction id without a reader lock byte is refused.
[[nodiscard]] std::expected<void, StorageError> load_persistent_savepoints(
    detail::DatabaseState& db);

}  // namespace vost
