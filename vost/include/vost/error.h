// The store's errors.
//
// Every failure of vost is one of five values: `StorageError` (pages, the file, internal locks),
// `TableError` (opening a table), `DatabaseError` (opening or closing a database),
// `TransactionError` (beginning a transaction) and `CommitError` (committing). The last four wrap
// a `StorageError` in their `Storage` variant. Each has one `to_string` giving its fixed English
// text; those texts are what callers show and log, so they are part of the store's behaviour.
// Error values own their payloads and are plain values: copy, move and compare them freely.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace vost {

// The kind of an operating-system input/output failure.
enum class IoErrorKind : uint8_t {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  WriteZero,
  Interrupted,
  Unsupported,
  OutOfMemory,
  StorageFull,
  Other,
};

// An input/output failure: either an operating-system error (`code` is the errno value) or one
// the store raised itself with a fixed text (`code` 0, `message` set).
struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  int code = 0;
  std::string message;

  // The error of an errno value, its kind derived from the value.
  [[nodiscard]] static IoError from_errno(int code);
  [[nodiscard]] static IoError custom(IoErrorKind kind, std::string message) {
    return {.kind = kind, .code = 0, .message = std::move(message)};
  }

  friend bool operator==(const IoError&, const IoError&) = default;
};

// The system's text of an operating-system error ("No such file or directory (os error 2)"),
// or the fixed text of one the store raised.
[[nodiscard]] std::string to_string(const IoError& error);

// A fixed place in the source, named by errors that point at code ("file:line:column").
struct SourceLocation {
  std::string file;
  uint32_t line = 0;
  uint32_t column = 0;

  [[nodiscard]] static SourceLocation current(
      std::source_location where = std::source_location::current()) {
    return {where.file_name(), where.line(), where.column()};
  }
  friend bool operator==(const SourceLocation&, const SourceLocation&) = default;
};

[[nodiscard]] std::string to_string(const SourceLocation& location);

// An error of a storage backend's own kind (neither an I/O failure nor "unsupported"). When it
// wraps an I/O failure, the store reports that failure itself.
struct BackendOtherError {
  std::string message;
  std::optional<IoError> io;

  friend bool operator==(const BackendOtherError&, const BackendOtherError&) = default;
};

class StorageError {
 public:
  enum class Kind : uint8_t {
    Corrupted,
    ValueTooLarge,
    Io,
    Backend,
    Unsupported,
    PreviousIo,
    DatabaseClosed,
    LockPoisoned,
  };

  [[nodiscard]] static StorageError corrupted(std::string message) {
    StorageError e(Kind::Corrupted);
    e.text_ = std::move(message);
    return e;
  }
  [[nodiscard]] static StorageError value_too_large(uint64_t length) {
    StorageError e(Kind::ValueTooLarge);
    e.length_ = length;
    return e;
  }
  [[nodiscard]] static StorageError io(IoError error) {
    StorageError e(Kind::Io);
    e.io_ = std::move(error);
    return e;
  }
  [[nodiscard]] static StorageError backend(BackendOtherError error) {
    StorageError e(Kind::Backend);
    e.backend_ = std::move(error);
    return e;
  }
  [[nodiscard]] static StorageError unsupported() { return StorageError(Kind::Unsupported); }
  [[nodiscard]] static StorageError previous_io() { return StorageError(Kind::PreviousIo); }
  [[nodiscard]] static StorageError database_closed() { return StorageError(Kind::DatabaseClosed); }
  [[nodiscard]] static StorageError lock_poisoned(SourceLocation where) {
    StorageError e(Kind::LockPoisoned);
    e.location_ = std::move(where);
    return e;
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  // Payload accessors; each is meaningful only for its own kind.
  [[nodiscard]] const std::string& corrupted_message() const { return text_; }
  [[nodiscard]] uint64_t value_length() const { return length_; }
  [[nodiscard]] const IoError& io_error() const { return io_; }
  [[nodiscard]] const BackendOtherError& backend_error() const { return backend_; }
  [[nodiscard]] const SourceLocation& poisoned_at() const { return location_; }

  friend bool operator==(const StorageError&, const StorageError&) = default;

 private:
  explicit StorageError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string text_;
  uint64_t length_ = 0;
  IoError io_;
  BackendOtherError backend_;
  SourceLocation location_;
};

// "DB corrupted: {}", "The value (length={}) being inserted exceeds the maximum of 3GiB",
// "I/O error: {}", "Storage backend error: {}", "The storage backend does not support this
// operation", "Previous I/O error occurred. Please close and re-open the database.", "Database
// has been closed", "Poisoned internal lock: {file}:{line}:{column}".
[[nodiscard]] std::string to_string(const StorageError& error);
// The variant name and its payload, for fatal-failure output only: "Corrupted(...)".
[[nodiscard]] std::string debug_string(const StorageError& error);

class TableError {
 public:
  enum class Kind : uint8_t {
    TableTypeMismatch,
    TableIsMultimap,
    TableIsNotMultimap,
    TypeDefinitionChanged,
    TableDoesNotExist,
    TableExists,
    TableAlreadyOpen,
    Storage,
  };

  struct TypeMismatch {
    std::string table;
    std::string stored_key_type;
    std::string stored_value_type;
    std::string requested_key_type;
    std::string requested_value_type;
    friend bool operator==(const TypeMismatch&, const TypeMismatch&) = default;
  };
  struct DefinitionChanged {
    std::string type_name;
    std::optional<uint64_t> width;
    friend bool operator==(const DefinitionChanged&, const DefinitionChanged&) = default;
  };

  [[nodiscard]] static TableError type_mismatch(TypeMismatch record) {
    TableError e(Kind::TableTypeMismatch);
    e.mismatch_ = std::make_shared<const TypeMismatch>(std::move(record));
    return e;
  }
  [[nodiscard]] static TableError is_multimap(std::string table) {
    return named(Kind::TableIsMultimap, std::move(table));
  }
  [[nodiscard]] static TableError is_not_multimap(std::string table) {
    return named(Kind::TableIsNotMultimap, std::move(table));
  }
  [[nodiscard]] static TableError definition_changed(DefinitionChanged record) {
    TableError e(Kind::TypeDefinitionChanged);
    e.changed_ = std::make_shared<const DefinitionChanged>(std::move(record));
    return e;
  }
  [[nodiscard]] static TableError does_not_exist(std::string table) {
    return named(Kind::TableDoesNotExist, std::move(table));
  }
  [[nodiscard]] static TableError exists(std::string table) {
    return named(Kind::TableExists, std::move(table));
  }
  [[nodiscard]] static TableError already_open(std::string table, SourceLocation first_open) {
    TableError e = named(Kind::TableAlreadyOpen, std::move(table));
    e.location_ = std::move(first_open);
    return e;
  }
  // NOLINTNEXTLINE(google-explicit-constructor): a storage error converts implicitly.
  TableError(StorageError error) : kind_(Kind::Storage), storage_(std::move(error)) {}

  [[nodiscard]] Kind kind() const { return kind_; }
  // The table name of every variant that names one table.
  [[nodiscard]] const std::string& table_name() const { return table_; }
  [[nodiscard]] const TypeMismatch& type_mismatch_record() const { return *mismatch_; }
  [[nodiscard]] const DefinitionChanged& definition_changed_record() const { return *changed_; }
  [[nodiscard]] const SourceLocation& first_open() const { return location_; }
  [[nodiscard]] const StorageError& storage_error() const { return *storage_; }

 private:
  explicit TableError(Kind kind) : kind_(kind) {}
  static TableError named(Kind kind, std::string table) {
    TableError e(kind);
    e.table_ = std::move(table);
    return e;
  }

  Kind kind_;
  std::string table_;
  std::shared_ptr<const TypeMismatch> mismatch_;
  std::shared_ptr<const DefinitionChanged> changed_;
  SourceLocation location_;
  std::optional<StorageError> storage_;
};

[[nodiscard]] std::string to_string(const TableError& error);

// `Storage` yields its `StorageError` unchanged; every other variant becomes `Corrupted` with the
// message "{context}: {table error text}".
[[nodiscard]] StorageError table_error_into_storage_error(const TableError& error,
                                                          std::string_view context);

// The file format version this store reads and writes.
inline constexpr uint8_t FILE_FORMAT_VERSION = 3;

class DatabaseError {
 public:
  enum class Kind : uint8_t {
    DatabaseAlreadyOpen,
    LockProtocolMismatch,
    RepairAborted,
    UpgradeRequired,
    TransactionInProgress,
    Storage,
  };

  [[nodiscard]] static DatabaseError already_open() {
    return DatabaseError(Kind::DatabaseAlreadyOpen);
  }
  [[nodiscard]] static DatabaseError lock_protocol_mismatch() {
    return DatabaseError(Kind::LockProtocolMismatch);
  }
  [[nodiscard]] static DatabaseError repair_aborted() { return DatabaseError(Kind::RepairAborted); }
  [[nodiscard]] static DatabaseError upgrade_required(uint8_t file_version) {
    return DatabaseError(Kind::UpgradeRequired, file_version);
  }
  [[nodiscard]] static DatabaseError transaction_in_progress() {
    return DatabaseError(Kind::TransactionInProgress);
  }
  // NOLINTNEXTLINE(google-explicit-constructor)
  DatabaseError(StorageError error) : kind_(Kind::Storage), storage_(std::move(error)) {}

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] uint8_t file_version() const { return version_; }
  [[nodiscard]] const StorageError& storage_error() const { return *storage_; }

  friend bool operator==(const DatabaseError&, const DatabaseError&) = default;

 private:
  explicit DatabaseError(Kind kind, uint8_t version = 0) : kind_(kind), version_(version) {}

  Kind kind_;
  uint8_t version_ = 0;
  std::optional<StorageError> storage_;
};

[[nodiscard]] std::string to_string(const DatabaseError& error);

class ReadTransaction;

class TransactionError {
 public:
  enum class Kind : uint8_t { Storage, ReadTransactionStillInUse, WriteTransactionInProgress };

  // NOLINTNEXTLINE(google-explicit-constructor)
  TransactionError(StorageError error) : kind_(Kind::Storage), storage_(std::move(error)) {}
  // The error owns the read transaction; it is released with the error.
  [[nodiscard]] static TransactionError read_transaction_still_in_use(
      std::shared_ptr<ReadTransaction> transaction) {
    TransactionError error(Kind::ReadTransactionStillInUse);
    error.transaction_ = std::move(transaction);
    return error;
  }
  [[nodiscard]] static TransactionError write_transaction_in_progress() {
    return TransactionError(Kind::WriteTransactionInProgress);
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const StorageError& storage_error() const { return *storage_; }
  [[nodiscard]] const std::shared_ptr<ReadTransaction>& transaction() const { return transaction_; }

 private:
  explicit TransactionError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::optional<StorageError> storage_;
  std::shared_ptr<ReadTransaction> transaction_;
};

[[nodiscard]] std::string to_string(const TransactionError& error);

class CommitError {
 public:
  enum class Kind : uint8_t { Storage, TransactionPoisoned };

  // NOLINTNEXTLINE(google-explicit-constructor)
  CommitError(StorageError error) : kind_(Kind::Storage), storage_(std::move(error)) {}
  [[nodiscard]] static CommitError transaction_poisoned() {
    return CommitError(Kind::TransactionPoisoned);
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const StorageError& storage_error() const { return *storage_; }

  friend bool operator==(const CommitError&, const CommitError&) = default;

 private:
  explicit CommitError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::optional<StorageError> storage_;
};

[[nodiscard]] std::string to_string(const CommitError& error);

}  // namespace vost
