// The chain-read answers built over the route chain, without a node or a server: the values the
// chain's construction fixes, and the edge cases of each answer.
#include "kzr/node/rpc/chain_reads.h"

#include <gtest/gtest.h>

#include <map>

#include "kzr/core/address.h"
#include "kzr/core/ids.h"
#include "kzr/crypto/hex.h"
#include "kzr/node/rpc/chain_values.h"
#include "kzr/node/rpc/hashrate.h"
#include "kzr/storage/queries.h"
#include "kzr/storage/test_chain.h"
#include "support/manual_clock.h"
#include "support/route_chain.h"

namespace kzr::node::rpc {
namespace {

namespace chain = testing::route_chain;
using nlohmann::json;
using testing::route_address;
using testing::route_key_a;
using testing::route_key_b;
using testing::route_key_c;

// The manual clock stays fixed at this time, so every transaction submitted to the pool gets it as
// its `first_seen`.
constexpr uint64_t kPoolTime = 1'796'083'500;
// The block subsidy at every height of the route chain after genesis: coinbase 13 pays exactly
// this, with no fees in its block, and block 12 reports it as `subsidy`.
constexpr uint64_t kSubsidy = 2'390'000'000;

class ChainReads : public ::testing::Test {
 protected:
  // Adds the copy's pending transactions in their stored order. The second spends an output of the
  // first, so it is only accepted once the first is in the pool. A failed assertion returns from
  // this helper and skips the remaining adds.
  void submit_pending() {
    for (const core::Transaction& tx : copy_.pending()) {
      const auto added = pool_.lock()->add(tx, *store_);
      ASSERT_TRUE(added) << mempool_error_fmt(added.error());
    }
  }

  const testing::RouteChainFacts& facts() const { return copy_.facts(); }
  const storage::ChainStore& store() const { return *store_; }

  // A builder's answer, or a test failure with its status and text.
  static json ok(const JsonResult& result) {
    // EXPECT rather than ASSERT, so the test keeps running; it gets a null json back, and its
    // later comparisons fail and name the missing fields.
    EXPECT_TRUE(result) << result.error().status << " " << result.error().message;
    return result ? *result : json();
  }

  // Members are built in declaration order. `store_` opens a file under `copy_`'s data directory,
  // `pool_` takes `clock_`'s clock, and `reader_` takes both `store_` and `pool_`, so this order
  // must not change.
  const testing::RouteChainCopy copy_;
  const std::shared_ptr<storage::ChainStore> store_ =
      storage::testing::open_test_store(copy_.data_dir() / "chain.vost");
  testing::ManualClock clock_{kPoolTime};
  Guarded<Mempool> pool_{MempoolLimits{}, clock_.clock()};
  ChainReader reader_{*store_, pool_, core::Network::Localnet};
};

// Builds the failure value that the builders return, so an error can be compared whole with
// `std::unexpected`.
ApiFailure failure(unsigned status, std::string message) {
  return ApiFailure{.status = status, .message = std::move(message)};
}

// The multisig address built from localnet's treasury threshold and key hashes. The genesis
// outputs pay it, and the block list names it as the genesis miner.
std::string treasury_address() {
  const core::NetworkParams& params = core::network_params(core::Network::Localnet);
  return core::format_address(core::Address{
      .kind = core::LockKind::Multisig,
      .hash = core::multisig_policy_hash(params.treasury_threshold, params.treasury_key_hashes),
      .network = core::Network::Localnet});
}

// --- Hash-rate estimate ------------------------------------------------------------------------

TEST_F(ChainReads, EstimateOfTheRouteChainIsItsWorkOverItsTimeSpan) {
  // A fresh cache, so the estimate is computed from the store.
  HashrateCache cache;
  // Every block at the localnet limit (work 2): heights 2 to 13 over t13 − t1 = 80 s.
  EXPECT_DOUBLE_EQ(est_network_hashrate(store(), cache), 12 * 2.0 / 80);
  EXPECT_EQ(add_block_work(store(), 1.5, 13), 3.5);
  EXPECT_EQ(add_block_work(store(), 1.5, 14), 1.5);
}

TEST_F(ChainReads, EstimateComesFromTheCacheUntilTheTipMoves) {
  HashrateCache cache;
  // A value seeded for the current tip is returned as is, without looking at the headers.
  cache.store(facts().main_blocks.at(13), 123.25);
  EXPECT_EQ(est_network_hashrate(store(), cache), 123.25);
  cache.store(facts().main_blocks.at(12), 7.0);  // another tip: recomputed and stored
  // 0.3 is the computed 12 × 2 / 80. The cache then holds it under tip 13 and has dropped the
  // entry for block 12, so it keeps one tip at a time.
  EXPECT_DOUBLE_EQ(est_network_hashrate(store(), cache), 0.3);
  EXPECT_EQ(cache.lookup(facts().main_blocks.at(13)), 0.3);
  EXPECT_EQ(cache.lookup(facts().main_blocks.at(12)), std::nullopt);
}

// A chain built in the store rather than the route chain, so the estimate can be checked at
// heights 0, 1 and 2.
TEST(HashrateEstimate, YoungChainsOfTheStore) {
  testing::TestChain chain;
  const uint64_t genesis_time = chain.store().params().genesis_time;
  HashrateCache cache;
  EXPECT_EQ(est_network_hashrate(chain.store(), cache), 0.0);  // genesis only
  // Block 1 lands at genesis + 10; with only block 1 past genesis the estimate is still 0.
  chain.builder().extend({}, storage::testing::BuildOptions::at_time(genesis_time + 10));
  EXPECT_EQ(est_network_hashrate(chain.store(), cache), 0.0);  // height 1
  // 7 s after block 1; block 0 never counts.
  const core::Block block2 =
      chain.builder().extend({}, storage::testing::BuildOptions::at_time(genesis_time + 17));
  // Block 2's own difficulty over 17 − 10 = 7 s, because the window starts at block 1's time.
  EXPECT_DOUBLE_EQ(est_network_hashrate(chain.store(), cache),
                   difficulty_of_bits(block2.header.bits) / 7);
}

// Headers by height with the given times, all at the localnet limit (work 2) but for `bits`.
MainHeaderAt headers_with(std::vector<uint64_t> times, std::map<uint64_t, uint32_t> bits = {}) {
  // Any height at or past the end of `times` yields no header, which is how the tests model a
  // chain's end.
  return [times = std::move(times), bits = std::move(bits)](uint64_t height) {
    std::optional<core::BlockHeader> header;
    if (height < times.size()) {
      header.emplace();
      header->height = height;
      header->time = times[height];
      const auto it = bits.find(height);
      // A height without an entry in `bits` keeps the localnet limit.
      header->bits = it == bits.end() ? 0x207fffff : it->second;
    }
    return header;
  };
}

TEST(HashrateEstimate, WindowAndTimeSpan) {
  std::vector<uint64_t> times;
  // Heights 0 to 40, ten seconds apart: t(h) = 1000 + 10h.
  for (uint64_t height = 0; height <= 40; ++height) times.push_back(1000 + 10 * height);
  EXPECT_EQ(estimate_hashrate(0, headers_with(times)), 0.0);
  EXPECT_EQ(estimate_hashrate(1, headers_with(times)), 0.0);
  // Height 2: block 2's work over t2 − t1; never block 0.
  EXPECT_EQ(estimate_hashrate(2, headers_with(times, {{0, 0x1f00ffff}, {1, 0x1f00ffff}})), 0.2);
  EXPECT_EQ(estimate_hashrate(2, headers_with(times, {{2, 0x1f0fffff}})), 409.6);
  // Below 31 the window runs from block 1; from 31 on it holds 30 blocks.
  EXPECT_DOUBLE_EQ(estimate_hashrate(13, headers_with(times)), 12 * 2.0 / 120);
  // At height 31 the window holds blocks 2 to 31 over t31 − t1 = 300 s. At 40 it holds blocks 11
  // to 40 over t40 − t10, so of the two changed blocks only block 11 adds its 4096; block 10 gives
  // only the start time.
  EXPECT_DOUBLE_EQ(estimate_hashrate(31, headers_with(times)), 30 * 2.0 / 300);
  EXPECT_DOUBLE_EQ(estimate_hashrate(40, headers_with(times, {{10, 0x1f0fffff}, {11, 0x1f0fffff}})),
                   (29 * 2.0 + 4096) / 300);

  // Equal times at both ends, then an end before the start: both divide by 1.
  std::vector<uint64_t> flat = times;
  // Height 33 times the window from t3 to t33; making them equal gives a span of 0.
  flat[33] = flat[3];
  // 30 blocks of work 2, divided by 1 instead of 0, gives 60.
  EXPECT_EQ(estimate_hashrate(33, headers_with(flat)), 60.0);
  // Height 34 times from t4, and its end now falls 5 s before that start.
  flat[34] = flat[4] - 5;
  EXPECT_EQ(estimate_hashrate(34, headers_with(flat)), 60.0);
  flat[2] = flat[1];
  // Height 2 with t2 = t1: one block of work 2 over a span of 1.
  EXPECT_EQ(estimate_hashrate(2, headers_with(flat)), 2.0);

  // A missing block at either end gives 0.0; one missing in between adds nothing.
  const auto missing = [&](uint64_t gap) -> MainHeaderAt {
    // Wraps the plain headers and drops exactly one height.
    return [gap, inner = headers_with(times)](uint64_t height) {
      return height == gap ? std::nullopt : inner(height);
    };
  };
  // At height 40 block 10 is the start-time block and block 40 is the end, so losing either gives
  // 0. Losing block 20 removes one block's work from the 30 and leaves the 300 s span.
  EXPECT_EQ(estimate_hashrate(40, missing(10)), 0.0);
  EXPECT_EQ(estimate_hashrate(40, missing(40)), 0.0);
  EXPECT_DOUBLE_EQ(estimate_hashrate(40, missing(20)), 29 * 2.0 / 300);
}

// --- Transactions --------------------------------------------------------------------------

TEST_F(ChainReads, CoinbaseShowsItsTagNoInputsAndNoFee) {
  // The coinbase of the tip block, so it has one confirmation.
  const json tx = ok(tx_view_json(reader_, facts().coinbases.at(13).to_hex()));
  EXPECT_EQ(tx["kind"], "coinbase");
  EXPECT_EQ(tx["inputs"], json::array());
  EXPECT_EQ(tx["fee"], nullptr);
  EXPECT_EQ(tx["extra"], "kzr test chain 13 \xef\xbf\xbd\xef\xbf\xbd!");
  EXPECT_EQ(tx["signature_alg"], nullptr);
  EXPECT_EQ(tx["confirmations"], 1);
  EXPECT_EQ(tx["status"], "confirmed");
  EXPECT_EQ(tx["block_hash"], facts().main_blocks.at(13).to_hex());
  // The tip's coinbase output is still in the unspent set.
  EXPECT_EQ(tx["outputs"][0]["spent"], false);
  EXPECT_EQ(tx["outputs"][0]["address"], route_address(route_key_a()));
  EXPECT_EQ(tx["total_out"], kSubsidy);
}

TEST_F(ChainReads, GenesisTransactionShowsItsTreasuryTranches) {
  const json tx = ok(tx_view_json(reader_, facts().coinbases.at(0).to_hex()));
  EXPECT_EQ(tx["kind"], "genesis");
  EXPECT_TRUE(tx["extra"].get<std::string>().find("VORKAN localnet genesis") != std::string::npos);
  // Four tranches to the treasury address, each unlocking 262,800 heights after the one before,
  // starting at 0.
  ASSERT_EQ(tx["outputs"].size(), 4u);
  for (size_t k = 0; k < 4; ++k) {
    const json& out = tx["outputs"][k];
    EXPECT_EQ(out["lock_kind"], "multisig");
    EXPECT_EQ(out["address"], treasury_address());
    EXPECT_EQ(out["unlock_height"], k * 262'800);
    EXPECT_EQ(out["value"], 5'000'000'000'000u);
    EXPECT_EQ(out["spent"], false);
  }
  // 13 − 0 + 1 = 14 confirmations for height 0 under tip 13.
  EXPECT_EQ(tx["confirmations"], 14);
}

TEST_F(ChainReads, SpendShowsItsInputsAndFee) {
  // `spend` sits in block 12, so it has 2 confirmations. Its one input is the first coinbase, paid
  // to A.
  const json tx = ok(tx_view_json(reader_, facts().spend.to_hex()));
  EXPECT_EQ(tx["fee"], chain::kSpendFee);
  EXPECT_EQ(tx["signature_alg"], "ML-DSA-87");
  EXPECT_EQ(tx["extra"], nullptr);
  EXPECT_EQ(tx["confirmations"], 2);
  EXPECT_EQ(tx["inputs"],
            json::parse(R"([{"address":")" + route_address(route_key_a()) + R"(","txid":")" +
                        facts().coinbases.at(1).to_hex() + R"(","value":2390000000,"vout":0}])"));
  ASSERT_EQ(tx["outputs"].size(), 3u);
  EXPECT_EQ(tx["outputs"][1]["address"], route_address(route_key_b()));
  EXPECT_EQ(tx["outputs"][1]["value"], 300'000'000u);
  EXPECT_EQ(tx["outputs"][2]["value"], kSubsidy - 800'000'000 - chain::kSpendFee);
}

TEST_F(ChainReads, TxidsOfEveryCaseAndLength) {
  // Upper-case hex is accepted, and the answer gives the txid in lower case.
  std::string upper = facts().spend.to_hex();
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(ok(tx_view_json(reader_, upper))["txid"], facts().spend.to_hex());
  const std::string hex = facts().spend.to_hex();
  // One digit short, one too many, non-hex digits and an empty string all fail as malformed (400)
  // before any lookup.
  for (const std::string& text : {hex.substr(1), hex + "0", hex.substr(2) + "zz", std::string()}) {
    EXPECT_EQ(tx_view_json(reader_, text), std::unexpected(failure(400, "invalid hash"))) << text;
  }
  // Well-formed but unknown gives 404.
  EXPECT_EQ(tx_view_json(reader_, std::string(64, 'a')),
            std::unexpected(failure(404, "transaction not found")));
  // Pending transactions are not found before they are submitted.
  EXPECT_EQ(tx_view_json(reader_, facts().pending[0].to_hex()),
            std::unexpected(failure(404, "transaction not found")));
}

TEST_F(ChainReads, PendingTransactionsComeFromThePool) {
  // After this both pending transactions are in the pool, and the second spends an output of the
  // first.
  submit_pending();
  const json first = ok(tx_view_json(reader_, facts().pending[0].to_hex()));
  EXPECT_EQ(first["status"], "pending");
  EXPECT_EQ(first["block_hash"], nullptr);
  EXPECT_EQ(first["block_height"], nullptr);
  EXPECT_EQ(first["confirmations"], 0);
  // Counts the second pending transaction, which spends one of this one's outputs; the second has
  // no descendants of its own.
  EXPECT_EQ(first["mempool_descendants"], 1);
  EXPECT_EQ(first["fee"], chain::kPendingFee0);
  EXPECT_EQ(first["first_seen"], kPoolTime);
  EXPECT_EQ(first["size"], core::tx_size(copy_.pending()[0]));
  // An integer fee per 1000 bytes of the encoded size, rounded down by integer division.
  EXPECT_EQ(first["fee_per_kb"], chain::kPendingFee0 * 1000 / core::tx_size(copy_.pending()[0]));
  EXPECT_EQ(first["hex"], crypto::to_hex(core::encode_tx(copy_.pending()[0])));
  // Its inputs are confirmed outputs of B that the pool spends; its outputs are all unspent.
  EXPECT_EQ(first["inputs"][0]["value"], chain::kSpendToB[0]);
  for (const json& out : first["outputs"]) EXPECT_EQ(out["spent"], false);

  const json second = ok(tx_view_json(reader_, facts().pending[1].to_hex()));
  EXPECT_EQ(second["mempool_descendants"], 0);
  EXPECT_EQ(second["fee"], chain::kPendingFee1);
  // Its input is an output of the first pending transaction, found in the pool.
  EXPECT_EQ(second["inputs"][0]["value"], 400'000'000u);
  EXPECT_EQ(second["inputs"][0]["address"], route_address(route_key_b()));
  EXPECT_EQ(second["outputs"][0]["address"], route_address(route_key_c()));
  EXPECT_EQ(second["outputs"][0]["spent"], false);
  // nlohmann::json's default object keeps its keys sorted, so `items()` yields them
  // alphabetically; the test fixes the exact set of keys a pending transaction carries.
  const std::vector<std::string> keys = {
      "block_hash",          "block_height", "confirmations", "extra",  "fee",
      "fee_per_kb",          "first_seen",   "hex",           "inputs", "kind",
      "mempool_descendants", "outputs",      "signature_alg", "size",   "status",
      "total_out",           "txid",         "wtxid"};
  std::vector<std::string> seen;
  for (const auto& [key, value] : second.items()) seen.push_back(key);
  EXPECT_EQ(seen, keys);
}

TEST_F(ChainReads, FeeOfInputsThatAreNotAllFound) {
  core::Transaction tx;
  // Only the first input resolves. The second names an unknown transaction, and the third names an
  // output index past the end of `spend`'s outputs.
  tx.inputs = {core::OutPoint{.txid = {facts().spend}, .vout = 0},
               core::OutPoint{.txid = {Hash256::from_hex(std::string(64, '7')).value()}, .vout = 0},
               core::OutPoint{.txid = {facts().spend}, .vout = 9}};  // beyond its outputs
  tx.outputs = {core::TxOut{.value = 400'000'000, .lock = testing::route_lock(route_key_c())}};
  json object = tx_json(reader_, tx, std::nullopt);
  // The found input is `spend`'s output 0, worth 500,000,000, against the 400,000,000 paid out.
  EXPECT_EQ(object["fee"], 100'000'000);  // the one found input reaches the outputs
  EXPECT_EQ(object["inputs"][1]["value"], nullptr);
  EXPECT_EQ(object["inputs"][1]["address"], nullptr);
  EXPECT_EQ(object["inputs"][2]["value"], nullptr);
  // Built from inputs alone, the transaction carries no witnesses.
  EXPECT_EQ(object["signature_alg"], nullptr);  // no witnesses

  // With no input found, 0 falls short of the 400,000,000 paid out and the fee becomes null. With
  // no outputs, 0 covers 0 and the fee is 0.
  tx.inputs.erase(tx.inputs.begin());
  EXPECT_EQ(tx_json(reader_, tx, std::nullopt)["fee"], nullptr);
  tx.outputs.clear();
  EXPECT_EQ(tx_json(reader_, tx, std::nullopt)["fee"], 0);
}

TEST_F(ChainReads, BlockReferenceAboveTheTipHasNoConfirmations) {
  const auto found = storage::transaction_by_id(store(), facts().spend);
  ASSERT_TRUE(found && *found);
  // The block reference is reported as given, even at a height above the tip. Confirmations are 0
  // rather than a count that would go negative.
  const json object =
      tx_json(reader_, (*found)->first, BlockRef{.height = 20, .hash = facts().main_blocks.at(12)});
  EXPECT_EQ(object["confirmations"], 0);
  EXPECT_EQ(object["block_height"], 20);
  // With a tip of 40 passed in, height 12 gives 40 − 12 + 1 = 29, so that argument takes the place
  // of the store's tip.
  EXPECT_EQ(
      tx_json(reader_, (*found)->first, BlockRef{.height = 12, .hash = facts().main_blocks.at(12)},
              40)["confirmations"],
      29);
}

// --- Blocks --------------------------------------------------------------------------------

std::vector<uint64_t> heights_of(const json& list) {
  std::vector<uint64_t> heights;
  for (const json& entry : list["blocks"]) heights.push_back(entry["height"].get<uint64_t>());
  return heights;
}

std::vector<uint64_t> descending(uint64_t from, uint64_t to) {
  std::vector<uint64_t> heights;
  // Counts down from `from` to `to`, both included. Starting at `from + 1` with a post-decrement
  // lets `to = 0` end the loop without wrapping below zero.
  for (uint64_t h = from + 1; h-- > to;) heights.push_back(h);
  return heights;
}

TEST_F(ChainReads, BlockListPages) {
  // `limit` caps the page size, 20 by default, and `before` makes the list start below that
  // height. `before` 0 and `before` 1 both give only genesis, and a `before` above the tip starts
  // at the tip. The reported tip is 13 in every case.
  const struct {
    std::optional<uint64_t> limit;
    std::optional<uint64_t> before;
    std::vector<uint64_t> heights;
  } cases[] = {
      {std::nullopt, std::nullopt, descending(13, 0)},  // shorter than the default 20
      {0, std::nullopt, {}},
      {500, std::nullopt, descending(13, 0)},
      {3, std::nullopt, {13, 12, 11}},
      {std::nullopt, 0, {0}},
      {std::nullopt, 1, {0}},
      {std::nullopt, 14, descending(13, 0)},
      {std::nullopt, UINT64_MAX, descending(13, 0)},
      {2, 5, {4, 3}},
  };
  for (const auto& c : cases) {
    const json list = ok(blocks_json(reader_, c.limit, c.before));
    EXPECT_EQ(heights_of(list), c.heights);
    EXPECT_EQ(list["tip"], 13);
  }
  const json genesis = ok(blocks_json(reader_, std::nullopt, 1))["blocks"][0];
  // The genesis reward is the four 5,000,000,000,000 tranches together.
  EXPECT_EQ(genesis["reward"], 20'000'000'000'000u);
  EXPECT_EQ(genesis["miner"], treasury_address());
  EXPECT_EQ(genesis["hash"], facts().main_blocks.at(0).to_hex());
  // `before` 13 with limit 1 picks block 12 alone. Its reward is the subsidy plus the fees of
  // `spend` and `fan_out`, its three transactions with the coinbase.
  const json block12 = ok(blocks_json(reader_, 1, 13))["blocks"][0];
  EXPECT_EQ(block12["reward"], kSubsidy + chain::kSpendFee + chain::kFanOutFee);
  EXPECT_EQ(block12["txs"], 3);
  EXPECT_EQ(block12["miner"], route_address(route_key_a()));
  EXPECT_EQ(block12["difficulty"], 2.0);
}

TEST_F(ChainReads, BlockIdsAreHeightsOrHashes) {
  // Any all-decimal text, with an optional leading `+` and any leading zeros, is read as a height.
  // Even 64 digits that would also pass as a hash become height 12.
  const std::string genesis = facts().main_blocks.at(0).to_hex();
  const std::string twelve = facts().main_blocks.at(12).to_hex();
  const struct {
    std::string id;
    std::string hash;
  } found[] = {{"0", genesis},
               {"+0", genesis},
               {"000", genesis},
               {std::string(62, '0') + "12", twelve},  // 64 decimal digits: a height
               {twelve, twelve}};
  for (const auto& c : found) EXPECT_EQ(ok(block_json(reader_, c.id))["hash"], c.hash) << c.id;
  for (const std::string& id :
       std::vector<std::string>{"-1", "+", "", "12 ", "0x0c", twelve.substr(1), twelve + "0"}) {
    EXPECT_EQ(block_json(reader_, id), std::unexpected(failure(400, "invalid hash"))) << id;
  }
  for (const std::string& id :
       std::vector<std::string>{"14", std::string(64, 'e'), "18446744073709551615"}) {
    EXPECT_EQ(block_json(reader_, id), std::unexpected(failure(404, "block not found"))) << id;
  }
}

TEST_F(ChainReads, BlockViewOfTheMainChain) {
  // The tip has no next block, and it holds only its coinbase, so it has no fees.
  const json tip = ok(block_json(reader_, facts().main_blocks.at(13).to_hex()));
  EXPECT_EQ(tip["next"], nullptr);
  EXPECT_EQ(tip["confirmations"], 1);
  EXPECT_EQ(tip["main_chain"], true);
  EXPECT_EQ(tip["prev"], facts().main_blocks.at(12).to_hex());
  EXPECT_EQ(tip["bits"], "207fffff");
  EXPECT_EQ(tip["fees"], 0);

  const json block12 = ok(block_json(reader_, "12"));
  EXPECT_EQ(block12["next"], facts().main_blocks.at(13).to_hex());
  EXPECT_EQ(block12["confirmations"], 2);
  EXPECT_EQ(block12["fees"], chain::kSpendFee + chain::kFanOutFee);
  EXPECT_EQ(block12["subsidy"], kSubsidy);
  const auto stored = storage::block_by_hash(store(), facts().main_blocks.at(12));
  ASSERT_TRUE(stored && *stored);
  // `size` is the length of the encoded stored block.
  EXPECT_EQ(block12["size"], core::encode_block(**stored).size());
  ASSERT_EQ(block12["txs"].size(), 3u);
  EXPECT_EQ(block12["txs"][1]["txid"], facts().spend.to_hex());
  EXPECT_EQ(block12["txs"][2]["outputs"].size(), chain::kFanOutCount);
  // Each transaction in the view has the confirmations of its block.
  for (const json& tx : block12["txs"]) EXPECT_EQ(tx["confirmations"], 2);

  const json genesis = ok(block_json(reader_, "0"));
  EXPECT_EQ(genesis["subsidy"], 0);
  EXPECT_EQ(genesis["next"], facts().main_blocks.at(1).to_hex());
  EXPECT_EQ(genesis["confirmations"], 14);
}

TEST_F(ChainReads, BlockViewOfTheSideBlock) {
  // The side block is off the main chain: it reports 0 confirmations and no next block.
  const json side = ok(block_json(reader_, facts().side_block.to_hex()));
  EXPECT_EQ(side["main_chain"], false);
  EXPECT_EQ(side["confirmations"], 0);
  EXPECT_EQ(side["next"], nullptr);
  EXPECT_EQ(side["fees"], chain::kSpendFee);
  ASSERT_EQ(side["txs"].size(), 2u);
  // Within the block view its two transactions still show as confirmed with 2 confirmations, the
  // count a block at height 12 gets, and they point at the side block's hash.
  for (const json& tx : side["txs"]) {
    EXPECT_EQ(tx["status"], "confirmed");
    EXPECT_EQ(tx["confirmations"], 2);
    EXPECT_EQ(tx["block_hash"], facts().side_block.to_hex());
  }
  // Its coinbase output was never in the unspent set; `spend`'s outputs are, through block 12.
  EXPECT_EQ(side["txs"][0]["outputs"][0]["spent"], true);
  for (const json& out : side["txs"][1]["outputs"]) EXPECT_EQ(out["spent"], false);
}

// --- Search --------------------------------------------------------------------------------

TEST_F(ChainReads, SearchNamesWhatTheTextIs) {
  // Submitted first, so a pending txid can be found.
  submit_pending();
  std::string side_upper = facts().side_block.to_hex();
  for (char& c : side_upper) c = static_cast<char>(std::toupper(c));
  const core::Lock lock_a = testing::route_lock(route_key_a());
  const std::string testnet_a = core::format_address(
      core::Address{.kind = lock_a.kind, .hash = lock_a.hash, .network = core::Network::Testnet});
  // The `id` in the answer is the text as given, so the upper-case side hash comes back in upper
  // case. An address for another network is still found as an address here, although the address
  // answer rejects it.
  const struct {
    std::string text;
    std::string id;
    std::string type;
  } cases[] = {
      {"12", "12", "block"},
      {"+12", "12", "block"},
      {"0012", "12", "block"},
      {std::string(62, '0') + "12", "12", "block"},
      {"0", "0", "block"},
      {side_upper, side_upper, "block"},
      {facts().main_blocks.at(5).to_hex(), facts().main_blocks.at(5).to_hex(), "block"},
      {facts().spend.to_hex(), facts().spend.to_hex(), "tx"},
      {facts().pending[1].to_hex(), facts().pending[1].to_hex(), "tx"},
      {route_address(route_key_b()), route_address(route_key_b()), "address"},
      {testnet_a, testnet_a, "address"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ok(search_json(reader_, c.text)), (json{{"id", c.id}, {"type", c.type}})) << c.text;
  }
  // A height above the tip, empty text, a number one past the uint64 range, non-hex text and an
  // unknown well-formed hash all give the same 404.
  for (const std::string& text :
       std::vector<std::string>{"14", "", "18446744073709551616", "zz", std::string(64, 'e')}) {
    EXPECT_EQ(search_json(reader_, text), std::unexpected(failure(404, "nothing found"))) << text;
  }
}

// --- Addresses -----------------------------------------------------------------------------

TEST(UtxoStatus, ClassesAtTheirBoundaries) {
  // Only the fields that `utxo_status` reads are set.
  const auto entry = [](uint64_t height, bool coinbase, uint64_t lock_height, uint64_t lock_time) {
    consensus::UtxoEntry e;
    e.height = height;
    e.coinbase = coinbase;
    e.out.lock_height = lock_height;
    e.out.lock_time = lock_time;
    return e;
  };
  // Next height 14, median time past 1000, maturity 10.
  const struct {
    consensus::UtxoEntry entry;
    std::string_view status;
  } cases[] = {
      {entry(4, true, 0, 0), "spendable"},    // 14 = 4 + 10
      {entry(5, true, 0, 0), "immature"},     // 14 < 15
      {entry(5, true, 0, 5000), "immature"},  // immature and time-locked: immature only
      {entry(3, false, 0, 0), "spendable"},
      {entry(3, false, 14, 0), "spendable"},
      {entry(3, false, 15, 0), "locked"},
      {entry(3, false, 0, 1000), "spendable"},  // lock time = median time past
      {entry(3, false, 0, 1001), "locked"},
      {entry(3, true, 0, 1001), "locked"},  // a mature coinbase output can be time-locked
      {entry(UINT64_MAX, true, 0, 0), "immature"},
  };
  for (const auto& c : cases) EXPECT_EQ(utxo_status(c.entry, 14, 1000, 10), c.status);
}

TEST_F(ChainReads, AddressOfTheMinerKey) {
  const json a = ok(address_json(reader_, route_address(route_key_a()), false));
  EXPECT_EQ(a["address"], route_address(route_key_a()));
  EXPECT_EQ(a["kind"], "key");
  EXPECT_EQ(a["tip_height"], 13);
  // Coinbases 3 to 13 (1 and 2 were spent in block 12) and the change of `spend`.
  EXPECT_EQ(a["utxo_count"], 12);
  const uint64_t change = kSubsidy - 800'000'000 - chain::kSpendFee;
  const uint64_t coinbase12 = kSubsidy + chain::kSpendFee + chain::kFanOutFee;
  // Mature from next height 14: coinbases of heights up to 4.
  EXPECT_EQ(a["balance"]["spendable"], 2 * kSubsidy + change);
  EXPECT_EQ(a["balance"]["immature"], 8 * kSubsidy + coinbase12);
  EXPECT_EQ(a["balance"]["locked"], 0);
  EXPECT_EQ(a["balance"]["confirmed"], 10 * kSubsidy + coinbase12 + change);
  EXPECT_EQ(a["balance"]["pending_incoming"], 0);
  EXPECT_EQ(a["balance"]["pending_outgoing"], 0);
  for (const json& row : a["utxos"]) {
    const uint64_t height = row["height"].get<uint64_t>();
    // Confirmations are 13 − height + 1, written as 14 − height.
    EXPECT_EQ(row["confirmations"], 14 - height);
    EXPECT_EQ(row["status"], row["coinbase"] == true && height > 4 ? "immature" : "spendable");
  }
  // Newest first: the tip's coinbase, then block 12's three transactions (each paying or
  // spending A), then the coinbases down to block 1.
  ASSERT_EQ(a["history"].size(), 15u);
  EXPECT_EQ(a["history"][0]["txid"], facts().coinbases.at(13).to_hex());
  EXPECT_EQ(a["history"][0]["confirmations"], 1);
  EXPECT_EQ(a["history"][14]["txid"], facts().coinbases.at(1).to_hex());
  EXPECT_EQ(a["history"][14]["kind"], "coinbase");
  for (const json& row : a["history"]) {
    if (row["txid"] == facts().spend.to_hex()) {
      EXPECT_EQ(row["received"], change);
      // `spend` spent coinbase 1, a full subsidy, and sent A back only the change.
      EXPECT_EQ(row["sent"], kSubsidy);
      EXPECT_EQ(row["net"], static_cast<int64_t>(change) - static_cast<int64_t>(kSubsidy));
    } else if (row["txid"] == facts().fan_out.to_hex()) {
      EXPECT_EQ(row["received"], 0);
      // `fan_out` spends one full coinbase of A and pays nothing back to A.
      EXPECT_EQ(row["net"], -static_cast<int64_t>(kSubsidy));
    }
  }
}

TEST_F(ChainReads, AddressWithPoolActivity) {
  submit_pending();
  const json b = ok(address_json(reader_, route_address(route_key_b()), true));
  // Both confirmed outputs stay, spent by the first pending transaction, listed once.
  ASSERT_EQ(b["utxos"].size(), 2u);
  // B's confirmed outputs stay listed while pooled spends of them are flagged; they count in both
  // `confirmed` and `pending_outgoing`.
  for (const json& row : b["utxos"]) EXPECT_EQ(row["spent_in_mempool"], true);
  EXPECT_EQ(b["balance"]["confirmed"], 800'000'000);
  EXPECT_EQ(b["balance"]["pending_outgoing"], 800'000'000);
  ASSERT_EQ(b["pending_txs"].size(), 1u);
  EXPECT_EQ(b["pending_txs"][0]["txid"], facts().pending[0].to_hex());
  EXPECT_EQ(b["pending_txs"][0]["descendants"], 1);
  EXPECT_EQ(b["pending_txs"][0]["first_seen"], kPoolTime);
  // It pays B twice; the second pending transaction spends one of those outputs, which leaves
  // the rows but not the incoming sum.
  ASSERT_EQ(b["unconfirmed_utxos"].size(), 1u);
  // Output 0 of the first pending transaction is spent by the second, so only output 1 is listed.
  // Both outputs still count in `pending_incoming`: 800,000,000 in, less the first pending fee.
  EXPECT_EQ(b["unconfirmed_utxos"][0]["vout"], 1);
  EXPECT_EQ(b["unconfirmed_utxos"][0]["confirmations"], 0);
  EXPECT_EQ(b["balance"]["pending_incoming"], 800'000'000 - chain::kPendingFee0);
  ASSERT_EQ(b["history"].size(), 1u);
  EXPECT_EQ(b["history"][0]["received"], 800'000'000);
  EXPECT_EQ(b["history"][0]["sent"], 0);
  EXPECT_EQ(b["history"][0]["net"], 800'000'000);
  // B's one confirmed payment is `spend`, in block 12. The pool's activity is not in `history`.
  EXPECT_EQ(b["history"][0]["block"], facts().main_blocks.at(12).to_hex());

  // C receives the second pending transaction's only output, its 400,000,000 input less the fee.
  // C's `pending_txs` stays empty even so.
  const json c = ok(address_json(reader_, route_address(route_key_c()), false));
  ASSERT_EQ(c["unconfirmed_utxos"].size(), 1u);
  EXPECT_EQ(c["unconfirmed_utxos"][0]["txid"], facts().pending[1].to_hex());
  EXPECT_EQ(c["balance"]["pending_incoming"], 400'000'000 - chain::kPendingFee1);
  EXPECT_EQ(c["pending_txs"], json::array());
}

TEST_F(ChainReads, PublicRequestsGetTheFirstHundredOutputs) {
  const json exempt = ok(address_json(reader_, route_address(route_key_c()), false));
  // With the third argument true the list stops at 100 rows and is marked truncated. Counts and
  // balances are taken over every output either way.
  const json marked = ok(address_json(reader_, route_address(route_key_c()), true));
  EXPECT_EQ(exempt["utxos"].size(), chain::kFanOutCount);
  EXPECT_EQ(exempt["utxos_truncated"], false);
  EXPECT_EQ(marked["utxos"].size(), 100u);
  EXPECT_EQ(marked["utxos_truncated"], true);
  for (const json* answer : {&exempt, &marked}) {
    EXPECT_EQ((*answer)["utxo_count"], chain::kFanOutCount);
    // Sums over all 150: outputs 1 (lock time one above the median time past) and 3 (lock
    // height one above the next height) are locked.
    EXPECT_EQ((*answer)["balance"]["locked"], 2 * chain::kFanOutValue);
    EXPECT_EQ((*answer)["balance"]["spendable"], 148 * chain::kFanOutValue);
    EXPECT_EQ((*answer)["balance"]["confirmed"], 150 * chain::kFanOutValue);
  }
  // The truncated list is the first 100 rows of the full one, in output-index order.
  for (size_t vout = 0; vout < 100; ++vout) {
    EXPECT_EQ(marked["utxos"][vout], exempt["utxos"][vout]);
    EXPECT_EQ(marked["utxos"][vout]["vout"], vout);
    EXPECT_EQ(marked["utxos"][vout]["status"], vout == 1 || vout == 3 ? "locked" : "spendable");
  }
}

TEST_F(ChainReads, AddressWithNothing) {
  const core::Lock lock{.kind = core::LockKind::Multisig,
                        .hash = Hash256::from_hex(std::string(64, '3')).value()};
  // `address_of` formats the lock for the reader's network, localnet.
  const std::string text = reader_.address_of(lock);
  // An address with no activity gets every key, with zeros, empty lists and the current tip,
  // rather than a not-found error.
  EXPECT_EQ(
      ok(address_json(reader_, text, true)),
      json::parse(R"({"address":")" + text +
                  R"(","balance":{"confirmed":0,"immature":0,"locked":0,"pending_incoming":0,)"
                  R"("pending_outgoing":0,"spendable":0},"history":[],"kind":"multisig",)"
                  R"("pending_txs":[],"tip_height":13,"unconfirmed_utxos":[],"utxo_count":0,)"
                  R"("utxos":[],"utxos_truncated":false})"));
}

TEST_F(ChainReads, AddressErrors) {
  const core::Lock lock_a = testing::route_lock(route_key_a());
  const std::string testnet_a = core::format_address(
      core::Address{.kind = lock_a.kind, .hash = lock_a.hash, .network = core::Network::Testnet});
  std::string corrupted = route_address(route_key_a());
  // Changes the last character to `q` or `p`, whichever differs from it, so the checksum no longer
  // matches.
  corrupted.back() = corrupted.back() == 'q' ? 'p' : 'q';
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {testnet_a, "address belongs to network testnet, expected localnet"},
      {corrupted, "invalid bech32m encoding or checksum"},
      {"", "invalid bech32m encoding or checksum"},
      {"xkzr1qqqt9au4d5qvzcstr83vlpad7t09fhvpu08l8vmqjptvewu7ftmka4sgtyxfv",
       "invalid bech32m encoding or checksum"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(address_json(reader_, c.text, false), std::unexpected(failure(400, c.error)))
        << c.text;
  }
}

TEST(ValidateAddress, AlwaysAnAnswer) {
  const core::Lock lock_a = testing::route_lock(route_key_a());
  // Encodes A's key hash under any network and kind, so only those two fields vary.
  const auto text_on = [&](core::Network network, core::LockKind kind) {
    return core::format_address(
        core::Address{.kind = kind, .hash = lock_a.hash, .network = network});
  };
  const auto localnet = core::Network::Localnet;
  EXPECT_EQ(validate_address_json(localnet, text_on(localnet, core::LockKind::KeyHash)),
            json::parse(R"({"error":null,"kind":"key","network":"localnet","valid":true})"));
  // An address for another network still decodes, so its kind and network are reported beside
  // `valid: false`.
  EXPECT_EQ(
      validate_address_json(localnet, text_on(core::Network::Testnet, core::LockKind::Multisig)),
      json::parse(
          R"({"error":"address is for testnet","kind":"multisig","network":"testnet","valid":false})"));
  EXPECT_EQ(validate_address_json(
                localnet, text_on(core::Network::Mainnet, core::LockKind::KeyHash))["error"],
            "address is for mainnet");
  // When decoding fails, as with one leading space, only `valid` and `error` are present.
  EXPECT_EQ(validate_address_json(localnet, " " + text_on(localnet, core::LockKind::KeyHash)),
            json::parse(R"({"error":"invalid bech32m encoding or checksum","valid":false})"));
  EXPECT_EQ(validate_address_json(localnet, "hello"),
            json::parse(R"({"error":"invalid bech32m encoding or checksum","valid":false})"));
}

}  // namespace
}  // namespace kzr::node::rpc
