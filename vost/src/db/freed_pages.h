// Freed-page lists: the pages a commit replaced, kept in the system table
// "data_pages_unreachable" until no reader can see them.
//
// Keys are `TransactionIdWithPagination` (16 bytes: the freeing commit's id, then the record's
// number among that commit's records, each u64 little-endian). Each value is a `PageList`
// reserved at 3202 bytes (room for 400 pages):
//
// | Offset       | Size | Field                                                  |
// |--------------|------|--------------------------------------------------------|
// | 0            | 2    | count n (u16)                                          |
// | 2 + 8i       | 8    | page i (packed PageNumber, u64), i < n                 |
// | 2 + 8n       | rest | unused                                                 |
//
// A list of m pages becomes ceil(m / 400) records: record 0 holds the last 400 pages (in list
// order), record 1 the 400 before them, and so on; 401 pages give 400 in record 0 and the first
// one in record 1.
//
// Each commit T (see database.cpp) first releases every list stored under an id below the bound
// (the oldest live reader's id + 1, or T when nobody reads): a list under id X holds pages of the
// state before X, which no reader of X or later needs. Then it stores its own list under T. The
// release happens before T's header commit: a crash then leaves T - 1, which reaches none of the
// released pages. Stored page numbers are checked before they are freed (order, region, extent
// within the region, not listed twice): damage is `Corrupted`, never a bad free.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "db/cow_tree.h"
#include "page_store/page_manager.h"
#include "tree_store/tree_memory.h"

namespace vost {

inline constexpr std::string_view DATA_PAGES_UNREACHABLE = "data_pages_unreachable";
inline constexpr size_t PAGES_PER_DATA_RECORD = 400;
inline constexpr size_t DATA_RECORD_BYTES = 2 + 8 * PAGES_PER_DATA_RECORD;

struct PageListRecord {
  std::array<uint8_t, 16> key;
  std::vector<uint8_t> value;
};

[[nodiscard]] std::array<uint8_t, 16> transaction_id_with_pagination(uint64_t id,
                                                                     uint64_t pagination);
// The records of one commit's list, in pagination order.
[[nodiscard]] std::vector<PageListRecord> page_list_records(uint64_t id,
                                                            std::span<const PageNumber> pages);
// The pages of one stored value; "Truncated free page list" when shorter than its count says.
[[nodiscard]] std::expected<std::vector<PageNumber>, StorageError> decode_page_list(
    std::span<const uint8_t> value);

// Checks stored page numbers before they are freed: order at most 20, inside the layout's
// regions and within its region, listed once, not allocated by the running transaction.
[[nodiscard]] std::expected<void, StorageError> validate_listed_pages(
    const DatabaseLayout& layout, std::span<const PageNumber> pages,
    const std::function<bool(PageNumber)>& uncommitted);

// The list table's commit step for transaction `id` (see above): releases the lists below
// `bound` and stores `freed`, writing through `system` (whose freed list receives the system
// pages replaced) and updating the table's definition in the system tree `system_root`.
[[nodiscard]] std::expected<void, StorageError> commit_freed_pages(
    TransactionalMemory& memory, const std::shared_ptr<TreeMemory>& mem, const TreeWriter& system,
    std::optional<BtreeHeader>& system_root, uint64_t id, uint64_t bound,
    std::span<const PageNumber> freed);

// Marks every page listed in the table as allocated (repair).
[[nodiscard]] std::expected<void, StorageError> mark_listed_pages(
    TransactionalMemory& memory, const std::shared_ptr<TreeMemory>& mem,
    const std::optional<BtreeHeader>& system_root);

}  // namespace vost
