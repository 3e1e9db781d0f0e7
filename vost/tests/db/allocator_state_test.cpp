// The saved allocator state: a clean close records it and the next open loads it instead of
// repairing; a crash after commits, a damaged table and a file not in two-phase mode repair.
#include "db/allocator_state.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "../test_seed.h"
#include "db/cow_tree.h"
#include "db/db_state.h"
#include "db/repair.h"
#include "db/table_tree.h"
#include "db_fixture.h"
#include "page_store/page_manager.h"
#include "tree_store/btree.h"

namespace vost::test {
namespace {

using Image = std::vector<uint8_t>;
using Store = StoreOnImage;

// Opens a copy of `image`; `repairs` counts the repair's progress reports.
std::expected<Database, DatabaseError> open_counting(
    const std::shared_ptr<testing::MemoryFile>& file, int& repairs) {
  auto options = small_options(std::make_unique<testing::MemoryBackend>(file));
  // Each progress report of a repair adds one, so zero reports means the open took the saved
  // allocator state instead of repairing; a full repair of these images reports three times.
  options.repair_callback = [&repairs](RepairSession&) { ++repairs; };
  return Database::open(std::move(options));
}

// All workloads of a test draw from one generator, so successive calls write different data while
// the whole test stays reproducible from its seed.
void write_workload(Database& db, std::mt19937_64& rng, int commits) {
  write_random_workload(db, rng, commits, {{"alpha", "beta"}, 80, 400, 120});
}

using Contents = std::map<std::string, std::map<uint64_t, Bytes>>;
// Both tables are read into ordered maps, so two snapshots compare with == key by key and byte by
// byte.
Contents contents(Database& db) {
  return {{"alpha", read_all<U64Key>(db, "alpha")}, {"beta", read_all<U64Key>(db, "beta")}};
}

// The closed image of a database with a workload of `commits` commits.
Image closed_image(std::mt19937_64& rng, int commits, Contents* seen) {
  // The bytes of this in-memory file after the clean close are the image each case starts from;
  // every case copies them into a new file, so no case sees another's writes.
  auto file = std::make_shared<testing::MemoryFile>();
  Database db = must_open(file);
  write_workload(db, rng, commits);
  if (seen != nullptr) *seen = contents(db);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
  // void; a failed close still returns the bytes for the caller's checks.
  EXPECT_TRUE(db.close().has_value());
  return file->bytes();
}

TEST(SavedAllocatorState, CleanCloseIsReopenedWithoutRepair) {
  std::mt19937_64 rng(test_seed(21));
  Contents seen;
  const Image image = closed_image(rng, 6, &seen);
  // The starting image must already hold a trusted state equal to the rebuilt allocators, or the
  // reopen rounds below would prove nothing.
  ASSERT_NO_FATAL_FAILURE(expect_trusted_and_exact(image));

  // The same file serves all three rounds: each clean close must record a state that the next
  // round's open loads without repair, so saving, loading and saving again is checked, not only
  // the first save.
  auto file = std::make_shared<testing::MemoryFile>(image);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int repairs = 0;
    auto db = open_counting(file, repairs);
    ASSERT_TRUE(db.has_value()) << to_string(db.error());
    EXPECT_EQ(repairs, 0);
    EXPECT_EQ(contents(*db), seen);
    ASSERT_NO_FATAL_FAILURE(write_workload(*db, rng, 3));
    // The expectation follows the file: the next round compares against the rows written in this
    // round.
    seen = contents(*db);
    ASSERT_TRUE(db->close().has_value());
    ASSERT_NO_FATAL_FAILURE(expect_trusted_and_exact(file->bytes()));
  }
}

TEST(SavedAllocatorState, CrashAfterCommitsRepairs) {
  std::mt19937_64 rng(test_seed(22));
  const Image image = closed_image(rng, 3, nullptr);
  struct Case {
    int commits;
    bool repaired;
  };
  // Without a commit the latest commit is still the recording one: its state is trusted even
  // though the file says it needs recovery.
  for (const Case c : {Case{0, false}, Case{1, true}, Case{4, true}}) {
    SCOPED_TRACE("commits after reopening: " + std::to_string(c.commits));
    // Every case restarts from the same closed image, while the generator runs on, so the cases
    // write different rows.
    auto file = std::make_shared<testing::MemoryFile>(image);
    Image crash;
    Contents seen;
    {
      // The crash bytes are taken inside this block, before the Database is destroyed unclosed, so
      // nothing written at its destruction reaches the copy.
      Database db = must_open(file);
      ASSERT_NO_FATAL_FAILURE(write_workload(db, rng, c.commits));
      seen = contents(db);
      crash = file->bytes();  // the process ends here, the database is never closed
    }
    auto copy = std::make_shared<testing::MemoryFile>(crash);
    int repairs = 0;
    auto db = open_counting(copy, repairs);
    ASSERT_TRUE(db.has_value()) << to_string(db.error());
    // With one or four commits after the reopen, the latest commit no longer recorded the saved
    // state, so the open must repair; only the presence of reports is checked, not their count.
    EXPECT_EQ(repairs > 0, c.repaired);
    EXPECT_EQ(contents(*db), seen);
    // The repaired database must again record an exact state at its next clean close.
    ASSERT_NO_FATAL_FAILURE(write_workload(*db, rng, 1));
    ASSERT_TRUE(db->close().has_value());
    ASSERT_NO_FATAL_FAILURE(expect_trusted_and_exact(copy->bytes()));
  }
}

// The largest page of the saved table in a store's latest commit: a leaf holding a region's
// allocator, mostly value bytes.
PageNumber largest_state_page(const std::shared_ptr<TransactionalMemory>& memory) {
  const auto mem = std::make_shared<PageStoreTreeMemory>(memory, nullptr);
  auto tree =
      Btree::open(memory->get_system_root(), TABLE_TREE_FORMAT, mem, ReadHint::MaybeDirty, nullptr);
  EXPECT_TRUE(tree.has_value());
  auto found = tree->get(name_bytes(ALLOCATOR_STATE));
  EXPECT_TRUE(found.has_value() && found->has_value());
  auto def = definition_from_bytes((*found)->value());
  EXPECT_TRUE(def.has_value() && def->table_root.has_value());
  // The state table's keys are the five-byte state keys (the `Key` type of
  // EntriesAssembleOnlyIntoACompleteState), hence a fixed key width of 5 and values of any length.
  const UntypedBtree table{def->table_root, 5, std::nullopt, mem, ReadHint::MaybeDirty};
  PagePath path{def->table_root->root};
  PageNumber largest = def->table_root->root;
  // Each visited path ends with the page itself; the strict > keeps the first page seen among
  // equal orders, starting with the root.
  auto visited = visit_pages_checked(table, path, [&](const PagePath& at) {
    if (at.back().page_order > largest.page_order) largest = at.back();
    return std::expected<void, StorageError>();
  });
  EXPECT_TRUE(visited.has_value());
  // An order above zero is a page of several units, large enough that its middle byte lies in the
  // stored value bytes.
  EXPECT_GT(largest.page_order, 0) << "a region's allocator takes more than one page";
  return largest;
}

TEST(SavedAllocatorState, DamagedOrUntrustedStateRepairs) {
  std::mt19937_64 rng(test_seed(23));
  Contents seen;
  const Image image = closed_image(rng, 4, &seen);
  enum class Damage { ValueByte, NotTwoPhase };
  for (const Damage damage : {Damage::ValueByte, Damage::NotTwoPhase}) {
    SCOPED_TRACE(damage == Damage::ValueByte ? "value byte" : "not two-phase");
    Image damaged = image;
    if (damage == Damage::ValueByte) {
      Store store = open_store(image);
      ASSERT_NE(store.memory, nullptr);
      const PageNumber leaf = largest_state_page(store.memory);
      {
        auto page = store.memory->get_page_writable(leaf);
        ASSERT_TRUE(page.has_value());
        // XOR with 0x01 flips one bit, so the damaged image always differs from the original, as
        // asserted below.
        page->bytes_mut()[page->bytes_mut().size() / 2] ^= 0x01;  // within the stored value
      }
      ASSERT_TRUE(store.memory->file()->flush().has_value());
      damaged = store.file->bytes();
      ASSERT_NE(damaged, image);
      // The loader itself must refuse the damaged state, checked below the database, before the
      // open's reaction to it is tested.
      auto loaded = load_trusted_allocator_state(open_store(damaged).memory);
      ASSERT_TRUE(loaded.has_value());
      EXPECT_FALSE(*loaded);
    } else {
      damaged[9] &= static_cast<uint8_t>(~0x04);  // the header's two-phase-commit flag
    }
    auto file = std::make_shared<testing::MemoryFile>(damaged);
    int repairs = 0;
    auto db = open_counting(file, repairs);
    // Both kinds of damage must reach the repair path; neither may be loaded as a trusted state.
    EXPECT_GT(repairs, 0);
    if (damage == Damage::ValueByte) {
      // The repair judges the latest commit, whose system tree is now damaged: a two-phase
      // commit is refused rather than silently rolled back.
      ASSERT_FALSE(db.has_value());
      EXPECT_EQ(to_string(db.error()), "DB corrupted: Primary is corrupted despite 2-phase commit");
      continue;
    }
    ASSERT_TRUE(db.has_value()) << to_string(db.error());
    EXPECT_EQ(contents(*db), seen);
    ASSERT_NO_FATAL_FAILURE(write_workload(*db, rng, 1));
    ASSERT_TRUE(db->close().has_value());
    // The repaired file is checked from a fresh store on its closed bytes, so the check sees only
    // what reached the file.
    Store after = open_store(file->bytes());
    ASSERT_NE(after.memory, nullptr);
    auto checked = verify_integrity(after.memory);
    EXPECT_TRUE(checked.has_value()) << to_string(checked.error());
  }
}

// Commits, below the database, a copy of `image`'s latest state whose saved allocator state has
// its free index replaced by `index` and its transaction id set to the new commit's: every page
// and root checksum matches, the header says two-phase. The new file's bytes.
Image with_saved_free_index(const Image& image, std::span<const uint8_t> index) {
  Store store = open_store(image);
  EXPECT_NE(store.memory, nullptr);
  auto loaded = load_trusted_allocator_state(store.memory);
  EXPECT_TRUE(loaded.has_value() && *loaded);
  const auto latest = store.memory->latest_transaction_id();
  EXPECT_TRUE(latest.has_value());
  // The new commit takes the next id, and the state records that same id, so the state appears
  // recorded by the latest commit; CrashAfterCommitsRepairs shows such a state is trusted.
  const uint64_t id = *latest + 1;
  PageAllocator allocator{store.memory};
  const auto tracker = std::make_shared<PageTracker>(PageTracker::State::NotTracking);
  const auto mem = std::make_shared<PageStoreTreeMemory>(store.memory, allocator.uncommitted);
  std::vector<PageNumber> freed;
  // The system tree and the state table are written through one allocator, tracker and freed list;
  // only key format and fixed value size differ.
  const TreeWriter system{TABLE_TREE_FORMAT.key, TABLE_TREE_FORMAT.fixed_value_size, &allocator,
                          tracker, &freed};
  const TreeWriter table{KeyFormat::allocator_state_key(), std::nullopt, &allocator, tracker,
                         &freed};
  auto system_root = store.memory->get_system_root();
  auto tree = Btree::open(system_root, TABLE_TREE_FORMAT, mem, ReadHint::MaybeDirty, nullptr);
  EXPECT_TRUE(tree.has_value());
  auto found = tree->get(name_bytes(ALLOCATOR_STATE));
  EXPECT_TRUE(found.has_value() && found->has_value());
  auto def = definition_from_bytes((*found)->value());
  EXPECT_TRUE(def.has_value());
  std::optional<BtreeHeader> root = def->table_root;
  std::array<uint8_t, 8> id_bytes{};
  // Little-endian: byte i holds bits 8i to 8i+7, so an id of 7 becomes {7, 0, 0, 0, 0, 0, 0, 0},
  // the form EntriesAssembleOnlyIntoACompleteState reads back as 7.
  for (size_t i = 0; i < 8; ++i) id_bytes[i] = static_cast<uint8_t>(id >> (8 * i));
  // Both entries already exist in a trusted state, so these inserts overwrite them; each
  // copy-on-write insert leaves the new table root in `root`.
  EXPECT_TRUE(cow_insert(table, root, transaction_id_state_key(), id_bytes).has_value());
  EXPECT_TRUE(cow_insert(table, root, free_index_state_key(), index).has_value());
  // Computes the checksums of the tree's dirty pages up from `at->root` and stores the result as
  // the root checksum, so the header's checksums match the rewritten pages.
  const auto finalize = [&](std::optional<BtreeHeader>& at, std::optional<uint32_t> fixed_key) {
    const UntypedBtree untyped{at, fixed_key, std::nullopt, mem, ReadHint::MaybeDirty};
    auto checksum = finalize_dirty_checksums(untyped, at->root);
    EXPECT_TRUE(checksum.has_value());
    at->checksum = *checksum;
  };
  // The table is finalized first because its root, checksum included, goes into the definition
  // stored in the system tree, which can only be finalized after that insert.
  finalize(root, 5);
  def->table_root = root;
  EXPECT_TRUE(
      cow_insert(system, system_root, name_bytes(ALLOCATOR_STATE), definition_to_bytes(*def))
          .has_value());
  finalize(system_root, std::nullopt);
  // The data root is committed unchanged; only the system tree differs from the latest commit, and
  // the true argument makes the header two-phase.
  EXPECT_TRUE(
      store.memory
          ->commit(store.memory->get_data_root(), system_root, id, true, ShrinkPolicy::Never)
          .has_value());
  return store.file->bytes();
}

// A saved state whose checksums match but whose bytes do not decode is not trusted: the open
// repairs, as it does for any state it cannot use.
TEST(SavedAllocatorState, StateThatDoesNotDecodeRepairs) {
  std::mt19937_64 rng(test_seed(25));
  Contents seen;
  const Image image = closed_image(rng, 3, &seen);
  {
    // The same construction with the true free index is trusted: only the bytes make the
    // difference below.
    Store control = open_store(image);
    ASSERT_NE(control.memory, nullptr);
    ASSERT_TRUE(load_trusted_allocator_state(control.memory).has_value());
    // The free index the store holds after loading the trusted state: with it the rebuilt state
    // differs from the saved one only in its transaction id.
    const auto index = control.memory->allocator_state_bytes().first;
    auto loaded =
        load_trusted_allocator_state(open_store(with_saved_free_index(image, index)).memory);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE(*loaded);
  }
  for (const std::vector<uint8_t>& bad :
       {std::vector<uint8_t>{}, std::vector<uint8_t>(3, 0xFF), std::vector<uint8_t>(200, 0xFF)}) {
    SCOPED_TRACE("free index of " + std::to_string(bad.size()) + " bytes");
    const Image damaged = with_saved_free_index(image, bad);
    // with_saved_free_index reports through EXPECT, so a failed construction is caught here before
    // its image is used.
    ASSERT_FALSE(HasFailure());
    auto loaded = load_trusted_allocator_state(open_store(damaged).memory);
    ASSERT_TRUE(loaded.has_value());
    // None of these indexes is accepted by the loader, even though every checksum matches.
    EXPECT_FALSE(*loaded);
    auto file = std::make_shared<testing::MemoryFile>(damaged);
    int repairs = 0;
    auto db = open_counting(file, repairs);
    ASSERT_TRUE(db.has_value()) << to_string(db.error());
    // Exactly three reports, the same sequence a plain crash repair gives, so an undecodable state
    // is repaired like any unusable one.
    EXPECT_EQ(repairs, 3);
    EXPECT_EQ(contents(*db), seen);
    ASSERT_NO_FATAL_FAILURE(write_workload(*db, rng, 1));
    ASSERT_TRUE(db->close().has_value());
    ASSERT_NO_FATAL_FAILURE(expect_trusted_and_exact(file->bytes()));
  }
}

TEST(SavedAllocatorState, EntriesAssembleOnlyIntoACompleteState) {
  const Bytes id = {7, 0, 0, 0, 0, 0, 0, 0};
  const Bytes index = {1, 2, 3};
  const Bytes r0 = {10};
  const Bytes r1 = {11};
  using Key = std::array<uint8_t, 5>;
  struct Case {
    const char* name;
    std::vector<std::pair<Key, Bytes>> entries;
    bool formed;
  };
  const Key region0 = region_state_key(0);
  const Key region1 = region_state_key(1);
  const Key free = free_index_state_key();
  const Key txid = transaction_id_state_key();
  const Case cases[] = {
      {"complete", {{region0, r0}, {region1, r1}, {free, index}, {txid, id}}, true},
      {"no region at all", {{free, index}, {txid, id}}, true},
      {"a tag below 3 is passed over", {{{1, 0, 0, 0, 0}, r1}, {free, index}, {txid, id}}, true},
      {"regions but no free index", {{region0, r0}, {txid, id}}, false},
      {"no transaction id", {{region0, r0}, {free, index}}, false},
      {"region 0 missing", {{region1, r1}, {free, index}, {txid, id}}, false},
      {"transaction id of 7 bytes", {{free, index}, {txid, Bytes(7, 0)}}, false},
      {"free index under argument 1", {{{4, 1, 0, 0, 0}, index}, {txid, id}}, false},
      {"tag above 5", {{free, index}, {txid, id}, {{6, 0, 0, 0, 0}, r0}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SavedStateEntry> entries;
    for (const auto& [key, value] : c.entries) entries.push_back({key, value});
    const auto state = assemble_saved_state(entries);
    ASSERT_EQ(state.has_value(), c.formed);
    if (!state) continue;
    // Every formed case carries the eight-byte id {7, 0, ...} and the same free index, so only the
    // regions differ between them.
    EXPECT_EQ(state->transaction_id, 7u);
    EXPECT_EQ(state->free_index, index);
    std::vector<Bytes> regions;
    for (const auto& [key, value] : c.entries) {
      // Regions are the entries whose first key byte is 3, expected in input order; entries with
      // any other tag never become regions.
      if (key[0] == 3) regions.push_back(value);
    }
    EXPECT_EQ(state->regions, regions);
  }
}

TEST(SavedAllocatorState, ACommitDeletesTheRecordedTable) {
  std::mt19937_64 rng(test_seed(24));
  const Image image = closed_image(rng, 2, nullptr);
  auto file = std::make_shared<testing::MemoryFile>(image);
  Database db = must_open(file);
  ASSERT_NO_FATAL_FAILURE(write_workload(db, rng, 1));
  // Bytes taken while the database is still open, as a crash would leave them.
  Image crash = file->bytes();
  EXPECT_EQ(crash[9] & 0x04, 0) << "commits of the exclusive mode are one-phase";
  // Even with the flag set the image holds no table to trust: the commit deleted it.
  crash[9] |= 0x04;
  Store store = open_store(crash);
  ASSERT_NE(store.memory, nullptr);
  const auto mem = std::make_shared<PageStoreTreeMemory>(store.memory, nullptr);
  auto tree = Btree::open(store.memory->get_system_root(), TABLE_TREE_FORMAT, mem,
                          ReadHint::MaybeDirty, nullptr);
  ASSERT_TRUE(tree.has_value());
  auto found = tree->get(name_bytes(ALLOCATOR_STATE));
  ASSERT_TRUE(found.has_value());
  // The lookup succeeds but finds no entry: the system tree no longer holds the saved state table.
  EXPECT_FALSE(found->has_value());
  auto loaded = load_trusted_allocator_state(store.memory);
  ASSERT_TRUE(loaded.has_value());
  // Without the table the loader answers false rather than failing, so the open falls back to a
  // repair.
  EXPECT_FALSE(*loaded);
}

}  // namespace
}  // namespace vost::test
