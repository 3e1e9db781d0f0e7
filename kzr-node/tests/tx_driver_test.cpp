// The chain driver for transactions on a real chain store, with two peers in the node's real
// peer table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <latch>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kzr/core/encode.h"
#include "kzr/core/ids.h"
#include "kzr/node/chain_driver.h"
#include "kzr/node/files.h"
#include "kzr/storage/test_chain.h"
#include "support/capture_sink.h"
#include "support/chain_fixture.h"
#include "support/node_fixture.h"
#include "support/pool_checks.h"

namespace kzr::node {
namespace {

using crypto::Hash256;
using nlohmann::json;
using storage::AcceptOutcome;
using testing::coins_of;
using testing::fan_out;
using testing::inv_of;
using testing::pay_test;
using testing::signed_spend;
using testing::Spendable;

// One coin is 1'000'000'000 atoms; the fixture funds every coin with exactly this value.
constexpr uint64_t kCoin = 1'000'000'000;
constexpr uint64_t kFee = 10'000;

// A one-input, one-output spend back to the test key that leaves `fee` atoms as fee. For a coin of
// kCoin the output is kCoin - kFee, and a spend of that output pays kCoin - 2 * kFee.
core::Transaction spend(const Spendable& coin, uint64_t fee = kFee) {
  const Spendable inputs[] = {coin};
  return signed_spend(inputs, {pay_test(coin.out.value - fee)});
}

// Turns a result into the text the assertions compare: "admitted" on success, otherwise the
// formatted mempool error.
std::string error_text(const std::expected<Hash256, MempoolError>& result) {
  return result ? "admitted" : mempool_error_fmt(result.error());
}

// The transactions of `mempool.journal`, in file order.
std::vector<Hash256> journal_txids(const std::filesystem::path& data_dir) {
  // Each journal record is a 4-byte little-endian length followed by that many bytes of one
  // encoded transaction. A missing file gives an empty list.
  std::vector<Hash256> txids;
  const auto bytes = read_file(data_dir / "mempool.journal");
  if (!bytes) return txids;
  size_t at = 0;
  while (at + 4 <= bytes->size()) {
    // For example, the bytes 2a 00 00 00 give a length of 42.
    const uint32_t length = uint32_t{(*bytes)[at]} | uint32_t{(*bytes)[at + 1]} << 8 |
                            uint32_t{(*bytes)[at + 2]} << 16 | uint32_t{(*bytes)[at + 3]} << 24;
    at += 4;
    // A record whose length runs past the end fails the test and stops the walk, so the decode
    // below never reads beyond the buffer.
    EXPECT_LE(at + length, bytes->size()) << "torn journal record";
    if (at + length > bytes->size()) break;
    const auto tx = core::decode_tx_exact(std::span(*bytes).subspan(at, length));
    EXPECT_TRUE(tx.has_value());
    if (tx) txids.push_back(core::txid(*tx));
    at += length;
  }
  // Fewer than four trailing bytes end the loop early and fail here, so any partial length prefix
  // is reported.
  EXPECT_EQ(at, bytes->size());
  return txids;
}

class TxDriverTest : public testing::NodeFixture {
 protected:
  // A block confirming `count` coins of kCoin atoms for the test key.
  explicit TxDriverTest(size_t count = 8) {
    // Two peers, so tests can tell which one is asked for data and which ones are announced to.
    add_peer(1);
    add_peer(2);
    funding = fan_out(count, kCoin);
    coins = coins_of(funding);
    // The constructor fails the test unless the funding block becomes the new tip.
    EXPECT_EQ(offer(builder->build(node->chain->genesis_hash(), {funding})).kind,
              AcceptOutcome::Kind::NewTip);
    (void)drain(1);
    (void)drain(2);
  }

  // A peer submission carries the source label "peer N" and the peer id, which lets an orphan's
  // parents be requested from that peer.
  std::expected<Hash256, MempoolError> from_peer(const core::Transaction& tx, uint64_t peer) {
    return node->submit_tx(tx, "peer " + std::to_string(peer), peer);
  }
  std::expected<Hash256, MempoolError> from_rpc(const core::Transaction& tx) {
    // An RPC submission has no peer, so nobody can be asked for missing parents.
    return node->submit_tx(tx, kRpcSource, std::nullopt);
  }

  core::Transaction funding;
  std::vector<Spendable> coins;
};

TEST_F(TxDriverTest, ApiSpendOfUnknownInputsIsRejectedAndNotKept) {
  // The parent stays unknown to the node, so the child's input is missing.
  const core::Transaction parent = spend(coins[0]);  // never submitted
  const core::Transaction child = spend(testing::coins_of(parent)[0]);
  // Events with a sequence number above `mark` are exactly those caused by this test's
  // submissions.
  const uint64_t mark = last_seq();

  const auto result = from_rpc(child);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, MempoolError::Kind::Invalid);
  const std::string text = error_text(result);
  EXPECT_THAT(text, ::testing::StartsWith("invalid: "));
  EXPECT_THAT(text, ::testing::HasSubstr("missing"));

  const auto events = events_after(mark);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "tx_rejected");
  EXPECT_EQ(events[0].level, "warn");
  EXPECT_EQ(events[0].message, "transaction rejected from rpc: " + text);
  EXPECT_EQ(events[0].data,
            (json{{"reason", text}, {"source", "rpc"}, {"txid", core::txid(child).to_hex()}}));
  // An RPC spend of unknown inputs is neither kept as an orphan nor remembered as a recent
  // rejection, and no peer hears of it.
  EXPECT_EQ(node->orphan_pool.lock()->size(), 0u);
  EXPECT_EQ(node->recent_txids.lock()->size(), 0u);
  EXPECT_TRUE(drain(1).empty());
}

TEST_F(TxDriverTest, PeerOrphanWaitsForItsParentAndItsOwnChildFollows) {
  const core::Transaction parent = spend(coins[0]);
  const core::Transaction child = spend(coins_of(parent)[0]);
  const core::Transaction grandchild = spend(coins_of(child)[0]);
  const Hash256 parent_id = core::txid(parent);
  const Hash256 child_id = core::txid(child);
  const Hash256 grandchild_id = core::txid(grandchild);
  const uint64_t mark = last_seq();

  // From a peer, the same missing-input case is refused with `Invalid` but kept as an orphan, and
  // it logs `tx_orphan` instead of `tx_rejected`.
  const auto kept = from_peer(child, 1);
  ASSERT_FALSE(kept.has_value());
  EXPECT_EQ(kept.error().kind, MempoolError::Kind::Invalid);
  const auto events = events_after(mark);
  ASSERT_EQ(events.size(), 1u);  // no tx_rejected
  EXPECT_EQ(events[0].kind, "tx_orphan");
  EXPECT_EQ(events[0].message, "transaction " + child_id.to_hex().substr(0, 16) +
                                   " kept as orphan: waiting for 1 unknown parent(s)");
  EXPECT_EQ(events[0].data,
            (json{{"missing", json::array({parent_id.to_hex()})}, {"txid", child_id.to_hex()}}));
  // Only the sender is asked for the parent.
  EXPECT_EQ(drain(1), (std::vector<network::NetMessage>{network::msg::GetData{{}, {parent_id}}}));
  EXPECT_TRUE(drain(2).empty());
  // An orphan is not put in the recent-rejection set, so it can still be admitted later.
  EXPECT_FALSE(node->recent_txids.lock()->contains(child_id));

  // Resent while waiting: refused without a new event.
  EXPECT_EQ(error_text(from_peer(child, 1)), "invalid: missing inputs (already waiting as orphan)");
  // The resend added no event: the sequence is still one past the mark.
  EXPECT_EQ(last_seq(), mark + 1);

  // The grandchild waits for the child, which is neither pooled nor confirmed.
  EXPECT_FALSE(from_peer(grandchild, 2).has_value());
  EXPECT_EQ(drain(2), (std::vector<network::NetMessage>{network::msg::GetData{{}, {child_id}}}));
  EXPECT_EQ(node->orphan_pool.lock()->size(), 2u);

  const uint64_t before_parent = last_seq();
  // Admitting the parent releases the child, and the child's admission releases the grandchild, in
  // that order.
  ASSERT_EQ(from_rpc(parent), parent_id);

  const auto accepted = events_after(before_parent);
  ASSERT_EQ(kinds_after(before_parent),
            (std::vector<std::string>{"tx_accepted", "tx_accepted", "tx_accepted"}));
  const std::vector<std::pair<Hash256, std::string>> expected{
      {parent_id, "rpc"}, {child_id, "orphan pool"}, {grandchild_id, "orphan pool"}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(accepted[i].data["txid"], expected[i].first.to_hex());
    EXPECT_EQ(accepted[i].data["source"], expected[i].second);
    EXPECT_EQ(accepted[i].message, "transaction " + expected[i].first.to_hex().substr(0, 16) +
                                       " accepted to mempool from " + expected[i].second);
  }
  // The value is kCoin less two fees, one for the parent and one for the child.
  EXPECT_EQ(accepted[1].data, (json{{"inputs", 1},
                                    {"outputs", 1},
                                    {"size", core::tx_size(child)},
                                    {"source", "orphan pool"},
                                    {"txid", child_id.to_hex()},
                                    {"value", kCoin - 2 * kFee}}));
  // The journal records the three admissions in the order they happened, including the two
  // released orphans.
  EXPECT_EQ(journal_txids(dir.path()), (std::vector<Hash256>{parent_id, child_id, grandchild_id}));
  const std::vector<network::NetMessage> announced{inv_of({}, {parent_id}), inv_of({}, {child_id}),
                                                   inv_of({}, {grandchild_id})};
  // Each peer gets one inv per admitted transaction, in admission order, including peer 1, which
  // sent the child.
  EXPECT_EQ(drain(1), announced);
  EXPECT_EQ(drain(2), announced);
  EXPECT_EQ(node->orphan_pool.lock()->size(), 0u);
  EXPECT_EQ(node->mempool.lock()->size(), 3u);
}

TEST_F(TxDriverTest, OrphanWhoseParentIsMinedIsRetriedAfterTheBlock) {
  const core::Transaction parent = spend(coins[0]);
  const core::Transaction child = spend(coins_of(parent)[0]);
  // The orphan's getdata to peer 1 is drained so it does not mix with later messages.
  ASSERT_FALSE(from_peer(child, 1).has_value());
  (void)drain(1);
  const uint64_t mark = last_seq();

  // The block confirms the parent directly, so the orphan is retried when the block connects, not
  // because of a mempool admission.
  EXPECT_EQ(offer(builder->build(tip(), {parent})).kind, AcceptOutcome::Kind::NewTip);
  ASSERT_EQ(kinds_after(mark), (std::vector<std::string>{"block_connected", "tx_accepted"}));
  EXPECT_EQ(events_after(mark)[1].data["source"], "orphan pool");
  EXPECT_TRUE(node->mempool.lock()->contains(core::txid(child)));
  EXPECT_EQ(node->orphan_pool.lock()->size(), 0u);
}

TEST_F(TxDriverTest, PeerTransactionRefusedForItsFeeIsNotCheckedAgainUntilTheNextTip) {
  const core::Transaction cheap = spend(coins[0], 100);
  const uint64_t mark = last_seq();
  // A peer transaction below the fee floor is rejected once with an event and remembered by txid.
  EXPECT_EQ(error_text(from_peer(cheap, 1)), "fee 100 below minimum 7342 for 7342 bytes");
  EXPECT_EQ(kinds_after(mark), (std::vector<std::string>{"tx_rejected"}));
  EXPECT_TRUE(node->recent_txids.lock()->contains(core::txid(cheap)));

  // While it is remembered, any peer gets the duplicate answer and no new event is logged, so the
  // fee is not checked again.
  EXPECT_EQ(error_text(from_peer(cheap, 2)), "already in mempool");
  EXPECT_EQ(last_seq(), mark + 1);

  // A new tip clears the remembered rejections, so the same transaction is checked and rejected
  // afresh.
  EXPECT_EQ(offer(builder->build(tip())).kind, AcceptOutcome::Kind::NewTip);
  EXPECT_EQ(node->recent_txids.lock()->size(), 0u);
  const uint64_t after_tip = last_seq();
  EXPECT_EQ(error_text(from_peer(cheap, 1)), "fee 100 below minimum 7342 for 7342 bytes");
  EXPECT_EQ(kinds_after(after_tip), (std::vector<std::string>{"tx_rejected"}));
}

TEST_F(TxDriverTest, PooledOrConfirmedTransactionsAreDuplicatesWithoutEvents) {
  const core::Transaction pooled = spend(coins[0]);
  ASSERT_TRUE(from_rpc(pooled).has_value());
  const uint64_t mark = last_seq();
  EXPECT_EQ(error_text(from_rpc(pooled)), "already in mempool");
  EXPECT_EQ(error_text(from_peer(pooled, 1)), "already in mempool");
  // The funding transaction is in the tip block, so it is reported as confirmed, whether it comes
  // from RPC or from a peer.
  EXPECT_EQ(error_text(from_rpc(funding)), "already confirmed");
  EXPECT_EQ(error_text(from_peer(funding, 2)), "already confirmed");
  EXPECT_EQ(last_seq(), mark);
  // Duplicates are not remembered as rejections.
  EXPECT_EQ(node->recent_txids.lock()->size(), 0u);
  // Only the first admission of `pooled` reached the journal; the duplicates wrote nothing.
  EXPECT_EQ(journal_txids(dir.path()).size(), 1u);
}

TEST_F(TxDriverTest, ReplacementOfTwoPooledTransactions) {
  const core::Transaction a = spend(coins[0]);
  const core::Transaction b = spend(coins[1]);
  ASSERT_TRUE(from_rpc(a).has_value());
  ASSERT_TRUE(from_rpc(b).has_value());
  const Spendable both[] = {coins[0], coins[1]};
  // The replacement spends both pooled coins and pays a fee of 100'000 atoms, against 2 * kFee =
  // 20'000 for the two transactions it conflicts with.
  const core::Transaction replacement = signed_spend(both, {pay_test(2 * kCoin - 100'000)});
  const Hash256 id = core::txid(replacement);
  const uint64_t mark = last_seq();

  ASSERT_EQ(from_peer(replacement, 2), id);

  const auto events = events_after(mark);
  // The replacement is logged before the acceptance of the new transaction.
  ASSERT_EQ(kinds_after(mark), (std::vector<std::string>{"tx_replaced", "tx_accepted"}));
  EXPECT_EQ(events[0].message, "transaction " + id.to_hex().substr(0, 16) +
                                   " replaced 2 mempool transaction(s) with a higher fee (from "
                                   "peer 2)");
  // The pool removes direct conflicts in txid order.
  std::vector<Hash256> removed{core::txid(a), core::txid(b)};
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(events[0].data,
            (json{{"replaced", json::array({removed[0].to_hex(), removed[1].to_hex()})},
                  {"source", "peer 2"},
                  {"txid", id.to_hex()}}));
  EXPECT_EQ(events[1].data["inputs"], 2);
  EXPECT_EQ(events[1].data["value"], 2 * kCoin - 100'000);
  const auto locked = node->mempool.lock();
  EXPECT_EQ(locked->size(), 1u);
  EXPECT_TRUE(locked->contains(id));
}

TEST_F(TxDriverTest, UnwritableJournalDoesNotUndoAdmissions) {
  // A directory at the journal's path makes every journal write fail.
  std::filesystem::create_directory(dir.path() / "mempool.journal");
  testing::CapturedLog log;
  const core::Transaction first = spend(coins[0]);
  const core::Transaction second = spend(coins[1]);
  ASSERT_TRUE(from_rpc(first).has_value());
  ASSERT_TRUE(from_peer(second, 1).has_value());

  EXPECT_EQ(node->mempool.lock()->size(), 2u);
  // Both admissions stand and are announced even though the journal could not be written.
  EXPECT_EQ(drain(2), (std::vector<network::NetMessage>{inv_of({}, {core::txid(first)}),
                                                        inv_of({}, {core::txid(second)})}));
  size_t warnings = 0;
  for (const auto& record : log.records()) {
    // Only the node's own log target is checked, and it must hold one warning per failed write,
    // two in all.
    if (record.target != "kzr_node::node") continue;
    EXPECT_EQ(record.level, spdlog::level::warn);
    EXPECT_EQ(record.text, "mempool journal write failed: Is a directory (os error 21)");
    ++warnings;
  }
  EXPECT_EQ(warnings, 2u);
}

class TxDriverConcurrencyTest : public TxDriverTest {
 protected:
  // The base constructor funds one coin per submission, 32 in all.
  TxDriverConcurrencyTest() : TxDriverTest(kThreads * kPerThread) {}
  static constexpr size_t kThreads = 8;
  static constexpr size_t kPerThread = 4;
};

TEST_F(TxDriverConcurrencyTest, SubmissionsWhileABlockArrives) {
  std::vector<core::Transaction> txs;
  // Each transaction spends its own coin, and the fee rises by one atom per index.
  for (size_t i = 0; i < coins.size(); ++i) txs.push_back(spend(coins[i], kFee + i));
  // The block carries no transactions, so every submission stays valid in whatever order it runs
  // against the block.
  const core::Block block = builder->build(tip());

  // The count covers the submitter threads plus the block thread, so every submission and the
  // block offer are released together.
  std::latch start(kThreads + 1);
  std::vector<std::vector<std::expected<Hash256, MempoolError>>> results(kThreads);
  std::optional<AcceptOutcome> outcome;
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    // Each thread writes only to its own `results[t]`, so the vectors need no lock.
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (size_t k = 0; k < kPerThread; ++k) {
        const core::Transaction& tx = txs[t * kPerThread + k];
        // Even-numbered threads submit as peers, with t = 0 and 4 as peer 1 and t = 2 and 6 as
        // peer 2. Odd-numbered threads submit over RPC.
        results[t].push_back(t % 2 == 0 ? from_peer(tx, 1 + t / 2 % 2) : from_rpc(tx));
      }
    });
  }
  threads.emplace_back([&] {
    start.arrive_and_wait();
    outcome = offer(block);
  });
  for (auto& thread : threads) thread.join();

  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, AcceptOutcome::new_tip(2, 0));
  std::vector<Hash256> accepted;
  for (const auto& per_thread : results) {
    for (const auto& result : per_thread) {
      ASSERT_TRUE(result.has_value()) << mempool_error_fmt(result.error());
      accepted.push_back(*result);
    }
  }
  {
    const auto locked = node->mempool.lock();
    // The pool has to be consistent after concurrent admissions and a new tip.
    testing::expect_pool_invariants(*locked);
    EXPECT_EQ(locked->size(), txs.size());
  }
  // The journal holds each accepted txid once, in whatever order the threads wrote them.
  EXPECT_THAT(journal_txids(dir.path()), ::testing::UnorderedElementsAreArray(accepted));

  const auto events = events_after(0);
  // Sequence numbers, counted from the first event of the fixture, run without gaps or repeats
  // despite concurrent logging.
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].seq, i + 1);
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const EventEntry& e) { return e.kind == "tx_accepted"; }),
            static_cast<std::ptrdiff_t>(txs.size()));
}

}  // namespace
}  // namespace kzr::node
