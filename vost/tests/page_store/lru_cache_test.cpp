#include "page_store/lru_cache.h"

#include <gtest/gtest.h>

namespace vost {
namespace {

std::optional<uint64_t> evicted_key(LruCache<int>& cache) {
  auto victim = cache.evict_next();
  if (!victim) return std::nullopt;
  return victim->first;
}

TEST(LruCacheTest, ReadEntriesGetASecondChance) {
  LruCache<int> cache;
  cache.insert(1, 10);
  cache.insert(2, 20);
  ASSERT_NE(cache.get(1), nullptr);
  EXPECT_EQ(evicted_key(cache), 2u);
  EXPECT_EQ(evicted_key(cache), 1u);  // its flag was cleared when it came up the first time
  EXPECT_EQ(evicted_key(cache), std::nullopt);
}

TEST(LruCacheTest, StalePairsAreSkipped) {
  LruCache<int> cache;
  cache.insert(1, 10);
  cache.insert(2, 20);
  EXPECT_EQ(cache.remove(1), 10);
  cache.insert(1, 11);
  EXPECT_EQ(evicted_key(cache), 2u);
  auto last = cache.evict_next();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->first, 1u);
  EXPECT_EQ(last->second, 11);
}

TEST(LruCacheTest, ReplacingKeepsThePlaceAndClearsTheFlag) {
  LruCache<int> cache;
  cache.insert(1, 10);
  cache.insert(2, 20);
  ASSERT_NE(cache.get(1), nullptr);
  EXPECT_EQ(cache.insert(1, 12), 10);
  EXPECT_EQ(cache.queue_len(), 2u);
  EXPECT_EQ(evicted_key(cache), 1u);  // still first, and no longer marked as read
}

TEST(LruCacheTest, EvictOnEmptyMapDropsStalePairs) {
  LruCache<int> cache;
  cache.insert(1, 10);
  cache.insert(2, 20);
  cache.remove(1);
  cache.remove(2);
  EXPECT_EQ(cache.evict_next(), std::nullopt);
  EXPECT_EQ(cache.queue_len(), 0u);
}

TEST(LruCacheTest, RemoveCompactsAtMostTwoFrontPairs) {
  LruCache<int> cache;
  for (int k = 100; k < 115; ++k) cache.insert(k, k);
  for (int k = 0; k < 10; ++k) cache.insert(k, k);
  for (int k = 100; k < 112; ++k) cache.remove(k);
  EXPECT_EQ(cache.size(), 13u);
  EXPECT_EQ(cache.queue_len(), 25u);  // 26 is not below 25: no compaction yet
  cache.remove(112);
  EXPECT_EQ(cache.queue_len(), 23u);  // two stale front pairs dropped, no more
  cache.remove(113);
  EXPECT_EQ(cache.queue_len(), 21u);
  // Live pairs moved to the back by compaction keep the entries evictable in order.
  cache.remove(114);
  for (uint64_t k = 0; k < 10; ++k) EXPECT_EQ(evicted_key(cache), k);
}

}  // namespace
}  // namespace vost
