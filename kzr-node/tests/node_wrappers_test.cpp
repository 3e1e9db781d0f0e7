// The thin wrappers over the node's parts: saved memory pool, autosave, miner host, block
// template and the HTTP API's jobs.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <filesystem>
#include <optional>
#include <vector>

#include "kzr/core/ids.h"
#include "kzr/node/chain_driver.h"
#include "kzr/storage/queries.h"
#include "support/chain_fixture.h"
#include "support/node_fixture.h"

namespace kzr::node {
namespace {

using crypto::Hash256;
using storage::AcceptOutcome;
using testing::coins_of;
using testing::pay_test;
using testing::signed_spend;
using testing::Spendable;

// Value handed to fan_out for the funding transaction; spend takes a 10'000 fee off each coin's
// own value, so that value must stay above the fee.
constexpr uint64_t kCoin = 1'000'000'000;

// Each test starts on block 1, which confirms the funding transaction, so templates built by the
// tests sit at height 2 and spend confirmed coins.
class NodeWrappersTest : public testing::NodeFixture {
 protected:
  NodeWrappersTest() {
    const core::Transaction funding = testing::fan_out(4, kCoin);
    coins = coins_of(funding);
    // If this block did not become the tip, none of the coins would be spendable and every later
    // test would fail for that reason instead.
    EXPECT_EQ(offer(builder->build(node->chain->genesis_hash(), {funding})).kind,
              AcceptOutcome::Kind::NewTip);
  }

  // One input and one pay_test output, so different coin indices give different txids; coin must
  // be below coins.size(), which fan_out(4, ...) makes 4.
  core::Transaction spend(size_t coin) const {
    const Spendable inputs[] = {coins[coin]};
    return signed_spend(inputs, {pay_test(coins[coin].out.value - 10'000)});
  }

  // Runs a job on the node's runtime to its end.
  template <typename T>
  T run(boost::asio::awaitable<T> job) {
    std::optional<T> out;
    // Any exception from the job fails the test here; otherwise the job's value is kept for the
    // caller.
    boost::asio::co_spawn(io, std::move(job), [&](std::exception_ptr error, T value) {
      EXPECT_FALSE(error);
      out.emplace(std::move(value));
    });
    // restart is needed because an earlier run() that ran out of work leaves the context stopped,
    // and run() would then return at once.
    io.restart();
    io.run();
    EXPECT_TRUE(out.has_value());
    return std::move(*out);
  }

  // Outputs of the funding transaction, in the order coins_of gives them.
  std::vector<Spendable> coins;
};

TEST_F(NodeWrappersTest, SavedPoolComesBackAfterAReopen) {
  const auto first = run(api_tx_job(node, spend(0)));
  // run returns the job's outer result; the inner result holds the txid, which is why the contains
  // check below uses **first.
  ASSERT_TRUE(first.has_value() && first->has_value());
  const auto second = node->submit_tx(spend(1), kRpcSource, std::nullopt);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(node->save_mempool(), 2u);

  // Both handles are dropped before Node::open on the same directory, so the reloaded pool can
  // come only from what save_mempool wrote.
  builder.reset();
  node.reset();
  auto reopened = Node::open(testing::test_config(dir.path()), runtime());
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  node = std::move(*reopened);
  EXPECT_EQ(node->load_mempool(), 2u);
  const auto locked = node->mempool.lock();
  EXPECT_EQ(locked->size(), 2u);
  EXPECT_TRUE(locked->contains(**first));
  EXPECT_TRUE(locked->contains(*second));
}

TEST_F(NodeWrappersTest, AutosaveWritesTheSnapshot) {
  ASSERT_TRUE(node->submit_tx(spend(0), kRpcSource, std::nullopt).has_value());
  const std::filesystem::path snapshot = dir.path() / "mempool.dat";
  boost::asio::co_spawn(io, mempool_autosave_task(node, std::chrono::milliseconds(0)),
                        boost::asio::detached);
  io.restart();
  // run() is avoided because the detached task keeps working; the loop waits at most 10'000
  // handlers for the file, and stop() ends whatever the task still has queued.
  for (int i = 0; i < 10'000 && !std::filesystem::exists(snapshot); ++i) io.run_one();
  io.stop();
  EXPECT_TRUE(std::filesystem::exists(snapshot));
}

TEST_F(NodeWrappersTest, ExternalMinerBlockFromANodeTemplate) {
  const core::Transaction pooled = spend(0);
  ASSERT_TRUE(node->submit_tx(pooled, kRpcSource, std::nullopt).has_value());
  // The template holds the coinbase at txs[0] and the pooled transaction at txs[1], on top of
  // block 1.
  auto made = build_block_template(*node, testing::test_lock(), kExternalMinerTag);
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(made->block.header.height, 2u);
  EXPECT_EQ(made->block.header.prev_hash, tip());
  ASSERT_EQ(made->block.txs.size(), 2u);
  EXPECT_EQ(made->block.txs[1], pooled);

  builder->mine(made->block);
  // Events are read from this mark on, so only events caused by this submission are checked.
  const uint64_t mark = last_seq();
  const auto outcome = run(external_block_job(node, made->block));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, AcceptOutcome::new_tip(2, 0));
  EXPECT_EQ(events_after(mark).at(0).message, "block 2 connected (2 tx) from external miner");
  // The pooled transaction is now confirmed, so the pool is empty.
  EXPECT_EQ(node->mempool.lock()->size(), 0u);
  EXPECT_EQ(tip(), core::block_hash(made->block.header));
}

TEST_F(NodeWrappersTest, MinerHostIsMadeOfTheNodesParts) {
  // The host shares the node's parts rather than copying them: the pointer checks show the same
  // objects, and the revision check shows a submit through the node is seen by the host.
  const auto host = miner_host(node);
  EXPECT_EQ(host->blocking, node->runtime.blocking);
  EXPECT_EQ(host->executor, node->runtime.executor);
  EXPECT_EQ(host->miner.get(), &node->miner);
  EXPECT_EQ(host->tip_watch.get(), &node->tip_watch);
  EXPECT_EQ(host->events.get(), &node->events);
  EXPECT_EQ(host->randomx_cache, node->runtime.randomx);
  EXPECT_EQ(host->mempool_revision, node->mempool.lock()->revision_watch());

  ASSERT_TRUE(node->submit_tx(spend(0), kRpcSource, std::nullopt).has_value());
  EXPECT_EQ(host->mempool_revision->load(), node->mempool.lock()->revision());
  auto made = host->build_template(testing::test_lock(), kEmbeddedMinerTag);
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(made->block.txs.size(), 2u);
  builder->mine(made->block);
  const uint64_t mark = last_seq();
  EXPECT_EQ(host->submit(made->block, kLocalMinerSource), AcceptOutcome::new_tip(2, 0));
  EXPECT_EQ(events_after(mark).at(0).data["source"], "local miner");
  EXPECT_EQ(host->tip_watch->get(), core::block_hash(made->block.header));
}

TEST_F(NodeWrappersTest, VerifyAndAddressBookJobs) {
  // The chain here is genesis plus the funding block, so verification ends at height 1.
  const auto verified = run(verify_chain_job(node));
  ASSERT_TRUE(verified.has_value() && verified->has_value());
  EXPECT_EQ((*verified)->kind, storage::VerifyOutcome::Kind::Verified);
  EXPECT_EQ((*verified)->height, 1u);
  const auto saved = run(address_book_save_job(node));
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(saved->has_value());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "peers.json"));
}

}  // namespace
}  // namespace kzr::node
