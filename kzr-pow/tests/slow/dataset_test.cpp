// Full mode: builds the 2 GiB dataset once (slow label; minutes on a small machine).
#include <gtest/gtest.h>

#include "../randomx_vectors.h"
#include "kzr/crypto/hex.h"
#include "kzr/pow/randomx.h"

namespace kzr::pow {
namespace {

TEST(RandomXDataset, FullContextSharesTheCacheAndHashesLikeLightMode) {
  const auto vectors = testing::load_randomx_vectors();
  ASSERT_GE(vectors.size(), 3U);
  const auto light = RandomXContext::create(vectors[0].key, false);
  ASSERT_TRUE(light) << pow_error_text(light.error());

  const auto full = randomx_full_context(*light);
  ASSERT_TRUE(full) << pow_error_text(full.error());
  EXPECT_EQ(full->mode(), RandomXMode::Full);
  EXPECT_TRUE(full->has_dataset());
  EXPECT_EQ(full->cache_identity(), light->cache_identity());
  EXPECT_TRUE(std::ranges::equal(full->key(), vectors[0].key));

  // A context that already has its dataset is returned as a copy: nothing new is built.
  const auto again = randomx_full_context(*full);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->dataset_identity(), full->dataset_identity());

  auto vm = randomx_create_vm(*full);
  ASSERT_TRUE(vm) << pow_error_text(vm.error());
  EXPECT_EQ(vm->mode(), RandomXMode::Full);
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(vectors[i].key, vectors[0].key);
    EXPECT_EQ(crypto::to_hex(randomx_hash(*vm, vectors[i].input)), vectors[i].hash_hex);
  }
}

}  // namespace
}  // namespace kzr::pow
