/*
 * Tests ContextStore with a fake context whose build number shows which call built it. They check
 * several things. The store keeps a fixed number of keys and evicts in insertion order even after
 * hits. A failed build stores nothing. Callers of a key being built wait for that build, and one
 * of them rebuilds after a failure. Concurrent random use never holds a key twice or returns a
 * context for another key.
 */
#include "kzr/pow/context_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace kzr::pow {
namespace {

// Stands in for a RandomX context: a key and the number of the build that made it.
struct FakeContext {
  std::vector<uint8_t> key_bytes;
  int build = 0;
  [[nodiscard]] std::span<const uint8_t> key() const { return key_bytes; }
};

enum class FakeError { Failed };

using Key = std::vector<uint8_t>;

// Counts builds in a plain int, so it is for single-threaded tests only.
class CountingStore {
 public:
  explicit CountingStore(size_t capacity) : store_(capacity) {}

  std::expected<FakeContext, FakeError> get(const Key& key) {
    return store_.get_or_build(key, [&]() -> std::expected<FakeContext, FakeError> {
      return FakeContext{key, ++builds_};
    });
  }

  ContextStore<FakeContext> store_;
  int builds_ = 0;
};

Key key(uint8_t b) { return Key(32, b); }

TEST(ContextStore, KeepsTheLastThreeInsertedAndRebuildsAnEvictedKey) {
  CountingStore s(3);
  // Capacity 3 and four keys: key 1 is evicted. keys() lists the oldest first.
  for (uint8_t b = 1; b <= 4; ++b) ASSERT_EQ(s.get(key(b))->build, b);
  EXPECT_EQ(s.store_.keys(), (std::vector<Key>{key(2), key(3), key(4)}));
  const auto again = s.get(key(1));
  // The evicted key is built anew as build 5, which pushes out key 2, now the oldest.
  EXPECT_EQ(again->build, 5);
  EXPECT_EQ(s.store_.keys(), (std::vector<Key>{key(3), key(4), key(1)}));
}

TEST(ContextStore, AHitReturnsTheStoredContextWithoutReordering) {
  CountingStore s(3);
  for (uint8_t b = 1; b <= 3; ++b) ASSERT_TRUE(s.get(key(b)));
  const auto hit = s.get(key(1));
  EXPECT_EQ(hit->build, 1);
  EXPECT_EQ(s.builds_, 3);
  // Key 1 was just used, but it was inserted first, so it is the one evicted.
  ASSERT_TRUE(s.get(key(4)));
  EXPECT_EQ(s.store_.keys(), (std::vector<Key>{key(2), key(3), key(4)}));
}

TEST(ContextStore, AFailedBuildStoresNothing) {
  ContextStore<FakeContext> store(3);
  const auto failed = store.get_or_build(key(7), []() -> std::expected<FakeContext, FakeError> {
    return std::unexpected(FakeError::Failed);
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), FakeError::Failed);
  EXPECT_TRUE(store.keys().empty());
}

// Polls `done` until it holds; false after two minutes, a bound that only catches a hang.
bool eventually(const std::function<bool()>& done) {
  // A steady clock, so a change to the wall clock cannot cut the wait short or stretch it.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(ContextStore, CallersOfAKeyBeingBuiltWaitForThatBuild) {
  // The first build is held until two more callers wait for the same key. When it succeeds they
  // share it; when it fails, one of them builds the key anew and the other shares that build.
  for (const bool first_fails : {false, true}) {
    SCOPED_TRACE(first_fails);
    ContextStore<FakeContext> store(3);
    using Result = std::expected<FakeContext, FakeError>;
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<int> builds{0};
    const auto get = [&] {
      return store.get_or_build(key(9), [&]() -> Result {
        // The build is counted before it blocks, so the test can see that the first build has
        // started.
        const int build = ++builds;
        released.wait();
        if (build == 1 && first_fails) return std::unexpected(FakeError::Failed);
        return FakeContext{key(9), build};
      });
    };
    Result results[3] = {std::unexpected(FakeError::Failed), std::unexpected(FakeError::Failed),
                         std::unexpected(FakeError::Failed)};
    std::vector<std::thread> threads;
    threads.emplace_back([&] { results[0] = get(); });
    // Thread 0 must be the builder before the other two callers start.
    ASSERT_TRUE(eventually([&] { return builds.load() == 1; }));
    threads.emplace_back([&] { results[1] = get(); });
    threads.emplace_back([&] { results[2] = get(); });
    // The result is kept and the build released regardless. Asserting here would leave threads
    // blocked and still joinable.
    const bool both_wait = eventually([&] { return store.waiting() == 2; });
    release.set_value();
    for (auto& thread : threads) thread.join();
    // Checked only after the joins, since a still joinable thread ends the process when destroyed.
    ASSERT_TRUE(both_wait);
    EXPECT_EQ(builds.load(), first_fails ? 2 : 1);
    EXPECT_EQ(results[0].has_value(), !first_fails);
    const int shared = first_fails ? 2 : 1;
    // After a failure, results 1 and 2 share build 2. Otherwise all three share build 1.
    for (const Result* r = first_fails ? &results[1] : &results[0]; r != std::end(results); ++r) {
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ((*r)->build, shared);
    }
    EXPECT_EQ(store.keys(), std::vector<Key>{key(9)});
    EXPECT_EQ(store.waiting(), 0U);
  }
}

TEST(ContextStore, ConcurrentCallersNeverHoldAKeyTwice) {
  // A fixed seed, traced on failure, makes each thread's key sequence reproducible.
  const uint64_t seed = 20261214;
  SCOPED_TRACE(seed);
  ContextStore<FakeContext> store(3);
  std::atomic<int> builds{0};
  std::atomic<int> wrong_key{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(seed + static_cast<uint64_t>(t));
      for (int i = 0; i < 300; ++i) {
        // Five keys against capacity 3 force evictions and rebuilds while other threads read.
        const Key k = key(static_cast<uint8_t>(rng() % 5));
        const auto got = store.get_or_build(k, [&]() -> std::expected<FakeContext, FakeError> {
          return FakeContext{k, ++builds};
        });
        if (!got || got->key_bytes != k) ++wrong_key;
        const auto keys = store.keys();
        // At most three keys, none twice.
        if (keys.size() > 3 || std::set<Key>(keys.begin(), keys.end()).size() != keys.size()) {
          ++wrong_key;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong_key.load(), 0);
  // Many draws over five keys are expected to leave the store full.
  EXPECT_EQ(store.keys().size(), 3U);
}

}  // namespace
}  // namespace kzr::pow
