/*
 * Decodes persistent savepoint records and loads both savepoint system tables of the latest commit
 * into the tracker. `decode_savepoint_record` checks size, version and root flag before reading
 * any field. `load_persistent_savepoints` first raises the tracker's next savepoint number. It
 * then gathers each record's savepoint id and transaction id into one map and registers it in a
 * single call.
 */
#include "db/savepoints.h"

#include "db/db_state.h"
#include "db/table_tree.h"
#include "tree_store/btree_base.h"

namespace vost {

std::expected<SavepointRecord, StorageError> decode_savepoint_record(
    std::span<const uint8_t> bytes) {
  // Exactly 50 bytes are required; shorter and longer values are both refused.
  if (bytes.size() != 50)
    return std::unexpected(StorageError::corrupted("Corrupted savepoint record"));
  if (bytes[0] != 3) {
    return std::unexpected(
        StorageError::corrupted("Unsupported savepoint version: " + std::to_string(bytes[0])));
  }
  // The root flag must be 0 or 1; any other byte is damage.
  if (bytes[17] > 1) return std::unexpected(StorageError::corrupted("Corrupted savepoint record"));
  SavepointRecord record;
  record.savepoint_id = page_bytes::load_u64(bytes, 1);
  record.transaction_id = page_bytes::load_u64(bytes, 9);
  if (bytes[17] == 1) {
    // The 128-bit checksum is stored low half first: the low 64 bits at offset 26 and the high 64
    // bits at 34.
    const Checksum checksum = (static_cast<Checksum>(page_bytes::load_u64(bytes, 34)) << 64) |
                              page_bytes::load_u64(bytes, 26);
    record.root = BtreeHeader{PageNumber::from_u64(page_bytes::load_u64(bytes, 18)), checksum,
                              page_bytes::load_u64(bytes, 42)};
  }
  return record;
}

std::expected<void, StorageError> load_persistent_savepoints(detail::DatabaseState& db) {
  const auto system_root = db.mem->get_system_root();
  const auto mem = std::make_shared<PageStoreTreeMemory>(db.mem, nullptr);
  const TypeName savepoint_id{0, "vost::SavepointId"};

  auto next = lookup_system_table(mem, system_root, "next_savepoint_id",
                                  TableShape{TypeName{0, "()"}, savepoint_id, 0, 8});
  if (!next) return std::unexpected(next.error());
  // A missing table, or one with an empty tree, leaves the tracker's next savepoint number as it
  // was.
  if (next->has_value() && (*next)->table_root.has_value()) {
    BtreeRangeIter iter(KeyBound::unbounded(), KeyBound::unbounded(), (*next)->table_root->root,
                        mem, ReadHint::MaybeDirty, TreeFormat{KeyFormat::empty(), 8});
    // Only the first entry is read; with an empty key format the table can hold a single key at
    // most.
    auto entry = iter.next();
    if (!entry) return std::unexpected(entry.error());
    if (entry->has_value()) {
      const auto value = (*entry)->value.value();
      if (value.size() != 8) {
        return std::unexpected(StorageError::corrupted("Corrupted next savepoint id"));
      }
      db.tracker->raise_next_savepoint(page_bytes::load_u64(value, 0));
    }
  }

  auto listed = lookup_system_table(
      mem, system_root, "persistent_savepoints",
      TableShape{savepoint_id, TypeName{0, "vost::SerializedSavepoint"}, 8, std::nullopt});
  if (!listed) return std::unexpected(listed.error());
  std::map<uint64_t, uint64_t> savepoints;
  if (listed->has_value() && (*listed)->table_root.has_value()) {
    BtreeRangeIter iter(KeyBound::unbounded(), KeyBound::unbounded(), (*listed)->table_root->root,
                        mem, ReadHint::MaybeDirty, TreeFormat{KeyFormat::u64(), std::nullopt});
    while (true) {
      auto entry = iter.next();
      if (!entry) return std::unexpected(entry.error());
      if (!entry->has_value()) break;
      auto record = decode_savepoint_record((*entry)->value.value());
      if (!record) return std::unexpected(record.error());
      // In the multi-process modes every transaction id must have a reader lock byte, so an id at
      // or past the limit is refused.
      if (db.mem->lock_mode() != LockMode::Single &&
          record->transaction_id >= READER_LOCK_ID_LIMIT) {
        return std::unexpected(StorageError::corrupted("transaction id " +
                                                       std::to_string(record->transaction_id) +
                                                       " is outside the multi-process lock range"));
      }
      savepoints[record->savepoint_id] = record->transaction_id;
    }
  }
  // Registration happens only after the whole table has decoded, so one bad record registers
  // nothing; an empty map is still registered.
  db.tracker->register_savepoints(savepoints);
  return {};
}

}  // namespace vost
