/*
 * Saves the allocators in the "allocator_state" system table and loads them back at open.
 * record_allocator_state inserts the table definition and then loops. Each pass clears the table,
 * reserves zero-filled entries at the sizes the state has now, and has try_save write the final
 * bytes if they still fit. After 16 failed passes the table is left empty.
 * load_trusted_allocator_state checks the table against the latest commit before loading anything.
 * It hands the rows to assemble_saved_state, which checks that their keys form a complete state.
 */
#include "db/allocator_state.h"

#include "db/db_state.h"
#include "db/repair.h"
#include "db/store_pages.h"
#include "db/table_tree.h"
#include "fatal.h"
#include "tree_store/btree.h"

namespace vost {
namespace {

// The tag is the first key byte. assemble_saved_state refuses tags above 5 and passes over tags
// below 3.
constexpr uint8_t TAG_REGION = 3;
constexpr uint8_t TAG_FREE_INDEX = 4;
constexpr uint8_t TAG_TRANSACTION_ID = 5;
// Reservations tried before the commit goes on without a saved state.
constexpr int MAX_RESERVATIONS = 16;

// Values have no fixed size, because the region and free-index byte forms vary in length.
constexpr TreeFormat STATE_FORMAT{KeyFormat::allocator_state_key(), std::nullopt};

// The function-local static is built once, on first use. Its 5 matches the key width that
// record_allocator_state gives its UntypedBtree.
const TableShape& state_shape() {
  static const TableShape shape{TypeName{0, "vost::AllocatorStateKey"}, TypeName{0, "&[u8]"}, 5,
                                std::nullopt};
  return shape;
}

// The argument follows the tag in little-endian order. For example, tag 3 with argument 0x01020304
// gives {3, 4, 3, 2, 1}.
std::array<uint8_t, 5> state_key(uint8_t tag, uint32_t argument) {
  return {tag, static_cast<uint8_t>(argument), static_cast<uint8_t>(argument >> 8),
          static_cast<uint8_t>(argument >> 16), static_cast<uint8_t>(argument >> 24)};
}

// The table's definition in a system tree, when present and of the table's shape.
std::expected<std::optional<TableDefinition>, StorageError> state_definition(
    const std::shared_ptr<TreeMemory>& mem, const std::optional<BtreeHeader>& system_root) {
  return lookup_system_table(mem, system_root, ALLOCATOR_STATE, state_shape(),
                             "Unexpected TableError");
}

// The byte forms of the state as it will be once `released` pages are given back.
std::pair<std::vector<uint8_t>, std::vector<std::vector<uint8_t>>> state_bytes(
    const TransactionalMemory& memory, std::span<const PageNumber> released) {
  // The allocators are copied, so the live ones stay untouched. Freeing the released pages in the
  // copy models the file as it will be once the commit is durable and releases them.
  return memory.with_allocators([&](const RegionAllocators& loaded) {
    RegionAllocators state = loaded;
    for (const PageNumber page : released) {
      (void)state.free(page.region, page.page_index, page.page_order);
    }
    std::vector<std::vector<uint8_t>> regions;
    for (const BuddyAllocator& allocator : state.allocators())
      regions.push_back(allocator.to_vec());
    return std::pair(state.free_index().to_vec(), std::move(regions));
  });
}

// Little-endian, so id 0x0102 becomes {2, 1, 0, 0, 0, 0, 0, 0}. assemble_saved_state requires
// exactly these 8 bytes.
std::vector<uint8_t> id_bytes(uint64_t id) {
  std::vector<uint8_t> out(8);
  for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(id >> (8 * i));
  return out;
}

// Inserts every entry zero-filled at its present length; the number of regions reserved for.
std::expected<size_t, StorageError> reserve(const TransactionalMemory& memory,
                                            const TreeWriter& table,
                                            std::optional<BtreeHeader>& root, uint64_t id) {
  // These sizes are measured before the inserts. The inserts allocate the table's own pages and so
  // change the state, which is why try_save measures again.
  const auto [index, regions] = state_bytes(memory, *table.freed);
  for (size_t r = 0; r < regions.size(); ++r) {
    const std::vector<uint8_t> zeros(regions[r].size());
    // Regions are numbered 0 to n-1 with no gap, as assemble_saved_state requires.
    auto put = cow_insert(table, root, region_state_key(static_cast<uint32_t>(r)), zeros);
    if (!put) return std::unexpected(put.error());
  }
  const std::vector<uint8_t> zeros(index.size());
  if (auto put = cow_insert(table, root, free_index_state_key(), zeros); !put) {
    return std::unexpected(put.error());
  }
  // The id already has its final value and fixed 8-byte size, so it needs no reservation.
  if (auto put = cow_insert(table, root, transaction_id_state_key(), id_bytes(id)); !put) {
    return std::unexpected(put.error());
  }
  // The count lets try_save notice when the number of regions changed after reserving.
  return regions.size();
}

// Writes the state over the reserved values; false when it no longer fits them.
std::expected<bool, StorageError> try_save(const TransactionalMemory& memory,
                                           const std::shared_ptr<TreeMemory>& mem,
                                           const TreeWriter& table,
                                           std::optional<BtreeHeader>& root, size_t reserved) {
  // This recomputes the state after the reservation's own allocations. If the region count moved,
  // for example 3 reserved but 4 now, the pass fails and the caller clears and reserves again.
  const auto [index, regions] = state_bytes(memory, *table.freed);
  if (regions.size() != reserved) return false;
  // Each check reopens the tree at the current root. A value counts as fitting when it is no
  // longer than the reserved one.
  const auto fits = [&](std::span<const uint8_t> key,
                        std::span<const uint8_t> bytes) -> std::expected<bool, StorageError> {
    auto tree = Btree::open(root, STATE_FORMAT, mem, ReadHint::MaybeDirty, nullptr);
    if (!tree) return std::unexpected(tree.error());
    auto found = tree->get(key);
    if (!found) return std::unexpected(found.error());
    fatal_assert(found->has_value(), "a reserved allocator state entry is present");
    return (*found)->value().size() >= bytes.size();
  };
  // Every size is checked before any value is overwritten. A false result therefore leaves the
  // reserved zero-filled entries as they were.
  for (size_t r = 0; r < reserved; ++r) {
    auto ok = fits(region_state_key(static_cast<uint32_t>(r)), regions[r]);
    if (!ok || !*ok) return ok;
  }
  auto ok = fits(free_index_state_key(), index);
  if (!ok || !*ok) return ok;
  // Only the allocator is passed to system_tree_mutate, not the whole writer. The table's scheme
  // writes the final bytes over the reserved values in place, so the state just measured is the
  // one saved.
  for (size_t r = 0; r < reserved; ++r) {
    if (auto put = system_tree_mutate(root, *table.allocator, STATE_FORMAT,
                                      region_state_key(static_cast<uint32_t>(r)), regions[r]);
        !put) {
      return std::unexpected(put.error());
    }
  }
  if (auto put =
          system_tree_mutate(root, *table.allocator, STATE_FORMAT, free_index_state_key(), index);
      !put) {
    return std::unexpected(put.error());
  }
  return true;
}

// Removes every entry (their pages were allocated by this commit and are freed at once).
std::expected<void, StorageError> clear_table(const std::shared_ptr<TreeMemory>& mem,
                                              const TreeWriter& table,
                                              std::optional<BtreeHeader>& root) {
  // Each pass opens a fresh iterator for the first key and drops it before removing that key. The
  // loop stops when the root is gone or no entry remains.
  while (root.has_value()) {
    std::vector<uint8_t> key;
    {
      BtreeRangeIter iter(KeyBound::unbounded(), KeyBound::unbounded(), root->root, mem,
                          ReadHint::MaybeDirty, STATE_FORMAT);
      auto entry = iter.next();
      if (!entry) return std::unexpected(entry.error());
      if (!entry->has_value()) return {};
      const auto k = (*entry)->key.value();
      key.assign(k.begin(), k.end());
    }
    if (auto removed = cow_remove(table, root, key); !removed) {
      return std::unexpected(removed.error());
    }
  }
  return {};
}

}  // namespace

std::array<uint8_t, 5> region_state_key(uint32_t region) { return state_key(TAG_REGION, region); }
std::array<uint8_t, 5> free_index_state_key() { return state_key(TAG_FREE_INDEX, 0); }
std::array<uint8_t, 5> transaction_id_state_key() { return state_key(TAG_TRANSACTION_ID, 0); }

// When no definition exists, nothing changes. Otherwise every page of the table goes to
// system.freed, and then the definition entry is removed by name.
std::expected<void, StorageError> delete_allocator_state(const std::shared_ptr<TreeMemory>& mem,
                                                         const TreeWriter& system,
                                                         std::optional<BtreeHeader>& system_root) {
  auto found = lookup_definition(mem, system_root, ALLOCATOR_STATE);
  if (!found) return std::unexpected(found.error());
  if (!found->has_value()) return {};
  const auto& record = *found;
  if (record->table_root.has_value()) {
    const UntypedBtree table{record->table_root, record->fixed_key_width, record->fixed_value_width,
                             mem, ReadHint::MaybeDirty};
    PagePath path{record->table_root->root};
    std::vector<PageNumber> pages;
    auto visited = visit_pages_checked(table, path, [&](const PagePath& at) {
      pages.push_back(at.back());
      return std::expected<void, StorageError>();
    });
    if (!visited) return visited;
    // Pages are gathered first and appended only after the walk succeeds. A failed walk therefore
    // adds nothing to system.freed.
    system.freed->insert(system.freed->end(), pages.begin(), pages.end());
  }
  auto removed = cow_remove(system, system_root, name_bytes(ALLOCATOR_STATE));
  if (!removed) return std::unexpected(removed.error());
  return {};
}

std::expected<void, StorageError> record_allocator_state(TransactionalMemory& memory,
                                                         const std::shared_ptr<TreeMemory>& mem,
                                                         const TreeWriter& system,
                                                         std::optional<BtreeHeader>& system_root,
                                                         uint64_t id) {
  // The definition goes in first, so that only its root and count change later, in place.
  TableDefinition def = new_table_definition(state_shape());
  if (auto put =
          cow_insert(system, system_root, name_bytes(ALLOCATOR_STATE), definition_to_bytes(def));
      !put) {
    return std::unexpected(put.error());
  }
  // This shares the system writer's allocator, tracker and freed list. Pages freed by clear_table
  // land in the same list that state_bytes counts as released.
  const TreeWriter table{STATE_FORMAT.key, STATE_FORMAT.fixed_value_size, system.allocator,
                         system.tracker, system.freed};
  std::optional<BtreeHeader> root;
  bool saved = false;
  // Every pass starts from an empty table, so the reserved sizes always come from the state at
  // that pass.
  for (int attempt = 0; attempt < MAX_RESERVATIONS && !saved; ++attempt) {
    if (auto cleared = clear_table(mem, table, root); !cleared) return cleared;
    auto reserved = reserve(memory, table, root, id);
    if (!reserved) return std::unexpected(reserved.error());
    auto written = try_save(memory, mem, table, root, *reserved);
    if (!written) return std::unexpected(written.error());
    saved = *written;
  }
  if (!saved) {
    // Left empty: an empty table is never trusted, and the next open repairs.
    if (auto cleared = clear_table(mem, table, root); !cleared) return cleared;
  }
  // Checksums of the dirty table pages are finalized only after the last write. The resulting root
  // checksum is recorded in the definition.
  if (root.has_value()) {
    const UntypedBtree tree{root, 5, std::nullopt, mem, ReadHint::MaybeDirty};
    auto checksum = finalize_dirty_checksums(tree, root->root);
    if (!checksum) return std::unexpected(checksum.error());
    root->checksum = *checksum;
  }
  // The definition inserted above is overwritten with the final root and entry count. Its key and
  // size class are already in place.
  def.table_root = root;
  def.table_length = root.has_value() ? root->length : 0;
  return system_tree_mutate(system_root, *system.allocator, TABLE_TREE_FORMAT,
                            name_bytes(ALLOCATOR_STATE), definition_to_bytes(def));
}

std::expected<bool, StorageError> load_trusted_allocator_state(
    const std::shared_ptr<TransactionalMemory>& memory) {
  // Without two-phase commit the state is never trusted, and nothing is read.
  if (!memory->header().two_phase_commit) return false;
  // This is the only error passed to the caller. Every later failure, read errors included,
  // becomes false.
  auto latest = memory->latest_commit_slot();
  if (!latest) return std::unexpected(latest.error());
  const auto mem = std::make_shared<PageStoreTreeMemory>(memory, nullptr);
  const auto system_root = memory->get_system_root();
  // Whatever is wrong with the stored state (a read error included) sends the open to the repair,
  // which reads and judges the whole file.
  auto def = state_definition(mem, system_root);
  if (!def || !def->has_value() || !(*def)->table_root.has_value()) return false;
  uint64_t budget = memory->current_file_len();
  // A verification failure or a read error sends the open to the repair.
  auto verified = verify_table_tree(mem, system_root, budget);
  if (!verified || !*verified) return false;
  // Every entry, copied out of its page, in key order.
  std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> stored;
  {
    // The values are copied out of their pages, so the spans built below point only into stored.
    BtreeRangeIter iter(KeyBound::unbounded(), KeyBound::unbounded(), (*def)->table_root->root, mem,
                        ReadHint::MaybeDirty, STATE_FORMAT);
    while (true) {
      auto entry = iter.next();
      if (!entry) return false;
      if (!entry->has_value()) break;
      const auto k = (*entry)->key.value();
      const auto v = (*entry)->value.value();
      stored.emplace_back(std::vector<uint8_t>(k.begin(), k.end()),
                          std::vector<uint8_t>(v.begin(), v.end()));
    }
  }
  std::vector<SavedStateEntry> entries;
  entries.reserve(stored.size());
  // These spans borrow from stored, which lives until the end of the function.
  // assemble_saved_state copies the bytes it keeps.
  for (const auto& [k, v] : stored) entries.push_back({k, v});
  const auto state = assemble_saved_state(entries);
  // A state written by any commit other than the latest is refused, even when it assembles.
  if (!state || state->transaction_id != *latest) return false;
  std::vector<std::span<const uint8_t>> views(state->regions.begin(), state->regions.end());
  // A failed load becomes false, so the caller repairs.
  return memory->load_allocator_state_bytes(state->free_index, views).has_value();
}

// Entries are checked one by one as they arrive, and any malformed key or value refuses the whole
// state.
std::optional<SavedAllocatorState> assemble_saved_state(std::span<const SavedStateEntry> entries) {
  SavedAllocatorState state;
  bool index_found = false;
  bool id_found = false;
  for (const SavedStateEntry& entry : entries) {
    if (entry.key.size() != 5) return std::nullopt;
    const uint8_t tag = entry.key[0];
    const uint32_t argument = page_bytes::load_u32(entry.key, 1);
    switch (tag) {
      case TAG_REGION:
        // Each region key must carry the next expected number. For example, 0 followed by 2, or 0
        // repeated, is refused.
        if (argument != state.regions.size()) return std::nullopt;
        state.regions.emplace_back(entry.value.begin(), entry.value.end());
        break;
      case TAG_FREE_INDEX:
        if (argument != 0 || index_found) return std::nullopt;
        state.free_index.assign(entry.value.begin(), entry.value.end());
        index_found = true;
        break;
      case TAG_TRANSACTION_ID:
        if (argument != 0 || id_found || entry.value.size() != 8) return std::nullopt;
        state.transaction_id = page_bytes::load_u64(entry.value, 0);
        id_found = true;
        break;
      // Tags below 3 fall here and are skipped. Tags above 5 refuse the state.
      default:
        if (tag > TAG_TRANSACTION_ID) return std::nullopt;
        break;
    }
  }
  // A state with zero regions is accepted, but the free index and the id are both required.
  if (!index_found || !id_found) return std::nullopt;
  return state;
}

}  // namespace vost
