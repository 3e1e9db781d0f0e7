/*
 * Checks the page tracker and the page handles over a paged cache. A tracker records inserted and
 * removed page numbers while tracking, hands back the set that is left at `close`, ignores
 * everything after `reset`, and aborts on a duplicate insert, on a remove of an absent page or on
 * use after close. A page checked out for writing blocks reads, flushes, a second checkout and
 * shrinking of the cache, and a reader keeps the bytes it saw after the page is rewritten.
 */
#include "page_store/page.h"

#include <gtest/gtest.h>

#include "vost/testing/memory_backend.h"

namespace vost {
namespace {

constexpr uint64_t PAGE = 4096;

// Page {0, 1, 0} is inserted and then removed, so only {0, 2, 1} reaches the set `close` returns;
// the second tracker shows that an insert cancelled by its remove leaves nothing.
TEST(PageTrackerTest, AllocateAndFreeLeavesNothing) {
  auto tracker = PageTracker::new_tracking();
  tracker->insert({0, 1, 0});
  tracker->insert({0, 2, 1});
  EXPECT_FALSE(tracker->is_empty());
  tracker->remove({0, 1, 0});
  const auto left = tracker->close();
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(*left, (PageSet{{0, 2, 1}}));
  EXPECT_EQ(tracker->state(), PageTracker::State::Closed);

  auto empty = PageTracker::new_tracking();
  empty->insert({1, 1, 0});
  empty->remove({1, 1, 0});
  EXPECT_TRUE(empty->is_empty());
  EXPECT_TRUE(empty->close()->empty());
}

// After `reset` the tracker is NotTracking, so the insert made before it is dropped and later
// inserts and removes have no effect; in tracking mode the stray remove of page 9 would abort, as
// the death test below shows.
TEST(PageTrackerTest, ResetStopsRecording) {
  auto tracker = PageTracker::new_tracking();
  tracker->insert({0, 7, 0});
  tracker->reset();
  EXPECT_TRUE(tracker->is_empty());
  tracker->insert({0, 8, 0});
  tracker->remove({0, 9, 0});  // never inserted: ignored while not tracking
  EXPECT_TRUE(tracker->is_empty());
  EXPECT_TRUE(tracker->close()->empty());
  // A closed tracker can be reset and then ignores everything.
  tracker->reset();
  tracker->insert({0, 8, 0});
  EXPECT_EQ(tracker->state(), PageTracker::State::NotTracking);
}

TEST(PageTrackerDeathTest, BrokenInvariantsAreFatal) {
  // Each block must abort with a message that matches the pattern; the parentheses are escaped
  // because the pattern is a regular expression.
  EXPECT_DEATH(
      {
        auto t = PageTracker::new_tracking();
        t->insert({0, 1, 0});
        t->insert({0, 1, 0});
      },
      "assertion failed: x.insert\\(page\\)");
  EXPECT_DEATH(PageTracker::new_tracking()->remove({0, 1, 0}), "assertion failed: x.remove");
  EXPECT_DEATH(PageTracker::new_closed()->insert({0, 1, 0}), "Page tracker is closed");
  EXPECT_DEATH(
      {
        auto t = PageTracker::new_tracking();
        (void)t->close();
        (void)t->close();
      },
      "Page tracker is closed");
}

TEST(PageHandleDeathTest, ChangingAPageWhileAReaderHoldsItIsFatal) {
  // The page is made writable while `reader` still shares its buffer, so asking for mutable bytes
  // aborts.
  EXPECT_DEATH(
      {
        PagedCachedFile cache(std::make_unique<testing::MemoryBackend>(), PAGE, 64 * PAGE);
        auto written = cache.cached_write(PAGE, PAGE, true);
        const PageImpl reader(written->buffer(), PageNumber{0, 0, 0});
        PageMut page(std::move(*written), PageNumber{0, 0, 0});
        page.bytes_mut()[0] = 1;
      },
      "another handle holds its buffer");
}

TEST(PageHandleDeathTest, CheckedOutPagesCannotBeReadFlushedOrWrittenAgain) {
  // The handle stays in `page` until the lambda returns, so the page is still checked out when
  // `action` runs.
  const auto with_checked_out_page = [](auto&& action) {
    auto file = std::make_shared<testing::MemoryFile>(std::vector<uint8_t>(4 * PAGE));
    PagedCachedFile cache(std::make_unique<testing::MemoryBackend>(file), PAGE, 64 * PAGE);
    auto page = cache.cached_write(PAGE, PAGE, true);
    action(cache);
  };
  EXPECT_DEATH(with_checked_out_page([](PagedCachedFile& c) {
                 (void)c.cached_read(PAGE, PAGE, ReadHint::MaybeDirty);
               }),
               "checked out");
  EXPECT_DEATH(with_checked_out_page([](PagedCachedFile& c) { (void)c.flush(); }), "checked out");
  EXPECT_DEATH(
      with_checked_out_page([](PagedCachedFile& c) { (void)c.cached_write(PAGE, PAGE, true); }),
      "checked out for writing twice");
  EXPECT_DEATH(with_checked_out_page([](PagedCachedFile& c) { (void)c.resize(0); }),
               "Cannot shrink with writable pages outstanding");
  // The offset 100 is not a multiple of the page size, and the abort expected here is the
  // alignment check.
  EXPECT_DEATH(
      with_checked_out_page([](PagedCachedFile& c) { (void)c.cached_write(100, PAGE, true); }),
      "offset % page_size == 0");
}

TEST(PageHandleTest, ReadersKeepTheirBytesAfterThePageIsRewritten) {
  auto file = std::make_shared<testing::MemoryFile>(std::vector<uint8_t>(4 * PAGE, 7));
  PagedCachedFile cache(std::make_unique<testing::MemoryBackend>(file), PAGE, 64 * PAGE);
  const PageImpl old(*cache.cached_read(PAGE, PAGE, ReadHint::Committed), PageNumber{0, 0, 0});
  // `old` holds its own handle to the buffer it read, so dropping the cached range does not take
  // its bytes away.
  cache.invalidate_cache(PAGE, PAGE);
  {
    auto page = cache.cached_write(PAGE, PAGE, true);
    ASSERT_TRUE(page.has_value());
    page->bytes_mut()[0] = 9;  // a fresh buffer: the reader's is not shared
  }
  EXPECT_EQ(old.bytes()[0], 7);
  EXPECT_EQ(old.page_number(), (PageNumber{0, 0, 0}));
  EXPECT_EQ((*cache.cached_read(PAGE, PAGE, ReadHint::MaybeDirty))->at(0), 9);
}

}  // namespace
}  // namespace vost
