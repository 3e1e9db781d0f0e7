// Submission, memory-pool, supply, tokenomics, emission, network and difficulty routes, served by
// a node over real sockets: on a private copy of the route test chain, or on a fresh localnet
// node holding only its genesis block.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <cctype>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kzr/consensus/subsidy.h"
#include "kzr/core/ids.h"
#include "kzr/crypto/hex.h"
#include "kzr/network/outbound_queue.h"
#include "kzr/node/node.h"
#include "kzr/node/rpc/issuance.h"
#include "kzr/node/rpc/router.h"
#include "kzr/node/rpc/supply.h"
#include "kzr/storage/queries.h"
#include "kzr/storage/test_chain.h"
#include "support/chain_fixture.h"
#include "support/golden.h"
#include "support/http_client.h"
#include "support/http_fixture.h"
#include "support/route_chain.h"
#include "support/wait_bounds.h"

namespace kzr::node::testing {
namespace {

using rpc::MINING_SUPPLY;
using rpc::TREASURY_TRANCHE;

// Fixed P2P port the node is configured with; the network route must echo it back as p2p_port.
constexpr uint16_t kP2pPort = 39'391;

// A node on `data_dir` serving the whole route table on 127.0.0.1.
class ServedNode {
 public:
  // The RPC listener is bound before the node opens so that its address can go into the config.
  // The router is started only once the node exists, because it is built from the opened node. A
  // failed open aborts the process, since the fixture cannot carry on without a node.
  explicit ServedNode(const std::filesystem::path& data_dir) {
    NodeConfig config;
    config.data_dir = data_dir;
    config.name = "node";
    config.p2p = *network::parse_socket_addr("127.0.0.1:" + std::to_string(kP2pPort));
    config.rpc = server_.listen();
    config.network = core::Network::Localnet;
    auto opened = Node::open(std::move(config), Runtime{server_.io().get_executor(), pool_,
                                                        storage::testing::shared_randomx_cache()});
    if (!opened) {
      ADD_FAILURE() << opened.error();
      std::abort();
    }
    node_ = std::move(*opened);
    server_.start(
        rpc::build_router(node_, rpc::RouterSettings{server_.listen(), std::nullopt, {}}));
  }
  // The HTTP server is shut down and must report stopped within kWorkWait before the two pool
  // threads, which the node also receives through its Runtime, are joined.
  ~ServedNode() {
    server_.shutdown();
    EXPECT_TRUE(server_.wait_stopped(kWorkWait));
    pool_->join();
  }
  ServedNode(const ServedNode&) = delete;
  ServedNode& operator=(const ServedNode&) = delete;

  [[nodiscard]] Node& node() const { return *node_; }

  // An exempt request (loopback, no forwarded-for); `as_public` adds a forwarded-for header, which
  // makes the request gate treat the client as public.
  [[nodiscard]] HttpReply get(std::string_view target, bool as_public = false) const {
    HeaderList headers;
    if (as_public) headers.emplace_back("x-forwarded-for", "203.0.113.9");
    auto reply = http_request(server_.endpoint(), "GET", target, headers);
    if (!reply) {
      ADD_FAILURE() << "no answer to " << target;
      // A missing reply is recorded as a test failure and a default-constructed reply is returned,
      // so callers keep running and fail on their own checks.
      return {};
    }
    return *reply;
  }
  [[nodiscard]] HttpReply post_tx(std::string_view body) const {
    auto reply = http_request(server_.endpoint(), "POST", "/api/tx",
                              {{"content-type", "application/json"}}, body);
    if (!reply) {
      ADD_FAILURE() << "no answer to POST /api/tx";
      return {};
    }
    return *reply;
  }
  [[nodiscard]] nlohmann::json get_json(std::string_view target, bool as_public = false) const {
    const HttpReply reply = get(target, as_public);
    EXPECT_EQ(reply.status, 200u) << target << ": " << reply.body;
    // Parsing with exceptions off turns a non-JSON body into a discarded value instead of
    // throwing, and the status expectation above reports the failure.
    return nlohmann::json::parse(reply.body, nullptr, false);
  }

  // The tests call this with last_seq() taken before acting and expect an empty list when nothing
  // happened, so only events logged after `seq` are returned.
  [[nodiscard]] std::vector<std::string> kinds_after(uint64_t seq) const {
    std::vector<std::string> kinds;
    for (const EventEntry& e : node_->events.list(seq, 100'000, std::nullopt)) {
      kinds.emplace_back(e.kind);
    }
    return kinds;
  }
  // Zero stands for an empty event log, so kinds_after(last_seq()) also works before any event
  // exists.
  [[nodiscard]] uint64_t last_seq() const {
    const auto all = node_->events.list(0, 100'000, std::nullopt);
    return all.empty() ? 0 : all.back().seq;
  }

 private:
  TestHttpServer server_;
  // Two worker threads, shared with the node through the Runtime passed to Node::open.
  std::shared_ptr<boost::asio::thread_pool> pool_ = std::make_shared<boost::asio::thread_pool>(2);
  std::shared_ptr<Node> node_;
};

std::string tx_hex(const core::Transaction& tx) { return crypto::to_hex(core::encode_tx(tx)); }

std::string hex_body(std::string_view hex) { return nlohmann::json{{"hex", hex}}.dump(); }

std::string error_body(std::string_view text) { return nlohmann::json{{"error", text}}.dump(); }

std::string upper(std::string text) {
  // Converting through unsigned char keeps std::toupper defined for bytes above 127, such as the
  // UTF-8 bytes of the white space used below.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Every supply answer keeps the two identities between mined, emitted and what is left.
void expect_supply_identities(const nlohmann::json& supply) {
  // Both constants appear in the genesis supply answer as project_fund and mining_supply. At the
  // test tip, mined 31'070'000'000 gives emitted 20'031'070'000'000.
  const uint64_t mined = supply["mined"];
  EXPECT_EQ(supply["emitted"].get<uint64_t>(), mined + 20'000'000'000'000);
  EXPECT_EQ(supply["remaining_to_mine"].get<uint64_t>() + mined, 4'780'000'000'000'000u);
}

class ChainRoutes : public ::testing::Test {
 protected:
  // Declared before `served` so the copied chain directory exists when the node opens it, and so
  // it outlives the node on teardown.
  RouteChainCopy copy;
  ServedNode served{copy.data_dir()};
};

// --- POST /api/tx ------------------------------------------------------------------------------

TEST_F(ChainRoutes, SubmissionRefusesBadTextBeforeTheNodeSeesIt) {
  const std::string valid = tx_hex(copy.pending()[0]);
  const uint64_t seq = served.last_seq();
  struct Case {
    std::string body;
    unsigned status;
    std::string text;
  };
  // Each body is refused while it is still text: a space inside the digits, an odd digit count,
  // non-hex letters, nothing to decode (white space alone trims to empty), and one extra byte
  // after a complete transaction.
  const Case cases[] = {
      {hex_body(valid.substr(0, 10) + " " + valid.substr(10)), 400, error_body("invalid hex")},
      {hex_body(valid.substr(1)), 400, error_body("invalid hex")},
      {hex_body("zz"), 400, error_body("invalid hex")},
      {hex_body(""), 400, error_body("invalid transaction encoding: unexpected end of input")},
      {hex_body(" \n"), 400, error_body("invalid transaction encoding: unexpected end of input")},
      {hex_body(valid + "00"), 400,
       error_body("invalid transaction encoding: trailing bytes after value")},
  };
  for (const Case& c : cases) {
    const HttpReply reply = served.post_tx(c.body);
    EXPECT_EQ(reply.status, c.status) << c.body.substr(0, 40);
    EXPECT_EQ(reply.body, c.text) << c.body.substr(0, 40);
  }
  // A body that is not a SubmitTx never reaches the handler's own checks.
  const HttpReply mistyped = served.post_tx(R"({"hex":5})");
  EXPECT_EQ(mistyped.status, 422u);
  EXPECT_TRUE(
      mistyped.body.starts_with("Failed to deserialize the JSON body into the target type: "))
      << mistyped.body;
  // No event and an empty mempool show that none of these bodies reached transaction validation.
  EXPECT_EQ(served.kinds_after(seq), std::vector<std::string>{});
  EXPECT_EQ(served.node().mempool.lock()->size(), 0u);
}

TEST_F(ChainRoutes, SubmissionAcceptsTrimmedUpperCaseHexOnce) {
  const core::Transaction& tx = copy.pending()[0];
  const uint64_t seq = served.last_seq();
  // Unicode white space around the digits: space, tab, no-break space, line feed, ideographic
  // space.
  const HttpReply first =
      served.post_tx(hex_body(" \t\u00a0" + upper(tx_hex(tx)) + "\r\n\u3000\n"));
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(first.body, R"({"accepted":true,"txid":")" + core::txid(tx).to_hex() + R"("})");
  EXPECT_TRUE(served.node().mempool.lock()->contains(core::txid(tx)));

  // The lower-case resubmission is the same transaction, so it is refused as a duplicate and the
  // log holds a single tx_accepted.
  const HttpReply again = served.post_tx(hex_body(tx_hex(tx)));
  EXPECT_EQ(again.status, 400u);
  EXPECT_EQ(again.body, error_body("already in mempool"));
  EXPECT_EQ(served.kinds_after(seq), std::vector<std::string>{"tx_accepted"});
}

TEST_F(ChainRoutes, SubmissionOfAChildBeforeItsParentIsRefusedAndNotKept) {
  const uint64_t seq = served.last_seq();
  const size_t orphans = served.node().orphan_pool.lock()->size();
  // pending[1] spends an output of pending[0], which is neither on chain nor in the pool. The node
  // rejects it rather than parking it as an orphan, and the mempool route must report the
  // unchanged orphan count.
  const HttpReply reply = served.post_tx(hex_body(tx_hex(copy.pending()[1])));
  EXPECT_EQ(reply.status, 400u);
  const nlohmann::json body = nlohmann::json::parse(reply.body);
  EXPECT_TRUE(body["error"].get<std::string>().starts_with("invalid: ")) << reply.body;
  EXPECT_EQ(served.node().orphan_pool.lock()->size(), orphans);
  EXPECT_EQ(served.kinds_after(seq), std::vector<std::string>{"tx_rejected"});
  EXPECT_EQ(served.get_json("/api/mempool")["orphans"], orphans);
}

TEST_F(ChainRoutes, SubmissionOfACoinbaseIsRefused) {
  // Any main-chain coinbase serves here; height 5 is one of the thirteen mined blocks.
  const auto block = storage::block_at_height(*served.node().chain, 5);
  ASSERT_TRUE(block && *block);
  const HttpReply reply = served.post_tx(hex_body(tx_hex((*block)->coinbase_tx)));
  EXPECT_EQ(reply.status, 400u);
  EXPECT_EQ(reply.body, error_body("coinbase/genesis transactions are not relayed"));
}

// --- /api/mempool, /api/fee-estimate ------------------------------------------------------------

TEST_F(ChainRoutes, MempoolAndFeeEstimate) {
  // These are the empty-pool defaults. The suggested rate is twice the 1000 minimum, and
  // typical_fee is 7400 bytes × 2000 / 1000 = 14800.
  EXPECT_EQ(served.get("/api/mempool").body,
            R"({"bytes":0,"count":0,"min_fee_per_kb":1000,"orphans":0,"txs":[]})");
  EXPECT_EQ(
      served.get("/api/fee-estimate").body,
      R"({"min_fee_per_kb":1000,"suggested_fee_per_kb":2000,"typical_fee":14800,"typical_tx_bytes":7400})");

  for (const core::Transaction& tx : copy.pending()) {
    // The parent goes first, so the child's input already exists in the pool when the child
    // arrives.
    ASSERT_EQ(served.post_tx(hex_body(tx_hex(tx))).status, 200u);
  }
  // Asked as a public client, the route must still answer 200 with the full listing.
  const nlohmann::json view = served.get_json("/api/mempool", true);
  EXPECT_EQ(view["count"], 2u);
  EXPECT_EQ(view["orphans"], 0u);
  const nlohmann::json& txs = view["txs"];
  ASSERT_EQ(txs.size(), 2u);
  // Submitted one after the other, the child is never seen before its parent.
  EXPECT_GE(txs[0]["time"].get<uint64_t>(), txs[1]["time"].get<uint64_t>());
  const uint64_t fees[] = {route_chain::kPendingFee0, route_chain::kPendingFee1};
  uint64_t bytes = 0;
  std::set<std::string> listed;
  for (const nlohmann::json& row : txs) {
    const std::string txid = row["txid"];
    listed.insert(txid);
    // Rows are matched to transactions by txid, because the listing order is constrained only by
    // the time check above.
    const size_t k = txid == copy.facts().pending[0].to_hex() ? 0 : 1;
    const core::Transaction& tx = copy.pending()[k];
    EXPECT_EQ(row["fee"], fees[k]);
    EXPECT_EQ(row["size"], core::tx_size(tx));
    // Integer division: for example, a fee of 3000 on 250 bytes gives 3000 × 1000 / 250 = 12000.
    EXPECT_EQ(row["fee_per_kb"], fees[k] * 1000 / core::tx_size(tx));
    uint64_t value = 0;
    for (const core::TxOut& out : tx.outputs) value += out.value;
    EXPECT_EQ(row["value"], value);
    bytes += row["size"].get<uint64_t>();
  }
  EXPECT_EQ(listed, (std::set<std::string>{copy.facts().pending[0].to_hex(),
                                           copy.facts().pending[1].to_hex()}));
  // The pool's byte total must equal the sum of the listed transaction sizes.
  EXPECT_EQ(view["bytes"], bytes);
}

// --- /api/supply, /api/tokenomics, /api/emission -------------------------------------------------

TEST(GenesisRoutes, SupplyTokenomicsAndNetwork) {
  const TempDir dir;
  // A fresh localnet data directory, so the node holds only its genesis block.
  const ServedNode served(dir.path());
  const HttpReply supply = served.get("/api/supply");
  EXPECT_EQ(supply.status, 200u);
  // At height 0 nothing is mined. Existing equals the 20'000'000'000'000 project fund, of which
  // 15'000'000'000'000 is time-locked, leaving 5'000'000'000'000 circulating.
  EXPECT_EQ(
      supply.body,
      R"({"circulating":5000000000000,"decimals":8,"emitted":20000000000000,"existing":20000000000000,"height":0,"max_supply":4800000000000000,"methodology":"existing = sum of all unspent outputs; circulating = existing minus project-fund outputs whose consensus time-lock has not been reached; emitted = project fund created at genesis + mining subsidy claimed","mined":0,"mining_supply":4780000000000000,"project_fund":20000000000000,"project_locked":15000000000000,"project_spent":0,"project_unlocked_unspent":5000000000000,"remaining_to_mine":4780000000000000})");

  const nlohmann::json tokenomics = served.get_json("/api/tokenomics");
  EXPECT_EQ(tokenomics["network_block_time"], 10u);
  EXPECT_EQ(tokenomics["coinbase_maturity"], 10u);
  EXPECT_EQ(tokenomics["target_block_time"], 120u);
  const nlohmann::json& treasury = tokenomics["treasury"];
  EXPECT_EQ(treasury, *rpc::treasury_json(*served.node().chain));
  EXPECT_EQ(treasury["custody"], "2-of-3 ML-DSA-87 multisig");
  EXPECT_EQ(treasury["test_keys_warning"],
            "treasury keys on this network are INSECURE public test keys");
  const nlohmann::json& rows = treasury["tranches"];
  // Tranche 0 is open from the start, so all of its remaining counters are zero.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0]["unlocked"], true);
  EXPECT_EQ(rows[0]["unlock_time"], 0u);
  EXPECT_EQ(rows[0]["blocks_remaining"], 0u);
  EXPECT_EQ(rows[0]["seconds_remaining"], 0u);
  // The seconds step by 31'536'000, matching the gaps between unlock times. 31'536'000 / 120 s =
  // 262'800, one more than the 262'799 blocks remaining at height 0.
  const uint64_t blocks[] = {262'799, 525'599, 788'399};
  const uint64_t seconds[] = {31'536'000, 63'072'000, 94'608'000};
  const uint64_t times[] = {1'827'619'200, 1'859'155'200, 1'890'691'200};
  for (size_t k = 1; k < 4; ++k) {
    EXPECT_EQ(rows[k]["unlocked"], false);
    EXPECT_EQ(rows[k]["blocks_remaining"], blocks[k - 1]);
    EXPECT_EQ(rows[k]["seconds_remaining"], seconds[k - 1]);
    EXPECT_EQ(rows[k]["unlock_time"], times[k - 1]);
  }

  // p2p_port is kP2pPort, and a fresh node has no peers.
  EXPECT_EQ(
      served.get("/api/network").body,
      R"({"magic":"4b5a524c","network":"localnet","p2p_port":39391,"peer_count":0,"peer_heights":[],"transport":"KZR-PQ-1: ML-KEM-1024 + ChaCha20-Poly1305, ML-DSA-87 node identity"})");
}

TEST_F(ChainRoutes, SupplyAndTokenomicsAtTheTestChainTip) {
  const HttpReply supply = served.get("/api/supply");
  // The golden file pins the whole body; the field checks below give a failure a readable cause.
  EXPECT_TRUE(matches_golden("supply.json", supply.body));
  const nlohmann::json parsed = nlohmann::json::parse(supply.body);
  EXPECT_EQ(parsed["height"], route_chain::kTipHeight);
  EXPECT_EQ(parsed["mined"], 31'070'000'000u);
  EXPECT_EQ(parsed["existing"], 20'031'070'000'000u);
  expect_supply_identities(parsed);

  const HttpReply tokenomics = served.get("/api/tokenomics");
  EXPECT_TRUE(matches_golden("tokenomics.json", tokenomics.body));
  EXPECT_EQ(nlohmann::json::parse(tokenomics.body)["treasury"],
            *rpc::treasury_json(*served.node().chain));
}

TEST_F(ChainRoutes, SpendingTrancheZeroShowsInTheSupply) {
  Node& node = served.node();
  // The block is built directly on the node's chain and handed to accept_block, with no mining or
  // P2P involved.
  storage::testing::ChainBuilder builder(*node.chain);
  const auto tip = storage::chain_tip(*node.chain);
  ASSERT_TRUE(tip);
  // The output is 1'000'000 short of the tranche, and the builder pays exactly that difference as
  // the block's fee.
  const core::Transaction spend = storage::testing::spend_treasury(
      {core::TxOut{.value = TREASURY_TRANCHE - 1'000'000, .lock = route_lock(route_key_b())}});
  const core::Block block =
      builder.build(tip->hash, {spend}, storage::testing::BuildOptions::paying_fees(1'000'000));
  // The block must extend the tip to height 14, which is why the height-14 subsidy is added to
  // mined below.
  ASSERT_EQ(node.accept_block(block, "test").kind, storage::AcceptOutcome::Kind::NewTip);

  const nlohmann::json supply = served.get_json("/api/supply");
  EXPECT_EQ(supply["height"], route_chain::kTipHeight + 1);
  EXPECT_EQ(supply["project_spent"], TREASURY_TRANCHE);
  // Tranche 0 was the only unlocked, unspent part. Spending it leaves zero unlocked and the three
  // later tranches still locked.
  EXPECT_EQ(supply["project_unlocked_unspent"], 0u);
  EXPECT_EQ(supply["project_locked"], 3 * TREASURY_TRANCHE);
  EXPECT_EQ(supply["mined"], 31'070'000'000u + consensus::block_subsidy(14));
  expect_supply_identities(supply);
  const nlohmann::json treasury = served.get_json("/api/tokenomics")["treasury"];
  EXPECT_EQ(treasury["tranches"][0]["spent"], true);
  EXPECT_EQ(treasury["spent"], TREASURY_TRANCHE);
}

TEST_F(ChainRoutes, EmissionProjection) {
  const nlohmann::json standard = served.get_json("/api/emission");
  EXPECT_EQ(standard["current"], nlohmann::json({{"height", 13}, {"mined", 31'070'000'000u}}));
  EXPECT_EQ(standard["note"],
            "projection assumes the 120 s target block time; vesting also requires calendar time");
  const nlohmann::json& rows = standard["projection"];
  // The default gives 120 points plus a starting row at height 0. rows[1] is at 34'000'000 / 120 =
  // 283'333 rounded down, and its years value is 283'333 × 120 s / 31'536'000 s ≈ 1.0781.
  // rows[120] lands at 120 × 283'333 = 33'999'960 with the whole mining supply mined.
  ASSERT_EQ(rows.size(), 121u);
  EXPECT_EQ(rows[0].dump(),
            R"({"height":0,"mined":0,"project_fund_unlocked":5000000000000,"years":0.0})");
  EXPECT_EQ(
      rows[1].dump(),
      R"({"height":283333,"mined":677165870000000,"project_fund_unlocked":10000000000000,"years":1.0781316590563166})");
  EXPECT_EQ(
      rows[120].dump(),
      R"({"height":33999960,"mined":4780000000000000,"project_fund_unlocked":20000000000000,"years":129.37579908675798})");

  // The values 0, 5 and 10 all yield 11 rows with a step of 3'400'000, so a request below 10
  // points is raised to 10.
  for (const std::string points : {"0", "5", "10"}) {
    const nlohmann::json few = served.get_json("/api/emission?points=" + points)["projection"];
    ASSERT_EQ(few.size(), 11u) << points;
    EXPECT_EQ(few[1]["height"], 3'400'000u);
    EXPECT_EQ(few[1]["mined"], 4'302'000'000'000'000u);
    EXPECT_EQ(few[10]["height"], 34'000'000u);
  }
  EXPECT_TRUE(
      matches_golden("emission-points-10.json", served.get("/api/emission?points=10").body));

  // A request for 5000 points yields 1001 rows with a step of 34'000, so the point count is capped
  // at 1000.
  const nlohmann::json many = served.get_json("/api/emission?points=5000")["projection"];
  ASSERT_EQ(many.size(), 1001u);
  EXPECT_EQ(many[1]["height"], 34'000u);
  EXPECT_EQ(many[1000]["height"], 34'000'000u);
  EXPECT_EQ(many[1000]["mined"], MINING_SUPPLY);

  // A non-numeric points value fails query parsing with a 400, before the projection is computed.
  const HttpReply bad = served.get("/api/emission?points=abc");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.body, "Failed to deserialize query string: points: invalid digit found in string");
}

// --- /api/network, /api/difficulty --------------------------------------------------------------

TEST_F(ChainRoutes, NetworkListsPeerHeightsByAscendingId) {
  // Id 7 is inserted before id 3, yet the view orders peers by id, giving heights [40, 12]. Each
  // entry gets an outbound queue and a disconnect signal on the node's executor.
  for (const auto& [id, height] : {std::pair<uint64_t, uint64_t>{7, 12}, {3, 40}}) {
    p2p::PeerEntry entry;
    entry.id = id;
    entry.addr = *network::parse_socket_addr("10.0.0." + std::to_string(id) + ":39330");
    entry.height = height;
    entry.inbound = true;
    entry.sender = std::make_shared<network::OutboundQueue>(served.node().runtime.executor,
                                                            network::kOutboundQueueCapacity);
    entry.stop = std::make_shared<network::DisconnectSignal>(served.node().runtime.executor);
    served.node().peer_table.lock()->peers.insert_or_assign(id, std::move(entry));
  }
  const nlohmann::json view = served.get_json("/api/network");
  EXPECT_EQ(view["peer_count"], 2u);
  EXPECT_EQ(view["peer_heights"], nlohmann::json({40, 12}));
  EXPECT_EQ(view["p2p_port"], kP2pPort);
}

// With `--p2p` port 0 the listener binds a port of its own choosing: the view shows that one.
TEST_F(ChainRoutes, NetworkShowsThePortTheListenerBound) {
  // The address set here replaces the configured kP2pPort in the view.
  served.node().set_p2p_listen_addr(*network::parse_socket_addr("127.0.0.1:40123"));
  EXPECT_EQ(served.get_json("/api/network")["p2p_port"], 40123u);
}

TEST_F(ChainRoutes, DifficultyHistory) {
  const HttpReply all = served.get("/api/difficulty");
  EXPECT_TRUE(matches_golden("difficulty.json", all.body));
  const nlohmann::json rows = nlohmann::json::parse(all.body)["blocks"];
  // Fourteen rows, one for each height from 0 through 13.
  ASSERT_EQ(rows.size(), 14u);
  for (uint64_t h = 0; h < rows.size(); ++h) {
    EXPECT_EQ(rows[h]["height"], h);
    // Every block of the chain carries the localnet limit 207fffff.
    EXPECT_EQ(rows[h]["difficulty"], 2.0);
  }
  // solve_time is a block's time minus its parent's. It is null for genesis, 10 at height 1, and
  // 90 − 120 = −30 at height 13, whose stamp is earlier than height 12's.
  EXPECT_TRUE(rows[0]["solve_time"].is_null());
  EXPECT_EQ(rows[1]["solve_time"], 10);
  EXPECT_EQ(rows[13]["solve_time"], -30);

  // A window never reports solve_time for its oldest row. limit=0 returns the tip alone with null,
  // and limit=5 returns six rows, heights 8 to 13, starting with null.
  const nlohmann::json tip = served.get_json("/api/difficulty?limit=0")["blocks"];
  ASSERT_EQ(tip.size(), 1u);
  EXPECT_EQ(tip[0]["height"], 13u);
  EXPECT_TRUE(tip[0]["solve_time"].is_null());

  const nlohmann::json five = served.get_json("/api/difficulty?limit=5", true)["blocks"];
  ASSERT_EQ(five.size(), 6u);
  EXPECT_EQ(five[0]["height"], 8u);
  EXPECT_EQ(five[5]["height"], 13u);
  EXPECT_TRUE(five[0]["solve_time"].is_null());

  // before=3 leaves the answer identical to the unbounded one. limit=5000 exceeds the 14-block
  // chain, so it also returns the full body.
  EXPECT_EQ(served.get("/api/difficulty?before=3").body, all.body);
  EXPECT_EQ(served.get("/api/difficulty?limit=5000", true).body, all.body);
  // The limit is parsed as an unsigned number, so a minus sign fails as an invalid digit.
  const HttpReply bad = served.get("/api/difficulty?limit=-1");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.body, "Failed to deserialize query string: limit: invalid digit found in string");
}

}  // namespace
}  // namespace kzr::node::testing
