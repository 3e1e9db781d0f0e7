// One file opened by two databases in `MultiShared` mode. Each database has its own backend: on
// an in-memory file each backend is its own lock owner, and on a real file its own open file
// description, whose byte-range locks conflict as those of two processes do.
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../shared_file.h"
#include "db_fixture.h"
#include "page_store/header.h"
#include "page_store/layout.h"
#include "vost/file_backend.h"

namespace vost::test {
namespace {

std::expected<Database, DatabaseError> open_db(SharedFile& file,
                                               LockMode mode = LockMode::MultiShared,
                                               std::vector<double>* repair_reports = nullptr) {
  auto options = small_options(file.backend());
  options.lock_mode = mode;
  // A few pages only: a read goes to the file rather than to pages cached earlier.
  options.cache_size = 16 * 512;
  if (repair_reports != nullptr) {
    options.repair_callback = [repair_reports](RepairSession& session) {
      repair_reports->push_back(session.progress);
    };
  }
  return Database::open(std::move(options));
}

Database must_open(SharedFile& file) {
  auto db = open_db(file);
  if (!db) ADD_FAILURE() << to_string(db.error());
  return std::move(*db);
}

class MultiShared : public ::testing::TestWithParam<FileMaker> {
 protected:
  std::unique_ptr<SharedFile> file_ = GetParam()();
};

std::string value_of(uint64_t key, int generation) {
  return "k" + std::to_string(key) + "g" + std::to_string(generation) + std::string(40, 'x');
}

void put(Database& db, std::initializer_list<uint64_t> keys, int generation = 0) {
  auto txn = db.begin_write();
  ASSERT_TRUE(txn.has_value()) << to_string(txn.error());
  {
    auto t = txn->open_table<U64Key>("t");
    ASSERT_TRUE(t.has_value());
    for (const uint64_t key : keys) ASSERT_TRUE(t->insert(key, value_of(key, generation)));
  }
  auto committed = txn->commit();
  ASSERT_TRUE(committed.has_value()) << to_string(committed.error());
}

std::vector<uint64_t> keys_of(Database& db) {
  std::vector<uint64_t> keys;
  for (const auto& [key, value] : read_all<U64Key>(db, "t")) keys.push_back(key);
  return keys;
}

TEST_P(MultiShared, EachSeesTheOthersCommitsAndWritesOnTopOfThem) {
  Database a = must_open(*file_);
  Database b = must_open(*file_);
  put(a, {1});
  EXPECT_EQ(keys_of(b), (std::vector<uint64_t>{1}));
  uint64_t b_id = 0;
  {
    // B's write starts from A's commit: its table already holds A's key.
    auto txn = b.begin_write();
    ASSERT_TRUE(txn.has_value());
    b_id = txn->id();
    {
      auto t = txn->open_table<U64Key>("t");
      ASSERT_TRUE(t.has_value());
      EXPECT_EQ(t->get(1)->value_or(Bytes{}), bytes_of(value_of(1, 0)));
      ASSERT_TRUE(t->insert(2, value_of(2, 0)));
    }
    ASSERT_TRUE(txn->commit().has_value());
  }
  EXPECT_EQ(keys_of(a), (std::vector<uint64_t>{1, 2}));
  {
    auto txn = a.begin_write();
    ASSERT_TRUE(txn.has_value());
    EXPECT_GT(txn->id(), b_id) << "transaction ids grow across the processes";
  }
  put(a, {3});
  put(b, {4});
  EXPECT_EQ(keys_of(a), (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(keys_of(b), (std::vector<uint64_t>{1, 2, 3, 4}));
}

// Pages a reader of one process sees are not reused by the other's commits, however many; two
// readers of one id keep it protected until the last one ends.
TEST_P(MultiShared, AReaderKeepsItsSnapshotWhileTheOtherCommits) {
  Database a = must_open(*file_);
  Database b = must_open(*file_);
  constexpr uint64_t KEYS = 120;
  {
    auto txn = a.begin_write();
    ASSERT_TRUE(txn.has_value());
    {
      auto t = txn->open_table<U64Key>("t");
      for (uint64_t key = 0; key < KEYS; ++key) ASSERT_TRUE(t->insert(key, value_of(key, 0)));
    }
    ASSERT_TRUE(txn->commit().has_value());
  }
  auto pinned = a.begin_read();
  ASSERT_TRUE(pinned.has_value());
  {
    auto second = a.begin_read();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->id(), pinned->id());
  }
  // Every value rewritten many times, then every key removed: every page of the pinned
  // snapshot is freed.
  for (int generation = 1; generation <= 12; ++generation) {
    auto txn = b.begin_write();
    ASSERT_TRUE(txn.has_value());
    {
      auto t = txn->open_table<U64Key>("t");
      for (uint64_t key = 0; key < KEYS; ++key) {
        if (generation == 12) {
          ASSERT_TRUE(t->remove(key));
        } else {
          ASSERT_TRUE(t->insert(key, value_of(key, generation) + std::string(generation, 'y')));
        }
      }
    }
    ASSERT_TRUE(txn->commit().has_value());
  }
  // A new reader of A sees B's latest commit (and empties A's page cache on the way).
  EXPECT_TRUE(keys_of(a).empty());
  auto table = pinned->open_table<U64Key>("t");
  ASSERT_TRUE(table.has_value()) << to_string(table.error());
  ASSERT_EQ(table->len(), KEYS);
  for (uint64_t key = 0; key < KEYS; ++key) {
    auto found = table->get(key);
    ASSERT_TRUE(found.has_value()) << to_string(found.error());
    ASSERT_TRUE(found->has_value()) << key;
    EXPECT_EQ((*found)->as_string_view(), value_of(key, 0)) << key;
  }
}

TEST_P(MultiShared, AWriterWaitsWhileTheOtherProcessWrites) {
  Database a = must_open(*file_);
  Database b = must_open(*file_);
  auto held = a.begin_write();
  ASSERT_TRUE(held.has_value());
  {
    auto t = held->open_table<U64Key>("t");
    ASSERT_TRUE(t->insert(1, value_of(1, 0)));
  }
  std::latch started(1);
  std::atomic<bool> began{false};
  std::vector<uint64_t> seen;
  std::thread other([&] {
    started.count_down();
    auto txn = b.begin_write();
    began = true;
    ASSERT_TRUE(txn.has_value()) << to_string(txn.error());
    {
      auto t = txn->open_table<U64Key>("t");
      ASSERT_TRUE(t.has_value());
      ASSERT_TRUE(t->insert(2, value_of(2, 0)));
      auto range = t->range(RangeBound<U64Key>::unbounded(), RangeBound<U64Key>::unbounded());
      ASSERT_TRUE(range.has_value());
      while (auto entry = range->next()) {
        if (!entry->has_value()) break;
        seen.push_back((*entry)->key());
      }
    }
    ASSERT_TRUE(txn->commit().has_value());
  });
  started.wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(began.load()) << "B began writing while A's write transaction was live";
  ASSERT_TRUE(held->commit().has_value());
  other.join();
  EXPECT_TRUE(began.load());
  EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2})) << "B's write starts from A's commit";
  EXPECT_EQ(keys_of(a), (std::vector<uint64_t>{1, 2}));
}

uint64_t number_of(const Bytes& bytes) {
  return std::stoull(std::string(bytes.begin(), bytes.end()));
}

// Both processes move amounts between two keys from several threads at once while readers of
// both check every snapshot: no update is lost and no snapshot is torn.
TEST_P(MultiShared, ConcurrentWritersAndReadersOfBothProcessesStayConsistent) {
  Database a = must_open(*file_);
  Database b = must_open(*file_);
  {
    auto txn = a.begin_write();
    ASSERT_TRUE(txn.has_value());
    {
      auto t = txn->open_table<U64Key>("t");
      ASSERT_TRUE(t->insert(0, "0"));
      ASSERT_TRUE(t->insert(1, "1000"));
      ASSERT_TRUE(t->insert(2, "0"));
    }
    ASSERT_TRUE(txn->commit().has_value());
  }
  constexpr int MOVES = 15;
  std::atomic<bool> writing{true};
  const auto mover = [&](Database& db, uint64_t from, uint64_t to) {
    for (int i = 0; i < MOVES; ++i) {
      auto txn = db.begin_write();
      ASSERT_TRUE(txn.has_value()) << to_string(txn.error());
      {
        auto t = txn->open_table<U64Key>("t");
        ASSERT_TRUE(t.has_value());
        const auto add = [&](uint64_t key, int64_t delta) {
          const uint64_t now = number_of(t->get(key)->value());
          ASSERT_TRUE(t->insert(key, std::to_string(static_cast<int64_t>(now) + delta)));
        };
        add(0, 1);
        add(from, -7);
        add(to, 7);
        // Pages of earlier commits are freed on the way, for the readers to guard.
        ASSERT_TRUE(t->insert(100 + (i % 5), std::string(200, 'p')));
      }
      ASSERT_TRUE(txn->commit().has_value());
    }
  };
  const auto checker = [&](Database& db) {
    while (writing) {
      auto txn = db.begin_read();
      ASSERT_TRUE(txn.has_value()) << to_string(txn.error());
      auto t = txn->open_table<U64Key>("t");
      ASSERT_TRUE(t.has_value());
      const auto value = [&](uint64_t key) {
        auto found = t->get(key);
        EXPECT_TRUE(found.has_value() && found->has_value());
        if (!found.has_value() || !found->has_value()) return int64_t{-1};
        return int64_t{std::stoll(std::string((*found)->as_string_view()))};
      };
      EXPECT_EQ(value(1) + value(2), 1000);
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(mover, std::ref(a), 1, 2);
  threads.emplace_back(mover, std::ref(a), 2, 1);
  threads.emplace_back(mover, std::ref(b), 1, 2);
  threads.emplace_back(mover, std::ref(b), 1, 2);
  std::thread check_a(checker, std::ref(a));
  std::thread check_b(checker, std::ref(b));
  for (std::thread& thread : threads) thread.join();
  writing = false;
  check_a.join();
  check_b.join();
  const auto final_state = read_all<U64Key>(b, "t");
  EXPECT_EQ(number_of(final_state.at(0)), 4u * MOVES);
  EXPECT_EQ(number_of(final_state.at(1)), 1000u - 2 * 7 * MOVES);
  EXPECT_EQ(number_of(final_state.at(2)), 2u * 7 * MOVES);
}

TEST_P(MultiShared, OtherModesAreKeptOut) {
  {
    Database shared = must_open(*file_);
    for (const LockMode mode : {LockMode::Single, LockMode::MultiExclusive}) {
      auto other = open_db(*file_, mode);
      ASSERT_FALSE(other.has_value());
      EXPECT_EQ(other.error().kind(), DatabaseError::Kind::DatabaseAlreadyOpen);
    }
  }
  auto exclusive = open_db(*file_, LockMode::MultiExclusive);
  ASSERT_TRUE(exclusive.has_value());
  auto shared = open_db(*file_, LockMode::MultiShared);
  ASSERT_FALSE(shared.has_value());
  EXPECT_EQ(shared.error().kind(), DatabaseError::Kind::DatabaseAlreadyOpen);
}

// Both close cleanly, in either order and with commits in between: the file reopens without a
// repair and with every commit. A crash of both right after a commit needs no repair either:
// each commit in this mode carries the allocator state.
TEST_P(MultiShared, CleanClosesAndCrashesReopenWithoutRepair) {
  {
    Database a = must_open(*file_);
    Database b = must_open(*file_);
    put(a, {1});
    put(b, {2});
    ASSERT_TRUE(a.close().has_value());
    put(b, {3});
    auto crashed = std::make_shared<testing::MemoryFile>(file_->bytes());
    std::vector<double> reports;
    auto options = small_options(std::make_unique<testing::MemoryBackend>(crashed));
    options.repair_callback = [&](RepairSession& session) { reports.push_back(session.progress); };
    auto reopened = Database::open(std::move(options));
    ASSERT_TRUE(reopened.has_value()) << to_string(reopened.error());
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(keys_of(*reopened), (std::vector<uint64_t>{1, 2, 3}));
    ASSERT_TRUE(b.close().has_value());
  }
  std::vector<double> reports;
  {
    auto db = open_db(*file_, LockMode::MultiShared, &reports);
    ASSERT_TRUE(db.has_value()) << to_string(db.error());
    EXPECT_EQ(keys_of(*db), (std::vector<uint64_t>{1, 2, 3}));
    Database other = must_open(*file_);
    put(other, {4});
  }
  auto single = open_db(*file_, LockMode::Single, &reports);
  ASSERT_TRUE(single.has_value()) << to_string(single.error());
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(keys_of(*single), (std::vector<uint64_t>{1, 2, 3, 4}));
}

// Damages the root page of the latest commit's system tree, which holds the saved allocator
// state's definition.
void damage_system_root(SharedFile& file) {
  auto backend = file.backend();
  std::array<uint8_t, DB_HEADER_SIZE> bytes{};
  ASSERT_TRUE(backend->read(0, bytes).has_value());
  auto header = decode_database_header(bytes, 512);
  ASSERT_TRUE(header.has_value());
  const auto& root = header->primary_slot().system_root;
  ASSERT_TRUE(root.has_value());
  const uint64_t offset =
      page_offset(root->root, 512, header->region_header_pages, header->region_max_data_pages);
  std::vector<uint8_t> page(64);
  ASSERT_TRUE(backend->read(offset + 8, page).has_value());
  for (uint8_t& byte : page) byte ^= 0xFF;
  ASSERT_TRUE(backend->write(offset + 8, page).has_value());
}

// Taking in another process's commit whose trees fail their check leaves this database unable
// to write until it is reopened; reading goes on.
TEST_P(MultiShared, AFailedReloadDiscardsTheAllocatorState) {
  Database a = must_open(*file_);
  Database b = must_open(*file_);
  put(a, {1});
  damage_system_root(*file_);
  auto failed = b.begin_write();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().storage_error().kind(), StorageError::Kind::Corrupted)
      << to_string(failed.error());
  auto refused = b.begin_write();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(to_string(refused.error()),
            "DB corrupted: Allocator state was discarded by a failed integrity check or commit; "
            "reopen the database to repair it");
  EXPECT_EQ(keys_of(b), (std::vector<uint64_t>{1}));
}

// A writer that died after flipping the primary slot but before settling it (the provisional
// flag, bit 3 of the flags byte, still set): readers keep reading the commit before it until the
// next writer, which takes the flipped commit in and settles it.
TEST_P(MultiShared, TheNextWriterSettlesACommitLeftProvisional) {
  Database a = must_open(*file_);
  Database b = must_open(*file_);
  put(a, {1});
  put(a, {2});
  {
    auto backend = file_->backend();
    std::array<uint8_t, 1> flags{};
    ASSERT_TRUE(backend->read(9, flags).has_value());
    flags[0] |= 8;
    ASSERT_TRUE(backend->write(9, flags).has_value());
  }
  EXPECT_EQ(keys_of(a), (std::vector<uint64_t>{1}));
  put(b, {3});
  EXPECT_EQ(keys_of(a), (std::vector<uint64_t>{1, 2, 3}));
}

// A close while another process writes neither waits for it nor records anything; the writer's
// own close records the allocators, and the file reopens without a repair.
TEST_P(MultiShared, ACloseDuringTheOtherProcessWriteDoesNotWait) {
  Database a = must_open(*file_);
  Database b = must_open(*file_);
  put(b, {1});
  {
    auto txn = a.begin_write();
    ASSERT_TRUE(txn.has_value());
    ASSERT_TRUE(b.close().has_value());
    {
      auto t = txn->open_table<U64Key>("t");
      ASSERT_TRUE(t->insert(2, value_of(2, 0)));
    }
    ASSERT_TRUE(txn->commit().has_value());
  }
  ASSERT_TRUE(a.close().has_value());
  std::vector<double> reports;
  auto reopened = open_db(*file_, LockMode::Single, &reports);
  ASSERT_TRUE(reopened.has_value()) << to_string(reopened.error());
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(keys_of(*reopened), (std::vector<uint64_t>{1, 2}));
}

INSTANTIATE_TEST_SUITE_P(Files, MultiShared, SHARED_FILE_MAKERS);

}  // namespace
}  // namespace vost::test
