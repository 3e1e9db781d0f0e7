// The header commit (durable and not), shrinking at commit, and the records of freed pages
// across non-durable commits.
#include <gtest/gtest.h>

#include <vector>

#include "page_store/page_manager.h"
#include "page_store_fixture.h"

namespace vost {
namespace {

using test::fresh_store;
using test::header_on_file;
using test::small_options;
using test::write_raw_page;
using testing::MemoryFile;

constexpr uint64_t PAGE = 512;
constexpr uint64_t SMALL_REGION = 16 * PAGE;

TEST(HeaderCommit, OnePhaseCommitReachesTheFile) {
  auto file = std::make_shared<MemoryFile>();
  auto memory = fresh_store(file, small_options());
  ASSERT_NE(memory, nullptr);
  const BtreeHeader a = write_raw_page(*memory, PAGE, 1);
  // The fourth argument picks a two-phase commit; the first commit uses two phases and the second
  // one phase.
  ASSERT_TRUE(memory->commit(a, std::nullopt, 1, true, ShrinkPolicy::Never).has_value());
  const BtreeHeader b = write_raw_page(*memory, PAGE, 2);
  const BtreeHeader s = write_raw_page(*memory, PAGE, 3);
  ASSERT_TRUE(memory->commit(b, s, 2, false, ShrinkPolicy::Never).has_value());

  // The newest commit sits in the primary slot and the previous one is kept in the secondary slot,
  // so the file can fall back to commit 1.
  const DatabaseHeader on_file = header_on_file(file->bytes(), PAGE);
  EXPECT_EQ(on_file.primary_slot().transaction_id, 2u);
  EXPECT_EQ(on_file.primary_slot().data_root, b);
  EXPECT_EQ(on_file.primary_slot().system_root, s);
  EXPECT_FALSE(on_file.two_phase_commit);
  EXPECT_EQ(on_file.secondary_slot().transaction_id, 1u);
  EXPECT_EQ(on_file.secondary_slot().data_root, a);
  EXPECT_EQ(on_file, memory->header());
  EXPECT_EQ(*memory->latest_commit_slot(), 2u);
}

TEST(HeaderCommit, SyncsPerPhaseAndWhatEachSyncMakesDurable) {
  for (const bool two_phase : {false, true}) {
    auto disk = std::make_shared<testing::SimulatedDisk>();
    auto memory =
        test::open_on(std::make_unique<testing::FaultInjectingBackend>(disk), small_options());
    ASSERT_NE(memory, nullptr);
    // Sets up allocator state so that write_raw_page can allocate on a store opened without it.
    memory->reset_allocators_for_repair();
    const BtreeHeader root = write_raw_page(*memory, PAGE, 7);
    const uint64_t syncs = disk->syncs();
    // Stop at the second sync of the commit: with two phases the first has made the new slot
    // and the page durable, the flip not yet.
    disk->fail_sync(syncs + 2);
    auto committed = memory->commit(root, std::nullopt, 1, two_phase, ShrinkPolicy::Never);
    if (!two_phase) {
      ASSERT_TRUE(committed.has_value());
      // A one-phase commit makes its header durable with a single sync.
      EXPECT_EQ(disk->syncs(), syncs + 1);
      EXPECT_EQ(header_on_file(disk->durable_image(), PAGE).primary_slot().transaction_id, 1u);
      continue;
    }
    ASSERT_FALSE(committed.has_value());
    EXPECT_EQ(disk->syncs(), syncs + 2);
    const DatabaseHeader durable = header_on_file(disk->durable_image(), PAGE);
    // The durable image still has id 0 as primary; the new commit sits only in the secondary slot
    // until the flip, which the failed sync kept from becoming durable.
    EXPECT_EQ(durable.primary_slot().transaction_id, 0u);
    EXPECT_EQ(durable.secondary_slot().transaction_id, 1u);
    EXPECT_EQ(durable.secondary_slot().data_root, root);
    // The store still names the previous commit, and the failure sticks.
    EXPECT_EQ(*memory->latest_transaction_id(), 0u);
    EXPECT_EQ(memory->get_data_root(), std::nullopt);
    auto again = memory->commit(root, std::nullopt, 1, two_phase, ShrinkPolicy::Never);
    ASSERT_FALSE(again.has_value());
    // After a failed sync every later commit is refused with PreviousIo rather than tried again.
    EXPECT_EQ(again.error().kind(), StorageError::Kind::PreviousIo);
  }
}

TEST(HeaderCommit, MultiProcessCommitLeavesNoProvisionalMark) {
  for (const LockMode mode : {LockMode::MultiExclusive, LockMode::MultiShared}) {
    auto disk = std::make_shared<testing::SimulatedDisk>();
    auto memory =
        test::open_on(std::make_unique<testing::FaultInjectingBackend>(disk), small_options(mode));
    ASSERT_NE(memory, nullptr);
    memory->reset_allocators_for_repair();
    const BtreeHeader root = write_raw_page(*memory, PAGE, 1);
    // The header goes straight to the file; the synced one is still provisional, the
    // confirmation that follows is written but not synced.
    ASSERT_TRUE(memory->commit(root, std::nullopt, 1, false, ShrinkPolicy::Never).has_value());
    const DatabaseHeader synced = header_on_file(disk->durable_image(), PAGE);
    // The durable image carries the provisional mark while the file image already has it cleared;
    // reopening from the durable image shows how a reader recovers from that state.
    EXPECT_TRUE(synced.provisional_primary);
    EXPECT_EQ(synced.primary_slot().transaction_id, 1u);
    const DatabaseHeader seen = header_on_file(disk->image(), PAGE);
    EXPECT_FALSE(seen.provisional_primary);
    EXPECT_EQ(seen.primary_slot().transaction_id, 1u);
    // A crash now: the next opener clears the mark and keeps the primary.
    auto reopened = test::open_on(std::make_unique<testing::MemoryBackend>(
                                      std::make_shared<MemoryFile>(disk->durable_image())),
                                  small_options(mode));
    ASSERT_NE(reopened, nullptr);
    EXPECT_FALSE(reopened->header().provisional_primary);
    EXPECT_EQ(*reopened->latest_transaction_id(), 1u);
  }
}

TEST(HeaderCommitDeathTest, TransactionIdMustGrow) {
  auto memory = fresh_store(std::make_shared<MemoryFile>(), small_options());
  ASSERT_NE(memory, nullptr);
  ASSERT_TRUE(memory->commit(std::nullopt, std::nullopt, 3, false, ShrinkPolicy::Never));
  // The commit id must be larger than the primary slot's id; repeating 3 aborts.
  EXPECT_DEATH((void)memory->commit(std::nullopt, std::nullopt, 3, false, ShrinkPolicy::Never),
               "commit transaction id not newer than the primary slot's");
}

TEST(HeaderCommit, ShrinkPolicies) {
  {
    // One partial region of T pages; Default gives back half of a free tail of at least T / 2.
    for (const bool half : {false, true}) {
      auto file = std::make_shared<MemoryFile>();
      auto memory = fresh_store(file, small_options());
      ASSERT_NE(memory, nullptr);
      const uint32_t t = memory->get_layout().trailing_region->num_pages;
      // Allocating with lowest keeps the used pages at the start, so the free tail is exactly t -
      // used. With t = 10: half uses 5 and leaves a tail of 5 (= t / 2), giving back 5 / 2 = 2
      // pages to 8; otherwise it uses 6, leaves 4 < 5, and keeps all 10.
      const uint32_t used = t - t / 2 + (half ? 0 : 1);
      for (uint32_t i = 0; i < used; ++i) {
        ASSERT_TRUE(memory->allocate(PAGE, true).has_value());
      }
      ASSERT_TRUE(memory->commit(std::nullopt, std::nullopt, 1, false, ShrinkPolicy::Default));
      const uint32_t expected = half ? t - (t / 2) / 2 : t;
      EXPECT_EQ(memory->get_layout().trailing_region->num_pages, expected) << half;
      EXPECT_EQ(file->bytes().size(), PAGE + uint64_t{expected} * PAGE) << half;
      // The header on the file records the shrunk trailing region, not only the in-memory layout.
      EXPECT_EQ(header_on_file(file->bytes(), PAGE).trailing_data_pages, expected);
    }
  }
  {
    // Aggressive: every wholly free region past the first goes; region 0 stays as it is used.
    auto file = std::make_shared<MemoryFile>();
    auto memory = fresh_store(file, small_options(LockMode::Single, SMALL_REGION));
    ASSERT_NE(memory, nullptr);
    ASSERT_GE(memory->get_layout().num_regions(), 2u);
    // Sixteen pages fill region 0, so every later region is wholly free and may be dropped.
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(memory->allocate(PAGE, false).has_value());
    const size_t before = file->bytes().size();
    ASSERT_TRUE(memory->commit(std::nullopt, std::nullopt, 1, false, ShrinkPolicy::Aggressive));
    const DatabaseLayout layout = memory->get_layout();
    EXPECT_EQ(layout.num_full_regions, 1u);
    EXPECT_FALSE(layout.trailing_region.has_value());
    EXPECT_EQ(file->bytes().size(), PAGE + 16 * PAGE);
    // At least one 16-page region was given back.
    EXPECT_GE(before - file->bytes().size(), 16 * PAGE);
    // Never keeps the file.
    ASSERT_TRUE(memory->allocate(PAGE, false).has_value());
    const DatabaseLayout grown = memory->get_layout();
    ASSERT_TRUE(memory->commit(std::nullopt, std::nullopt, 2, false, ShrinkPolicy::Never));
    EXPECT_EQ(memory->get_layout(), grown);
    EXPECT_TRUE(*memory->check_file_len());
  }
}

TEST(HeaderCommit, NonDurableCommitIsMemoryOnlyUntilADurableOne) {
  auto file = std::make_shared<MemoryFile>();
  auto memory = fresh_store(file, small_options());
  ASSERT_NE(memory, nullptr);
  const BtreeHeader a = write_raw_page(*memory, PAGE, 1);
  ASSERT_TRUE(memory->commit(a, std::nullopt, 1, false, ShrinkPolicy::Never));
  PageAllocator allocator{memory};
  auto tracker = PageTracker::new_tracking();
  auto b_page = allocate_page(allocator, PAGE, *tracker);
  ASSERT_TRUE(b_page.has_value());
  // b_page is replaced with an error right after so that its handle is released before the commit.
  const BtreeHeader b{b_page->page_number(), 0, 2};
  b_page = std::unexpected(StorageError::previous_io());
  const std::vector<uint8_t> on_disk = file->bytes();
  ASSERT_TRUE(memory->commit_non_durable(b, std::nullopt, 2,
                                         allocator.uncommitted->take_uncommitted_pages()));
  EXPECT_EQ(memory->get_data_root(), b);
  EXPECT_EQ(*memory->latest_commit_slot(), 2u);
  // The commit slot moves to 2 while the durable transaction id stays 1.
  EXPECT_EQ(*memory->latest_transaction_id(), 1u);
  // Pages the non-durable commit allocated are recorded as unpersisted until a durable commit
  // covers them.
  EXPECT_TRUE(memory->freed_records().is_unpersisted(b.root));
  // The header on the file is unchanged by the non-durable commit.
  EXPECT_EQ(header_on_file(file->bytes(), PAGE), header_on_file(on_disk, PAGE));

  // A crash now finds the durable commit.
  {
    auto crashed = test::open_memory(std::make_shared<MemoryFile>(file->bytes()), small_options());
    ASSERT_NE(crashed, nullptr);
    EXPECT_EQ(crashed->get_data_root(), a);
  }
  // A durable commit supersedes the non-durable one and clears the records.
  const BtreeHeader c = write_raw_page(*memory, PAGE, 3);
  ASSERT_TRUE(memory->commit(c, std::nullopt, 3, false, ShrinkPolicy::Never));
  EXPECT_TRUE(memory->freed_records().empty());
  EXPECT_EQ(memory->get_data_root(), c);
  EXPECT_EQ(*memory->latest_commit_slot(), 3u);
  const DatabaseHeader on_file = header_on_file(file->bytes(), PAGE);
  EXPECT_EQ(on_file.primary_slot().data_root, c);
  // The non-durable commit 2 never reached the file, so the secondary slot still holds durable
  // commit 1.
  EXPECT_EQ(on_file.secondary_slot().transaction_id, 1u);

  memory->file()->mark_failed();
  // A failed file refuses a non-durable commit as well, and the commit slot stays where the last
  // durable commit left it.
  auto refused = memory->commit_non_durable(c, std::nullopt, 4, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), StorageError::Kind::PreviousIo);
  EXPECT_EQ(*memory->latest_commit_slot(), 3u);
}

TEST(HeaderCommit, AfterCloseEveryFileOperationIsDatabaseClosed) {
  auto file = std::make_shared<MemoryFile>();
  auto memory = test::open_memory(file, small_options(LockMode::MultiShared));
  ASSERT_NE(memory, nullptr);
  memory->reset_allocators_for_repair();
  const BtreeHeader root = write_raw_page(*memory, PAGE, 1);
  ASSERT_TRUE(memory->file()->close().has_value());
  const auto closed = StorageError::database_closed();
  EXPECT_EQ(memory->commit(root, std::nullopt, 1, false, ShrinkPolicy::Never).error(), closed);
  EXPECT_EQ(memory->commit_non_durable(root, std::nullopt, 1, {}).error(), closed);
  EXPECT_EQ(memory->unlock_transaction_id(5).error(), closed);
  EXPECT_EQ(memory->oldest_locked_transaction(std::nullopt).error(), closed);
  EXPECT_EQ(memory->header_lock_acquire(false).error(), closed);
  EXPECT_EQ(memory->get_page(root.root, ReadHint::Committed).error(), closed);
  // latest_transaction_id is answered from memory, so it still succeeds after close.
  EXPECT_EQ(memory->latest_transaction_id(), 0u) << "the store still names the last commit";
}

TEST(FreedPages, PendingFreeRecords) {
  auto memory = fresh_store(std::make_shared<MemoryFile>(), small_options());
  ASSERT_NE(memory, nullptr);
  memory->freed_records().record_pending_free(1, {});
  EXPECT_TRUE(memory->freed_records().empty()) << "an empty list makes no entry";
  for (uint64_t id = 0; id <= 8; ++id) {
    // Ids 0 through 8 each record one page; id 3 then gets a second record with page 30, which
    // collection lists right after page 3.
    memory->freed_records().record_pending_free(id, {PageNumber{0, static_cast<uint32_t>(id), 0}});
  }
  memory->freed_records().record_pending_free(3, {PageNumber{0, 30, 0}});
  PageAllocator allocator{memory};
  // The range is [lower, upper): [5, 5) is empty and [6, 2) has its lower bound above the upper,
  // so neither releases anything.
  EXPECT_TRUE(memory->release_freed_pages(5, 5, allocator).empty());
  EXPECT_TRUE(memory->release_freed_pages(6, 2, allocator).empty());
  // Drops ids 6, 7 and 8, leaving ids 0 through 5.
  memory->freed_records().drop_pending_frees_after(5);
  EXPECT_EQ(memory->freed_records().collect_pending_free_pages(),
            (std::vector<PageNumber>{
                {0, 0, 0}, {0, 1, 0}, {0, 2, 0}, {0, 3, 0}, {0, 30, 0}, {0, 4, 0}, {0, 5, 0}}));
  const auto drained = memory->freed_records().drain_pending_frees();
  // Six ids (0 through 5) remain; the drained map is ordered by id, so its last key is 5.
  EXPECT_EQ(drained.size(), 6u);
  EXPECT_EQ(drained.rbegin()->first, 5u);
  EXPECT_TRUE(memory->freed_records().empty());
}

TEST(FreedPages, PagesOfNonDurableCommitsAcrossReleaseAndDurableCommit) {
  auto memory = fresh_store(std::make_shared<MemoryFile>(), small_options());
  ASSERT_NE(memory, nullptr);
  auto tracker = PageTracker::new_tracking();
  // Transaction 1, durable: page P.
  PageAllocator t1{memory};
  const PageNumber p = allocate_page(t1, PAGE, *tracker)->page_number();
  (void)t1.uncommitted->take_uncommitted_pages();
  ASSERT_TRUE(memory->commit(BtreeHeader{p, 0, 1}, std::nullopt, 1, false, ShrinkPolicy::Never));
  // Transaction 2, non-durable: pages Q and R.
  PageAllocator t2{memory};
  const PageNumber q = allocate_page(t2, PAGE, *tracker)->page_number();
  const PageNumber r = allocate_page(t2, PAGE, *tracker)->page_number();
  ASSERT_TRUE(memory->commit_non_durable(BtreeHeader{q, 0, 2}, std::nullopt, 2,
                                         t2.uncommitted->take_uncommitted_pages()));
  // Q is listed twice; the later checks show the records end up empty all the same.
  memory->freed_records().record_unpersisted_allocations(2, {q, r, q});
  // Transaction 3, non-durable, drops Q and P.
  memory->freed_records().record_pending_free(3, {q, p});
  PageAllocator t4{memory};
  EXPECT_EQ(memory->release_freed_pages(0, 3, t4), std::vector<uint64_t>{})
      << "id 3 is outside [0, 3)";
  // Id 3 falls in [0, 4), so its records are released and its id is returned.
  EXPECT_EQ(memory->release_freed_pages(0, 4, t4), std::vector<uint64_t>{3});
  // Q was never durable: freed now, its records gone; P waits for the next durable commit.
  EXPECT_FALSE(memory->freed_records().is_unpersisted(q));
  EXPECT_EQ(memory->freed_records().collect_pending_free_pages(), std::vector<PageNumber>{p});
  // Marking a page used succeeds only for a free one.
  EXPECT_TRUE(memory->mark_page_allocated(q).has_value()) << "Q is free again";
  EXPECT_FALSE(memory->mark_page_allocated(p).has_value()) << "P is still allocated";

  // R is claimed by the next durable transaction as its own allocation.
  claim_unpersisted_pages(t4, PageSet{r});
  EXPECT_TRUE(t4.uncommitted->uncommitted(r));
  EXPECT_FALSE(memory->freed_records().is_unpersisted(r));
  // With Q freed and R claimed, no transaction has unpersisted pages left.
  EXPECT_TRUE(memory->freed_records().take_unpersisted_by_txn().empty());
  EXPECT_FALSE(memory->freed_records().claim_unpersisted(r));

  ASSERT_TRUE(memory->commit(std::nullopt, std::nullopt, 4, false, ShrinkPolicy::Never));
  // The durable commit clears every freed-page record, including P's pending free.
  EXPECT_TRUE(memory->freed_records().empty());

  // The cleanup after a durable commit records its own pages only.
  PageAllocator cleanup{memory};
  const PageNumber s = allocate_page(cleanup, PAGE, *tracker)->page_number();
  const PageSet cleaned = cleanup.uncommitted->take_uncommitted_pages();
  memory->freed_records().record_cleanup_allocations(cleaned);
  ASSERT_TRUE(memory->commit_non_durable(std::nullopt, std::nullopt, 5, cleaned));
  EXPECT_TRUE(memory->freed_records().is_unpersisted(s));
  // Freeing an unpersisted cleanup page succeeds once and removes its record, so the second try
  // returns false.
  EXPECT_TRUE(memory->free_if_unpersisted(s, *tracker));
  EXPECT_TRUE(memory->freed_records().take_cleanup_allocations().empty()) << "claiming removed it";
  EXPECT_FALSE(memory->free_if_unpersisted(s, *tracker));
}

TEST(FreedPages, UnpersistedAllocationsByTransaction) {
  auto memory = fresh_store(std::make_shared<MemoryFile>(), small_options());
  ASSERT_NE(memory, nullptr);
  const PageNumber q{0, 1, 0};
  const PageNumber r{0, 2, 0};
  ASSERT_TRUE(memory->commit_non_durable(std::nullopt, std::nullopt, 2, PageSet{q, r}));
  memory->freed_records().record_unpersisted_allocations(2, {q, r});
  // An empty list makes no entry, so the map taken below holds only transaction 2.
  memory->freed_records().record_unpersisted_allocations(7, {});
  // Claiming Q takes it out of transaction 2's entry, leaving only R there.
  EXPECT_TRUE(memory->freed_records().claim_unpersisted(q));
  const auto by_txn = memory->freed_records().take_unpersisted_by_txn();
  ASSERT_EQ(by_txn.size(), 1u);
  EXPECT_EQ(by_txn.at(2), PageSet{r});
  EXPECT_TRUE(memory->freed_records().is_unpersisted(r))
      << "taking the map leaves the unpersisted set";
}

TEST(FreedPagesDeathTest, ClaimingAPageThatIsNotUnpersisted) {
  auto memory = fresh_store(std::make_shared<MemoryFile>(), small_options());
  ASSERT_NE(memory, nullptr);
  PageAllocator allocator{memory};
  // Claiming a page that was never recorded as unpersisted trips the assertion.
  EXPECT_DEATH(claim_unpersisted_pages(allocator, PageSet{PageNumber{0, 3, 0}}),
               "assertion failed: self.mem.claim_unpersisted\\(page\\)");
}

}  // namespace
}  // namespace vost
