/*
 * Turns the store's error values into text. errno codes become I/O error kinds, each error family
 * gets a message, and StorageError also has a debug form that names its kind.
 * table_error_into_storage_error folds a table error into a storage error, so a table-shape
 * mismatch can be reported as corruption. Errors that wrap a StorageError (the Storage kind of
 * table, database, transaction and commit errors) print that storage error's text.
 */
#include "vost/error.h"

#include <cerrno>
#include <cstring>

namespace vost {

// Any code not listed, zero included, maps to Other. The code itself is kept, so to_string can
// still print the system's text for it.
IoError IoError::from_errno(int code) {
  IoErrorKind kind = IoErrorKind::Other;
  switch (code) {
    case ENOENT:
      kind = IoErrorKind::NotFound;
      break;
    case EACCES:
    case EPERM:
      kind = IoErrorKind::PermissionDenied;
      break;
    case EEXIST:
      kind = IoErrorKind::AlreadyExists;
      break;
    case EAGAIN:
      kind = IoErrorKind::WouldBlock;
      break;
    case EINVAL:
      kind = IoErrorKind::InvalidInput;
      break;
    case EINTR:
      kind = IoErrorKind::Interrupted;
      break;
    case ENOSYS:
    case EOPNOTSUPP:
      kind = IoErrorKind::Unsupported;
      break;
    case ENOMEM:
      kind = IoErrorKind::OutOfMemory;
      break;
    case ENOSPC:
      kind = IoErrorKind::StorageFull;
      break;
    default:
      break;
  }
  // The message stays empty: an error built from errno is printed from its code.
  return {.kind = kind, .code = code, .message = {}};
}

std::string to_string(const IoError& error) {
  // An error with code 0 prints only its message. Any other code prints the system's text followed
  // by " (os error N)".
  if (error.code == 0) return error.message;
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(error.code, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(error.code) + ")";
}

std::string to_string(const SourceLocation& location) {
  return location.file + ":" + std::to_string(location.line) + ":" +
         std::to_string(location.column);
}

// One message per kind. The return after the switch covers a kind value outside the listed
// enumerators.
std::string to_string(const StorageError& error) {
  using Kind = StorageError::Kind;
  switch (error.kind()) {
    case Kind::Corrupted:
      return "DB corrupted: " + error.corrupted_message();
    case Kind::ValueTooLarge:
      // Only the length comes from the error; the 3GiB figure is fixed text.
      return "The value (length=" + std::to_string(error.value_length()) +
             ") being inserted exceeds the maximum of 3GiB";
    case Kind::Io:
      return "I/O error: " + to_string(error.io_error());
    case Kind::Backend:
      return "Storage backend error: " + error.backend_error().message;
    case Kind::Unsupported:
      return "The storage backend does not support this operation";
    case Kind::PreviousIo:
      return "Previous I/O error occurred. Please close and re-open the database.";
    case Kind::DatabaseClosed:
      return "Database has been closed";
    case Kind::LockPoisoned:
      return "Poisoned internal lock: " + to_string(error.poisoned_at());
  }
  return "unknown storage error";
}

// Debug form: the kind's name, with any payload in parentheses. Corrupted quotes its message;
// kinds without a payload print the bare name.
std::string debug_string(const StorageError& error) {
  using Kind = StorageError::Kind;
  switch (error.kind()) {
    case Kind::Corrupted:
      return "Corrupted(\"" + error.corrupted_message() + "\")";
    case Kind::ValueTooLarge:
      return "ValueTooLarge(" + std::to_string(error.value_length()) + ")";
    case Kind::Io:
      return "Io(" + to_string(error.io_error()) + ")";
    case Kind::Backend:
      return "Backend(" + error.backend_error().message + ")";
    case Kind::Unsupported:
      return "Unsupported";
    case Kind::PreviousIo:
      return "PreviousIo";
    case Kind::DatabaseClosed:
      return "DatabaseClosed";
    case Kind::LockPoisoned:
      return "LockPoisoned(" + to_string(error.poisoned_at()) + ")";
  }
  return "Unknown";
}

std::string to_string(const TableError& error) {
  using Kind = TableError::Kind;
  switch (error.kind()) {
    case Kind::TableTypeMismatch: {
      const auto& r = error.type_mismatch_record();
      return r.table + " has key type " + r.stored_key_type + " and value type " +
             r.stored_value_type + ", but was opened with key type " + r.requested_key_type +
             " and value type " + r.requested_value_type;
    }
    case Kind::TableIsMultimap:
      return error.table_name() + " is a multimap table";
    case Kind::TableIsNotMultimap:
      return error.table_name() + " is not a multimap table";
    case Kind::TypeDefinitionChanged: {
      const auto& r = error.definition_changed_record();
      // An absent width prints None and a present one Some(n), e.g. width 8 gives
      // "(width=Some(8))".
      const std::string width =
          r.width.has_value() ? "Some(" + std::to_string(*r.width) + ")" : std::string("None");
      return "Current definition of " + r.type_name +
             " does not match stored definition (width=" + width + ")";
    }
    case Kind::TableDoesNotExist:
      return "Table '" + error.table_name() + "' does not exist";
    case Kind::TableExists:
      return "Table '" + error.table_name() + "' already exists";
    case Kind::TableAlreadyOpen: {
      // The first open's location is printed in the file:line:column form.
      return "Table '" + error.table_name() +
             "' already opened at: " + to_string(error.first_open());
    }
    case Kind::Storage:
      return to_string(error.storage_error());
  }
  return "unknown table error";
}

// A table error that wraps a storage error passes through unchanged, with no prefix. Any other
// becomes Corrupted "{context}: {text}", e.g. context X and TableIsMultimap on t give "X: t is a
// multimap table".
StorageError table_error_into_storage_error(const TableError& error, std::string_view context) {
  if (error.kind() == TableError::Kind::Storage) return error.storage_error();
  return StorageError::corrupted(std::string(context) + ": " + to_string(error));
}

std::string to_string(const DatabaseError& error) {
  using Kind = DatabaseError::Kind;
  switch (error.kind()) {
    case Kind::DatabaseAlreadyOpen:
      return "Database already open. Cannot acquire lock.";
    case Kind::LockProtocolMismatch:
      return "Database already open by a process whose version of vost implements a different "
             "multi-process locking protocol.";
    case Kind::RepairAborted:
      return "Database repair aborted.";
    case Kind::UpgradeRequired:
      // Shows the format version this build expects next to the file's version.
      return "Manual upgrade required. Expected file format version " +
             std::to_string(FILE_FORMAT_VERSION) + ", but file is version " +
             std::to_string(error.file_version());
    case Kind::TransactionInProgress:
      return "A transaction is still in progress. Operation cannot be performed.";
    case Kind::Storage:
      return to_string(error.storage_error());
  }
  return "unknown database error";
}

std::string to_string(const TransactionError& error) {
  using Kind = TransactionError::Kind;
  switch (error.kind()) {
    case Kind::Storage:
      return to_string(error.storage_error());
    case Kind::ReadTransactionStillInUse:
      return "Transaction still in use";
    case Kind::WriteTransactionInProgress:
      return "Another write transaction is in progress";
  }
  return "unknown transaction error";
}

std::string to_string(const CommitError& error) {
  using Kind = CommitError::Kind;
  switch (error.kind()) {
    case Kind::Storage:
      return to_string(error.storage_error());
    case Kind::TransactionPoisoned:
      return "Transaction was poisoned by a panic, a failed operation, or a leaked table";
  }
  return "unknown commit error";
}

}  // namespace vost
