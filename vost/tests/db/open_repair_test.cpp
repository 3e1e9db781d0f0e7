// Opening used files: the repair callback's reports, aborting a repair, files never committed
// to, a latest commit whose pages were lost, and a file system that refuses locking.
#include <vector>

#include "db_fixture.h"
#include "vost/testing/memory_backend.h"

namespace vost::test {
namespace {

void commit_one(Database& db, uint64_t key, std::string_view value) {
  auto txn = db.begin_write();
  ASSERT_TRUE(txn.has_value());
  {
    auto t = txn->open_table<U64Key>("t");
    ASSERT_TRUE(t->insert(key, value).has_value());
  }
  ASSERT_TRUE(txn->commit().has_value());
}

std::expected<Database, DatabaseError> open_reporting(
    const std::shared_ptr<testing::MemoryFile>& file, std::vector<double>& reports,
    double abort_at = -1) {
  auto options = small_options(std::make_unique<testing::MemoryBackend>(file));
  options.repair_callback = [&reports, abort_at](RepairSession& session) {
    reports.push_back(session.progress);
    if (session.progress == abort_at) session.aborted = true;
  };
  return Database::open(std::move(options));
}

TEST(OpenRepair, NeverCommittedFileIsNotRepaired) {
  auto file = std::make_shared<testing::MemoryFile>();
  { Database db = must_open(file); }
  std::vector<double> reports;
  auto db = open_reporting(file, reports);
  ASSERT_TRUE(db.has_value());
  EXPECT_TRUE(reports.empty());
}

// A file left by a process that committed once and ended without closing it (a clean close
// records the allocator state, and the next open does not repair).
std::shared_ptr<testing::MemoryFile> crashed_after_one_commit() {
  auto file = std::make_shared<testing::MemoryFile>();
  Database db = must_open(file);
  commit_one(db, 1, "one");
  return std::make_shared<testing::MemoryFile>(file->bytes());
}

TEST(OpenRepair, UsedFileReportsProgressAndStaysUsable) {
  auto file = crashed_after_one_commit();
  std::vector<double> reports;
  auto db = open_reporting(file, reports);
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(reports, (std::vector<double>{0.0, 0.6, 0.9}));
  commit_one(*db, 2, "two");
  EXPECT_EQ(read_all<U64Key>(*db, "t").size(), 2u);
}

TEST(OpenRepair, AbortedRepairChangesNothing) {
  for (const double abort_at : {0.0, 0.6, 0.9}) {
    auto file = crashed_after_one_commit();
    const auto before = file->bytes();
    std::vector<double> reports;
    auto db = open_reporting(file, reports, abort_at);
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(to_string(db.error()), "Database repair aborted.");
    EXPECT_EQ(reports.back(), abort_at);
    EXPECT_EQ(file->bytes(), before) << "abort at " << abort_at;
    auto reopened = open_reporting(file, reports);
    ASSERT_TRUE(reopened.has_value());
    EXPECT_EQ(read_all<U64Key>(*reopened, "t").size(), 1u);
  }
}

// A latest commit whose table pages never reached the disk: the open falls back to the commit
// before it (reporting 0.3), and a damaged page of the other slot too ends the open.
TEST(OpenRepair, LostPagesOfTheLatestCommitFallBackToThePreviousOne) {
  auto disk = std::make_shared<testing::SimulatedDisk>();
  {
    auto db = Database::open(small_options(std::make_unique<testing::FaultInjectingBackend>(disk)));
    ASSERT_TRUE(db.has_value());
    commit_one(*db, 1, "one");
    auto txn = db->begin_write();
    {
      auto t = txn->open_table<U64Key>("t");
      ASSERT_TRUE(t->insert(2, std::string(300, 'x')).has_value());
    }
    // The commit's only sync fails: every page and the new header stay unsynced.
    disk->fail_sync(disk->syncs() + 1);
    ASSERT_FALSE(txn->commit().has_value());
  }
  // Keep only the header write of the last commit: the new slot names pages that are zeros.
  auto image = disk->durable_image();
  for (const auto& change : disk->unsynced()) {
    if (change.is_write && change.offset == 0) testing::SimulatedDisk::apply(image, change);
  }
  auto file = std::make_shared<testing::MemoryFile>(image);
  std::vector<double> reports;
  auto db = open_reporting(file, reports);
  ASSERT_TRUE(db.has_value()) << to_string(db.error());
  EXPECT_EQ(reports, (std::vector<double>{0.0, 0.3, 0.6, 0.9}));
  const auto rows = read_all<U64Key>(*db, "t");
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.at(1), bytes_of("one"));
}

// A storage backend whose lock requests are all unsupported, as some file systems answer.
class NoLockBackend final : public StorageBackend {
 public:
  explicit NoLockBackend(std::shared_ptr<testing::MemoryFile> file) : inner_(std::move(file)) {}
  std::expected<uint64_t, BackendError> len() override { return inner_.len(); }
  std::expected<void, BackendError> read(uint64_t offset, std::span<uint8_t> buffer) override {
    return inner_.read(offset, buffer);
  }
  std::expected<void, BackendError> set_len(uint64_t length) override {
    return inner_.set_len(length);
  }
  std::expected<void, BackendError> sync_data() override { return inner_.sync_data(); }
  std::expected<void, BackendError> write(uint64_t offset,
                                          std::span<const uint8_t> bytes) override {
    return inner_.write(offset, bytes);
  }
  std::expected<void, BackendError> close() override { return inner_.close(); }
  std::expected<bool, BackendError> try_lock_exclusive(const LockRange&) override {
    return std::unexpected(BackendError::unsupported());
  }
  std::expected<bool, BackendError> try_lock_shared(const LockRange&) override {
    return std::unexpected(BackendError::unsupported());
  }
  std::expected<void, BackendError> lock_exclusive(const LockRange&) override {
    return std::unexpected(BackendError::unsupported());
  }
  std::expected<void, BackendError> lock_shared(const LockRange&) override {
    return std::unexpected(BackendError::unsupported());
  }
  std::expected<void, BackendError> unlock(const LockRange&) override { return {}; }
  std::expected<bool, BackendError> probe_lock(const LockRange&) override {
    return std::unexpected(BackendError::unsupported());
  }

 private:
  testing::MemoryBackend inner_;
};

TEST(OpenRepair, UnsupportedLockingOpensUnlockedWithAWarning) {
  auto file = std::make_shared<testing::MemoryFile>();
  auto options = small_options(std::make_unique<NoLockBackend>(file));
  options.name = "/data/chain.vost";
  std::vector<std::string> warnings;
  options.warning = [&](std::string_view text) { warnings.emplace_back(text); };
  auto db = Database::open(std::move(options));
  ASSERT_TRUE(db.has_value()) << to_string(db.error());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("/data/chain.vost"), std::string::npos) << warnings[0];
  commit_one(*db, 1, "one");
  EXPECT_EQ(read_all<U64Key>(*db, "t").size(), 1u);
}

TEST(FailedCommit, DiscardsTheAllocatorStateUntilReopen) {
  auto disk = std::make_shared<testing::SimulatedDisk>();
  auto db = Database::open(small_options(std::make_unique<testing::FaultInjectingBackend>(disk)));
  ASSERT_TRUE(db.has_value());
  commit_one(*db, 1, "one");
  auto txn = db->begin_write();
  {
    auto t = txn->open_table<U64Key>("t");
    ASSERT_TRUE(t->insert(2, "two").has_value());
  }
  disk->fail_sync(disk->syncs() + 1);
  auto committed = txn->commit();
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().kind(), CommitError::Kind::Storage);
  // Readers still work; every writer is refused, and reports the discarded state, or the
  // sticky I/O failure that the failed sync left behind.
  auto reader = db->begin_read();
  ASSERT_TRUE(reader.has_value());
  auto refused = db->begin_write();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(to_string(refused.error()),
            "Previous I/O error occurred. Please close and re-open the database.");
  (void)db->close();
  // Reopened from what the disk made durable: the failed commit is not there, the file repairs
  // and takes new commits.
  auto file = std::make_shared<testing::MemoryFile>(disk->durable_image());
  Database reopened = must_open(file);
  EXPECT_EQ(read_all<U64Key>(reopened, "t").size(), 1u);
  commit_one(reopened, 3, "three");
  EXPECT_EQ(read_all<U64Key>(reopened, "t").size(), 2u);
}

TEST(OpenModes, ForcedRepairOfANewFileAndTheMultiProcessModes) {
  auto file = std::make_shared<testing::MemoryFile>();
  { Database db = must_open(file); }
  std::vector<double> reports;
  auto options = small_options(std::make_unique<testing::MemoryBackend>(file));
  options.force_repair = true;
  options.repair_callback = [&](RepairSession& session) { reports.push_back(session.progress); };
  {
    auto db = Database::open(std::move(options));
    ASSERT_TRUE(db.has_value());
    EXPECT_EQ(reports, (std::vector<double>{0.0, 0.6, 0.9}));
  }
  {
    auto shared = small_options(std::make_unique<testing::MemoryBackend>(file));
    shared.lock_mode = LockMode::MultiShared;
    auto db = Database::open(std::move(shared));
    ASSERT_TRUE(db.has_value()) << to_string(db.error());
    commit_one(*db, 2, "two");
    // A shared opener keeps an exclusive one out.
    EXPECT_EQ(open_memory(file).error().kind(), DatabaseError::Kind::DatabaseAlreadyOpen);
  }
  // The writer mode keeps a second opener out, as the exclusive mode does.
  auto writer = small_options(std::make_unique<testing::MemoryBackend>(file));
  writer.lock_mode = LockMode::MultiExclusive;
  writer.repair_callback = [&](RepairSession& session) { reports.push_back(session.progress); };
  reports.clear();
  auto db = Database::open(std::move(writer));
  ASSERT_TRUE(db.has_value()) << to_string(db.error());
  EXPECT_TRUE(reports.empty()) << "the shared opener's clean close recorded the allocators";
  commit_one(*db, 1, "one");
  EXPECT_EQ(read_all<U64Key>(*db, "t").size(), 2u);
  EXPECT_EQ(open_memory(file).error().kind(), DatabaseError::Kind::DatabaseAlreadyOpen);
}

}  // namespace
}  // namespace vost::test
