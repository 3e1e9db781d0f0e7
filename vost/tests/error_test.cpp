/*
 * Checks the exact text that each error type of the library prints, and how table errors and
 * backend errors are turned into StorageError. Each case pairs a constructed error with its
 * expected to_string output. A few debug_string and equality checks cover the other forms.
 */
#include "vost/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "vost/backend.h"

namespace vost {
namespace {

// value_too_large with (3 << 30) + 1 = 3221225473 is one byte over the 3GiB limit. An errno error
// prints the system text followed by "(os error N)".
TEST(StorageErrorTest, TextsOfEveryVariant) {
  const std::vector<std::pair<StorageError, std::string>> cases = {
      {StorageError::corrupted("Invalid magic number"), "DB corrupted: Invalid magic number"},
      {StorageError::value_too_large((uint64_t{3} << 30) + 1),
       "The value (length=3221225473) being inserted exceeds the maximum of 3GiB"},
      {StorageError::io(IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer")),
       "I/O error: failed to fill whole buffer"},
      {StorageError::io(IoError::from_errno(ENOENT)),
       "I/O error: No such file or directory (os error 2)"},
      {StorageError::backend({"disk on fire", std::nullopt}),
       "Storage backend error: disk on fire"},
      {StorageError::unsupported(), "The storage backend does not support this operation"},
      {StorageError::previous_io(),
       "Previous I/O error occurred. Please close and re-open the database."},
      {StorageError::database_closed(), "Database has been closed"},
      {StorageError::lock_poisoned({"src/page_store/cached_file.cpp", 120, 7}),
       "Poisoned internal lock: src/page_store/cached_file.cpp:120:7"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(to_string(error), text);
  // The debug form is the variant name, with a quoted payload when there is one.
  EXPECT_EQ(debug_string(StorageError::corrupted("x")), "Corrupted(\"x\")");
  EXPECT_EQ(debug_string(StorageError::previous_io()), "PreviousIo");
}

// The fields of type_mismatch appear in the message in order: table name, stored key and value
// types, then the requested key and value types.
TEST(TableErrorTest, Texts) {
  const std::vector<std::pair<TableError, std::string>> cases = {
      {TableError::type_mismatch({"utxo", "&[u8]", "&[u8]", "u64", "&str"}),
       "utxo has key type &[u8] and value type &[u8], but was opened with key type u64 and value "
       "type &str"},
      {TableError::is_multimap("t"), "t is a multimap table"},
      {TableError::is_not_multimap("t"), "t is not a multimap table"},
      {TableError::definition_changed({"u64", std::nullopt}),
       "Current definition of u64 does not match stored definition (width=None)"},
      {TableError::definition_changed({"u64", 8}),
       "Current definition of u64 does not match stored definition (width=Some(8))"},
      {TableError::does_not_exist("meta"), "Table 'meta' does not exist"},
      {TableError::exists("meta"), "Table 'meta' already exists"},
      {TableError::already_open("meta", {"db.cpp", 12, 3}),
       "Table 'meta' already opened at: db.cpp:12:3"},
      {TableError(StorageError::previous_io()),
       "Previous I/O error occurred. Please close and re-open the database."},
  };
  // A TableError that wraps a StorageError prints the storage text unchanged.
  for (const auto& [error, text] : cases) EXPECT_EQ(to_string(error), text);
}

// table_error_into_storage_error passes a wrapped StorageError through as it is. Any other table
// error becomes Corrupted, with the message "context: table error text".
TEST(TableErrorTest, IntoStorageErrorAddsContextExceptForStorage) {
  const StorageError kept = table_error_into_storage_error(TableError(StorageError::previous_io()),
                                                           "Unexpected TableError");
  EXPECT_EQ(kept, StorageError::previous_io());

  const StorageError wrapped = table_error_into_storage_error(
      TableError::does_not_exist("x"), "Internal error. System table is corrupted");
  ASSERT_EQ(wrapped.kind(), StorageError::Kind::Corrupted);
  EXPECT_EQ(wrapped.corrupted_message(),
            "Internal error. System table is corrupted: Table 'x' does not exist");
  EXPECT_EQ(to_string(wrapped),
            "DB corrupted: Internal error. System table is corrupted: Table 'x' does not exist");
}

TEST(DatabaseErrorTest, Texts) {
  EXPECT_EQ(to_string(DatabaseError::already_open()),
            "Database already open. Cannot acquire lock.");
  EXPECT_EQ(to_string(DatabaseError::lock_protocol_mismatch()),
            "Database already open by a process whose version of vost implements a different "
            "multi-process locking protocol.");
  EXPECT_EQ(to_string(DatabaseError::repair_aborted()), "Database repair aborted.");
  // upgrade_required takes the file's version; the expected version 3 is part of the text.
  EXPECT_EQ(to_string(DatabaseError::upgrade_required(2)),
            "Manual upgrade required. Expected file format version 3, but file is version 2");
  EXPECT_EQ(to_string(DatabaseError::transaction_in_progress()),
            "A transaction is still in progress. Operation cannot be performed.");
  EXPECT_EQ(to_string(DatabaseError(StorageError::corrupted("x"))), "DB corrupted: x");
}

TEST(TransactionAndCommitErrorTest, Texts) {
  EXPECT_EQ(to_string(TransactionError(StorageError::database_closed())),
            "Database has been closed");
  // A null argument still gives the plain message.
  EXPECT_EQ(to_string(TransactionError::read_transaction_still_in_use(nullptr)),
            "Transaction still in use");
  EXPECT_EQ(to_string(TransactionError::write_transaction_in_progress()),
            "Another write transaction is in progress");
  EXPECT_EQ(to_string(CommitError(StorageError::unsupported())),
            "The storage backend does not support this operation");
  EXPECT_EQ(to_string(CommitError::transaction_poisoned()),
            "Transaction was poisoned by a panic, a failed operation, or a leaked table");
}

// map_backend_error keeps a plain I/O error and turns the EOPNOTSUPP errno into unsupported, just
// like BackendError::unsupported. An "other" error with no I/O cause becomes a backend error.
TEST(BackendErrorMappingTest, MapsEachKind) {
  const IoError eof = IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
  EXPECT_EQ(map_backend_error(BackendError(eof)), StorageError::io(eof));
  EXPECT_EQ(map_backend_error(BackendError(IoError::from_errno(EOPNOTSUPP))),
            StorageError::unsupported());
  EXPECT_EQ(map_backend_error(BackendError::unsupported()), StorageError::unsupported());
  EXPECT_EQ(map_backend_error(BackendError::other({"custom", std::nullopt})),
            StorageError::backend({"custom", std::nullopt}));
  // An error of the backend's own kind that wraps an I/O error is reported as that I/O error.
  EXPECT_EQ(map_backend_error(BackendError::other({"wrapped", eof})), StorageError::io(eof));
}

}  // namespace
}  // namespace vost
