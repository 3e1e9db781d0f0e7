// The chain driver for blocks on a real chain store, with two peers in the node's real peer
// table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kzr/consensus/error.h"
#include "kzr/core/ids.h"
#include "kzr/node/chain_driver.h"
#include "kzr/storage/queries.h"
#include "kzr/storage/test_chain.h"
#include "support/capture_sink.h"
#include "support/chain_fixture.h"
#include "support/node_fixture.h"

namespace kzr::node {
namespace {

using crypto::Hash256;
using storage::AcceptOutcome;
using testing::coins_of;
using testing::fan_out;
using testing::inv_of;
using testing::pay_test;
using testing::signed_spend;
using testing::Spendable;
using Kind = AcceptOutcome::Kind;
using nlohmann::json;

// The value of each funding output below; the spends pay it back minus a fee of 10'000 or more.
constexpr uint64_t kCoin = 1'000'000'000;

// A block is identified by the hash of its header alone.
Hash256 hash_of(const core::Block& block) { return core::block_hash(block.header); }

// Spends one coin back to the test output, paying the coin's value minus the fee: a kCoin coin
// with a fee of 10'000 pays 999'990'000.
core::Transaction spend(const Spendable& coin, uint64_t fee) {
  const Spendable inputs[] = {coin};
  return signed_spend(inputs, {pay_test(coin.out.value - fee)});
}

class BlockDriverTest : public testing::NodeFixture {
 protected:
  // Registers peers 1 and 2 in the node's peer table, so the messages queued to each can be
  // drained and compared.
  BlockDriverTest() {
    add_peer(1);
    add_peer(2);
  }

  // Offers a block that must become the new tip, and forgets what it announced.
  core::Block connect(const Hash256& parent, std::vector<core::Transaction> txs = {}) {
    // Draining both peers afterwards means later assertions see only messages sent after this
    // block.
    core::Block block = builder->build(parent, std::move(txs));
    EXPECT_EQ(offer(block).kind, Kind::NewTip);
    (void)drain(1);
    (void)drain(2);
    return block;
  }
};

TEST_F(BlockDriverTest, BlockExtendingTheTip) {
  // Seeds recent_txids with one entry; connecting a block is expected to empty it.
  node->recent_txids.lock()->insert(Hash256::from_hex(std::string(64, 'e')).value());
  // Events with sequence numbers past this mark come only from the offers below.
  const uint64_t mark = last_seq();
  const core::Block block = builder->build(node->chain->genesis_hash());
  const Hash256 hash = hash_of(block);

  // Offered as coming from peer 2. new_tip(1, 0) is height 1 with no blocks disconnected, just as
  // new_tip(4, 2) below pairs with "2 block(s) disconnected".
  EXPECT_EQ(offer(block, 2), AcceptOutcome::new_tip(1, 0));

  const auto events = events_after(mark);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "block_connected");
  EXPECT_EQ(events[0].level, "info");
  EXPECT_EQ(events[0].message, "block 1 connected (1 tx) from peer 2");
  EXPECT_EQ(events[0].data, (json{{"bits", block.header.bits},
                                  {"hash", hash.to_hex()},
                                  {"height", 1},
                                  {"source", "peer 2"},
                                  {"timestamp", block.header.time},
                                  {"txs", 1}}));
  // Every peer hears of it, the sender included.
  const std::vector<network::NetMessage> expected{inv_of({hash}, {})};
  EXPECT_EQ(drain(1), expected);
  EXPECT_EQ(drain(2), expected);
  EXPECT_EQ(node->recent_txids.lock()->size(), 0u);
  EXPECT_EQ(tip(), hash);

  // The same block again is a duplicate: no event, nothing sent.
  EXPECT_EQ(offer(block).kind, Kind::Duplicate);
  // Only the first offer's event exists after the mark, so the duplicate recorded nothing.
  EXPECT_EQ(last_seq(), mark + 1);
  EXPECT_TRUE(drain(1).empty());
}

// Two acceptances that each move the tip can finish their follow-ups in either order. Here the
// follow-up of the first is held (at the memory-pool lock, its tip read) while the second block
// is stored and its tip published; the first, finishing last, leaves the newer tip in the watch.
TEST_F(BlockDriverTest, TipWatchKeepsTheNewerTipWhenFollowUpsFinishOutOfOrder) {
  const core::Block first = builder->build(node->chain->genesis_hash());
  Hash256 newest;
  {
    // accepting is declared before held, so at the end of this block held is destroyed first,
    // releasing the memory-pool lock, and only then does the jthread join.
    std::optional<std::jthread> accepting;
    const auto held = node->mempool.lock();
    // The acceptance runs on its own thread because it blocks on the memory-pool lock held above.
    accepting.emplace([&] { EXPECT_EQ(node->accept_block(first, "peer 1").kind, Kind::NewTip); });
    // Its events are recorded once its tip is read.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Spins until the first block's block_connected event appears, which shows its tip was already
    // read; the 120 s deadline bounds the wait if the event never comes.
    while (node->events.list(0, 10, "block_connected").empty() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    const core::Block second = builder->build(hash_of(first));
    // The second block goes straight to the store, bypassing the node, and its tip is published by
    // hand.
    const auto stored = storage::submit_block(*node->chain, second, storage::testing::kNow);
    EXPECT_TRUE(stored && stored->kind == Kind::NewTip);
    if (const auto newer = storage::chain_tip(*node->chain)) {
      node->tip_watch.publish(newer->hash, newer->record.work);
    }
    newest = hash_of(second);
    EXPECT_EQ(tip(), newest);
  }  // the lock is released, then the first acceptance's follow-up ends
  EXPECT_EQ(tip(), newest);
}

TEST_F(BlockDriverTest, ReorganisationReturnsTheStillValidTransactions) {
  // One funding transaction with three outputs of kCoin, each spent once below.
  const core::Transaction funding = fan_out(3, kCoin);
  const std::vector<Spendable> coins = coins_of(funding);
  const core::Block a1 = connect(node->chain->genesis_hash(), {funding});
  const core::Transaction t1 = spend(coins[0], 10'000);
  const core::Transaction t2 = spend(coins[1], 10'000);
  const core::Transaction t3 = spend(coins[2], 10'000);
  const core::Block a2 = connect(hash_of(a1), {t1, t2});
  // The main chain is now: a1 holds funding, a2 holds t1 and t2, and a3 holds t3.
  connect(hash_of(a2), {t3});

  // A longer branch from a1 whose first block spends t3's coin otherwise.
  const core::Block b2 = builder->build(hash_of(a1), {spend(coins[2], 20'000)});
  // b2 and b3 bring the branch to the same height as a3 and leave the tip alone; b4 then makes the
  // branch longer.
  EXPECT_EQ(offer(b2).kind, Kind::SideChain);
  const core::Block b3 = builder->build(hash_of(b2));
  EXPECT_EQ(offer(b3).kind, Kind::SideChain);
  (void)drain(1);
  (void)drain(2);
  const uint64_t mark = last_seq();
  const core::Block b4 = builder->build(hash_of(b3));

  // new_tip(4, 2) means height 4, with a2 and a3 disconnected.
  EXPECT_EQ(offer(b4, 2), AcceptOutcome::new_tip(4, 2));

  const auto events = events_after(mark);
  ASSERT_EQ(kinds_after(mark),
            (std::vector<std::string>{"reorg", "block_connected", "mempool_reorg"}));
  EXPECT_EQ(events[0].level, "warn");
  EXPECT_EQ(events[0].message, "chain reorganisation: 2 block(s) disconnected, new tip 4");
  EXPECT_EQ(
      events[0].data,
      (json{{"depth", 2}, {"height", 4}, {"source", "peer 2"}, {"tip", hash_of(b4).to_hex()}}));
  EXPECT_EQ(events[2].message,
            "reorg: 2 of 3 transaction(s) from disconnected blocks returned to the mempool");
  // offered 3 matches t1, t2 and t3, and readded 2 are t1 and t2; t3 is counted neither as dropped
  // nor as retried.
  EXPECT_EQ(events[2].data, (json{{"dropped", 0}, {"offered", 3}, {"readded", 2}, {"retried", 0}}));

  {
    const auto locked = node->mempool.lock();
    EXPECT_EQ(locked->size(), 2u);
    EXPECT_TRUE(locked->contains(core::txid(t1)));
    EXPECT_TRUE(locked->contains(core::txid(t2)));
  }
  // One Inv with the two re-admitted txids, then the tip; no journal record for them.
  for (const uint64_t peer : {1, 2}) {
    const auto sent = drain(peer);
    ASSERT_EQ(sent.size(), 2u);
    const auto& txs = std::get<network::msg::Inv>(sent[0]);
    EXPECT_TRUE(txs.blocks.empty());
    EXPECT_THAT(txs.txs, ::testing::UnorderedElementsAre(core::txid(t1), core::txid(t2)));
    EXPECT_EQ(sent[1], inv_of({hash_of(b4)}, {}));
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "mempool.journal"));
  EXPECT_EQ(tip(), hash_of(b4));
}

TEST_F(BlockDriverTest, NewTipThatOnlyDropsPooledTransactions) {
  const core::Transaction funding = fan_out(1, kCoin);
  const Spendable coin = coins_of(funding)[0];
  const core::Block a1 = connect(node->chain->genesis_hash(), {funding});
  // pooled pays a fee of 10'000, and the next block spends the same coin with a fee of 50'000, so
  // the new tip invalidates pooled.
  const core::Transaction pooled = spend(coin, 10'000);
  ASSERT_TRUE(node->submit_tx(pooled, "rpc", std::nullopt).has_value());
  (void)drain(1);
  const uint64_t mark = last_seq();

  // Captures logs down to debug level so the drop message can be seen.
  testing::CapturedLog log(LogFilter{LogLevel::Debug, {}});
  EXPECT_EQ(offer(builder->build(hash_of(a1), {spend(coin, 50'000)})),
            AcceptOutcome::new_tip(2, 0));

  // Dropping a pooled transaction records no event, only one debug log line under the
  // kzr_node::node target.
  EXPECT_EQ(kinds_after(mark), (std::vector<std::string>{"block_connected"}));
  EXPECT_EQ(node->mempool.lock()->size(), 0u);
  size_t debug_records = 0;
  for (const auto& record : log.records()) {
    if (record.target == "kzr_node::node") {
      EXPECT_EQ(record.level, spdlog::level::debug);
      EXPECT_EQ(record.text, "mempool: 1 tx dropped after new tip");
      ++debug_records;
    }
  }
  EXPECT_EQ(debug_records, 1u);
  EXPECT_EQ(drain(1).size(), 1u);  // only the tip
}

TEST_F(BlockDriverTest, OrphanBlockRelaysNothingUntilItsParentArrives) {
  // Blocks 1 and 2 made on another store of the same network.
  const auto other = storage::testing::open_memory_test_store();
  // x1 and x2 are built on the other store, so this node does not hold them yet.
  storage::testing::ChainBuilder other_builder(*other);
  const core::Block x1 = other_builder.extend();
  const core::Block x2 = other_builder.extend();
  const uint64_t mark = last_seq();

  // x2's parent x1 is unknown to this node, so x2 is held as an orphan.
  EXPECT_EQ(offer(x2).kind, Kind::Orphan);
  const auto events = events_after(mark);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "orphan_block");
  EXPECT_EQ(events[0].message, "orphan block 2 from peer 1");
  EXPECT_EQ(events[0].data,
            (json{{"hash", hash_of(x2).to_hex()}, {"height", 2}, {"source", "peer 1"}}));
  EXPECT_TRUE(drain(1).empty());
  EXPECT_TRUE(drain(2).empty());
  EXPECT_EQ(tip(), node->chain->genesis_hash());

  // The parent releases the orphan: the tip announced and published is the orphan, not the
  // offered block.
  EXPECT_EQ(offer(x1), AcceptOutcome::new_tip(2, 0));
  // The connected event names height 2 and is the first event after the orphan's.
  EXPECT_EQ(events_after(mark + 1).at(0).message, "block 2 connected (1 tx) from peer 1");
  EXPECT_EQ(drain(1), (std::vector<network::NetMessage>{inv_of({hash_of(x2)}, {})}));
  EXPECT_EQ(tip(), hash_of(x2));
}

TEST_F(BlockDriverTest, StoreFailureIsRecordedAndAnsweredAsDuplicate) {
  const core::Block a1 = connect(node->chain->genesis_hash());
  const core::Block a2 = connect(hash_of(a1));
  const core::Block a3 = builder->build(hash_of(a2));

  // Damage a1's header record, which accepting a3 reads (its ancestors' times) and opening
  // does not.
  builder.reset();
  node.reset();
  ASSERT_TRUE(testing::damage_header_record(dir.path() / kChainFile, hash_of(a1)));
  auto reopened = Node::open(testing::test_config(dir.path()), runtime());
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  node = std::move(*reopened);
  add_peer(1);

  // The store error reaches the caller as Duplicate, together with a storage_error event; nothing
  // is relayed and the tip stays at a2.
  EXPECT_EQ(offer(a3).kind, Kind::Duplicate);
  const auto events = events_after(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "storage_error");
  EXPECT_EQ(events[0].level, "error");
  EXPECT_TRUE(events[0].message.starts_with("storage error: corrupt record: "))
      << events[0].message;
  EXPECT_EQ(events[0].data, (json{{"block", hash_of(a3).to_hex()}}));
  EXPECT_TRUE(drain(1).empty());
  EXPECT_EQ(tip(), hash_of(a2));
}

TEST_F(BlockDriverTest, GetDataJobHandsBackStoredBlocksOnly) {
  const core::Block a1 = connect(node->chain->genesis_hash());
  const core::Block a2 = connect(hash_of(a1));
  // An unknown hash, placed between the two stored ones in the request.
  const Hash256 unknown = Hash256::from_hex(std::string(64, '7')).value();
  std::optional<JobResult<std::vector<std::optional<std::vector<uint8_t>>>>> result;
  boost::asio::co_spawn(io, getdata_blocks_job(node, {hash_of(a1), unknown, hash_of(a2)}),
                        [&](std::exception_ptr error, auto read) {
                          EXPECT_FALSE(error);
                          result = std::move(read);
                        });
  // restart clears the stopped state left by an earlier run, so io.run() processes the spawned
  // job.
  io.restart();
  io.run();
  ASSERT_TRUE(result.has_value() && result->has_value());
  // Results follow the request order: the encoded block for each stored hash and nullopt for the
  // unknown one.
  EXPECT_EQ(**result, (std::vector<std::optional<std::vector<uint8_t>>>{
                          core::encode_block(a1), std::nullopt, core::encode_block(a2)}));
}

TEST(BlockOutcomeEvents, OneRowPerOutcome) {
  // Header fields are set by hand, and the events copy bits, time and the transaction count from
  // this block.
  core::Block block;
  block.header.height = 7;
  block.header.bits = 0x207fffff;
  block.header.time = 1'796'083'270;
  block.txs.resize(3);
  const std::string hash = hash_of(block).to_hex();
  const json plain{{"hash", hash}, {"height", 7}, {"source", "local miner"}};
  json invalid = plain;
  invalid["reason"] = "difficulty bits 0x1 differ from required 0x2";
  // Height 9 comes from the outcome, not from the header's 7: block_connected and reorg use the
  // new tip height, while the other events use the block's own height.
  const json connected{
      {"bits", 0x207fffff},         {"hash", hash}, {"height", 9}, {"source", "local miner"},
      {"timestamp", 1'796'083'270}, {"txs", 3}};

  struct Row {
    AcceptOutcome outcome;
    std::vector<NodeEvent> events;
  };
  // Each outcome maps to its events in order. Duplicate yields none, and a reorg yields the reorg
  // warning before block_connected.
  const std::vector<Row> rows{
      {AcceptOutcome::of(Kind::Duplicate), {}},
      {AcceptOutcome::of(Kind::Orphan),
       {{"info", "orphan_block", "orphan block 7 from local miner", plain}}},
      {AcceptOutcome::of(Kind::SideChain),
       {{"info", "side_chain_block", "side-chain block 7 stored from local miner", plain}}},
      {AcceptOutcome::of(Kind::TooLittleWork),
       {{"warn", "deep_fork_block",
         "block 7 from local miner not stored: its branch forks more than 1000 blocks back",
         plain}}},
      {AcceptOutcome::invalid(consensus::ConsensusError::bad_bits(1, 2)),
       {{"warn", "invalid_block",
         "invalid block 7 from local miner: difficulty bits 0x1 differ from required 0x2",
         invalid}}},
      {AcceptOutcome::new_tip(9, 0),
       {{"info", "block_connected", "block 9 connected (3 tx) from local miner", connected}}},
      {AcceptOutcome::new_tip(9, 3),
       {{"warn", "reorg", "chain reorganisation: 3 block(s) disconnected, new tip 9",
         json{{"depth", 3}, {"height", 9}, {"source", "local miner"}, {"tip", hash}}},
        {"info", "block_connected", "block 9 connected (3 tx) from local miner", connected}}},
  };
  for (const Row& row : rows) {
    // Labels any failure with the outcome being checked.
    SCOPED_TRACE(storage::debug_accept_outcome(row.outcome));
    EXPECT_EQ(block_outcome_events(row.outcome, block, "local miner"), row.events);
  }

  // A storage error becomes one error-level event whose text puts "storage error: " before the
  // store error's text and whose data holds only the block hash.
  const NodeEvent failed =
      storage_error_event(storage::StoreError::database("I/O error: disk gone"), hash_of(block));
  EXPECT_EQ(failed,
            (NodeEvent{"error", "storage_error", "storage error: database: I/O error: disk gone",
                       json{{"block", hash}}}));
}

}  // namespace
}  // namespace kzr::node
