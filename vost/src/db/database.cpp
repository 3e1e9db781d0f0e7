#include "vost/database.h"

#include <bit>
#include <cstdio>

#include "db/allocator_state.h"
#include "db/cow_tree.h"
#include "db/db_state.h"
#include "db/freed_pages.h"
#include "db/repair.h"
#include "db/savepoints.h"
#include "db/table_tree.h"
#include "fatal.h"

namespace vost {

TreeFormat user_format(uint8_t shape) {
  switch (shape) {
    case BytesKey::kShape:
      return {KeyFormat::bytes(), std::nullopt};
    case TextKey::kShape:
      return {KeyFormat::text(), std::nullopt};
    default:
      return {KeyFormat::u64(), std::nullopt};
  }
}

namespace detail {

void DatabaseState::warn(std::string_view message) const {
  if (warning) {
    warning(message);
    return;
  }
  std::fprintf(stderr, "vost warning: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
}

std::expected<void, StorageError> DatabaseState::close_now(
    const std::shared_ptr<DatabaseState>& self) {
  const std::lock_guard guard(close_mutex);
  if (closed) return {};
  closed = true;
  const auto& file = mem->file();
  std::expected<void, StorageError> status;
  if (file->io_failed()) {
    status = std::unexpected(file->failure());
  } else {
    // A close that records the allocator state leaves the file not needing recovery; when it
    // cannot record it, the next open repairs.
    if (record_clean_close(self)) {
      mem->set_recovery_required(false);
      status = mem->write_header_and_flush(nullptr);
    }
    if (status) status = file->flush();
  }
  auto result = file->close();
  if (!status) return status;
  return result;
}

}  // namespace detail

namespace {

using detail::DatabaseState;
using detail::ReadState;
using detail::WriteState;

constexpr uint64_t MAX_VALUE_LENGTH = 0xC0000000ULL;
constexpr uint64_t MAX_PAIR_LENGTH = 0xF0000000ULL;

StorageError transaction_ended() { return StorageError::database_closed(); }

// Ends the write: frees the slot and runs a close parked meanwhile.
void finish_write(WriteState& state) {
  state.completed = true;
  auto parked = state.db->tracker->free_write_slot();
  if (parked) parked();
}

// The rollback: gives back every page the transaction allocated and the file growth it caused.
std::expected<void, StorageError> abort_body(WriteState& state) {
  TransactionalMemory& mem = *state.db->mem;
  const bool needed_repair = mem.needs_repair();
  mem.set_needs_repair(true);
  {
    const std::lock_guard guard(state.tables_mutex);
    state.pending.clear();
    state.freed.clear();
  }
  const auto& file = mem.file();
  if (file->io_failed()) return std::unexpected(file->failure());
  for (const PageNumber page : state.allocator.uncommitted->take_uncommitted_pages()) {
    mem.free_page(page, *state.tracker);
  }
  if (auto restored = mem.restore_layout(state.start_layout); !restored) return restored;
  if (!needed_repair) mem.set_needs_repair(false);
  return {};
}

std::expected<std::optional<TableDefinition>, StorageError> lookup_definition(
    const std::shared_ptr<TreeMemory>& mem, const std::optional<BtreeHeader>& root,
    std::string_view name) {
  auto tree = Btree::open(root, TABLE_TREE_FORMAT, mem, ReadHint::MaybeDirty, nullptr);
  if (!tree) return std::unexpected(tree.error());
  auto found = tree->get(name_bytes(name));
  if (!found) return std::unexpected(found.error());
  if (!found->has_value()) return std::optional<TableDefinition>();
  auto record = definition_from_bytes((*found)->value());
  if (!record) return std::unexpected(record.error());
  return std::optional<TableDefinition>(std::move(*record));
}

// Writes every pending table root into the data table tree, then finalizes the tree's root.
std::expected<void, StorageError> flush_tables(WriteState& state) {
  auto pending = std::exchange(state.pending, {});
  const TreeWriter tables = state.writer(TABLE_TREE_FORMAT);
  for (auto& [name, update] : pending) {
    auto record = lookup_definition(state.tree_mem, state.data_root, name);
    if (!record) return std::unexpected(record.error());
    fatal_assert(record->has_value(), "pending update belongs to a defined table");
    TableDefinition& def = **record;
    if (!update.root_uncommitted && def.table_root == update.root) continue;
    std::optional<BtreeHeader> root = update.root;
    if (root.has_value() && state.tree_mem->uncommitted(root->root)) {
      const UntypedBtree tree{root, def.fixed_key_width, def.fixed_value_width, state.tree_mem,
                              ReadHint::MaybeDirty};
      auto checksum = finalize_dirty_checksums(tree, root->root);
      if (!checksum) return std::unexpected(checksum.error());
      root->checksum = *checksum;
    }
    def.table_root = root;
    def.table_length = root.has_value() ? root->length : 0;
    auto put = cow_insert(tables, state.data_root, name_bytes(name), definition_to_bytes(def));
    if (!put) return std::unexpected(put.error());
  }
  if (state.data_root.has_value() && state.tree_mem->uncommitted(state.data_root->root)) {
    const UntypedBtree tree{state.data_root, std::nullopt, std::nullopt, state.tree_mem,
                            ReadHint::MaybeDirty};
    auto checksum = finalize_dirty_checksums(tree, state.data_root->root);
    if (!checksum) return std::unexpected(checksum.error());
    state.data_root->checksum = *checksum;
  }
  return {};
}

std::expected<void, StorageError> commit_body(WriteState& state) {
  TransactionalMemory& mem = *state.db->mem;
  {
    const std::lock_guard guard(state.tables_mutex);
    if (auto flushed = flush_tables(state); !flushed) return flushed;
  }
  // Lists of pages no reader can see any more are released, and this commit's list stored.
  // A reader that registers meanwhile pins the latest durable commit, which needs none of them.
  const std::optional<uint64_t> oldest = state.db->tracker->oldest_read();
  const uint64_t bound = oldest.has_value() ? *oldest + 1 : state.id;
  std::vector<PageNumber> system_freed;
  const TreeWriter system{TABLE_TREE_FORMAT.key, TABLE_TREE_FORMAT.fixed_value_size,
                          &state.allocator, state.tracker, &system_freed};
  if (auto stored = commit_freed_pages(mem, state.tree_mem, system, state.system_root, state.id,
                                       bound, state.freed);
      !stored) {
    return stored;
  }
  // The saved allocator state belongs to one commit only: every commit deletes it, and a
  // recording commit writes it anew, last, so that nothing changes the allocators after it.
  if (auto deleted = delete_allocator_state(state.tree_mem, system, state.system_root); !deleted) {
    return deleted;
  }
  const bool record = state.record_allocator_state && !mem.needs_repair();
  if (record) {
    if (auto recorded =
            record_allocator_state(mem, state.tree_mem, system, state.system_root, state.id);
        !recorded) {
      return recorded;
    }
  }
  if (state.system_root.has_value() && state.tree_mem->uncommitted(state.system_root->root)) {
    const UntypedBtree tree{state.system_root, std::nullopt, std::nullopt, state.tree_mem,
                            ReadHint::MaybeDirty};
    auto checksum = finalize_dirty_checksums(tree, state.system_root->root);
    if (!checksum) return std::unexpected(checksum.error());
    state.system_root->checksum = *checksum;
  }
  const bool two_phase = record || mem.lock_mode() != LockMode::Single;
  if (auto committed = mem.commit(state.data_root, state.system_root, state.id, two_phase,
                                  ShrinkPolicy::Default);
      !committed) {
    return committed;
  }
  // Durable from here on: what follows cannot fail. Pages of the previous system tree are read
  // by no reader (readers read the data tree only) and are free at once.
  state.allocator.uncommitted->clear();
  PageTracker inactive(PageTracker::State::NotTracking);
  for (const PageNumber page : system_freed) mem.free_page(page, inactive);
  state.freed.clear();
  return {};
}

// A write transaction's state; the caller holds the write slot.
std::shared_ptr<WriteState> new_write_state(const std::shared_ptr<DatabaseState>& db,
                                            uint64_t latest) {
  auto state = std::make_shared<WriteState>();
  state->db = db;
  state->id = db->tracker->start_write(latest);
  state->allocator.memory = db->mem;
  state->tracker = std::make_shared<PageTracker>(PageTracker::State::NotTracking);
  state->tree_mem = std::make_shared<TxMemory>(db->mem, state->allocator.uncommitted);
  state->start_layout = db->mem->get_layout();
  state->data_root = db->mem->get_data_root();
  state->system_root = db->mem->get_system_root();
  return state;
}

}  // namespace

namespace detail {

bool record_clean_close(const std::shared_ptr<DatabaseState>& db) {
  TransactionalMemory& mem = *db->mem;
  if (mem.needs_repair()) return false;
  db->tracker->wait_write_slot();
  const auto give_back = [&] {
    auto parked = db->tracker->free_write_slot();
    // The close itself is running: nothing else is parked.
    (void)parked;
  };
  if (mem.file()->io_failed() ||
      mem.allocator_state() != TransactionalMemory::AllocatorStateKind::Loaded) {
    give_back();
    return false;
  }
  auto latest = mem.latest_commit_slot();
  if (!latest) {
    give_back();
    return false;
  }
  auto state = new_write_state(db, *latest);
  state->record_allocator_state = true;
  auto result = commit_body(*state);
  if (!result) mem.invalidate_allocator_state();
  state->completed = true;
  give_back();
  return result.has_value();
}

}  // namespace detail

namespace {

// Locks of mode `Single`: everything but the backend's reserved range, without waiting. Where
// the file system refuses locking, one lock over the whole file is tried; refused again, the
// open goes on unlocked with a warning.
std::expected<void, DatabaseError> exclusive_locks(PagedCachedFile& file, const DatabaseState& db,
                                                   std::string_view name) {
  const LockRange ranges[] = {
      LockRange::half_open(OPEN_LOCK_BYTE, BACKEND_RESERVED_LOCK_START),
      LockRange{Bound::included(READER_LOCK_BASE), Bound::unbounded()},
      LockRange{Bound::unbounded(), Bound::included(WRITER_LOCK_BYTE)},
  };
  std::vector<LockRange> taken;
  for (const LockRange& range : ranges) {
    auto got = file.try_lock_exclusive(range);
    if (got) {
      if (!*got) return std::unexpected(DatabaseError::already_open());
      taken.push_back(range);
      continue;
    }
    if (got.error().kind() != StorageError::Kind::Unsupported) {
      return std::unexpected(DatabaseError(got.error()));
    }
    for (const LockRange& held : taken) {
      if (auto unlocked = file.unlock(held); !unlocked) {
        file.mark_failed();
        return std::unexpected(DatabaseError(unlocked.error()));
      }
    }
    auto whole = file.try_lock_exclusive(LockRange{Bound::unbounded(), Bound::unbounded()});
    if (whole) {
      if (!*whole) return std::unexpected(DatabaseError::already_open());
      return {};
    }
    if (whole.error().kind() != StorageError::Kind::Unsupported) {
      return std::unexpected(DatabaseError(whole.error()));
    }
    db.warn("file locking is not supported for " +
            std::string(name.empty() ? "the database file" : name) +
            "; opened without a lock, so another process could open it too");
    return {};
  }
  return {};
}

bool freshly_created(const DatabaseHeader& header) {
  for (const CommitSlot& slot : header.slots) {
    if (slot.data_root.has_value() || slot.system_root.has_value() || slot.transaction_id != 0 ||
        slot.checksum_mismatch()) {
      return false;
    }
  }
  return true;
}

}  // namespace

// ---- Database -------------------------------------------------------------------------------

std::expected<Database, DatabaseError> Database::open(DatabaseOptions options) {
  const uint64_t page_size = options.page_size;
  if (!std::has_single_bit(page_size) || page_size < DB_HEADER_SIZE || page_size > UINT32_MAX) {
    fatal("assertion failed: page_size.is_power_of_two() && page_size >= DB_HEADER_SIZE");
  }
  const uint64_t region_size =
      std::min(options.region_size.value_or(DEFAULT_REGION_SIZE), page_size * MAX_PAGES_PER_REGION);
  if (!std::has_single_bit(region_size) || region_size < page_size) {
    fatal("assertion failed: region_size.is_power_of_two()");
  }
  fatal_assert(options.backend != nullptr, "a storage backend is given");

  // Several writing processes would need the header reload and reader locks of the shared
  // mode at every transaction, which this store does not do: refused rather than unsafe.
  if (options.lock_mode == LockMode::MultiShared) {
    return std::unexpected(DatabaseError(StorageError::unsupported()));
  }
  auto db = std::make_shared<DatabaseState>();
  db->warning = std::move(options.warning);
  const LockMode mode = options.lock_mode;
  auto file = std::make_shared<PagedCachedFile>(
      std::move(options.backend), static_cast<uint32_t>(page_size), options.cache_size);
  std::shared_ptr<WriterLockGuard> writer;
  std::shared_ptr<WriterLockGuard> open_writer;
  if (mode == LockMode::Single) {
    if (auto locked = exclusive_locks(*file, *db, options.name); !locked) {
      return std::unexpected(locked.error());
    }
    writer = std::make_shared<WriterLockGuard>(std::nullopt, file);
  } else {
    auto locks = acquire_open_locks(file, mode);
    if (!locks) return std::unexpected(locks.error());
    writer = locks->writer;
    open_writer = locks->open_writer;
  }

  auto header_mutex = std::make_shared<std::mutex>();
  {
    auto lock = header_lock_acquire(file, *header_mutex, mode, options.allow_create);
    if (!lock) return std::unexpected(DatabaseError(lock.error()));
    if (auto checked = create_or_check_file(*file, options.allow_create,
                                            static_cast<uint32_t>(page_size), region_size);
        !checked) {
      return std::unexpected(checked.error());
    }
  }
  auto header = transactional_memory_new(file, *header_mutex, mode, page_size);
  if (!header) return std::unexpected(header.error());

  if (freshly_created(*header) && !options.force_repair) {
    db->mem = std::make_shared<TransactionalMemory>(file, header_mutex, mode, *header, writer);
    db->mem->reset_allocators_for_repair();
    db->mem->set_recovery_required(false);
  } else {
    // The allocator state saved by the latest commit, when it can be trusted; otherwise the
    // allocators are rebuilt by walking every tree.
    bool loaded = false;
    if (!options.force_repair) {
      auto trusted =
          std::make_shared<TransactionalMemory>(file, header_mutex, mode, *header, writer);
      auto found = load_trusted_allocator_state(trusted);
      if (!found) return std::unexpected(DatabaseError(found.error()));
      if (*found) {
        db->mem = std::move(trusted);
        loaded = true;
      }
    }
    if (!loaded) {
      RepairInputs inputs{file, header_mutex, mode, writer, *header, options.repair_callback};
      auto repaired = repair_database(inputs);
      if (!repaired) return std::unexpected(repaired.error());
      db->mem = std::move(*repaired);
    }
  }
  if (mode != LockMode::Single) {
    if (auto held = file->lock_shared(LockRange::byte(OPENED_LOCK_BYTE)); !held) {
      return std::unexpected(DatabaseError(held.error()));
    }
  }
  db->mem->set_recovery_required(true);
  if (auto written = db->mem->write_header_and_flush(nullptr); !written) {
    return std::unexpected(DatabaseError(written.error()));
  }
  auto latest = db->mem->latest_commit_slot();
  if (!latest) return std::unexpected(DatabaseError(latest.error()));
  db->tracker = std::make_shared<TransactionTracker>(*latest + 1);

  Database database(db);
  // The persistent savepoints are read through a write transaction that is then aborted.
  {
    auto txn = database.begin_write();
    if (!txn) return std::unexpected(DatabaseError(txn.error().storage_error()));
    auto loaded = load_persistent_savepoints(*db);
    auto aborted = txn->abort();
    if (!loaded) return std::unexpected(DatabaseError(loaded.error()));
    if (!aborted) return std::unexpected(DatabaseError(aborted.error()));
  }
  return database;
}

Database::Database(std::shared_ptr<detail::DatabaseState> state) : state_(std::move(state)) {}
Database::Database(Database&&) noexcept = default;
Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    if (state_ != nullptr) (void)close();
    state_ = std::move(other.state_);
  }
  return *this;
}
Database::~Database() {
  if (state_ != nullptr) (void)close();
}

std::expected<void, StorageError> Database::close() {
  if (state_->close_requested.exchange(true)) return {};
  std::shared_ptr<DatabaseState> db = state_;
  if (db->tracker->defer_close([db] { (void)db->close_now(db); })) return {};
  return db->close_now(db);
}

std::expected<WriteTransaction, TransactionError> Database::begin_write() {
  const std::shared_ptr<DatabaseState>& db = state_;
  const auto& file = db->mem->file();
  if (file->io_failed()) return std::unexpected(TransactionError(file->failure()));
  db->tracker->wait_write_slot();
  const auto give_back = [&](StorageError error) {
    auto parked = db->tracker->free_write_slot();
    if (parked) parked();
    return std::unexpected(TransactionError(std::move(error)));
  };
  if (file->io_failed()) return give_back(file->failure());
  if (db->mem->allocator_state() != TransactionalMemory::AllocatorStateKind::Loaded) {
    return give_back(StorageError::corrupted(
        "Allocator state was discarded by a failed integrity check or commit; reopen the "
        "database to repair it"));
  }
  auto latest = db->mem->latest_commit_slot();
  if (!latest) return give_back(latest.error());
  return WriteTransaction(new_write_state(db, *latest));
}

std::expected<ReadTransaction, TransactionError> Database::begin_read() {
  const std::shared_ptr<DatabaseState>& db = state_;
  std::optional<StorageError> failed;
  auto committed = db->tracker->register_read([&] {
    auto state = db->mem->refresh_header_from_file();
    if (!state) {
      failed = state.error();
      return CommittedState{};
    }
    return *state;
  });
  if (failed.has_value()) {
    db->tracker->release_read(committed.transaction_id);
    return std::unexpected(TransactionError(std::move(*failed)));
  }
  auto state = std::make_shared<ReadState>();
  state->db = db;
  state->id = committed.transaction_id;
  state->data_root = committed.data_root;
  state->tree_mem = std::make_shared<TxMemory>(db->mem, nullptr);
  return ReadTransaction(std::move(state));
}

// ---- WriteTransaction -----------------------------------------------------------------------

WriteTransaction::WriteTransaction(std::shared_ptr<detail::WriteState> state)
    : state_(std::move(state)) {}
WriteTransaction::WriteTransaction(WriteTransaction&&) noexcept = default;
WriteTransaction& WriteTransaction::operator=(WriteTransaction&& other) noexcept {
  if (this != &other) {
    if (state_ != nullptr && !state_->completed) (void)abort();
    state_ = std::move(other.state_);
  }
  return *this;
}
WriteTransaction::~WriteTransaction() {
  if (state_ != nullptr && !state_->completed) (void)abort();
}

uint64_t WriteTransaction::id() const { return state_->id; }

std::expected<void, CommitError> WriteTransaction::commit() {
  WriteState& state = *state_;
  fatal_assert(!state.completed, "the transaction is still live");
  bool refused = false;
  {
    const std::lock_guard guard(state.tables_mutex);
    refused = state.poisoned || !state.open_tables.empty();
  }
  if (refused) {
    auto aborted = abort_body(state);
    finish_write(state);
    if (!aborted) return std::unexpected(CommitError(aborted.error()));
    return std::unexpected(CommitError::transaction_poisoned());
  }
  auto result = commit_body(state);
  if (!result) state.db->mem->invalidate_allocator_state();
  finish_write(state);
  if (!result) return std::unexpected(CommitError(result.error()));
  return {};
}

std::expected<void, StorageError> WriteTransaction::abort() {
  WriteState& state = *state_;
  fatal_assert(!state.completed, "the transaction is still live");
  auto result = abort_body(state);
  finish_write(state);
  return result;
}

uint64_t ReadTransaction::id() const { return state_->id; }

// ---- Tables ---------------------------------------------------------------------------------

namespace detail {

std::expected<TableHandle, TableError> write_open_table(const std::shared_ptr<WriteState>& txn,
                                                        std::string_view name, uint8_t shape,
                                                        SourceLocation where) {
  WriteState& state = *txn;
  if (state.completed) return std::unexpected(TableError(transaction_ended()));
  const std::lock_guard guard(state.tables_mutex);
  if (const auto open = state.open_tables.find(name); open != state.open_tables.end()) {
    return std::unexpected(TableError::already_open(std::string(name), open->second.where));
  }
  const TableShape table_shape = user_shape(shape);
  auto record = lookup_definition(state.tree_mem, state.data_root, name);
  if (!record) return std::unexpected(TableError(record.error()));
  std::optional<BtreeHeader> root;
  if (record->has_value()) {
    if (auto checked = check_definition(**record, name, TableKind::Normal, table_shape); !checked) {
      return std::unexpected(checked.error());
    }
    root = (*record)->table_root;
    if (const auto pending = state.pending.find(name); pending != state.pending.end()) {
      root = pending->second.root;
      state.pending.erase(pending);
    }
  } else {
    const TreeWriter tables = state.writer(TABLE_TREE_FORMAT);
    auto created = cow_insert(tables, state.data_root, name_bytes(name),
                              definition_to_bytes(new_table_definition(table_shape)));
    if (!created) return std::unexpected(TableError(created.error()));
  }
  state.open_tables.emplace(std::string(name),
                            OpenTable{std::move(where), root, user_format(shape)});
  return TableHandle{txn, std::string(name), shape};
}

void close_table(TableHandle& table) {
  WriteState& state = *table.txn;
  {
    const std::lock_guard guard(state.tables_mutex);
    const auto open = state.open_tables.find(table.name);
    if (!state.completed && open != state.open_tables.end()) {
      const std::optional<BtreeHeader> root = open->second.root;
      if (!state.poisoned) {
        state.pending[table.name] =
            PendingUpdate{root, root.has_value() && state.tree_mem->uncommitted(root->root)};
      }
      state.open_tables.erase(open);
    }
  }
  table.txn.reset();
}

namespace {

// The open table behind a handle, or `DatabaseClosed` once its transaction has ended.
std::expected<OpenTable*, StorageError> open_table_of(TableHandle& table) {
  WriteState& state = *table.txn;
  if (state.completed) return std::unexpected(transaction_ended());
  const auto open = state.open_tables.find(table.name);
  fatal_assert(open != state.open_tables.end(), "an open table handle is registered");
  return &open->second;
}

}  // namespace

std::expected<std::optional<std::vector<uint8_t>>, StorageError> table_insert(
    TableHandle& table, std::span<const uint8_t> key, std::span<const uint8_t> value) {
  auto open = open_table_of(table);
  if (!open) return std::unexpected(open.error());
  const uint64_t k = key.size();
  const uint64_t v = value.size();
  if (v > MAX_VALUE_LENGTH) return std::unexpected(StorageError::value_too_large(v));
  if (table.shape != U64Key::kShape) {
    if (k > MAX_VALUE_LENGTH) return std::unexpected(StorageError::value_too_large(k));
    if (k + v > MAX_PAIR_LENGTH) return std::unexpected(StorageError::value_too_large(k + v));
  }
  return cow_insert(table.txn->writer((*open)->format), (*open)->root, key, value);
}

std::expected<std::optional<std::vector<uint8_t>>, StorageError> table_remove(
    TableHandle& table, std::span<const uint8_t> key) {
  auto open = open_table_of(table);
  if (!open) return std::unexpected(open.error());
  return cow_remove(table.txn->writer((*open)->format), (*open)->root, key);
}

std::expected<std::optional<std::vector<uint8_t>>, StorageError> table_get(
    TableHandle& table, std::span<const uint8_t> key) {
  auto open = open_table_of(table);
  if (!open) return std::unexpected(open.error());
  auto tree = Btree::open((*open)->root, (*open)->format, table.txn->tree_mem, ReadHint::MaybeDirty,
                          nullptr);
  if (!tree) return std::unexpected(tree.error());
  auto found = tree->get(key);
  if (!found) return std::unexpected(found.error());
  if (!found->has_value()) return std::optional<std::vector<uint8_t>>();
  const auto bytes = (*found)->value();
  return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

std::expected<uint64_t, StorageError> table_len(TableHandle& table) {
  auto open = open_table_of(table);
  if (!open) return std::unexpected(open.error());
  return (*open)->root.has_value() ? (*open)->root->length : 0;
}

namespace {

KeyBound key_bound(RawBound bound) {
  switch (bound.kind) {
    case 0:
      return KeyBound{KeyBound::Kind::Included, std::move(bound.key)};
    case 1:
      return KeyBound{KeyBound::Kind::Excluded, std::move(bound.key)};
    default:
      return KeyBound::unbounded();
  }
}

}  // namespace

std::expected<std::shared_ptr<RangeState>, StorageError> table_range(TableHandle& table,
                                                                     RawBound start, RawBound end) {
  auto open = open_table_of(table);
  if (!open) return std::unexpected(open.error());
  const std::optional<BtreeHeader>& root = (*open)->root;
  BtreeRangeIter iter(key_bound(std::move(start)), key_bound(std::move(end)),
                      root.has_value() ? std::optional<PageNumber>(root->root) : std::nullopt,
                      table.txn->tree_mem, ReadHint::MaybeDirty, (*open)->format);
  auto range = std::make_shared<RangeState>();
  while (true) {
    auto entry = iter.next();
    if (!entry) return std::unexpected(entry.error());
    if (!entry->has_value()) break;
    const auto k = (*entry)->key.value();
    const auto v = (*entry)->value.value();
    range->copies.emplace_back(std::vector<uint8_t>(k.begin(), k.end()),
                               std::vector<uint8_t>(v.begin(), v.end()));
  }
  return range;
}

std::expected<std::optional<RawEntry>, StorageError> range_next(RangeState& range, bool back) {
  if (!range.iter.has_value()) {
    if (range.copies.empty()) return std::optional<RawEntry>();
    auto owned = std::make_shared<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>>(
        back ? std::move(range.copies.back()) : std::move(range.copies.front()));
    if (back) {
      range.copies.pop_back();
    } else {
      range.copies.pop_front();
    }
    const std::span<const uint8_t> k = owned->first;
    const std::span<const uint8_t> v = owned->second;
    return std::optional<RawEntry>(RawEntry{BytesView(owned, k), BytesView(owned, v)});
  }
  auto entry = back ? range.iter->next_back() : range.iter->next();
  if (!entry) return std::unexpected(entry.error());
  if (!entry->has_value()) return std::optional<RawEntry>();
  struct Keep {
    KeyValueGuards guards;
    std::shared_ptr<ReadState> txn;
  };
  auto keep = std::make_shared<Keep>(Keep{std::move(**entry), range.txn});
  const auto k = keep->guards.key.value();
  const auto v = keep->guards.value.value();
  return std::optional<RawEntry>(RawEntry{BytesView(keep, k), BytesView(keep, v)});
}

std::expected<std::shared_ptr<ReadTableState>, TableError> read_open_table(
    const std::shared_ptr<ReadState>& txn, std::string_view name, uint8_t shape) {
  auto record = lookup_definition(txn->tree_mem, txn->data_root, name);
  if (!record) return std::unexpected(TableError(record.error()));
  if (!record->has_value()) return std::unexpected(TableError::does_not_exist(std::string(name)));
  if (auto checked = check_definition(**record, name, TableKind::Normal, user_shape(shape));
      !checked) {
    return std::unexpected(checked.error());
  }
  auto tree = Btree::open((*record)->table_root, user_format(shape), txn->tree_mem,
                          ReadHint::Committed, txn);
  if (!tree) return std::unexpected(TableError(tree.error()));
  return std::make_shared<ReadTableState>(ReadTableState{txn, std::move(*tree), std::string(name)});
}

std::expected<std::optional<BytesView>, StorageError> read_table_get(const ReadTableState& table,
                                                                     std::span<const uint8_t> key) {
  auto found = table.tree.get(key);
  if (!found) return std::unexpected(found.error());
  if (!found->has_value()) return std::optional<BytesView>();
  struct Keep {
    AccessGuard guard;
    std::shared_ptr<ReadState> txn;
  };
  auto keep = std::make_shared<Keep>(Keep{std::move(**found), table.txn});
  const auto bytes = keep->guard.value();
  return std::optional<BytesView>(BytesView(keep, bytes));
}

uint64_t read_table_len(const ReadTableState& table) {
  return table.tree.root().has_value() ? table.tree.root()->length : 0;
}

std::shared_ptr<RangeState> read_table_range(const std::shared_ptr<ReadTableState>& table,
                                             RawBound start, RawBound end) {
  auto range = std::make_shared<RangeState>();
  range->txn = table->txn;
  const auto& root = table->tree.root();
  range->iter.emplace(key_bound(std::move(start)), key_bound(std::move(end)),
                      root.has_value() ? std::optional<PageNumber>(root->root) : std::nullopt,
                      table->txn->tree_mem, ReadHint::Committed, table->tree.format());
  return range;
}

}  // namespace detail
}  // namespace vost
