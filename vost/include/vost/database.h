// The store's public face: a `Database` over one storage backend, one write transaction at a
// time, any number of read transactions, and typed tables of byte-string values.
//
// Opening: `Database::open` takes the backend and the options below, takes the file's locks
// (where the file system refuses byte-range locks: one lock over the whole file, else none, with
// a warning), creates a new store in an empty file or checks an existing one, and loads the page
// allocators. A used file has them from the allocator state its latest commit saved (every clean
// close saves one, as does every commit in `MultiShared` mode) when that state can be trusted;
// otherwise the open repairs: it verifies the latest commit's checksums (a commit that fails them
// falls back to the other commit slot), rebuilds the allocators by walking every reachable page
// and commits the result, telling `repair_callback` its progress. `close` (or the destructor)
// ends it, saving the allocator state; a close requested while a write transaction is live runs
// when that transaction ends.
//
// Transactions:
// - `WriteTransaction` (from `begin_write`, which waits while another write transaction of this
//   database, or in `MultiShared` mode of any process, is live): `open_table` by name and key
//   shape (creating a missing table), `commit` (durable: when it returns, the new state survives
//   a crash) or `abort`. Destroying an unfinished write transaction aborts it. Reads on its tables
//   see its own writes and return owned copies, because the pages they would point into are
//   rewritten by the next write. Reads never check page checksums; a change that copies a
//   committed page checks that page against the checksum stored for it first, so that damage is
//   never sealed under a fresh checksum: a mismatch fails the change with `Corrupted`, and the
//   transaction can then no longer commit.
// - `ReadTransaction` (from `begin_read`, never waits): a snapshot of the latest commit. Its
//   tables, ranges and values point straight into committed pages (no copies); those pages are
//   not reused while any of them is alive.
//
// Ownership: every handle (table, range, value) shares its transaction's state. A handle that
// outlives its transaction is harmless: a write-side handle then answers every call with
// `StorageError::DatabaseClosed`; a read-side handle keeps its snapshot readable.
//
// Threads: a `WriteTransaction` and its tables are used by one thread at a time. Read
// transactions and everything made from them may be used from any thread, one thread per handle
// at a time; different handles may be used concurrently.
//
// Key shapes: `BytesKey` (byte strings, ordered bytewise, then shorter first), `TextKey` (UTF-8
// text, ordered as its bytes), `U64Key` (unsigned, ordered numerically, stored as 8
// little-endian bytes). Values are byte strings. A key or a value may be at most 3 GiB
// (0xC0000000 bytes) and a pair at most 3.75 GiB (0xF0000000 bytes).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vost/backend.h"
#include "vost/error.h"
#include "vost/lock_mode.h"

namespace vost {

namespace detail {
struct DatabaseState;
struct WriteState;
struct ReadState;
struct RangeState;
struct ReadTableState;
}  // namespace detail

// Told the progress of a repair (0.0, 0.3, 0.6, 0.9); setting `aborted` ends the open with
// `DatabaseError::RepairAborted`.
struct RepairSession {
  double progress = 0.0;
  bool aborted = false;
};

struct DatabaseOptions {
  // Required: the byte store (for the node a `FileBackend` over its file).
  std::unique_ptr<StorageBackend> backend;
  // An empty file becomes a new store; when false it is refused.
  bool allow_create = true;
  // A power of two of at least 320 (fatal otherwise).
  uint64_t page_size = 4096;
  // Bytes per allocation region, a power of two; absent means 4 GiB. Capped at page_size * 2^20.
  std::optional<uint64_t> region_size;
  // Byte budget of the page cache.
  uint64_t cache_size = uint64_t{1} << 30;
  // `MultiShared` lets several processes open the file at once; `begin_write` then also waits
  // while another process writes.
  LockMode lock_mode = LockMode::Single;
  std::function<void(RepairSession&)> repair_callback;
  // Repair even a file that was never committed to, or whose saved allocator state could be
  // trusted.
  bool force_repair = false;
  // Names the file in warnings (for example the path).
  std::string name;
  // Receives warnings (the file system refused locking). Absent: they go to standard error.
  std::function<void(std::string_view)> warning;
};

// The key shapes of typed tables.
struct BytesKey {
  using Type = std::span<const uint8_t>;
  static constexpr std::string_view kTypeName = "&[u8]";
  static constexpr uint8_t kShape = 0;
  // The stored form, viewing the caller's bytes.
  [[nodiscard]] static std::span<const uint8_t> encode(Type key) { return key; }
  [[nodiscard]] static Type decode(std::span<const uint8_t> bytes) { return bytes; }
};
struct TextKey {
  using Type = std::string_view;
  static constexpr std::string_view kTypeName = "&str";
  static constexpr uint8_t kShape = 1;
  [[nodiscard]] static std::span<const uint8_t> encode(Type key) {
    return {reinterpret_cast<const uint8_t*>(key.data()), key.size()};
  }
  [[nodiscard]] static Type decode(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
};
struct U64Key {
  using Type = uint64_t;
  static constexpr std::string_view kTypeName = "u64";
  static constexpr uint8_t kShape = 2;
  [[nodiscard]] static std::array<uint8_t, 8> encode(Type key) {
    std::array<uint8_t, 8> out{};
    for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(key >> (8 * i));
    return out;
  }
  // The 8 stored bytes (shorter input reads as zero-extended).
  [[nodiscard]] static Type decode(std::span<const uint8_t> bytes) {
    uint64_t v = 0;
    for (size_t i = 0; i < bytes.size() && i < 8; ++i) v |= uint64_t{bytes[i]} << (8 * i);
    return v;
  }
};

// Bytes that stay valid while this handle lives: a key or value inside a committed page (read
// side) or an owned copy (write side). Copyable; copies share the bytes.
class BytesView {
 public:
  BytesView() = default;
  BytesView(std::shared_ptr<const void> keep, std::span<const uint8_t> bytes)
      : keep_(std::move(keep)), bytes_(bytes) {}
  [[nodiscard]] std::span<const uint8_t> bytes() const { return bytes_; }
  [[nodiscard]] std::vector<uint8_t> to_vector() const { return {bytes_.begin(), bytes_.end()}; }
  [[nodiscard]] std::string_view as_string_view() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }

 private:
  std::shared_ptr<const void> keep_;
  std::span<const uint8_t> bytes_;
};

// One end of a key range of shape K.
template <typename K>
struct RangeBound {
  enum class Kind : uint8_t { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  std::vector<uint8_t> key;  // stored encoding

  [[nodiscard]] static RangeBound included(typename K::Type k) {
    const auto stored = K::encode(k);
    return {Kind::Included, {stored.begin(), stored.end()}};
  }
  [[nodiscard]] static RangeBound excluded(typename K::Type k) {
    const auto stored = K::encode(k);
    return {Kind::Excluded, {stored.begin(), stored.end()}};
  }
  [[nodiscard]] static RangeBound unbounded() { return {Kind::Unbounded, {}}; }
};

namespace detail {
// Untyped bound: 0 included, 1 excluded, 2 unbounded.
struct RawBound {
  uint8_t kind = 2;
  std::vector<uint8_t> key;
};
template <typename K>
RawBound raw_bound(RangeBound<K> bound) {
  return {static_cast<uint8_t>(bound.kind), std::move(bound.key)};
}
struct RawEntry {
  BytesView key;
  BytesView value;
};
[[nodiscard]] std::expected<std::optional<RawEntry>, StorageError> range_next(RangeState& range,
                                                                              bool back);
// An entry borrowed from its range: valid until the next call on that range or its end.
struct RawEntryView {
  std::span<const uint8_t> key;
  std::span<const uint8_t> value;
};
[[nodiscard]] std::expected<std::optional<RawEntryView>, StorageError> range_next_view(
    RangeState& range, bool back);
}  // namespace detail

template <typename K>
struct RangeEntry {
  BytesView key_bytes;
  BytesView value;
  [[nodiscard]] typename K::Type key() const { return K::decode(key_bytes.bytes()); }
};

// An entry as `Range::next_view` gives it: the key and value bytes are borrowed from the range
// and stay valid only until the next call on that range (either end) or the range's
// destruction. No reference is taken per entry, which makes it the cheap form for a scan that
// looks at each entry once; keep a `RangeEntry` (from `next`) to hold bytes longer.
template <typename K>
struct RangeEntryView {
  std::span<const uint8_t> key_bytes;
  std::span<const uint8_t> value;
  [[nodiscard]] typename K::Type key() const { return K::decode(key_bytes); }
};

// Entries of a table whose keys lie between two bounds, in key order from the front (`next`) or
// descending from the back (`next_back`); together the two ends yield every entry once. After
// an error every later call fails with `PreviousIo`. `next_view` / `next_back_view` step the
// same two ends (the forms may be mixed) and lend the entry instead of sharing it.
template <typename K>
class Range {
 public:
  explicit Range(std::shared_ptr<detail::RangeState> state) : state_(std::move(state)) {}

  [[nodiscard]] std::expected<std::optional<RangeEntry<K>>, StorageError> next() {
    return step(false);
  }
  [[nodiscard]] std::expected<std::optional<RangeEntry<K>>, StorageError> next_back() {
    return step(true);
  }
  [[nodiscard]] std::expected<std::optional<RangeEntryView<K>>, StorageError> next_view() {
    return step_view(false);
  }
  [[nodiscard]] std::expected<std::optional<RangeEntryView<K>>, StorageError> next_back_view() {
    return step_view(true);
  }

 private:
  std::expected<std::optional<RangeEntryView<K>>, StorageError> step_view(bool back) {
    const auto raw = detail::range_next_view(*state_, back);
    if (!raw) return std::unexpected(raw.error());
    if (!raw->has_value()) return std::optional<RangeEntryView<K>>();
    return std::optional<RangeEntryView<K>>(RangeEntryView<K>{(*raw)->key, (*raw)->value});
  }

  std::expected<std::optional<RangeEntry<K>>, StorageError> step(bool back) {
    auto raw = detail::range_next(*state_, back);
    if (!raw) return std::unexpected(raw.error());
    if (!raw->has_value()) return std::optional<RangeEntry<K>>();
    return std::optional<RangeEntry<K>>(
        RangeEntry<K>{std::move((*raw)->key), std::move((*raw)->value)});
  }

  std::shared_ptr<detail::RangeState> state_;
};

namespace detail {
// The untyped operations behind the typed handles (keys in their stored encoding).
struct TableHandle {
  std::shared_ptr<WriteState> txn;
  std::string name;
  uint8_t shape = 0;
};
void close_table(TableHandle& table);
[[nodiscard]] std::expected<std::optional<std::vector<uint8_t>>, StorageError> table_insert(
    TableHandle& table, std::span<const uint8_t> key, std::span<const uint8_t> value);
[[nodiscard]] std::expected<std::optional<std::vector<uint8_t>>, StorageError> table_remove(
    TableHandle& table, std::span<const uint8_t> key);
[[nodiscard]] std::expected<std::optional<std::vector<uint8_t>>, StorageError> table_get(
    TableHandle& table, std::span<const uint8_t> key);
[[nodiscard]] std::expected<uint64_t, StorageError> table_len(TableHandle& table);
[[nodiscard]] std::expected<std::shared_ptr<RangeState>, StorageError> table_range(
    TableHandle& table, RawBound start, RawBound end);
[[nodiscard]] std::expected<TableHandle, TableError> write_open_table(
    const std::shared_ptr<WriteState>& txn, std::string_view name, uint8_t shape,
    SourceLocation where);

[[nodiscard]] std::expected<std::optional<BytesView>, StorageError> read_table_get(
    const ReadTableState& table, std::span<const uint8_t> key);
[[nodiscard]] uint64_t read_table_len(const ReadTableState& table);
[[nodiscard]] std::shared_ptr<RangeState> read_table_range(
    const std::shared_ptr<ReadTableState>& table, RawBound start, RawBound end);
[[nodiscard]] std::expected<std::shared_ptr<ReadTableState>, TableError> read_open_table(
    const std::shared_ptr<ReadState>& txn, std::string_view name, uint8_t shape);
}  // namespace detail

// A table open in a write transaction. Closing it (destroying it) records its new root for the
// commit; every table must be closed before the transaction commits.
template <typename K>
class Table {
 public:
  explicit Table(detail::TableHandle handle) : handle_(std::move(handle)) {}
  Table(Table&&) noexcept = default;
  Table& operator=(Table&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::move(other.handle_);
    }
    return *this;
  }
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  ~Table() { close(); }

  [[nodiscard]] const std::string& name() const { return handle_.name; }

  // The previous value when the key was present.
  [[nodiscard]] std::expected<std::optional<std::vector<uint8_t>>, StorageError> insert(
      typename K::Type key, std::span<const uint8_t> value) {
    const auto k = K::encode(key);
    return detail::table_insert(handle_, k, value);
  }
  [[nodiscard]] std::expected<std::optional<std::vector<uint8_t>>, StorageError> insert(
      typename K::Type key, std::string_view value) {
    return insert(key, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(value.data()),
                                                value.size()));
  }
  // The removed value when the key was present.
  [[nodiscard]] std::expected<std::optional<std::vector<uint8_t>>, StorageError> remove(
      typename K::Type key) {
    const auto k = K::encode(key);
    return detail::table_remove(handle_, k);
  }
  // A copy of the value (this transaction's own writes included).
  [[nodiscard]] std::expected<std::optional<std::vector<uint8_t>>, StorageError> get(
      typename K::Type key) {
    const auto k = K::encode(key);
    return detail::table_get(handle_, k);
  }
  [[nodiscard]] std::expected<uint64_t, StorageError> len() { return detail::table_len(handle_); }
  // The entries between the bounds as they are now (copied; later writes are not seen).
  [[nodiscard]] std::expected<Range<K>, StorageError> range(RangeBound<K> start,
                                                            RangeBound<K> end) {
    auto state = detail::table_range(handle_, detail::raw_bound(std::move(start)),
                                     detail::raw_bound(std::move(end)));
    if (!state) return std::unexpected(state.error());
    return Range<K>(std::move(*state));
  }

 private:
  void close() {
    if (handle_.txn != nullptr) detail::close_table(handle_);
  }

  detail::TableHandle handle_;
};

// A table of a read transaction's snapshot; copyable, any thread.
template <typename K>
class ReadOnlyTable {
 public:
  explicit ReadOnlyTable(std::shared_ptr<detail::ReadTableState> state)
      : state_(std::move(state)) {}

  [[nodiscard]] std::expected<std::optional<BytesView>, StorageError> get(
      typename K::Type key) const {
    const auto k = K::encode(key);
    return detail::read_table_get(*state_, k);
  }
  [[nodiscard]] uint64_t len() const { return detail::read_table_len(*state_); }
  [[nodiscard]] Range<K> range(RangeBound<K> start, RangeBound<K> end) const {
    return Range<K>(detail::read_table_range(state_, detail::raw_bound(std::move(start)),
                                             detail::raw_bound(std::move(end))));
  }

 private:
  std::shared_ptr<detail::ReadTableState> state_;
};

class WriteTransaction {
 public:
  explicit WriteTransaction(std::shared_ptr<detail::WriteState> state);
  WriteTransaction(WriteTransaction&&) noexcept;
  WriteTransaction& operator=(WriteTransaction&&) noexcept;
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  // Aborts the transaction unless it was committed or aborted.
  ~WriteTransaction();

  [[nodiscard]] uint64_t id() const;

  // Opens (creating when missing) the table `name` with key shape K. A name can be open once at
  // a time; a second open names the location of the first. `name` is UTF-8 text: creating a
  // table under a name that is not ends the process.
  template <typename K>
  [[nodiscard]] std::expected<Table<K>, TableError> open_table(
      std::string_view name, SourceLocation where = SourceLocation::current()) {
    auto handle = detail::write_open_table(state_, name, K::kShape, std::move(where));
    if (!handle) return std::unexpected(handle.error());
    return Table<K>(std::move(*handle));
  }

  // Makes everything durable. Refused (and aborted) with `TransactionPoisoned` while a table of
  // the transaction is still open, or after a change of it met a damaged page (`Corrupted`).
  [[nodiscard]] std::expected<void, CommitError> commit();
  // Discards everything written.
  [[nodiscard]] std::expected<void, StorageError> abort();

 private:
  std::shared_ptr<detail::WriteState> state_;
};

class ReadTransaction {
 public:
  explicit ReadTransaction(std::shared_ptr<detail::ReadState> state) : state_(std::move(state)) {}

  // The id of the commit this snapshot shows.
  [[nodiscard]] uint64_t id() const;

  // A missing table is `TableDoesNotExist`.
  template <typename K>
  [[nodiscard]] std::expected<ReadOnlyTable<K>, TableError> open_table(
      std::string_view name) const {
    auto table = detail::read_open_table(state_, name, K::kShape);
    if (!table) return std::unexpected(table.error());
    return ReadOnlyTable<K>(std::move(*table));
  }

 private:
  std::shared_ptr<detail::ReadState> state_;
};

class Database {
 public:
  [[nodiscard]] static std::expected<Database, DatabaseError> open(DatabaseOptions options);

  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  // Closes unless closed already; errors are dropped (call `close` to see them).
  ~Database();

  // Waits while another write transaction is live.
  [[nodiscard]] std::expected<WriteTransaction, TransactionError> begin_write();
  [[nodiscard]] std::expected<ReadTransaction, TransactionError> begin_read();
  // Flushes and closes the file, releasing its locks. While a write transaction is live the
  // close is deferred to its end and this returns success at once. Closing twice does nothing.
  [[nodiscard]] std::expected<void, StorageError> close();

 private:
  explicit Database(std::shared_ptr<detail::DatabaseState> state);

  std::shared_ptr<detail::DatabaseState> state_;
};

}  // namespace vost
