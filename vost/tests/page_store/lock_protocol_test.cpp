// The multi-process lock protocol: two backends on one file play two processes (in-memory files
// with their lock table, and real files with open-file-description locks).
#include "page_store/lock_protocol.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../shared_file.h"
#include "page_store/page_manager.h"
#include "page_store_fixture.h"
#include "vost/file_backend.h"

namespace vost {
namespace {

using test::small_options;

// The same text is expected for every refused pair of lock modes and for a held
// FORBIDDEN_LOCK_BYTE.
constexpr const char* ALREADY_OPEN = "Database already open. Cannot acquire lock.";

using test::FileMaker;
using test::SharedFile;

// Each instantiation supplies one FileMaker, and make_file builds a new SharedFile per call, so
// each case starts from its own file.
class LockProtocol : public ::testing::TestWithParam<FileMaker> {
 protected:
  [[nodiscard]] std::unique_ptr<SharedFile> make_file() const { return GetParam()(); }
};

// Opens a page store on a new backend of the file and returns "ok" or the error text. The opened
// store is kept only when keep is given; otherwise it goes out of scope on return.
std::string open_result(SharedFile& file, LockMode mode,
                        std::shared_ptr<TransactionalMemory>* keep = nullptr) {
  auto opened = open_page_store(file.backend(), small_options(mode));
  if (!opened) return to_string(opened.error());
  if (keep != nullptr) *keep = *opened;
  return "ok";
}

const char* name(LockMode mode) {
  switch (mode) {
    case LockMode::Single:
      return "Single";
    case LockMode::MultiExclusive:
      return "MultiExclusive";
    case LockMode::MultiShared:
      return "MultiShared";
  }
  return "?";
}

TEST_P(LockProtocol, SecondOpenerPerModePair) {
  using enum LockMode;
  // Only two MultiShared openers may coexist; every other pair is refused with ALREADY_OPEN.
  const struct {
    LockMode first;
    LockMode second;
    const char* expected;
  } cases[] = {
      {Single, Single, ALREADY_OPEN},
      {Single, MultiExclusive, ALREADY_OPEN},
      {Single, MultiShared, ALREADY_OPEN},
      {MultiExclusive, Single, ALREADY_OPEN},
      {MultiExclusive, MultiExclusive, ALREADY_OPEN},
      {MultiExclusive, MultiShared, ALREADY_OPEN},
      {MultiShared, Single, ALREADY_OPEN},
      {MultiShared, MultiExclusive, ALREADY_OPEN},
      {MultiShared, MultiShared, "ok"},
  };
  for (const auto& c : cases) {
    auto file = make_file();
    std::shared_ptr<TransactionalMemory> first;
    ASSERT_EQ(open_result(*file, c.first, &first), "ok");
    EXPECT_EQ(open_result(*file, c.second), c.expected)
        << name(c.first) << " then " << name(c.second);
    // Once the first process has gone, the second mode opens.
    first.reset();
    EXPECT_EQ(open_result(*file, c.second), "ok") << name(c.first) << " then " << name(c.second);
  }
}

TEST_P(LockProtocol, ForeignProtocolAndForbiddenBytes) {
  // In each case another backend holds a shared lock on one byte before the open. Any byte in
  // [OTHER_PROTOCOLS_START, OTHER_PROTOCOLS_END) signals a foreign protocol, and
  // FORBIDDEN_LOCK_BYTE reads as an ordinary open. OTHER_PROTOCOLS_END itself lies outside the
  // foreign range, so the open succeeds.
  const struct {
    uint64_t held;
    const char* expected;
  } cases[] = {
      {OTHER_PROTOCOLS_START,
       "Database already open by a process whose version of vost implements a different "
       "multi-process locking protocol."},
      {OTHER_PROTOCOLS_END - 1,
       "Database already open by a process whose version of vost implements a different "
       "multi-process locking protocol."},
      {FORBIDDEN_LOCK_BYTE, ALREADY_OPEN},
      {OTHER_PROTOCOLS_END, "ok"},
  };
  for (const auto& c : cases) {
    for (const LockMode mode : {LockMode::MultiExclusive, LockMode::MultiShared}) {
      auto file = make_file();
      // other lives until the end of the iteration, so its byte stays locked during the open
      // below.
      auto other = file->backend();
      ASSERT_TRUE(*other->try_lock_shared(LockRange::byte(c.held)));
      EXPECT_EQ(open_result(*file, mode), c.expected) << name(mode) << " " << c.held;
    }
  }
}

TEST_P(LockProtocol, LocksHeldAfterOpenPerMode) {
  // Probes through a separate backend, so it reports locks the opened store holds, not the
  // prober's own.
  const auto held_by_other = [](SharedFile& file, uint64_t byte) {
    auto other = file.backend();
    return *other->probe_lock(LockRange::byte(byte));
  };
  {
    auto file = make_file();
    std::shared_ptr<TransactionalMemory> memory;
    ASSERT_EQ(open_result(*file, LockMode::MultiExclusive, &memory), "ok");
    EXPECT_TRUE(held_by_other(*file, WRITER_LOCK_BYTE));
    EXPECT_TRUE(held_by_other(*file, OPENED_LOCK_BYTE));
    EXPECT_TRUE(memory->writer_guard()->range().has_value());
  }
  {
    auto file = make_file();
    std::shared_ptr<TransactionalMemory> memory;
    ASSERT_EQ(open_result(*file, LockMode::MultiShared, &memory), "ok");
    EXPECT_FALSE(held_by_other(*file, WRITER_LOCK_BYTE));  // only while opening
    EXPECT_TRUE(held_by_other(*file, OPENED_LOCK_BYTE));
    EXPECT_EQ(memory->writer_guard(), nullptr);
  }
  {
    auto file = make_file();
    std::shared_ptr<TransactionalMemory> memory;
    ASSERT_EQ(open_result(*file, LockMode::Single, &memory), "ok");
    // Single mode holds byte 0 and even a far reader byte, but not BACKEND_RESERVED_LOCK_START,
    // and its writer guard has no byte range.
    EXPECT_TRUE(held_by_other(*file, 0));
    EXPECT_TRUE(held_by_other(*file, READER_LOCK_BASE + 12345));
    EXPECT_FALSE(held_by_other(*file, BACKEND_RESERVED_LOCK_START));
    EXPECT_FALSE(memory->writer_guard()->range().has_value());
    // The header lock is process-local in this mode.
    auto header = memory->header_lock_acquire(true);
    ASSERT_TRUE(header.has_value());
    EXPECT_FALSE(header->holds_range());
  }
}

TEST_P(LockProtocol, HeaderLockIsAByteRangeInMultiProcessModes) {
  auto file = make_file();
  std::shared_ptr<TransactionalMemory> memory;
  ASSERT_EQ(open_result(*file, LockMode::MultiShared, &memory), "ok");
  auto other = file->backend();
  {
    // A shared header lock lets another backend lock the range shared too, but not exclusively.
    auto shared = memory->header_lock_acquire(false);
    ASSERT_TRUE(shared.has_value());
    EXPECT_TRUE(shared->holds_range());
    EXPECT_TRUE(*other->try_lock_shared(HEADER_LOCK_RANGE));
    EXPECT_TRUE(other->unlock(HEADER_LOCK_RANGE).has_value());
    EXPECT_FALSE(*other->try_lock_exclusive(HEADER_LOCK_RANGE));
  }
  // Leaving the scope released the shared guard, so the range is free again.
  EXPECT_TRUE(*other->try_lock_exclusive(HEADER_LOCK_RANGE));
  EXPECT_TRUE(other->unlock(HEADER_LOCK_RANGE).has_value());
  {
    auto held = memory->header_lock_acquire(true);
    ASSERT_TRUE(held.has_value());
    // While the header lock is held exclusively, no other backend gets even a shared lock.
    EXPECT_FALSE(*other->try_lock_shared(HEADER_LOCK_RANGE));
    // A commit given the caller's guard uses it rather than taking the lock again.
    auto borrowed = memory->header_lock_acquire_exclusive(&*held);
    ASSERT_TRUE(borrowed.has_value());
    // The inner optional is empty because the held guard is reused and no second guard is taken.
    EXPECT_FALSE(borrowed->has_value());
  }
  // A failed cache refuses the byte range.
  memory->file()->mark_failed();
  // After mark_failed the header lock is refused with PreviousIo instead of locking the range.
  auto refused = memory->header_lock_acquire(false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), StorageError::Kind::PreviousIo);
}

TEST_P(LockProtocol, ReaderBytesAndTheirRange) {
  auto file = make_file();
  std::shared_ptr<TransactionalMemory> memory;
  ASSERT_EQ(open_result(*file, LockMode::MultiShared, &memory), "ok");
  auto other = file->backend();

  // 0x3FFFFFFFFFFFFC00 is one past the last id with a reader byte, so its unlock is refused as
  // corruption.
  auto outside = memory->unlock_transaction_id(0x3FFFFFFFFFFFFC00ULL);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(to_string(outside.error()),
            "DB corrupted: transaction id 4611686018427386880 is outside the multi-process lock "
            "range");

  // The last id with a reader byte maps to the last byte of the lock space.
  const uint64_t last_id = 0x3FFFFFFFFFFFFBFFULL;
  // This makes READER_LOCK_BASE 0x4000000000000400, with reader bytes ending at the largest
  // positive signed 64-bit offset.
  EXPECT_EQ(READER_LOCK_BASE + last_id, 0x7FFFFFFFFFFFFFFFULL);
  // The store locks that byte through its own file; unlock_transaction_id must then release
  // exactly that byte.
  ASSERT_TRUE(*memory->file()->try_lock_shared(LockRange::byte(READER_LOCK_BASE + last_id)));
  EXPECT_FALSE(*other->try_lock_exclusive(LockRange::byte(0x7FFFFFFFFFFFFFFFULL)));
  ASSERT_TRUE(memory->unlock_transaction_id(last_id).has_value());
  EXPECT_TRUE(*other->try_lock_exclusive(LockRange::byte(0x7FFFFFFFFFFFFFFFULL)));

  // Single mode has no reader bytes.
  auto single_file = make_file();
  // Single mode accepts even the out-of-range id, and answers the oldest reader from the local id
  // alone.
  std::shared_ptr<TransactionalMemory> single;
  ASSERT_EQ(open_result(*single_file, LockMode::Single, &single), "ok");
  EXPECT_TRUE(single->unlock_transaction_id(0x3FFFFFFFFFFFFC00ULL).has_value());
  EXPECT_EQ(*single->oldest_locked_transaction(9), std::optional<uint64_t>(9));
}

// Commits up to transaction id `latest` on a store of its own.
void commit_up_to(TransactionalMemory& memory, uint64_t latest) {
  // Commits ids 1..latest in order, with no data or system root, so the latest committed id ends
  // at latest.
  memory.reset_allocators_for_repair();
  for (uint64_t id = 1; id <= latest; ++id) {
    ASSERT_TRUE(memory.commit(std::nullopt, std::nullopt, id, false, ShrinkPolicy::Never));
  }
}

TEST_P(LockProtocol, OldestReaderSearchAcrossProcesses) {
  auto file = make_file();
  std::shared_ptr<TransactionalMemory> memory;
  ASSERT_EQ(open_result(*file, LockMode::MultiShared, &memory), "ok");
  commit_up_to(*memory, 20);

  // Another process reads transactions 7 and 12.
  auto other = file->backend();
  // The reader bytes are taken through another backend, standing for another process.
  for (const uint64_t id : {7u, 12u}) {
    ASSERT_TRUE(*other->try_lock_shared(LockRange::byte(READER_LOCK_BASE + id)));
  }
  auto oldest = memory->oldest_locked_transaction(std::nullopt);
  ASSERT_TRUE(oldest.has_value());
  EXPECT_EQ(*oldest, std::optional<uint64_t>(7));
  // The search result is stored as the lowest read id.
  EXPECT_EQ(memory->stored_lowest_read_id(), 7u);
  // The stored id is probed first and still held.
  EXPECT_EQ(*memory->oldest_locked_transaction(std::nullopt), std::optional<uint64_t>(7));

  // A local reader older than every foreign one: nothing older is searched.
  EXPECT_EQ(*memory->oldest_locked_transaction(5), std::optional<uint64_t>(5));
  // A local reader id bounds the result from above; the foreign readers at 7 and 12 both lie above
  // 5.
  EXPECT_EQ(memory->stored_lowest_read_id(), 5u);

  // Reader 7 ends; the search from 5 finds 12 by bisection.
  ASSERT_TRUE(other->unlock(LockRange::byte(READER_LOCK_BASE + 7)).has_value());
  // The stored id follows each new result.
  EXPECT_EQ(*memory->oldest_locked_transaction(std::nullopt), std::optional<uint64_t>(12));
  EXPECT_EQ(memory->stored_lowest_read_id(), 12u);
  // A local reader at 12 itself bounds the search below it.
  EXPECT_EQ(*memory->oldest_locked_transaction(15), std::optional<uint64_t>(12));

  // With no reader left the result is empty, and the stored id moves to the latest commit, 20. A
  // local reader at 0 still wins.
  ASSERT_TRUE(other->unlock(LockRange::byte(READER_LOCK_BASE + 12)).has_value());
  EXPECT_EQ(*memory->oldest_locked_transaction(std::nullopt), std::nullopt);
  EXPECT_EQ(memory->stored_lowest_read_id(), 20u);
  EXPECT_EQ(*memory->oldest_locked_transaction(0), std::optional<uint64_t>(0));
  EXPECT_EQ(memory->stored_lowest_read_id(), 0u);

  memory->file()->mark_failed();
  // A failed cache makes the search fail with PreviousIo.
  auto failed = memory->oldest_locked_transaction(std::nullopt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), StorageError::Kind::PreviousIo);
}

TEST_P(LockProtocol, MultiSharedReaderSeesTheOtherProcessCommit) {
  auto file = make_file();
  std::shared_ptr<TransactionalMemory> writer;
  std::shared_ptr<TransactionalMemory> reader;
  ASSERT_EQ(open_result(*file, LockMode::MultiShared, &writer), "ok");
  ASSERT_EQ(open_result(*file, LockMode::MultiShared, &reader), "ok");
  writer->reset_allocators_for_repair();
  const BtreeHeader root = test::write_raw_page(*writer, 512, 4);
  {
    // The reader holds the shared header lock around each refresh_header_from_file, as in every
    // refresh here.
    auto lock = reader->header_lock_acquire(false);
    ASSERT_TRUE(lock.has_value());
    auto before = reader->refresh_header_from_file();
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(before->transaction_id, 0u);
  }
  ASSERT_TRUE(writer->commit(root, std::nullopt, 1, true, ShrinkPolicy::Never).has_value());
  // The reader's cache holds a page read before the commit; the refresh empties it once.
  ASSERT_TRUE(reader->get_page(PageNumber{0, 0, 0}, ReadHint::Committed).has_value());
  // A page read before the commit sits in the read cache. The refresh that finds the new
  // transaction clears it, and reading root fills it again. A later refresh that finds the same
  // header leaves the cache alone.
  EXPECT_GT(reader->file()->read_cache_bytes(), 0u);
  auto lock = reader->header_lock_acquire(false);
  ASSERT_TRUE(lock.has_value());
  auto after = reader->refresh_header_from_file();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, (CommittedState{1, root, std::nullopt}));
  EXPECT_EQ(reader->file()->read_cache_bytes(), 0u);
  EXPECT_TRUE(test::raw_page_intact(*reader, root));
  EXPECT_GT(reader->file()->read_cache_bytes(), 0u);
  ASSERT_TRUE(reader->refresh_header_from_file().has_value());
  EXPECT_GT(reader->file()->read_cache_bytes(), 0u);
  // The writer's own header on disk carries no provisional mark after the commit.
  EXPECT_FALSE(test::header_on_file(file->bytes(), 512).provisional_primary);
}

TEST_P(LockProtocol, ProvisionalPrimaryHidesAnUnconfirmedCommitFromOtherProcesses) {
  auto file = make_file();
  std::shared_ptr<TransactionalMemory> reader;
  ASSERT_EQ(open_result(*file, LockMode::MultiShared, &reader), "ok");
  // A writer that stopped between its flip and its confirmation left this header behind.
  std::vector<uint8_t> bytes = file->bytes();
  // The old secondary becomes primary with id 3. The provisional mark keeps this reader at
  // transaction 0, as checked below.
  DatabaseHeader header = test::header_on_file(bytes, 512);
  header.secondary_slot().transaction_id = 3;
  header.primary ^= 1;
  header.provisional_primary = true;
  const auto encoded = encode_database_header(header, true);
  std::copy(encoded.begin(), encoded.end(), bytes.begin());
  file->set_bytes(bytes);
  auto lock = reader->header_lock_acquire(false);
  ASSERT_TRUE(lock.has_value());
  auto seen = reader->refresh_header_from_file();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->transaction_id, 0u);

  // A damaged primary slot is reported.
  bytes[header.primary == 0 ? 64 + 104 : 192 + 104] ^= 1;
  // The flipped byte is at offset 104, the transaction id, of the slot header.primary now names,
  // so that slot's checksum no longer matches.
  file->set_bytes(bytes);
  auto damaged = reader->refresh_header_from_file();
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(to_string(damaged.error()), "DB corrupted: Primary commit slot is corrupted");
}

// Runs every test once per FileMaker in SHARED_FILE_MAKERS.
INSTANTIATE_TEST_SUITE_P(Backends, LockProtocol, SHARED_FILE_MAKERS);

}  // namespace
}  // namespace vost
