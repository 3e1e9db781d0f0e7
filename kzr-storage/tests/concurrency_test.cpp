// Readers on several threads while one writer commits: every query answers from one committed
// state, so none of them fails while the chain grows beneath it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kzr/storage/queries.h"
#include "store_fixture.h"

namespace kzr::storage::test {
namespace {

// Four readers loop until the writer is done or they reach 100,000 rounds each. Every round reads
// the tip, then the block at its height, then the lock history, and each later read must be no
// older than the tip read first.
TEST(Concurrency, ReadersNeverSeeAHalfCommittedChain) {
  constexpr int kReaders = 4;
  constexpr uint64_t kExtensions = 60;
  constexpr int kMaxRounds = 100'000;
  const auto store = open_memory_store();
  ASSERT_NE(store, nullptr);
  FabricatedChain chain(*store);
  chain.extend(1);

  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<int> rounds{0};
  std::mutex first_failure_mutex;
  std::string first_failure;
  // Only the first failure's message is kept; the counter picks it, so later failures only count.
  // Returning from a reader ends that reader.
  const auto fail = [&](std::string what) {
    if (failures.fetch_add(1) == 0) {
      const std::lock_guard lock(first_failure_mutex);
      first_failure = std::move(what);
    }
  };

  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      for (int i = 0; i < kMaxRounds && !done.load(); ++i) {
        rounds.fetch_add(1);
        const auto tip = chain_tip(*store);
        if (!tip) return fail("chain_tip: " + store_error_fmt(tip.error()));
        const uint64_t height = tip->record.header.height;
        const auto block = block_at_height(*store, height);
        if (!block) return fail("block_at_height: " + store_error_fmt(block.error()));
        // The chain only grows here, so the block at a height read from the tip must still exist
        // and carry that tip's hash.
        if (!block->has_value() || (*block)->hash != tip->hash) {
          return fail("the tip's block at height " + std::to_string(height));
        }
        const auto history = history_by_lock(*store, kFabricatedLock, 5);
        if (!history) return fail("history_by_lock: " + store_error_fmt(history.error()));
        // The first history entry for the fabricated lock must be at the tip height read earlier
        // or above, so history never lags a tip already seen.
        if (history->empty() || history->front().height < height) {
          return fail("history older than the tip read before it");
        }
      }
    });
  }
  for (uint64_t i = 0; i < kExtensions; ++i) chain.extend(1);
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
  // More rounds than readers means at least one reader got past its first round.
  EXPECT_GT(rounds.load(), kReaders);
  // One block before the readers start plus 60 after gives height 61.
  EXPECT_EQ(must(chain_tip(*store)).record.header.height, kExtensions + 1);
}

}  // namespace
}  // namespace kzr::storage::test
