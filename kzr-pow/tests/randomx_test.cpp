/*
 * Tests the RandomX proof-of-work layer. It covers the seed-height schedule, the split of dataset
 * items over threads, the retry without the JIT flag, error classification, the big-endian
 * comparison of a hash with its target, and hashing against known answers. Hashing tests share the
 * one store from `shared_store`, so each key's light cache is built once and reused across tests
 * and threads. Known answers come from `load_randomx_vectors`.
 */
#include "kzr/pow/randomx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "jit_fallback.h"
#include "kzr/crypto/hex.h"
#include "randomx_vectors.h"

namespace kzr::pow {
namespace {

// Item total for the split tests: 34'078'719 / 3 is exactly 11'359'573, so the three-way split has
// no remainder.
constexpr uint64_t kItemCount = 34'078'719;

// One store, and so one light cache per key, for the whole test binary.
RandomXCache& shared_store() {
  // A function-local static is initialised once, even when first reached from several test threads
  // at the same time.
  static const auto store = make_randomx_cache();
  return *store;
}

TEST(SeedHeight, Examples) {
  const struct {
    uint64_t height;
    uint64_t seed;
  } cases[] = {{0, 0},       {1, 0},       {2112, 0},    {2113, 2048},
               {4160, 2048}, {4161, 4096}, {6208, 4096}, {6209, 6144}};
  // With 2048 and 64 the seed moves to a multiple of 2048 only once the height is more than 64
  // past it: 2112 still uses 0, 2113 uses 2048, and 4161 uses 4096.
  for (const auto& c : cases) EXPECT_EQ(seed_height(c.height, 2048, 64), c.seed) << c.height;
}

TEST(DatasetThreads, CountFollowsTheProcessorsWithinBounds) {
  const struct {
    uint64_t reported;
    uint64_t threads;
  } cases[] = {{0, 4}, {1, 1}, {3, 3}, {64, 64}, {65, 64}, {128, 64}};
  for (const auto& c : cases) EXPECT_EQ(dataset_thread_count(c.reported), c.threads);
}

TEST(DatasetThreads, SplitGivesTheRestToTheLastThread) {
  EXPECT_EQ(dataset_split(kItemCount, 3),
            (std::vector<ItemRange>{
                {0, 11'359'573}, {11'359'573, 11'359'573}, {22'719'146, 11'359'573}}));
  // 10 items over 4 threads is 2 each, and the last range also takes the remaining 2, so it holds
  // 4.
  EXPECT_EQ(dataset_split(10, 4), (std::vector<ItemRange>{{0, 2}, {2, 2}, {4, 2}, {6, 4}}));
  // With more threads than items, the last range is {0, 5}, so all five items fall in one range.
  EXPECT_EQ(dataset_split(5, 8).back(), (ItemRange{0, 5}));
  EXPECT_EQ(dataset_split(kItemCount, 0), (std::vector<ItemRange>{{0, kItemCount}}));
  // Asking for 1000 threads still yields only 64 ranges.
  EXPECT_EQ(dataset_split(kItemCount, 1000).size(), 64U);
}

TEST(DatasetThreads, SplitCoversEveryItemOnce) {
  for (const uint64_t threads : {1, 2, 7, 8, 63, 64}) {
    const auto ranges = dataset_split(kItemCount, threads);
    // For every count in this list, the split yields exactly one range per thread, and each range
    // starts where the previous one ended.
    ASSERT_EQ(ranges.size(), threads);
    uint64_t next = 0;
    for (const ItemRange& range : ranges) {
      EXPECT_EQ(range.start, next) << threads;
      next += range.count;
    }
    EXPECT_EQ(next, kItemCount) << threads;
  }
}

TEST(JitFallback, RetriesOnceWithoutTheJitFlag) {
  constexpr int kJit = 8;
  // Static, so the factory can hand back a stable non-null address to mean success.
  static int object = 0;
  const struct {
    const char* name;
    int flags;
    bool ok_with_jit;
    bool ok_without_jit;
    std::vector<int> expected_calls;
    bool expected_ok;
    int expected_flags;
  } cases[] = {
      {"jit works", kJit | 2, true, true, {kJit | 2}, true, kJit | 2},
      {"jit refused", kJit | 2, false, true, {kJit | 2, 2}, true, 2},
      {"both refused", kJit | 2, false, false, {kJit | 2, 2}, false, 2},
      {"no jit to drop", 2, false, false, {2}, false, 2},
  };
  for (const auto& c : cases) {
    std::vector<int> calls;
    // The factory is called with the flags as given. Only when it returns null and the JIT bit was
    // set is it called once more with that bit cleared, and the flags of the last call come back.
    // "no jit to drop" makes a single call.
    const auto [result, flags] = detail::with_jit_fallback(c.flags, kJit, [&](int f) -> int* {
      calls.push_back(f);
      const bool ok = (f & kJit) != 0 ? c.ok_with_jit : c.ok_without_jit;
      return ok ? &object : nullptr;
    });
    EXPECT_EQ(calls, c.expected_calls) << c.name;
    EXPECT_EQ(result != nullptr, c.expected_ok) << c.name;
    EXPECT_EQ(flags, c.expected_flags) << c.name;
  }
}

// `BadPow` is the only error blamed on the block; allocation and VM failures count as local
// faults.
TEST(PowError, OnlyBadPowIsTheBlocksFault) {
  EXPECT_FALSE(is_local_fault(PowError::BadPow));
  EXPECT_EQ(pow_error_text(PowError::BadPow), "proof of work does not meet target");
  for (const PowError local :
       {PowError::CacheAllocation, PowError::DatasetAllocation, PowError::VmCreation}) {
    EXPECT_TRUE(is_local_fault(local));
    // Each local fault has text of its own, distinct from the `BadPow` text.
    EXPECT_NE(pow_error_text(local), pow_error_text(PowError::BadPow));
  }
}

TEST(HashTarget, HashIsReadBigEndian) {
  PowHash hash{};
  // Byte 31 is the least significant byte of the hash.
  hash[31] = 1;
  EXPECT_EQ(hash_to_u256(hash), U256(1));
  hash = {};
  hash[0] = 0x01;
  hash[1] = 0x02;
  // Bytes 0 and 1 are the most significant: 0x01, 0x02 read as 0x0102 << 240.
  EXPECT_EQ(hash_to_u256(hash), (U256(0x0102) << 240));
  // Equal passes, one above fails.
  hash[31] = 0x7f;
  const U256 value = hash_to_u256(hash);
  EXPECT_TRUE(hash_meets_target(hash, value));
  // A hash meets a target equal to its own value but not one that is one lower.
  EXPECT_FALSE(hash_meets_target(hash, value - 1));
  EXPECT_TRUE(hash_meets_target(PowHash{}, U256(0)));
}

TEST(RandomX, KnownAnswers) {
  const auto vectors = testing::load_randomx_vectors();
  ASSERT_EQ(vectors.size(), 5U);
  for (const auto& v : vectors) {
    const auto hash = randomx_hash_with_cache(shared_store(), v.key, v.input);
    ASSERT_TRUE(hash) << pow_error_text(hash.error());
    EXPECT_EQ(crypto::to_hex(*hash), v.hash_hex);
  }
  // One machine reused across inputs gives the same answers.
  const auto context = randomx_cached_context(shared_store(), vectors[0].key);
  ASSERT_TRUE(context);
  auto vm = randomx_create_vm(*context);
  ASSERT_TRUE(vm);
  // A machine made from a store context runs in light mode.
  EXPECT_EQ(vm->mode(), RandomXMode::Light);
  auto replacement = randomx_create_vm(*context);
  ASSERT_TRUE(replacement);
  *vm = std::move(*replacement);
  for (size_t i = 0; i < 3; ++i) {
    // The machine is keyed by `vectors[0].key`, so only inputs under that same key can be checked
    // with it.
    ASSERT_EQ(vectors[i].key, vectors[0].key);
    EXPECT_EQ(crypto::to_hex(randomx_hash(*vm, vectors[i].input)), vectors[i].hash_hex);
  }
}

// Hashes through the store on many threads at once borrow the cache's idle machines: each still
// gives its known answer.
TEST(RandomX, HashesThroughTheStoreOnManyThreadsKeepTheirAnswers) {
  const auto vectors = testing::load_randomx_vectors();
  ASSERT_GE(vectors.size(), 3U);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 2; ++round) {
        // `(t + round) % 3` spreads the six threads over three vectors, and each thread hashes two
        // different ones.
        const auto& v = vectors[static_cast<size_t>(t + round) % 3];
        const auto hash = randomx_hash_with_cache(shared_store(), v.key, v.input);
        if (!hash || crypto::to_hex(*hash) != v.hash_hex) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A fixed header prefix followed by an 8-byte nonce written least significant byte first at offset
// 88. Nonce 3 sets byte 88 to 3 and leaves the rest zero.
std::array<uint8_t, kHeaderSize> byte_order_header(uint64_t nonce) {
  const auto prefix = crypto::from_hex(
      "01000000"
      "0100000000000000"
      "0000000000000000000000000000000000000000000000000000000000000000"
      "196b5fad00324e00840b2c28a7537cfc7bec53db5f2d8f8bb772607cdb899e19"
      "0a0e0e6b00000000"
      "ffff7f20");
  std::array<uint8_t, kHeaderSize> header{};
  // Bytes after the prefix stay zero until the nonce is written.
  std::copy(prefix->begin(), prefix->end(), header.begin());
  for (size_t i = 0; i < 8; ++i) header[88 + i] = static_cast<uint8_t>(nonce >> (8 * i));
  return header;
}

TEST(RandomX, ProofOfWorkComparesTheHashBigEndian) {
  const crypto::Hash256 zero_seed;
  for (uint64_t nonce = 0; nonce < 4; ++nonce) {
    const auto result = check_proof_of_work(shared_store(), zero_seed, byte_order_header(nonce));
    // Nonces 0 to 2 fail with `BadPow` and nonce 3 passes.
    if (nonce < 3) {
      ASSERT_FALSE(result) << nonce;
      EXPECT_EQ(result.error(), PowError::BadPow) << nonce;
    } else {
      EXPECT_TRUE(result) << pow_error_text(result.error());
    }
  }
}

TEST(RandomX, BitsWithoutATargetFailWithoutHashing) {
  // A store of its own, so `keys()` reflects only this test.
  const auto store = make_randomx_cache();
  auto header = byte_order_header(3);
  header[86] = 0x80;  // sets the sign bit of the compact target
  const auto result = check_proof_of_work(*store, crypto::Hash256{}, header);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), PowError::BadPow);
  // No key was stored, so the target was rejected before any cache was built or hash computed.
  EXPECT_TRUE(store->keys().empty());
}

TEST(RandomX, StoredKeySharesItsCacheAcrossThreads) {
  const crypto::Hash256 zero_seed;
  const auto first = randomx_cached_context(shared_store(), zero_seed.span());
  const auto second = randomx_cached_context(shared_store(), zero_seed.span());
  ASSERT_TRUE(first && second);
  // Both lookups of one key return contexts over the same cache.
  EXPECT_EQ(first->cache_identity(), second->cache_identity());
  EXPECT_FALSE(first->has_dataset());
  EXPECT_EQ(first->mode(), RandomXMode::Light);

  // Two threads, each with its own machine over the one cache.
  const auto header = byte_order_header(3);
  PowHash hashes[2] = {};
  std::vector<std::thread> threads;
  for (auto& out : hashes) {
    threads.emplace_back([&first, &header, &out] {
      // Each thread builds its own machine over the shared context.
      auto vm = randomx_create_vm(*first);
      if (vm) out = randomx_hash(*vm, header);
    });
  }
  for (auto& thread : threads) thread.join();
  // The reference hash goes through the store path, for comparison with the per-thread machines.
  const auto expected = randomx_hash_with_cache(shared_store(), zero_seed.span(), header);
  ASSERT_TRUE(expected);
  EXPECT_EQ(hashes[0], *expected);
  EXPECT_EQ(hashes[1], *expected);
}

}  // namespace
}  // namespace kzr::pow
