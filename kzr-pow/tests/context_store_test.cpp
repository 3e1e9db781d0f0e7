#include "kzr/pow/context_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <expected>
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
  for (uint8_t b = 1; b <= 4; ++b) ASSERT_EQ(s.get(key(b))->build, b);
  EXPECT_EQ(s.store_.keys(), (std::vector<Key>{key(2), key(3), key(4)}));
  const auto again = s.get(key(1));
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

TEST(ContextStore, AKeyStoredDuringTheBuildIsNotStoredTwice) {
  // The build runs outside the lock; here another caller stores the same key meanwhile.
  ContextStore<FakeContext> store(3);
  using Result = std::expected<FakeContext, FakeError>;
  const auto outer = store.get_or_build(key(9), [&]() -> Result {
    const auto inner = store.get_or_build(key(9), []() -> Result {
      return FakeContext{key(9), 1};
    });
    EXPECT_EQ(inner->build, 1);
    return FakeContext{key(9), 2};
  });
  EXPECT_EQ(outer->build, 2);  // the caller gets its own build back
  EXPECT_EQ(store.keys(), std::vector<Key>{key(9)});
  const auto stored = store.get_or_build(key(9), []() -> Result { return FakeContext{key(9), 3}; });
  EXPECT_EQ(stored->build, 1);
}

TEST(ContextStore, ConcurrentCallersNeverHoldAKeyTwice) {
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
        const Key k = key(static_cast<uint8_t>(rng() % 5));
        const auto got = store.get_or_build(k, [&]() -> std::expected<FakeContext, FakeError> {
          return FakeContext{k, ++builds};
        });
        if (!got || got->key_bytes != k) ++wrong_key;
        const auto keys = store.keys();
        if (keys.size() > 3 || std::set<Key>(keys.begin(), keys.end()).size() != keys.size()) {
          ++wrong_key;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong_key.load(), 0);
  EXPECT_EQ(store.keys().size(), 3U);
}

}  // namespace
}  // namespace kzr::pow
