// Proof-of-work hashes started ahead of acceptance: who computes them, and that a dropped one is
// never computed.
#include "kzr/node/pow_ahead.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <future>
#include <latch>
#include <memory>

#include "kzr/storage/accept.h"
#include "kzr/storage/chain_store.h"
#include "support/chain_fixture.h"
#include "support/wait_bounds.h"

namespace kzr::node {
namespace {

namespace asio = boost::asio;

// One thread, held by a job until released.
struct HeldPool {
  HeldPool() {
    asio::post(*pool, [this] {
      started.count_down();
      release.wait();
    });
    started.wait();
  }
  ~HeldPool() {
    if (!released) release.count_down();
    pool->join();
  }
  void let_go() {
    release.count_down();
    released = true;
    pool->join();
  }

  std::shared_ptr<asio::thread_pool> pool = std::make_shared<asio::thread_pool>(1);
  std::latch started{1};
  std::latch release{1};
  bool released = false;
};

TEST(PowAhead, HashesQueuedTasksUnlessDroppedAndLetTheTakerHashAnUnstartedOne) {
  // A store with a RandomX cache of its own, so that the seeds hashed under can be told.
  const testing::TempDir dir;
  const auto cache = pow::make_randomx_cache();
  auto opened =
      storage::open_chain_store(dir.path() / "chain.vost", core::Network::Localnet, cache);
  ASSERT_TRUE(opened.has_value());
  const std::shared_ptr<storage::ChainStore> chain = std::move(*opened);
  const crypto::Hash256 genesis = chain->genesis_hash();
  crypto::Hash256::Bytes other_bytes{};
  other_bytes.fill(0x5e);
  const crypto::Hash256 other_seed(other_bytes);
  core::BlockHeader first;
  first.height = 1;
  first.prev_hash = genesis;
  core::BlockHeader second = first;
  second.nonce = 1;
  const auto expected = [&](const core::BlockHeader& header, const crypto::Hash256& seed) {
    const auto computed = storage::precompute_pow(*chain, header, seed);
    EXPECT_TRUE(computed.has_value());
    return computed ? std::optional(*computed) : std::nullopt;
  };

  {
    // The worker finds the dropped task cancelled and hashes the kept one.
    HeldPool held;
    PowAhead ahead(held.pool, 1, chain);
    { const PendingPow dropped = ahead.start(first, other_seed); }
    PendingPow kept = ahead.start(second, genesis);
    held.let_go();
    EXPECT_EQ(
        cache->keys(),
        (std::vector<std::vector<uint8_t>>{{genesis.bytes().begin(), genesis.bytes().end()}}));
    EXPECT_EQ(kept.take(), expected(second, genesis));
    EXPECT_FALSE(kept.started());
  }
  {
    // Nobody has begun it: the taker hashes it rather than wait for the held pool.
    HeldPool held;
    PowAhead ahead(held.pool, 1, chain);
    PendingPow pending = ahead.start(first, genesis);
    auto taken = std::async(std::launch::async, [&] { return pending.take(); });
    const bool done = taken.wait_for(testing::kWorkWait) == std::future_status::ready;
    held.let_go();
    ASSERT_TRUE(done) << "the taker waited for the pool";
    EXPECT_EQ(taken.get(), expected(first, genesis));
  }
}

}  // namespace
}  // namespace kzr::node
