// Insert and remove on one tree of the running write transaction, through the store's
// copy-on-write B-tree mutation: pages written in this transaction are edited in place, pages
// of earlier commits are rewritten into new pages and the ones they replace are listed in the
// transaction's freed list, to be released once no reader can see them.
//
// Values handed back are copies: the mutation's guards may point into pages the next change
// edits. Used only by the write transaction's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "page_store/header.h"
#include "page_store/page_manager.h"
#include "tree_store/key_format.h"

namespace vost {

struct TreeWriter {
  KeyFormat key;
  std::optional<uint32_t> fixed_value_size;
  const PageAllocator* allocator = nullptr;
  std::shared_ptr<PageTracker> tracker;
  // Pages of earlier commits that a change replaced.
  std::vector<PageNumber>* freed = nullptr;
};

// Inserts or replaces; the previous value when the key was present.
[[nodiscard]] std::expected<std::optional<std::vector<uint8_t>>, StorageError> cow_insert(
    const TreeWriter& writer, std::optional<BtreeHeader>& root, std::span<const uint8_t> key,
    std::span<const uint8_t> value);

// Removes; the removed value when the key was present (nothing changes otherwise).
[[nodiscard]] std::expected<std::optional<std::vector<uint8_t>>, StorageError> cow_remove(
    const TreeWriter& writer, std::optional<BtreeHeader>& root, std::span<const uint8_t> key);

}  // namespace vost
