// Copy-on-write insert and remove for the transaction layer's trees.
//
// Every node on the path from the root to the changed leaf is rewritten into a new page (built
// whole by the page builders); the page it replaces is freed at once when the running write
// transaction allocated it, else handed to the transaction's freed list, to be released once no
// reader can see it. New children are stored with `DEFERRED_CHECKSUM` in their parents; the
// commit computes the real checksums (`finalize_dirty_checksums`).
//
// Shape rules: a leaf or branch that grows past one page is divided in two (a leaf needs two
// pairs, a branch three keys; a larger single node takes a page of higher order). A leaf that
// loses its last pair disappears from its parent, and a branch left with one child is replaced
// by that child; nodes are not merged otherwise, so a tree stays valid but may be sparse after
// many removals.
//
// Used only by the write transaction's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "page_store/header.h"
#include "page_store/page_manager.h"
#include "tree_store/btree.h"
#include "tree_store/tree_memory.h"

namespace vost {

struct TreeWriter {
  TreeFormat format;
  std::shared_ptr<TreeMemory> mem;
  const PageAllocator* allocator = nullptr;
  PageTracker* tracker = nullptr;
  // Pages of earlier commits that this change replaced.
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
