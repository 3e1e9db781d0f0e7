#include "vost/database.h"

#include <bit>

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
  warn_on_stderr(message);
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
    // In `MultiShared` mode the writer byte is held from the recording commit through the header
    // write, so that no other process commits in between; when another process is writing, this
    // one records nothing (the file stays marked for recovery, and that writer's commit carries
    // its own allocator state).
    std::shared_ptr<WriterLockGuard> writer;
    bool may_record = true;
    if (mem->lock_mode() == LockMode::MultiShared) {
      const LockRange byte = LockRange::byte(WRITER_LOCK_BYTE);
      auto taken = file->try_lock_exclusive(byte);
      if (!taken) status = std::unexpected(taken.error());
      may_record = taken.has_value() && *taken;
      if (may_record) writer = std::make_shared<WriterLockGuard>(byte, file);
    }
    // A close that records the allocator state leaves the file not needing recovery; when it
    // cannot record it, the next open repairs.
    if (may_record && record_clean_close(self, writer)) {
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

// Makes the latest commit the one new readers of this process register on. Only the `Single`
// mode registers readers on it: in the other modes another process may commit.
void publish_latest_commit(const DatabaseState& db) {
  if (db.mem->lock_mode() != LockMode::Single) return;
  if (auto latest = db.mem->refresh_header_from_file()) db.tracker->publish(*latest);
}

// Ends the write: frees the slot and runs a close parked meanwhile.
void finish_write(WriteState& state) {
  state.completed = true;
  // The writer byte goes before the slot: a writer of this process waiting for the slot then
  // takes the byte afresh instead of finding it already held by its own file.
  state.writer_lock.reset();
  publish_latest_commit(*state.db);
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

// The oldest transaction id still read. In `MultiShared` mode readers of other processes count
// too: their reader bytes are probed under the exclusive header lock, which a new reader holds
// shared from reading the header until its byte is taken.
std::expected<std::optional<uint64_t>, StorageError> oldest_reader(DatabaseState& db) {
  TransactionalMemory& mem = *db.mem;
  if (mem.lock_mode() != LockMode::MultiShared) return db.tracker->oldest_read();
  auto lock = mem.header_lock_acquire(true);
  if (!lock) return std::unexpected(lock.error());
  return mem.oldest_locked_transaction(db.tracker->oldest_read());
}

std::expected<void, StorageError> commit_body(WriteState& state) {
  TransactionalMemory& mem = *state.db->mem;
  {
    const std::lock_guard guard(state.tables_mutex);
    if (auto flushed = flush_tables(state); !flushed) return flushed;
  }
  // Lists of pages no reader can see any more are released, and this commit's list stored.
  // A reader that registers meanwhile pins the latest durable commit, which needs none of them.
  auto oldest = oldest_reader(*state.db);
  if (!oldest) return std::unexpected(oldest.error());
  const uint64_t bound = oldest->has_value() ? **oldest + 1 : state.id;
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
  state->tree_mem = std::make_shared<PageStoreTreeMemory>(db->mem, state->allocator.uncommitted);
  state->start_layout = db->mem->get_layout();
  state->data_root = db->mem->get_data_root();
  state->system_root = db->mem->get_system_root();
  return state;
}

// After another process's commit was taken in: the allocator state saved by that commit, or,
// when it cannot be trusted, one rebuilt from the committed trees after checking them.
std::expected<void, StorageError> load_allocators_after_reload(
    const std::shared_ptr<TransactionalMemory>& mem) {
  auto found = load_trusted_allocator_state(mem);
  if (!found) return std::unexpected(found.error());
  if (!*found) {
    if (auto verified = verify_integrity(mem); !verified) return verified;
  }
  mem->set_needs_repair(false);
  mem->set_recovery_required(true);
  return {};
}

// Begins a write transaction: waits for the write slot, takes the write permission and, in
// `MultiShared` mode, takes in what other processes committed meanwhile. `given` is a writer
// byte the caller already holds (the open's, the close's); without it the page store's guard is
// used, or in `MultiShared` mode the writer byte is locked here, blocking while another process
// writes, and held until the transaction ends.
std::expected<std::shared_ptr<WriteState>, StorageError> start_write(
    const std::shared_ptr<DatabaseState>& db, std::shared_ptr<WriterLockGuard> given) {
  TransactionalMemory& mem = *db->mem;
  const auto& file = mem.file();
  if (file->io_failed()) return std::unexpected(file->failure());
  db->tracker->wait_write_slot();
  std::shared_ptr<WriterLockGuard> writer =
      given != nullptr ? std::move(given) : mem.writer_guard();
  bool reloaded = false;
  const auto give_back = [&](StorageError error) -> std::unexpected<StorageError> {
    if (reloaded) mem.invalidate_allocator_state();
    writer.reset();
    auto parked = db->tracker->free_write_slot();
    if (parked) parked();
    return std::unexpected(std::move(error));
  };
  if (writer == nullptr) {
    if (file->io_failed()) return give_back(file->failure());
    const LockRange byte = LockRange::byte(WRITER_LOCK_BYTE);
    if (auto locked = file->lock_exclusive(byte); !locked) return give_back(locked.error());
    writer = std::make_shared<WriterLockGuard>(byte, file);
  }
  if (mem.lock_mode() == LockMode::MultiShared) {
    auto changed = mem.reload_header_if_changed();
    if (!changed) return give_back(changed.error());
    reloaded = *changed;
    if (reloaded) {
      if (auto loaded = load_allocators_after_reload(db->mem); !loaded) {
        return give_back(loaded.error());
      }
    }
  }
  if (file->io_failed()) return give_back(file->failure());
  if (mem.allocator_state() != TransactionalMemory::AllocatorStateKind::Loaded) {
    return give_back(StorageError::corrupted(
        "Allocator state was discarded by a failed integrity check or commit; reopen the "
        "database to repair it"));
  }
  auto latest = mem.latest_commit_slot();
  if (!latest) return give_back(latest.error());
  auto state = new_write_state(db, *latest);
  state->writer_lock = std::move(writer);
  // Another process may open the file after a crash of this one: each commit carries the
  // allocator state, so that it need not rebuild it.
  state->record_allocator_state = mem.lock_mode() == LockMode::MultiShared;
  if (reloaded) {
    if (auto loaded = load_persistent_savepoints(*db); !loaded) {
      (void)abort_body(*state);
      mem.invalidate_allocator_state();
      finish_write(*state);
      return std::unexpected(loaded.error());
    }
  }
  return state;
}

}  // namespace

namespace detail {

bool record_clean_close(const std::shared_ptr<DatabaseState>& db,
                        std::shared_ptr<WriterLockGuard> writer) {
  TransactionalMemory& mem = *db->mem;
  if (mem.needs_repair()) return false;
  // The close itself is running: no other close is parked for the write's end to run.
  auto state = start_write(db, std::move(writer));
  if (!state) return false;
  (*state)->record_allocator_state = true;
  auto result = commit_body(**state);
  if (!result) mem.invalidate_allocator_state();
  finish_write(**state);
  return result.has_value();
}

}  // namespace detail

namespace {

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
  fatal_assert(
      std::has_single_bit(page_size) && page_size >= DB_HEADER_SIZE && page_size <= UINT32_MAX,
      "page_size.is_power_of_two() && page_size >= DB_HEADER_SIZE");
  const uint64_t region_size =
      std::min(options.region_size.value_or(DEFAULT_REGION_SIZE), page_size * MAX_PAGES_PER_REGION);
  fatal_assert(std::has_single_bit(region_size) && region_size >= page_size,
               "region_size.is_power_of_two()");
  fatal_assert(options.backend != nullptr, "a storage backend is given");

  auto db = std::make_shared<DatabaseState>();
  db->warning = std::move(options.warning);
  const LockMode mode = options.lock_mode;
  PageStoreOptions store_options;
  store_options.page_size = static_cast<uint32_t>(page_size);
  store_options.region_size = region_size;
  store_options.cache_bytes = options.cache_size;
  store_options.lock_mode = mode;
  store_options.allow_create = options.allow_create;
  store_options.name = std::move(options.name);
  store_options.warning = [db](std::string_view message) { db->warn(message); };
  // `MultiShared` mode: `open_writer` holds the writer byte until the open returns, so that no
  // other process commits while this one loads or rebuilds the allocators and writes.
  auto opened = open_page_store_holding_writer(std::move(options.backend), store_options);
  if (!opened) return std::unexpected(opened.error());
  const std::shared_ptr<WriterLockGuard> open_writer = std::move(opened->open_writer);
  db->mem = std::move(opened->memory);

  bool repaired = false;
  if (freshly_created(db->mem->header()) && !options.force_repair) {
    db->mem->reset_allocators_for_repair();
    db->mem->set_recovery_required(false);
  } else {
    // The allocator state saved by the latest commit, when it can be trusted; otherwise the
    // allocators are rebuilt by walking every tree.
    bool loaded = false;
    if (!options.force_repair) {
      auto found = load_trusted_allocator_state(db->mem);
      if (!found) return std::unexpected(DatabaseError(found.error()));
      loaded = *found;
    }
    if (!loaded) {
      repaired = true;
      if (auto fixed = repair_database(db->mem, options.repair_callback); !fixed) {
        return std::unexpected(fixed.error());
      }
    }
  }
  db->mem->set_recovery_required(true);
  if (auto written = db->mem->write_header_and_flush(nullptr); !written) {
    return std::unexpected(DatabaseError(written.error()));
  }
  auto latest = db->mem->latest_commit_slot();
  if (!latest) return std::unexpected(DatabaseError(latest.error()));
  db->tracker = std::make_shared<TransactionTracker>(
      *latest + 1, std::make_shared<PageStoreTreeMemory>(db->mem, nullptr));
  publish_latest_commit(*db);
  if (mode == LockMode::MultiShared) db->reader_locks = std::make_shared<ReaderLocks>(db->mem);

  Database database(db);
  // The persistent savepoints are read through a write transaction that is then aborted.
  {
    auto txn = start_write(db, open_writer);
    if (!txn) return std::unexpected(DatabaseError(txn.error()));
    auto loaded = load_persistent_savepoints(*db);
    auto aborted = WriteTransaction(std::move(*txn)).abort();
    if (!loaded) return std::unexpected(DatabaseError(loaded.error()));
    if (!aborted) return std::unexpected(DatabaseError(aborted.error()));
  }
  // A repair's commit carries no allocator state; one that does lets other processes that take
  // in this commit load it rather than rebuild it.
  if (mode == LockMode::MultiShared && repaired) {
    auto txn = start_write(db, open_writer);
    if (!txn) return std::unexpected(DatabaseError(txn.error()));
    if (auto committed = WriteTransaction(std::move(*txn)).commit(); !committed) {
      return std::unexpected(DatabaseError(committed.error().storage_error()));
    }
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
  auto state = start_write(state_, nullptr);
  if (!state) return std::unexpected(TransactionError(std::move(state.error())));
  return WriteTransaction(std::move(*state));
}

std::expected<ReadTransaction, TransactionError> Database::begin_read() {
  const std::shared_ptr<DatabaseState>& db = state_;
  std::shared_ptr<ReadSnapshot> snapshot;
  if (db->mem->lock_mode() == LockMode::Single) snapshot = db->tracker->register_current();
  // `MultiShared` mode: the header is read from the file, under the shared header lock, which is
  // held until the reader byte of the chosen id is taken.
  std::optional<HeaderLockGuard> header_lock;
  if (snapshot == nullptr) {
    if (db->reader_locks != nullptr) {
      auto lock = db->mem->header_lock_acquire(false);
      if (!lock) return std::unexpected(TransactionError(lock.error()));
      header_lock.emplace(std::move(*lock));
    }
    std::optional<StorageError> failed;
    snapshot = db->tracker->register_read([&] {
      auto state = db->mem->refresh_header_from_file();
      if (!state) {
        failed = state.error();
        return CommittedState{};
      }
      return *state;
    });
    if (failed.has_value()) {
      TransactionTracker::release_read(*snapshot);
      return std::unexpected(TransactionError(std::move(*failed)));
    }
  }
  auto state = std::make_shared<ReadState>();
  state->snapshot = std::move(snapshot);
  if (db->reader_locks != nullptr) {
    const uint64_t id = state->snapshot->transaction_id;
    // On failure `state` gives its read reference back as it goes.
    if (auto locked = db->reader_locks->acquire(id); !locked) {
      return std::unexpected(TransactionError(locked.error()));
    }
    state->reader_locks = db->reader_locks;
  }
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

uint64_t ReadTransaction::id() const { return state_->snapshot->transaction_id; }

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
    // Names are text: a file holding a name that is not would fail its integrity check.
    fatal_assert(table_name_from_key(name_bytes(name)).has_value(), "table name is valid UTF-8");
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

// A change that met damage may have released pages below it: the transaction can no longer
// commit (its commit aborts it with `TransactionPoisoned`).
template <typename T>
std::expected<T, StorageError> poison_on_damage(WriteState& state,
                                                std::expected<T, StorageError> result) {
  if (!result && result.error().kind() == StorageError::Kind::Corrupted) {
    const std::lock_guard guard(state.tables_mutex);
    state.poisoned = true;
  }
  return result;
}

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
  return poison_on_damage(
      *table.txn, cow_insert(table.txn->writer((*open)->format), (*open)->root, key, value));
}

std::expected<std::optional<std::vector<uint8_t>>, StorageError> table_remove(
    TableHandle& table, std::span<const uint8_t> key) {
  auto open = open_table_of(table);
  if (!open) return std::unexpected(open.error());
  return poison_on_damage(*table.txn,
                          cow_remove(table.txn->writer((*open)->format), (*open)->root, key));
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
  auto entry = range.iter->next_view(back ? Side::Back : Side::Front);
  if (!entry) return std::unexpected(entry.error());
  if (!entry->has_value()) return std::optional<RawEntry>();
  const RangeCursor::EntryView& found = **entry;
  // Entries of one leaf share one holder of the leaf page and the transaction.
  struct Leaf {
    PageImpl page;
    std::shared_ptr<ReadState> txn;
  };
  const size_t end = back ? 1 : 0;
  const uint8_t* const bytes = found.page->bytes().data();
  if (range.leaves[end] == nullptr || range.leaf_bytes[end] != bytes) {
    range.leaves[end] = std::make_shared<const Leaf>(Leaf{*found.page, range.txn});
    range.leaf_bytes[end] = bytes;
  }
  return std::optional<RawEntry>(RawEntry{BytesView(range.leaves[end], found.key()),
                                          BytesView(range.leaves[end], found.value())});
}

std::expected<std::optional<RawEntryView>, StorageError> range_next_view(RangeState& range,
                                                                         bool back) {
  if (!range.iter.has_value()) {
    if (range.copies.empty()) return std::optional<RawEntryView>();
    range.lent = back ? std::move(range.copies.back()) : std::move(range.copies.front());
    if (back) {
      range.copies.pop_back();
    } else {
      range.copies.pop_front();
    }
    return std::optional<RawEntryView>(RawEntryView{range.lent.first, range.lent.second});
  }
  // The cursor holds the entry's leaf until it moves, which is the next call on this range.
  const auto entry = range.iter->next_view(back ? Side::Back : Side::Front);
  if (!entry) return std::unexpected(entry.error());
  if (!entry->has_value()) return std::optional<RawEntryView>();
  return std::optional<RawEntryView>(RawEntryView{(*entry)->key(), (*entry)->value()});
}

std::expected<std::shared_ptr<ReadTableState>, TableError> read_open_table(
    const std::shared_ptr<ReadState>& txn, std::string_view name, uint8_t shape) {
  ReadSnapshot& snapshot = *txn->snapshot;
  auto mem = ReadState::tree_mem(txn);
  // Definitions are decoded once per commit; every reader of that commit shares them.
  const CachedTable* cached = snapshot.cached_table(name);
  if (cached == nullptr) {
    auto record = lookup_definition(mem, snapshot.data_root, name);
    if (!record) return std::unexpected(TableError(record.error()));
    if (!record->has_value()) return std::unexpected(TableError::does_not_exist(std::string(name)));
    std::optional<PageImpl> root_page;
    if (const auto& root = (*record)->table_root; root.has_value()) {
      auto page = mem->get_page(root->root, ReadHint::Committed);
      if (!page) return std::unexpected(TableError(page.error()));
      root_page = std::move(*page);
    }
    cached = snapshot.cache_table(name, std::move(**record), std::move(root_page));
  }
  const TableDefinition& definition = cached->definition;
  std::atomic<bool>& matches = cached->matches_shape.at(shape);
  if (!matches.load(std::memory_order_relaxed)) {
    if (auto checked = check_definition(definition, name, TableKind::Normal, user_shape(shape));
        !checked) {
      return std::unexpected(checked.error());
    }
    matches.store(true, std::memory_order_relaxed);
  }
  return std::make_shared<ReadTableState>(ReadTableState{
      txn,
      Btree::with_root_page(definition.table_root,
                            cached->root_page.has_value() ? &*cached->root_page : nullptr,
                            user_format(shape), std::move(mem), ReadHint::Committed, txn),
      std::string(name)});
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
                      table->tree.mem(), ReadHint::Committed, table->tree.format());
  return range;
}

}  // namespace detail
}  // namespace vost
