#include "page_store/cached_file.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>

#include "page_store/page.h"
#include "vost/testing/fault_backend.h"
#include "vost/testing/memory_backend.h"

namespace vost {
namespace {

constexpr uint64_t PAGE = 4096;
// Offsets that share read and write stripe 0.
constexpr uint64_t SAME_STRIPE = READ_CACHE_STRIPES * PAGE;

struct Op {
  char kind;  // 'r' read, 'w' write, 's' sync, 'l' set_len
  uint64_t offset;
  uint64_t len;
  friend bool operator==(const Op&, const Op&) = default;
};

// A memory backend that records every data call.
class CountingBackend final : public StorageBackend {
 public:
  struct Log {
    std::mutex mutex;
    std::vector<Op> ops;
    std::vector<Op> take() {
      const std::lock_guard guard(mutex);
      return std::exchange(ops, {});
    }
    size_t count(char kind) {
      const std::lock_guard guard(mutex);
      return static_cast<size_t>(
          std::count_if(ops.begin(), ops.end(), [kind](const Op& op) { return op.kind == kind; }));
    }
  };

  CountingBackend(std::shared_ptr<testing::MemoryFile> file, std::shared_ptr<Log> log)
      : inner_(std::move(file)), log_(std::move(log)) {}

  std::expected<uint64_t, BackendError> len() override { return inner_.len(); }
  std::expected<void, BackendError> read(uint64_t offset, std::span<uint8_t> buffer) override {
    record({'r', offset, buffer.size()});
    return inner_.read(offset, buffer);
  }
  std::expected<void, BackendError> set_len(uint64_t length) override {
    record({'l', length, 0});
    return inner_.set_len(length);
  }
  std::expected<void, BackendError> sync_data() override {
    record({'s', 0, 0});
    return inner_.sync_data();
  }
  std::expected<void, BackendError> write(uint64_t offset,
                                          std::span<const uint8_t> bytes) override {
    record({'w', offset, bytes.size()});
    return inner_.write(offset, bytes);
  }
  std::expected<void, BackendError> close() override { return inner_.close(); }
  std::expected<bool, BackendError> try_lock_exclusive(const LockRange& r) override {
    return inner_.try_lock_exclusive(r);
  }
  std::expected<bool, BackendError> try_lock_shared(const LockRange& r) override {
    return inner_.try_lock_shared(r);
  }
  std::expected<void, BackendError> lock_exclusive(const LockRange& r) override {
    return inner_.lock_exclusive(r);
  }
  std::expected<void, BackendError> lock_shared(const LockRange& r) override {
    return inner_.lock_shared(r);
  }
  std::expected<void, BackendError> unlock(const LockRange& r) override { return inner_.unlock(r); }
  std::expected<bool, BackendError> probe_lock(const LockRange& r) override {
    return inner_.probe_lock(r);
  }

 private:
  void record(Op op) {
    const std::lock_guard guard(log_->mutex);
    log_->ops.push_back(op);
  }
  testing::MemoryBackend inner_;
  std::shared_ptr<Log> log_;
};

// A file of `pages` pages where page k is filled with the byte k + 1.
std::vector<uint8_t> numbered_pages(size_t pages) {
  std::vector<uint8_t> bytes(pages * PAGE);
  for (size_t k = 0; k < pages; ++k) {
    std::fill_n(bytes.begin() + static_cast<ptrdiff_t>(k * PAGE), PAGE,
                static_cast<uint8_t>(k + 1));
  }
  return bytes;
}

class CachedFileTest : public ::testing::Test {
 protected:
  void open(uint64_t budget_pages, size_t file_pages = 1000) {
    file_ = std::make_shared<testing::MemoryFile>(numbered_pages(file_pages));
    log_ = std::make_shared<CountingBackend::Log>();
    cache_ = std::make_unique<PagedCachedFile>(std::make_unique<CountingBackend>(file_, log_), PAGE,
                                               budget_pages * PAGE);
  }
  PageBuffer read(uint64_t offset, ReadHint hint = ReadHint::Committed) {
    auto buffer = cache_->cached_read(offset, PAGE, hint);
    EXPECT_TRUE(buffer.has_value());
    return buffer ? *buffer : nullptr;
  }
  void write_page(uint64_t offset, uint8_t value) {
    auto page = cache_->cached_write(offset, PAGE, true);
    ASSERT_TRUE(page.has_value()) << to_string(page.error());
    std::fill(page->bytes_mut().begin(), page->bytes_mut().end(), value);
  }

  std::shared_ptr<testing::MemoryFile> file_;
  std::shared_ptr<CountingBackend::Log> log_;
  std::unique_ptr<PagedCachedFile> cache_;
};

TEST_F(CachedFileTest, ReadHitsShareTheCachedBuffer) {
  open(16);
  const PageBuffer first = read(3 * PAGE);
  const PageBuffer second = read(3 * PAGE);
  EXPECT_EQ(first.get(), second.get());  // no copy
  EXPECT_EQ((*first)[0], 4);
  EXPECT_EQ(log_->take(), (std::vector<Op>{{'r', 3 * PAGE, PAGE}}));
  EXPECT_EQ(cache_->read_cache_bytes(), PAGE);
}

TEST_F(CachedFileTest, EvictionGivesReadPagesASecondChance) {
  open(2);
  read(1 * SAME_STRIPE);  // A
  read(2 * SAME_STRIPE);  // B
  read(1 * SAME_STRIPE);  // A again: marked as read
  log_->take();
  read(3 * SAME_STRIPE);  // C is over budget: B goes, A stays
  EXPECT_EQ(cache_->read_cache_bytes(), 2 * PAGE);
  read(1 * SAME_STRIPE);
  EXPECT_EQ(log_->count('r'), 1u);  // only C came from the file
  read(2 * SAME_STRIPE);
  EXPECT_EQ(log_->count('r'), 2u);  // B had been evicted
}

TEST_F(CachedFileTest, DirtyPagesAreServedFromTheWriteBufferUntilFlushed) {
  open(16);
  write_page(5 * PAGE, 0xAB);
  const PageBuffer dirty = read(5 * PAGE, ReadHint::MaybeDirty);
  EXPECT_EQ((*dirty)[0], 0xAB);
  EXPECT_EQ(cache_->read_cache_bytes(), 0u);
  EXPECT_TRUE(log_->take().empty());

  // A reader that knows the page is committed sees the file while nothing committed is buffered.
  const PageBuffer committed = read(5 * PAGE, ReadHint::Committed);
  EXPECT_EQ((*committed)[0], 6);
  log_->take();

  ASSERT_TRUE(cache_->flush().has_value());
  EXPECT_EQ(log_->take(), (std::vector<Op>{{'w', 5 * PAGE, PAGE}, {'s', 0, 0}}));
  EXPECT_EQ(cache_->write_buffer_bytes(), 0u);
  const PageBuffer after = read(5 * PAGE, ReadHint::Committed);
  EXPECT_EQ((*after)[0], 0xAB);
  EXPECT_EQ(after.get(), dirty.get());  // the written buffer moved into the read cache
  EXPECT_TRUE(log_->take().empty());
}

TEST_F(CachedFileTest, FlushWritesEveryDirtyPageThenSyncs) {
  open(64);
  ASSERT_TRUE(cache_->flush().has_value());
  EXPECT_EQ(log_->take(), (std::vector<Op>{{'s', 0, 0}}));  // an empty flush still syncs
  for (uint64_t k = 1; k <= 5; ++k) write_page(k * 7 * PAGE, static_cast<uint8_t>(k));
  ASSERT_TRUE(cache_->flush().has_value());
  const auto ops = log_->take();
  ASSERT_EQ(ops.size(), 6u);
  EXPECT_EQ(ops.back(), (Op{'s', 0, 0}));
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(ops[i].kind, 'w');
  const auto bytes = file_->bytes();
  for (uint64_t k = 1; k <= 5; ++k) EXPECT_EQ(bytes[k * 7 * PAGE], k);
}

TEST_F(CachedFileTest, WriteBufferSpillsOnlyTheExcessOverHalfTheBudget) {
  open(8);  // the write buffer may hold 4 pages
  for (uint64_t k = 1; k <= 4; ++k) write_page(k * PAGE, static_cast<uint8_t>(0x10 + k));
  EXPECT_TRUE(log_->take().empty());
  EXPECT_EQ(cache_->write_buffer_bytes(), 4 * PAGE);
  write_page(10 * PAGE, 0x20);
  const auto ops = log_->take();
  // One page spilled: the first one met going through the stripes after the new page's own
  // (stripes are offset mod 131: pages 1 to 4 sit in stripes 35, 70, 105 and 9, page 10 in 88).
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0], (Op{'w', 3 * PAGE, PAGE}));
  EXPECT_EQ(file_->bytes()[3 * PAGE], 0x13);
  EXPECT_EQ(cache_->write_buffer_bytes(), 4 * PAGE);
  // The spilled page is gone from the buffer; the rest reach the file at the flush.
  ASSERT_TRUE(cache_->flush().has_value());
  EXPECT_EQ(log_->count('w'), 4u);
  EXPECT_EQ(file_->bytes()[10 * PAGE], 0x20);
}

TEST_F(CachedFileTest, SpillSkipsPagesCheckedOutForWriting) {
  open(2);  // the write buffer may hold 1 page
  auto held = cache_->cached_write(1 * SAME_STRIPE, PAGE, true);
  ASSERT_TRUE(held.has_value());
  // Over budget, but the only other page is checked out: nothing can be spilled.
  auto second = cache_->cached_write(2 * SAME_STRIPE, PAGE, true);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(log_->count('w'), 0u);
  EXPECT_EQ(cache_->write_buffer_bytes(), 2 * PAGE);
}

TEST_F(CachedFileTest, WritingACachedPageTakesItsBuffer) {
  open(16);
  const PageBuffer cached = read(9 * PAGE);
  const uint8_t* bytes = cached->data();
  log_->take();
  {
    auto page = cache_->cached_write(9 * PAGE, PAGE, false);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->bytes().data(), bytes);
    EXPECT_EQ(page->bytes()[0], 10);
  }
  EXPECT_TRUE(log_->take().empty());
  EXPECT_EQ(cache_->read_cache_bytes(), 0u);
  EXPECT_EQ(cache_->write_buffer_bytes(), PAGE);
}

TEST_F(CachedFileTest, CancelledPageBufferIsReusedOnlyWhenNothingHoldsIt) {
  open(64);
  const uint8_t* first = nullptr;
  {
    auto page = cache_->cached_write(5 * PAGE, PAGE, true);
    ASSERT_TRUE(page.has_value());
    first = page->bytes().data();
  }
  cache_->cancel_pending_write(5 * PAGE);
  {
    auto page = cache_->cached_write(6 * PAGE, PAGE, true);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->bytes().data(), first);  // the spare, with its old bytes
  }
  // A buffer a reader still holds is never handed out again.
  const PageBuffer held = read(6 * PAGE, ReadHint::MaybeDirty);
  cache_->cancel_pending_write(6 * PAGE);
  auto page = cache_->cached_write(7 * PAGE, PAGE, true);
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(page->bytes().data(), held->data());
}

TEST_F(CachedFileTest, PageReadBackAfterASpillIsNotKeptInMemory) {
  open(2);  // the write buffer may hold 1 page
  {
    auto page = cache_->cached_write(1 * SAME_STRIPE, PAGE, true);
    ASSERT_TRUE(page.has_value());
    EXPECT_TRUE(page->kept_in_memory());
  }
  {
    auto page = cache_->cached_write(1 * SAME_STRIPE, PAGE, false);
    ASSERT_TRUE(page.has_value());
    EXPECT_TRUE(page->kept_in_memory());  // still the buffer written in memory
  }
  write_page(2 * SAME_STRIPE, 0x22);  // spills the first page
  ASSERT_EQ(log_->count('w'), 1u);
  for (int again = 0; again < 2; ++again) {
    auto page = cache_->cached_write(1 * SAME_STRIPE, PAGE, false);
    ASSERT_TRUE(page.has_value());
    EXPECT_FALSE(page->kept_in_memory());  // its bytes came from the file
  }
  {
    auto page = cache_->cached_write(1 * SAME_STRIPE, PAGE, true);  // allocated anew
    ASSERT_TRUE(page.has_value());
    EXPECT_TRUE(page->kept_in_memory());
  }
}

TEST_F(CachedFileTest, DroppedPageMutKeepsItsBytesInTheWriteBuffer) {
  open(16);
  {
    auto page = cache_->cached_write(4 * PAGE, PAGE, true);
    ASSERT_TRUE(page.has_value());
    PageMut mut(std::move(*page), PageNumber{0, 3, 0});
    mut.bytes_mut()[0] = 0x5A;
  }
  {
    auto again = cache_->cached_write(4 * PAGE, PAGE, false);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->bytes()[0], 0x5A);
  }
  EXPECT_TRUE(log_->take().empty());
  ASSERT_TRUE(cache_->flush().has_value());
  EXPECT_EQ(file_->bytes()[4 * PAGE], 0x5A);
}

// A page of several blocks whose holder said where its used bytes end reaches the file only up to
// the block holding the last used byte; what the file held past that stays. Any later checkout
// without the limit, or a cancelled write, gives the whole page again.
TEST_F(CachedFileTest, LimitedPageReachesTheFileOnlyUpToItsLastUsedBlock) {
  constexpr uint64_t kAt = 8 * PAGE;
  constexpr uint64_t kLen = 4 * PAGE;
  struct Case {
    const char* name;
    std::optional<uint64_t> used;
    std::function<void(PagedCachedFile&)> then;
    uint64_t written;
  };
  const Case cases[] = {
      {"used ends in the second block", PAGE + 1, nullptr, 2 * PAGE},
      {"used ends on a block boundary", 2 * PAGE, nullptr, 2 * PAGE},
      {"used ends in the first byte", 1, nullptr, PAGE},
      {"used covers the page", kLen + 1, nullptr, kLen},
      {"no limit", std::nullopt, nullptr, kLen},
      {"checked out again without a limit", PAGE + 1,
       [](PagedCachedFile& cache) {
         ASSERT_TRUE(cache.cached_write(kAt, kLen, false).has_value());
       },
       kLen},
      {"cancelled and allocated again", PAGE + 1,
       [](PagedCachedFile& cache) {
         cache.cancel_pending_write(kAt);
         ASSERT_TRUE(cache.cached_write(kAt, kLen, true).has_value());
       },
       kLen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open(64);
    {
      auto page = cache_->cached_write(kAt, kLen, true);
      ASSERT_TRUE(page.has_value());
      std::fill(page->bytes_mut().begin(), page->bytes_mut().end(), 0xC5);
      if (c.used) page->limit_written_length(*c.used);
    }
    if (c.then) {
      ASSERT_NO_FATAL_FAILURE(c.then(*cache_));
    }
    ASSERT_TRUE(cache_->flush().has_value());
    EXPECT_EQ(log_->take(), (std::vector<Op>{{'w', kAt, c.written}, {'s', 0, 0}}));
    const auto bytes = file_->bytes();
    EXPECT_EQ(bytes[kAt + c.written - 1], 0xC5);
    if (c.written < kLen) {
      EXPECT_EQ(bytes[kAt + c.written], 8 + c.written / PAGE + 1);
    }
    // The buffer in memory stays whole: the read cache serves every byte the holder wrote.
    auto cached = cache_->cached_read(kAt, kLen, ReadHint::Committed);
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ((**cached)[kLen - 1], 0xC5);
    EXPECT_TRUE(log_->take().empty());
  }
}

TEST_F(CachedFileTest, SpilledLimitedPageReachesTheFileOnlyUpToItsLastUsedBlock) {
  open(8);  // the write buffer may hold 4 pages
  {
    auto page = cache_->cached_write(8 * PAGE, 4 * PAGE, true);
    ASSERT_TRUE(page.has_value());
    page->limit_written_length(PAGE + 1);
  }
  write_page(20 * PAGE, 0x20);  // one page over half the budget: the large page spills
  EXPECT_EQ(log_->take(), (std::vector<Op>{{'w', 8 * PAGE, 2 * PAGE}}));
}

TEST_F(CachedFileTest, CommittedPagesInTheWriteBufferReachTheReadCache) {
  open(16);
  write_page(6 * PAGE, 0x66);
  cache_->set_committed_pages_buffered();
  const PageBuffer page = read(6 * PAGE, ReadHint::Committed);
  EXPECT_EQ((*page)[0], 0x66);
  EXPECT_EQ(cache_->read_cache_bytes(), PAGE);
  EXPECT_TRUE(log_->take().empty());
}

TEST_F(CachedFileTest, ResizeDropsPagesPastTheNewEndWithoutWriting) {
  open(16, 20);
  read(2 * PAGE);
  read(10 * PAGE);
  write_page(3 * PAGE, 1);
  write_page(12 * PAGE, 2);
  ASSERT_TRUE(cache_->resize(30 * PAGE).has_value());  // growing touches no cache
  EXPECT_EQ(cache_->read_cache_bytes(), 2 * PAGE);
  EXPECT_EQ(cache_->write_buffer_bytes(), 2 * PAGE);
  log_->take();
  ASSERT_TRUE(cache_->resize(10 * PAGE + 100).has_value());  // page 10 straddles the end
  EXPECT_EQ(cache_->read_cache_bytes(), PAGE);
  EXPECT_EQ(cache_->write_buffer_bytes(), PAGE);
  EXPECT_EQ(log_->take(), (std::vector<Op>{{'l', 10 * PAGE + 100, 0}}));
}

TEST(CachedFileFailureTest, AFailedWriteMakesEveryLaterCallFailUntilReopen) {
  auto disk = std::make_shared<testing::SimulatedDisk>(numbered_pages(8));
  PagedCachedFile cache(std::make_unique<testing::FaultInjectingBackend>(disk), PAGE, 64 * PAGE);
  const PageBuffer hit = *cache.cached_read(PAGE, PAGE, ReadHint::Committed);
  disk->fail_write(1);
  {
    auto page = cache.cached_write(2 * PAGE, PAGE, true);
    ASSERT_TRUE(page.has_value());
  }
  const auto flushed = cache.flush();
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(flushed.error().kind(), StorageError::Kind::Io);
  EXPECT_TRUE(cache.io_failed());

  const std::string sticky = "Previous I/O error occurred. Please close and re-open the database.";
  EXPECT_EQ(to_string(cache.raw_file_len().error()), sticky);
  EXPECT_EQ(to_string(cache.checked_sync().error()), sticky);
  EXPECT_EQ(to_string(cache.flush().error()), sticky);  // the disk would accept it now
  EXPECT_EQ(to_string(cache.cached_read(5 * PAGE, PAGE, ReadHint::Committed).error()), sticky);
  EXPECT_EQ(to_string(cache.resize(PAGE).error()), sticky);
  EXPECT_EQ(to_string(cache.try_lock_shared(LockRange::byte(1)).error()), sticky);
  // Work that needs no backend call still succeeds.
  EXPECT_EQ(cache.cached_read(PAGE, PAGE, ReadHint::Committed)->get(), hit.get());

  PagedCachedFile reopened(std::make_unique<testing::FaultInjectingBackend>(disk), PAGE, 64 * PAGE);
  EXPECT_EQ(reopened.raw_file_len().value(), 8 * PAGE);
  EXPECT_TRUE(reopened.flush().has_value());
}

TEST(CachedFileFailureTest, FailedSpillKeepsThePageAndFailsTheWrite) {
  auto disk = std::make_shared<testing::SimulatedDisk>(numbered_pages(8));
  PagedCachedFile cache(std::make_unique<testing::FaultInjectingBackend>(disk), PAGE, 2 * PAGE);
  { ASSERT_TRUE(cache.cached_write(1 * PAGE, PAGE, true).has_value()); }
  disk->fail_write(1);
  const auto second = cache.cached_write(2 * PAGE, PAGE, true);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), StorageError::Kind::Io);
  EXPECT_EQ(cache.write_buffer_bytes(), PAGE);  // page 1 is still buffered, page 2 not counted
  EXPECT_EQ(cache.cached_read(1 * PAGE, PAGE, ReadHint::MaybeDirty)->get()->at(0), 0);
}

TEST(CachedFileFailureTest, CloseFailsLaterCallsWithDatabaseClosed) {
  PagedCachedFile cache(std::make_unique<testing::MemoryBackend>(), PAGE, 64 * PAGE);
  { ASSERT_TRUE(cache.cached_write(0, PAGE, true).has_value()); }
  ASSERT_TRUE(cache.close().has_value());
  EXPECT_EQ(to_string(cache.raw_file_len().error()), "Database has been closed");
  EXPECT_EQ(cache.write_buffer_bytes(), 0u);
}

}  // namespace
}  // namespace vost
