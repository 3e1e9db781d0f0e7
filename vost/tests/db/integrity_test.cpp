// The integrity check over files written through the database: a clean file, files repaired after
// a crash at every commit of a workload, a damaged page, and a stored entry count that is wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>

#include "../test_seed.h"
#include "db/allocator_state.h"
#include "db/repair.h"
#include "db_fixture.h"
#include "page_store/page_manager.h"
#include "tree_store/btree_base.h"

namespace vost::test {
namespace {

// A few tables with a few hundred entries, committed `commits` times; `images` (if given) gets
// the file as a crash right after each commit would leave it.
void write_workload(Database& db, std::mt19937_64& rng, int commits,
                    const std::shared_ptr<testing::MemoryFile>& file,
                    std::vector<std::vector<uint8_t>>* images) {
  write_random_workload(db, rng, commits, {{"alpha", "beta", "gamma"}, 60, 500, 90}, [&] {
    if (images != nullptr) images->push_back(file->bytes());
  });
}

// The page store of a cleanly closed file written by `commits` commits of the workload.
std::shared_ptr<TransactionalMemory> closed_store(uint64_t seed, int commits) {
  auto file = std::make_shared<testing::MemoryFile>();
  std::mt19937_64 rng(test_seed(seed));
  {
    Database db = must_open(file);
    write_workload(db, rng, commits, file, nullptr);
    EXPECT_TRUE(db.close().has_value());
  }
  return open_store(file->bytes()).memory;
}

TEST(IntegrityCheck, CleanFilePasses) {
  auto memory = closed_store(3, 5);
  ASSERT_NE(memory, nullptr);
  auto checked = verify_integrity(memory);
  EXPECT_TRUE(checked.has_value()) << to_string(checked.error());
}

// Every crash image (the file as left after each commit, never closed) is repaired at open, and
// the repaired file, closed, passes the integrity check: no page is reachable twice or from two
// places (an overlap is an error of the rebuild), and the counts match.
TEST(IntegrityCheck, RepairedCrashImagesPass) {
  std::mt19937_64 rng(test_seed(17));
  auto file = std::make_shared<testing::MemoryFile>();
  std::vector<std::vector<uint8_t>> images;
  Database db = must_open(file);
  ASSERT_NO_FATAL_FAILURE(write_workload(db, rng, 8, file, &images));
  for (size_t i = 0; i < images.size(); ++i) {
    SCOPED_TRACE("crash after commit " + std::to_string(i));
    auto copy = std::make_shared<testing::MemoryFile>(images[i]);
    int reports = 0;
    auto options = small_options(std::make_unique<testing::MemoryBackend>(copy));
    options.repair_callback = [&](RepairSession&) { ++reports; };
    auto repaired = Database::open(std::move(options));
    ASSERT_TRUE(repaired.has_value()) << to_string(repaired.error());
    EXPECT_GE(reports, 3) << "the file was not closed: it is repaired";
    // The repaired file takes a further commit.
    ASSERT_NO_FATAL_FAILURE(write_workload(*repaired, rng, 1, copy, nullptr));
    ASSERT_TRUE(repaired->close().has_value());
    auto memory = open_store(copy->bytes()).memory;
    ASSERT_NE(memory, nullptr);
    auto checked = verify_integrity(memory);
    EXPECT_TRUE(checked.has_value()) << to_string(checked.error());
  }
}

TEST(IntegrityCheck, DamagedPageIsReported) {
  auto memory = closed_store(4, 2);
  ASSERT_NE(memory, nullptr);
  const auto root = memory->get_data_root();
  ASSERT_TRUE(root.has_value());
  {
    auto page = memory->get_page_writable(root->root);
    ASSERT_TRUE(page.has_value());
    page->bytes_mut()[40] ^= 0x40;  // inside the used bytes of any table-directory page
  }
  auto checked = verify_integrity(memory);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().corrupted_message(), "Committed trees are corrupted");
}

// One flipped byte in a leaf of a cleanly closed file: reads return the damaged bytes and the
// integrity check reports the page. A write that would copy that leaf fails with `Corrupted`
// instead of sealing the damage under a new checksum, the transaction cannot commit, and the
// file keeps its previous commit, still reported.
TEST(IntegrityCheck, AWriteDoesNotSealADamagedLeaf) {
  // Even keys, so that an odd one falls between them.
  constexpr uint64_t kKeys = 400;
  constexpr uint64_t kDamaged = 246;
  const auto value_of = [](uint64_t key) { return "value " + std::to_string(key) + " of t"; };
  std::vector<uint8_t> image;
  {
    auto file = std::make_shared<testing::MemoryFile>();
    Database db = must_open(file);
    auto txn = db.begin_write();
    {
      auto t = txn->open_table<U64Key>("t");
      for (uint64_t i = 0; i < kKeys; ++i) ASSERT_TRUE(t->insert(2 * i, value_of(2 * i)));
    }
    ASSERT_TRUE(txn->commit().has_value());
    ASSERT_TRUE(db.close().has_value());
    image = file->bytes();
  }
  // The one copy of the value in the file gets one byte flipped.
  const std::string needle = value_of(kDamaged);
  const auto at = std::search(image.begin(), image.end(), needle.begin(), needle.end());
  ASSERT_NE(at, image.end());
  ASSERT_EQ(std::search(at + 1, image.end(), needle.begin(), needle.end()), image.end());
  at[0] ^= 0x20;
  std::string damaged = needle;
  damaged[0] ^= 0x20;
  {
    auto checked = verify_integrity(open_store(image).memory);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().corrupted_message(), "Committed trees are corrupted");
  }

  struct Case {
    const char* name;
    std::function<std::expected<std::optional<Bytes>, StorageError>(Table<U64Key>&)> change;
  };
  const Case cases[] = {
      {"a new key beside the damaged one",
       [](Table<U64Key>& t) { return t.insert(kDamaged + 1, "new"); }},
      {"the damaged key's value replaced",
       [&](Table<U64Key>& t) { return t.insert(kDamaged, value_of(kDamaged)); }},
      {"a key of the damaged leaf removed",
       [](Table<U64Key>& t) { return t.remove(kDamaged + 2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = std::make_shared<testing::MemoryFile>(image);
    Database db = must_open(file);
    EXPECT_EQ(read_all<U64Key>(db, "t").at(kDamaged), bytes_of(damaged)) << "reads are unchecked";
    auto txn = db.begin_write();
    ASSERT_TRUE(txn.has_value());
    {
      auto t = txn->open_table<U64Key>("t");
      ASSERT_TRUE(t.has_value());
      auto changed = c.change(*t);
      ASSERT_FALSE(changed.has_value());
      EXPECT_EQ(changed.error().kind(), StorageError::Kind::Corrupted);
    }
    auto committed = txn->commit();
    ASSERT_FALSE(committed.has_value());
    EXPECT_EQ(committed.error().kind(), CommitError::Kind::TransactionPoisoned);
    // The file names the data tree of the damaged commit still.
    EXPECT_EQ(open_store(file->bytes()).memory->get_data_root(),
              open_store(image).memory->get_data_root());
    ASSERT_TRUE(db.close().has_value());
    // Reopened: the commit before the write, with the damage still there to be found.
    Database reopened = must_open(file);
    const auto rows = read_all<U64Key>(reopened, "t");
    EXPECT_EQ(rows.size(), kKeys);
    EXPECT_EQ(rows.at(kDamaged), bytes_of(damaged));
    ASSERT_TRUE(reopened.close().has_value());
    auto checked = verify_integrity(open_store(file->bytes()).memory);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().corrupted_message(), "Committed trees are corrupted");
  }
}

// A page larger than one block reaches the file only up to the block holding its last used byte,
// so the file may hold anything past that: reads, the integrity check and a later change that
// copies the page never look there.
TEST(IntegrityCheck, BytesPastAPagesUsedBlocksAreNeverLookedAt) {
  const Bytes value(1100, 0x11);  // with its key and offsets 1116 bytes: a 2048-byte page
  const auto insert = [](Database& db, uint64_t key, const Bytes& bytes) {
    auto txn = db.begin_write();
    ASSERT_TRUE(txn.has_value());
    {
      auto t = txn->open_table<U64Key>("t");
      ASSERT_TRUE(t.has_value());
      auto inserted = t->insert(key, bytes);
      ASSERT_TRUE(inserted.has_value()) << to_string(inserted.error());
    }
    ASSERT_TRUE(txn->commit().has_value());
  };
  auto file = std::make_shared<testing::MemoryFile>();
  {
    Database db = must_open(file);
    ASSERT_NO_FATAL_FAILURE(insert(db, 2, value));
    ASSERT_TRUE(db.close().has_value());
  }
  std::vector<uint8_t> image = file->bytes();
  const auto at = std::search(image.begin(), image.end(), value.begin(), value.end());
  ASSERT_NE(at, image.end());
  // The leaf: a 4-byte header, one value end, the 8-byte key, then the value.
  const auto page = static_cast<size_t>(at - image.begin()) - 16;
  ASSERT_EQ(page % 512, 0u);
  ASSERT_EQ(image[page], LEAF);
  std::fill_n(image.begin() + static_cast<ptrdiff_t>(page + 1536), 512, 0xA5);
  ASSERT_TRUE(verify_integrity(open_store(image).memory).has_value());

  auto damaged = std::make_shared<testing::MemoryFile>(image);
  Database db = must_open(damaged);
  EXPECT_EQ(read_all<U64Key>(db, "t"), (std::map<uint64_t, Bytes>{{2, value}}));
  // The change copies the leaf, with what lies past its used bytes.
  ASSERT_NO_FATAL_FAILURE(insert(db, 3, bytes_of("beside")));
  EXPECT_EQ(read_all<U64Key>(db, "t"),
            (std::map<uint64_t, Bytes>{{2, value}, {3, bytes_of("beside")}}));
  ASSERT_TRUE(db.close().has_value());
  auto checked = verify_integrity(open_store(damaged->bytes()).memory);
  EXPECT_TRUE(checked.has_value()) << to_string(checked.error());
}

TEST(IntegrityCheck, WrongStoredCountIsReported) {
  auto memory = closed_store(6, 2);
  ASSERT_NE(memory, nullptr);
  ASSERT_TRUE(verify_integrity(memory).has_value());
  auto root = memory->get_data_root();
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->length, 3u) << "three tables";
  root->length += 1;
  auto latest = memory->latest_transaction_id();
  ASSERT_TRUE(latest.has_value());
  ASSERT_TRUE(
      memory->commit(root, memory->get_system_root(), *latest + 1, true, ShrinkPolicy::Never)
          .has_value());
  auto checked = verify_integrity(memory);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().corrupted_message(),
            "Committed table counts do not match the database trees");
}

// A table directory whose last name is not UTF-8 (its page and root checksum made to match): the
// walks report it as damage instead of trusting or stopping on it, and an open falls back to the
// commit before it.
TEST(IntegrityCheck, TableNameThatIsNotTextIsCorruption) {
  auto file = std::make_shared<testing::MemoryFile>();
  std::mt19937_64 rng(test_seed(8));
  std::map<uint64_t, Bytes> gamma;
  {
    Database db = must_open(file);
    ASSERT_NO_FATAL_FAILURE(write_workload(db, rng, 2, file, nullptr));
    gamma = read_all<U64Key>(db, "gamma");
    ASSERT_TRUE(db.close().has_value());
  }
  StoreOnImage store = open_store(file->bytes());
  ASSERT_NE(store.memory, nullptr);
  auto root = store.memory->get_data_root();
  ASSERT_TRUE(root.has_value());
  // The changed leaf goes to a new page: the commit before keeps its own, intact.
  auto loaded = load_trusted_allocator_state(store.memory);
  ASSERT_TRUE(loaded.has_value() && *loaded);
  {
    auto old = store.memory->get_page(root->root, ReadHint::MaybeDirty);
    ASSERT_TRUE(old.has_value());
    auto page = store.memory->allocate(old->bytes().size(), false);
    ASSERT_TRUE(page.has_value());
    auto bytes = page->bytes_mut();
    std::copy(old->bytes().begin(), old->bytes().end(), bytes.begin());
    ASSERT_EQ(bytes[0], LEAF) << "three tables fit one directory leaf";
    const std::string_view name = "gamma";
    const auto at = std::search(bytes.begin(), bytes.end(), name.begin(), name.end());
    ASSERT_NE(at, bytes.end());
    at[3] = 0xFF;  // "gam\xFF" + "a": still the last name in byte order
    auto checksum = leaf_checksum(*page, std::nullopt, std::nullopt);
    ASSERT_TRUE(checksum.has_value());
    *root = BtreeHeader{page->page_number(), *checksum, root->length};
  }
  auto latest = store.memory->latest_transaction_id();
  ASSERT_TRUE(latest.has_value());
  ASSERT_TRUE(
      store.memory
          ->commit(root, store.memory->get_system_root(), *latest + 1, false, ShrinkPolicy::Never)
          .has_value());
  auto checked = verify_integrity(store.memory);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().corrupted_message(), "Table name is not valid UTF-8");
  auto verdict = verify_committed_trees(store.memory);
  ASSERT_FALSE(verdict.has_value());
  EXPECT_EQ(verdict.error().corrupted_message(), "Table name is not valid UTF-8");
  store.memory.reset();

  std::vector<double> reports;
  auto options = small_options(std::make_unique<testing::MemoryBackend>(store.file));
  options.repair_callback = [&](RepairSession& session) { reports.push_back(session.progress); };
  auto db = Database::open(std::move(options));
  ASSERT_TRUE(db.has_value()) << to_string(db.error());
  EXPECT_EQ(reports, (std::vector<double>{0.0, 0.3, 0.6, 0.9}));
  EXPECT_EQ(read_all<U64Key>(*db, "gamma"), gamma);
}

}  // namespace
}  // namespace vost::test
