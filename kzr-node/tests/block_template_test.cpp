/*
 * Checks the coinbase builder and the block template builder against fixed encodings and ids. The
 * coinbase tests call build_coinbase directly with a height, a list of payouts and a miner tag.
 * TemplateTest sets up a localnet chain, a guarded memory pool and a manual clock, admits
 * transactions with admit, and calls build to get a whole block. Each template test compares the
 * result with what context() says the next block must carry: its height, bits, seed hash and
 * earliest time.
 */
#include "kzr/node/block_template.h"

#include <gtest/gtest.h>

#include <string>

#include "kzr/consensus/subsidy.h"
#include "kzr/core/ids.h"
#include "kzr/crypto/hex.h"
#include "kzr/storage/queries.h"
#include "support/chain_fixture.h"
#include "support/manual_clock.h"

namespace kzr::node {
namespace {

using storage::testing::Spendable;

// A key-hash lock whose 32-byte hash is all 0x33, which is why the expected encodings below
// contain 64 '3' hex digits.
core::Lock payout_lock() {
  crypto::Hash256::Bytes bytes;
  bytes.fill(0x33);
  return core::Lock{core::LockKind::KeyHash, crypto::Hash256(bytes)};
}

// At height 1 the whole subsidy of 2'390'000'000 goes to one output. The encoding, txid and wtxid
// pin down the exact coinbase format, so any change in field order or width changes all three.
TEST(Coinbase, EmbeddedMinerCoinbaseAtHeightOne) {
  const Payout payouts[] = {{payout_lock(), 2'390'000'000}};
  const core::Transaction coinbase = build_coinbase(1, payouts, kEmbeddedMinerTag);
  EXPECT_EQ(crypto::to_hex(core::encode_tx(coinbase)),
            "0100"
            "01"
            "0100000000000000"
            "12000000"
            "4b5a5220656d626564646564206d696e6572"
            "00000000"
            "01000000"
            "8081748e00000000"
            "00" +
                std::string(64, '3') +
                "0000000000000000"
                "0000000000000000"
                "00000000");
  EXPECT_EQ(core::txid(coinbase).to_hex(),
            "d77854d0f2d5c94026aa40a607b11ab1c6d50b1b9cbe8b938c1eff0f3fcbbfe1");
  EXPECT_EQ(core::wtxid(coinbase).to_hex(),
            "e19ab99856ffcdc1a880afbe12ba44cad63a9fb44c53a11a6b1b5b1d0dc0d55c");
}

TEST(Coinbase, TagIsCutAtSixtyFourBytes) {
  std::string tag;
  // The loop pushes the bytes 0x41 through 0x86, 70 in all, so the builder must keep the first 64
  // and drop the last 6.
  for (int c = 0x41; c <= 0x86; ++c) tag.push_back(static_cast<char>(c));
  ASSERT_EQ(tag.size(), 70U);
  const Payout payouts[] = {{payout_lock(), consensus::block_subsidy(5)}};
  const core::Transaction coinbase = build_coinbase(5, payouts, tag);
  EXPECT_EQ(coinbase.extra, std::vector<uint8_t>(tag.begin(), tag.begin() + 64));
  EXPECT_EQ(core::txid(coinbase).to_hex(),
            "4db57c076a25d22923f3faa35c881a53aadc0ea4cf68bd52783be0742630135c");

  // A tag that is already 64 bytes long gives the same transaction, and an empty tag gives empty
  // extra bytes rather than a failure.
  EXPECT_EQ(build_coinbase(5, payouts, tag.substr(0, 64)), coinbase);
  EXPECT_EQ(build_coinbase(5, payouts, "").extra.size(), 0U);
}

TEST(Coinbase, NothingToPayGivesNoOutput) {
  const Payout payouts[] = {{payout_lock(), consensus::block_subsidy(32'000'002)}};
  // At height 32'000'002 the subsidy is 0, so the single payout is zero and build_coinbase emits
  // no output; the transaction is then 45 bytes.
  const core::Transaction coinbase = build_coinbase(32'000'002, payouts, kEmbeddedMinerTag);
  EXPECT_TRUE(coinbase.outputs.empty());
  EXPECT_EQ(core::tx_size(coinbase), 45U);
  EXPECT_EQ(core::txid(coinbase).to_hex(),
            "a4bce4c1d3ce48c46b7c17e4caff5d5c20b75165a6e266e8d9fcc26a63c72b8c");

  // Zero payouts are skipped, the others kept in order.
  const core::Lock other{core::LockKind::Multisig, crypto::Hash256()};
  // Payouts of value 0 are dropped and the rest keep their given order, which gives outputs 7 then
  // 9; the lock of each kept payout is carried over unchanged.
  const Payout mixed[] = {{payout_lock(), 0}, {other, 7}, {payout_lock(), 9}};
  const core::Transaction split = build_coinbase(3, mixed, kExternalMinerTag);
  ASSERT_EQ(split.outputs.size(), 2U);
  EXPECT_EQ(split.outputs[0], (core::TxOut{.value = 7, .lock = other}));
  EXPECT_EQ(split.outputs[1], (core::TxOut{.value = 9, .lock = payout_lock()}));
  EXPECT_EQ(split.kind, core::TxKind::Coinbase);
  EXPECT_EQ(split.height, 3U);
  // A coinbase carries its height and kind but has no inputs and no witnesses.
  EXPECT_TRUE(split.inputs.empty());
  EXPECT_TRUE(split.witnesses.empty());
}

TEST(Coinbase, SubsidyByHeight) {
  const struct {
    uint64_t height;
    uint64_t subsidy;
  } cases[] = {{1, 2'390'000'000},
               {1'000'000, 2'390'000'000},
               {1'000'001, 1'195'000'000},
               {31'000'001, 1},
               {32'000'000, 1},
               {32'000'001, 11'000'000},
               {32'000'002, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(consensus::block_subsidy(c.height), c.subsidy) << c.height;
    const Payout payouts[] = {{payout_lock(), consensus::block_subsidy(c.height)}};
    const auto coinbase = build_coinbase(c.height, payouts, kEmbeddedMinerTag);
    // A zero subsidy leaves no output at all, so the missing output is read as 0 here.
    EXPECT_EQ(coinbase.outputs.empty() ? 0 : coinbase.outputs[0].value, c.subsidy) << c.height;
  }
}

// Templates over a localnet chain and a memory pool.
class TemplateTest : public ::testing::Test {
 protected:
  // The clock starts 100 seconds after the localnet genesis time, so the first template's time is
  // later than the genesis block's.
  TemplateTest() : clock_(core::genesis_block(core::Network::Localnet)->header.time + 100) {}

  // Builds a template on the current tip with the fixed payout lock and the embedded miner tag,
  // reading the time from the manual clock; an error comes back as text.
  [[nodiscard]] std::expected<BlockTemplate, std::string> build() {
    return build_block_template(chain_.store(), pool_, payout_lock(), kEmbeddedMinerTag,
                                clock_.clock());
  }
  // The consensus context for the next block on the tip, with its bits, seed hash and min_time;
  // value() assumes the store can always give one.
  [[nodiscard]] storage::BlockContext context() const {
    return storage::next_block_context(chain_.store()).value();
  }
  void admit(const core::Transaction& tx) {
    // The add must succeed, or the test fails with the formatted pool error; the pool is locked
    // only for the add.
    const auto added = pool_.lock()->add(tx, chain_.store());
    ASSERT_TRUE(added.has_value()) << mempool_error_fmt(added.error());
  }

  testing::TestChain chain_;
  testing::ManualClock clock_;
  Guarded<Mempool> pool_{MempoolLimits{}, clock_.clock()};
};

TEST_F(TemplateTest, EmptyPoolAtHeightOne) {
  const auto built = build();
  ASSERT_TRUE(built.has_value()) << built.error();
  const storage::BlockContext ctx = context();
  const core::Block& block = built->block;
  // With an empty pool the block holds only the coinbase, which equals the one built directly at
  // height 1, so it has the same txid as in the Coinbase test.
  ASSERT_EQ(block.txs.size(), 1U);
  const Payout payouts[] = {{payout_lock(), 2'390'000'000}};
  EXPECT_EQ(block.txs[0], build_coinbase(1, payouts, kEmbeddedMinerTag));
  EXPECT_EQ(core::txid(block.txs[0]).to_hex(),
            "d77854d0f2d5c94026aa40a607b11ab1c6d50b1b9cbe8b938c1eff0f3fcbbfe1");
  // The header takes its time from the clock, which is past the minimum, its bits from the context
  // and nonce 0; the merkle root is that of the single coinbase.
  EXPECT_EQ(
      block.header,
      (core::BlockHeader{.version = 1,
                         .height = 1,
                         .prev_hash = chain_.store().genesis_hash(),
                         .merkle_root = *crypto::Hash256::from_hex(
                             "7d4fcb85678daa283bb0f39e3850be2a2e2ea86de23cdc0941f1529f98631c0a"),
                         .time = clock_.now(),
                         .bits = ctx.bits,
                         .nonce = 0}));
  EXPECT_EQ(built->seed_hash, ctx.seed_hash);
  EXPECT_EQ(built->fees, 0U);
}

TEST_F(TemplateTest, TimeIsRaisedToTheEarliestAllowed) {
  chain_.builder().extend();
  chain_.builder().extend();
  // After two extended blocks the next height is 3, and min_time is the earliest time the context
  // allows for it.
  const uint64_t min_time = context().min_time;
  const struct {
    uint64_t clock;
    uint64_t time;
  } cases[] = {
      {0, min_time}, {min_time - 1, min_time}, {min_time, min_time}, {min_time + 7, min_time + 7}};
  // The header time is the larger of the clock and min_time: a clock of 0 or min_time - 1 is
  // raised to min_time, while min_time + 7 is kept.
  for (const auto& c : cases) {
    clock_.set(c.clock);
    const auto built = build();
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_EQ(built->block.header.time, c.time) << c.clock;
    EXPECT_EQ(built->block.header.height, 3U);
  }
}

// The reward and `fees` count exactly the pool transactions in the block, parents first.
TEST_F(TemplateTest, PoolTransactionsFollowTheCoinbaseParentsFirst) {
  constexpr uint64_t kCoin = 1'000'000'000;
  // funding has two outputs of kCoin and is confirmed at height 1, so the template is for height
  // 2.
  const core::Transaction funding = testing::fan_out(2, kCoin);
  chain_.builder().extend({funding});
  const auto coins = testing::coins_of(funding);

  const Spendable parent_in[] = {coins[0]};
  const core::Transaction parent =
      testing::signed_spend(parent_in, {testing::pay_test(kCoin - 8'000)});
  const Spendable child_in[] = {testing::coins_of(parent)[0]};
  // The child pays the highest rate, so it would come first without its parent.
  const core::Transaction child =
      testing::signed_spend(child_in, {testing::pay_test(kCoin - 8'000 - 90'000)});
  const Spendable other_in[] = {coins[1]};
  // The fees are 8'000 for parent, 90'000 for child and 20'000 for other, 118'000 in total.
  const core::Transaction other =
      testing::signed_spend(other_in, {testing::pay_test(kCoin - 20'000)});
  admit(parent);
  admit(child);
  admit(other);

  const auto built = build();
  ASSERT_TRUE(built.has_value()) << built.error();
  const auto& txs = built->block.txs;
  // The coinbase plus the three pool transactions.
  ASSERT_EQ(txs.size(), 4U);
  const auto position = [&](const core::Transaction& tx) {
    return std::ranges::find(txs, tx) - txs.begin();
  };
  // The parent and other must both come after the coinbase at index 0, and the child must come
  // after its parent even though its rate is the highest.
  EXPECT_GT(position(parent), 0);
  EXPECT_GT(position(other), 0);
  EXPECT_LT(position(parent), position(child));

  // Each fee from the outputs it spends: the chain's, or the parent's.
  uint64_t fees = 0;
  // Index 0 is the coinbase, so the loop starts at 1.
  for (size_t i = 1; i < txs.size(); ++i) {
    uint64_t in = 0;
    for (const core::OutPoint& point : txs[i].inputs) {
      in += point.txid.hash == core::txid(parent) ? parent.outputs[point.vout].value
                                                  : funding.outputs[point.vout].value;
    }
    // Subtracting the outputs from the input sum leaves the fee; each transaction here pays out
    // less than it spends, so the unsigned subtraction does not go below zero.
    for (const core::TxOut& out : txs[i].outputs) in -= out.value;
    fees += in;
  }
  EXPECT_EQ(fees, 118'000U);
  EXPECT_EQ(built->fees, fees);
  ASSERT_EQ(txs[0].outputs.size(), 1U);
  // The coinbase claims the height-2 subsidy plus every fee in the block, in one output to the
  // payout lock.
  EXPECT_EQ(txs[0].outputs[0].value, consensus::block_subsidy(2) + fees);
  EXPECT_EQ(txs[0].height, 2U);
  // The merkle root must cover all four transactions in block order, and prev_hash must be the tip
  // the template was built on.
  EXPECT_EQ(built->block.header.merkle_root, core::merkle_root(txs));
  EXPECT_EQ(built->block.header.prev_hash, storage::chain_tip(chain_.store())->hash);
}

}  // namespace
}  // namespace kzr::node
