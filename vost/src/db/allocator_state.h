// The saved allocator state: the system table "allocator_state".
//
// Keys are `AllocatorStateKey` (5 bytes: a tag, then a u32 little-endian argument):
//
// | Key              | Tag | Argument | Value                                                 |
// |------------------|-----|----------|-------------------------------------------------------|
// | region r         | 3   | r        | the byte form of region r's buddy allocator            |
// | free index       | 4   | 0        | the byte form of the free index over all regions       |
// | transaction id   | 5   | 0        | u64 little-endian: the commit that wrote the state     |
//
// Every commit deletes the table; a recording commit (two-phase) writes it anew: the entries are
// first reserved zero-filled at the lengths the state has now (inserting allocates the table's
// own pages, which changes the state), then the final bytes are written over them in place. When
// they no longer fit, the table is emptied and reserved again. The saved state is the one the
// file has once the commit is durable and the system-tree pages it replaced are released.
//
// At open the table is trusted only when the header says two-phase commit, the latest commit's
// system tree holds the table, its pages match their checksums and its transaction id is the
// latest commit's. Anything else, including a value that does not decode or does not fit the
// layout, means the allocators are rebuilt by the repair walk instead.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "db/cow_tree.h"
#include "page_store/page_manager.h"
#include "tree_store/tree_memory.h"

namespace vost {

inline constexpr std::string_view ALLOCATOR_STATE = "allocator_state";

// The table's 5-byte keys.
[[nodiscard]] std::array<uint8_t, 5> region_state_key(uint32_t region);
[[nodiscard]] std::array<uint8_t, 5> free_index_state_key();
[[nodiscard]] std::array<uint8_t, 5> transaction_id_state_key();

// Removes the table from the system tree, when present; its pages go to `system.freed`.
[[nodiscard]] std::expected<void, StorageError> delete_allocator_state(
    const std::shared_ptr<TreeMemory>& mem, const TreeWriter& system,
    std::optional<BtreeHeader>& system_root);

// Writes the table for commit `id` into the system tree (which must not hold it). The saved
// state counts the pages of `system.freed` as free: the commit releases them once durable.
// Changes nothing more in the system tree afterwards; its checksums are left to the caller.
[[nodiscard]] std::expected<void, StorageError> record_allocator_state(
    TransactionalMemory& memory, const std::shared_ptr<TreeMemory>& mem, const TreeWriter& system,
    std::optional<BtreeHeader>& system_root, uint64_t id);

// The table's entries assembled: the byte forms to load and the id of the commit that wrote them.
struct SavedAllocatorState {
  std::vector<uint8_t> free_index;
  std::vector<std::vector<uint8_t>> regions;
  uint64_t transaction_id = 0;
};

// One entry of the table as stored: a 5-byte key and its value.
struct SavedStateEntry {
  std::span<const uint8_t> key;
  std::span<const uint8_t> value;
};

// Assembles the table's entries, given in key order. Nothing when they do not form a state: a
// key that is not 5 bytes or whose tag is above 5, regions not numbered 0, 1, 2, ... without a
// gap, a missing free index or transaction id, or an id that is not 8 bytes. Keys of the tags
// below 3 (never written) are passed over. The byte forms themselves are decoded by the loader.
[[nodiscard]] std::optional<SavedAllocatorState> assemble_saved_state(
    std::span<const SavedStateEntry> entries);

// Loads the saved state when it can be trusted; false (nothing changed) when it cannot, so the
// caller repairs. Only read errors of the header are returned.
[[nodiscard]] std::expected<bool, StorageError> load_trusted_allocator_state(
    const std::shared_ptr<TransactionalMemory>& memory);

}  // namespace vost
