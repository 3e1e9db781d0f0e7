// The public chain-read routes served by a node over the route chain: golden answers, the values
// the chain's construction fixes, and what the routes add to their answers' builders (trimming,
// path and query refusals, the `Public` marker, the clock).
#include "kzr/node/rpc/chain_routes.h"

#include <gtest/gtest.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <string>

#include "kzr/core/address.h"
#include "kzr/node/rpc/chain_values.h"
#include "kzr/storage/queries.h"
#include "support/golden.h"
#include "support/route_chain.h"
#include "support/served_node.h"

namespace kzr::node::testing {
namespace {

namespace chain = route_chain;
using nlohmann::json;

// Upper-cases byte by byte; the cast to unsigned char keeps bytes above 127 from reaching
// std::toupper as negative values, which it does not accept. The tests use it to show that hash
// lookups take upper-case hex.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Each test gets its own copy of the route chain and a node served from it; copy_ is declared
// before served_, so the copy is built first and its data directory exists when the node starts on
// it.
class ChainReadRoutes : public ::testing::Test {
 protected:
  // The two pending transactions go into the pool before any test runs, so status answers count
  // two pool transactions and the pending lookups find them.
  ChainReadRoutes() { served_.submit_pending(copy_); }

  // The first-seen time the pool gave the pending transactions, as the answers show it.
  [[nodiscard]] GoldenVariables pool_times() const {
    GoldenVariables variables;
    // The guard from lock() is kept for the whole loop, so both lookups read the same pool.
    const auto pool = served_.node().mempool.lock();
    // Pairs come out in pending order, each the first_seen value as decimal text with the
    // `{first_seen}` placeholder that matches_golden receives; a transaction missing from the pool
    // adds a failure and is skipped, so the list can hold fewer than two pairs.
    for (size_t i = 0; i < 2; ++i) {
      const auto it = pool->entries().find(copy_.facts().pending[i]);
      if (it == pool->entries().end()) {
        ADD_FAILURE() << "pending transaction " << i << " is not pooled";
        continue;
      }
      variables.emplace_back(std::to_string(it->second.first_seen), "{first_seen}");
    }
    return variables;
  }

  // GET `target` answered 200 with the golden file `name`.
  void expect_golden(std::string_view target, std::string_view name,
                     const GoldenVariables& variables = {}, bool is_public = false) {
    // is_public picks get_public, the request carrying the `Public` marker; the address goldens
    // come in both forms because the marked answer is trimmed.
    const HttpReply reply = is_public ? served_.get_public(target) : served_.get(target);
    EXPECT_EQ(reply.status, 200u) << target << ": " << reply.body;
    EXPECT_EQ(reply.header("content-type"), "application/json") << target;
    EXPECT_TRUE(matches_golden(name, reply.body, variables)) << target;
  }

  [[nodiscard]] json get_json(std::string_view target, unsigned status = 200) const {
    const HttpReply reply = served_.get(target);
    EXPECT_EQ(reply.status, status) << target << ": " << reply.body;
    // With exceptions off, a body that is not JSON parses to a discarded value, so the following
    // comparison fails instead of throwing out of the test.
    return json::parse(reply.body, nullptr, false);
  }

  [[nodiscard]] const RouteChainFacts& facts() const { return copy_.facts(); }

  const RouteChainCopy copy_;
  ServedNode served_{copy_.data_dir()};
};

// The routes' own JSON refusals are an object with the single key "error".
json error_of(std::string_view text) { return json{{"error", text}}; }

// --- Status --------------------------------------------------------------------------------

TEST_F(ChainReadRoutes, Status) {
  // The node time differs from run to run, so its value stands as `{node_time}` for the golden
  // comparison.
  expect_golden("/api/status", "status.json",
                {{std::to_string(served_.node_time()), "{node_time}"}});
  const json status = get_json("/api/status");
  EXPECT_EQ(status["height"], 13);
  // The two sums agree: the supply of 20'031'070'000'000 less the genesis reward of
  // 20'000'000'000'000 seen in the before=0 list leaves the 31'070'000'000 mined.
  EXPECT_EQ(status["mined"], 31'070'000'000u);
  EXPECT_EQ(status["supply"], 20'031'070'000'000u);
  EXPECT_EQ(status["tip"], facts().main_blocks.at(13).to_hex());
  EXPECT_EQ(status["genesis"], facts().main_blocks.at(0).to_hex());
  // The uptime is the distance kServedClockOffset between the served clock and the node's start.
  EXPECT_EQ(status["uptime"], kServedClockOffset);
  EXPECT_EQ(status["node_time"], served_.node_time());
  EXPECT_EQ(status["bits"], "207fffff");
  EXPECT_EQ(status["difficulty"], 2.0);
  // The expected estimate is 12 × 2.0 / 80 = 0.3, compared as a double within a few units in the
  // last place.
  EXPECT_DOUBLE_EQ(status["est_network_hashrate"].get<double>(), 12 * 2.0 / 80);
  EXPECT_EQ(status["mempool_txs"], 2);
  EXPECT_EQ(status["mempool_bytes"],
            core::tx_size(copy_.pending()[0]) + core::tx_size(copy_.pending()[1]));
  EXPECT_EQ(status["target_block_time"], 10);
  // nlohmann::json keeps object keys sorted, so these two checks pin the alphabetically first and
  // last keys: no key sorts before "bits" or after "version".
  EXPECT_EQ(status.begin().key(), "bits");
  EXPECT_EQ((--status.end()).key(), "version");
  const auto tip = storage::chain_tip(*served_.node().chain);
  ASSERT_TRUE(tip);
  // chainwork must be the tip's stored total work in u256_hex form, read from the same store the
  // node serves.
  EXPECT_EQ(status["chainwork"], rpc::u256_hex(tip->record.work));
}

TEST_F(ChainReadRoutes, StatusHashRateComesFromTheCache) {
  // A rate stored for the tip's hash replaces the computed estimate of 0.3 in the answer.
  served_.api_state().hashrate.store(facts().main_blocks.at(13), 42.5);
  EXPECT_EQ(get_json("/api/status")["est_network_hashrate"], 42.5);
}

TEST_F(ChainReadRoutes, UptimeIsZeroWhenTheClockWasSetBack) {
  const uint64_t started = served_.node().started_at;
  // The clock now reads five seconds before started_at; uptime must stop at 0 instead of wrapping
  // round as an unsigned difference, while node_time still shows the clock as it reads.
  served_.api_state().clock = [started] { return started - 5; };
  const json status = get_json("/api/status");
  EXPECT_EQ(status["uptime"], 0);
  EXPECT_EQ(status["node_time"], started - 5);
}

// --- Blocks --------------------------------------------------------------------------------

TEST_F(ChainReadRoutes, BlockLists) {
  expect_golden("/api/blocks", "blocks.json");
  // The goldens pin the list for a zero limit, a limit far above the chain's 14 blocks, and before
  // values at genesis, just above it and one past the tip at 13.
  expect_golden("/api/blocks?limit=0", "blocks-limit-0.json");
  expect_golden("/api/blocks?limit=500", "blocks-limit-500.json");
  expect_golden("/api/blocks?before=0", "blocks-before-0.json");
  expect_golden("/api/blocks?before=1", "blocks-before-1.json");
  expect_golden("/api/blocks?before=14", "blocks-before-14.json");
  EXPECT_EQ(get_json("/api/blocks?before=0")["blocks"][0]["reward"], 20'000'000'000'000u);
  const HttpReply refused = served_.get("/api/blocks?limit=abc");
  EXPECT_EQ(refused.status, 400u);
  // A query that does not parse is refused during query extraction with a plain-text body, not the
  // JSON error object of the route's own refusals.
  EXPECT_TRUE(refused.body.starts_with("Failed to deserialize query string")) << refused.body;
}

TEST_F(ChainReadRoutes, Blocks) {
  expect_golden("/api/block/0", "block-0.json");
  // A leading plus sign is read as height 0, with its own golden.
  expect_golden("/api/block/+0", "block-plus-0.json");
  expect_golden("/api/block/" + facts().main_blocks.at(13).to_hex(), "block-tip.json");
  expect_golden("/api/block/" + facts().side_block.to_hex(), "block-side.json");
  // An all-digit id of full hash length is answered with the block at height 12.
  EXPECT_EQ(get_json("/api/block/" + std::string(62, '0') + "12")["height"], 12);
  // Upper-case hex finds the block by its hash.
  EXPECT_EQ(get_json("/api/block/" + upper(facts().main_blocks.at(12).to_hex()))["height"], 12);
  const std::string hash = facts().main_blocks.at(12).to_hex();
  // A negative height, a lone sign and a 63-character hash are all refused as malformed with 400.
  for (const std::string& id : {std::string("-1"), std::string("+"), hash.substr(1)}) {
    EXPECT_EQ(get_json("/api/block/" + id, 400), error_of("invalid hash")) << id;
  }
  // Height 14 is one past the tip and 64 'e's name no block: both are well formed, so the answer
  // is 404 rather than 400.
  for (const std::string& id : {std::string("14"), std::string(64, 'e')}) {
    EXPECT_EQ(get_json("/api/block/" + id, 404), error_of("block not found")) << id;
  }
}

// --- Transactions --------------------------------------------------------------------------

TEST_F(ChainReadRoutes, Transactions) {
  expect_golden("/api/tx/" + facts().coinbases.at(13).to_hex(), "tx-coinbase-13.json");
  expect_golden("/api/tx/" + facts().coinbases.at(0).to_hex(), "tx-genesis.json");
  expect_golden("/api/tx/" + facts().spend.to_hex(), "tx-spend.json");
  // Pending transactions show their pool first-seen time, which varies, so those goldens take the
  // pool_times substitutions.
  expect_golden("/api/tx/" + facts().pending[0].to_hex(), "tx-pending-0.json", pool_times());
  expect_golden("/api/tx/" + facts().pending[1].to_hex(), "tx-pending-1.json", pool_times());
  // An upper-case txid is found and the answer echoes it in lower case.
  EXPECT_EQ(get_json("/api/tx/" + upper(facts().spend.to_hex()))["txid"], facts().spend.to_hex());
  const std::string hex = facts().spend.to_hex();
  // A hash one character short or one long is malformed; 64 'a's is well formed but unknown, hence
  // 404 below.
  for (const std::string& id : {hex.substr(1), hex + "0"}) {
    EXPECT_EQ(get_json("/api/tx/" + id, 400), error_of("invalid hash")) << id;
  }
  EXPECT_EQ(get_json("/api/tx/" + std::string(64, 'a'), 404), error_of("transaction not found"));
}

// --- Search --------------------------------------------------------------------------------

TEST_F(ChainReadRoutes, SearchTrimsTheText) {
  // Each text is 12 wrapped in what the search trims or reads past: percent-encoded space, tab,
  // newline, no-break space, ideographic space or line separator at either end, a plus sign or
  // leading zeros; all resolve to block 12.
  const json twelve = {{"id", "12"}, {"type", "block"}};
  for (const std::string text :
       {"12", "+12", "0012", "%2012%20", "%09%0A12%E3%80%80", "%C2%A0+12%E2%80%A8"}) {
    EXPECT_EQ(get_json("/api/search/" + text), twelve) << text;
  }
  // Past the tip there is no block, and text that is only a space trims to nothing; both give 404
  // "nothing found".
  EXPECT_EQ(get_json("/api/search/14", 404), error_of("nothing found"));
  EXPECT_EQ(get_json("/api/search/%20", 404), error_of("nothing found"));
  const std::string side = upper(facts().side_block.to_hex());
  // The id echoed is the trimmed text with its case kept, here upper-case hex.
  EXPECT_EQ(get_json("/api/search/%20" + side), (json{{"id", side}, {"type", "block"}}));
  const std::string pending = facts().pending[1].to_hex();
  // Search also finds transactions that are still only in the pool.
  EXPECT_EQ(get_json("/api/search/" + pending), (json{{"id", pending}, {"type", "tx"}}));
  const core::Lock lock = route_lock(route_key_a());
  const std::string testnet = core::format_address(
      core::Address{.kind = lock.kind, .hash = lock.hash, .network = core::Network::Testnet});
  // Search reports a testnet address as an address, although the address route refuses it below
  // for its network.
  EXPECT_EQ(get_json("/api/search/" + testnet), (json{{"id", testnet}, {"type", "address"}}));
}

// --- Addresses -----------------------------------------------------------------------------

TEST_F(ChainReadRoutes, Addresses) {
  // Key C's golden pair differs most: C holds kFanOutCount outputs, more than the 100 a marked
  // answer lists.
  const struct {
    std::string address;
    std::string name;
  } keys[] = {{route_address(route_key_a()), "address-a"},
              {route_address(route_key_b()), "address-b"},
              {route_address(route_key_c()), "address-c"}};
  const GoldenVariables times = pool_times();
  for (const auto& key : keys) {
    expect_golden("/api/address/" + key.address, key.name + ".json", times);
    expect_golden("/api/address/" + key.address, key.name + "-public.json", times, true);
  }
  // The same address asked without and with the marker: the exempt answer lists every output, the
  // marked one only the first 100 with utxos_truncated set, yet utxo_count and balance still cover
  // all outputs.
  const HttpReply exempt = served_.get("/api/address/" + keys[2].address);
  const HttpReply marked = served_.get_public("/api/address/" + keys[2].address);
  const json all = json::parse(exempt.body);
  const json first = json::parse(marked.body);
  EXPECT_EQ(all["utxos"].size(), chain::kFanOutCount);
  EXPECT_EQ(all["utxos_truncated"], false);
  EXPECT_EQ(first["utxos"].size(), 100u);
  EXPECT_EQ(first["utxos_truncated"], true);
  EXPECT_EQ(first["utxo_count"], chain::kFanOutCount);
  EXPECT_EQ(first["balance"], all["balance"]);

  const core::Lock lock = route_lock(route_key_a());
  const std::string testnet = core::format_address(
      core::Address{.kind = lock.kind, .hash = lock.hash, .network = core::Network::Testnet});
  // A well-formed address of another network is refused naming both networks; text that does not
  // decode gets the bech32m error.
  EXPECT_EQ(get_json("/api/address/" + testnet, 400),
            error_of("address belongs to network testnet, expected localnet"));
  EXPECT_EQ(get_json("/api/address/nonsense", 400),
            error_of("invalid bech32m encoding or checksum"));
}

// Unlike the other routes, validation answers 200 even for a bad address, with valid false and the
// reason in "error"; error is null on success.
TEST_F(ChainReadRoutes, ValidateAddressAlwaysAnswers200) {
  const std::string own = route_address(route_key_b());
  EXPECT_EQ(get_json("/api/validate-address/" + own),
            json::parse(R"({"error":null,"kind":"key","network":"localnet","valid":true})"));
  // A leading space is not trimmed here as search trims it, so the text fails to decode and
  // neither kind nor network is reported.
  EXPECT_EQ(get_json("/api/validate-address/%20" + own),
            json::parse(R"({"error":"invalid bech32m encoding or checksum","valid":false})"));
  const core::Lock lock = route_lock(route_key_a());
  const std::string testnet = core::format_address(
      core::Address{.kind = lock.kind, .hash = lock.hash, .network = core::Network::Testnet});
  // An address that decodes but belongs to testnet still reports its kind and network beside valid
  // false.
  EXPECT_EQ(get_json("/api/validate-address/" + testnet),
            json::parse(R"({"error":"address is for testnet","kind":"key","network":"testnet",)"
                        R"("valid":false})"));
}

}  // namespace
}  // namespace kzr::node::testing
