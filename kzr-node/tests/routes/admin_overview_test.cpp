// The administrative overview served by a node: its keys, each part against its source, the
// newest events, the listen addresses, bans in force, and the node id as a peer sees it.
#include "kzr/node/rpc/admin_overview.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kzr/node/rpc/router.h"
#include "support/chain_fixture.h"
#include "support/http_client.h"
#include "support/http_fixture.h"
#include "support/p2p_fixture.h"
#include "support/route_chain.h"
#include "support/served_node.h"

namespace kzr::node::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Builds the bearer authorization header that the admin routes accept from the node's own token;
// the refusal test shows that a wrong token, or the right one under a lower-case "bearer" scheme,
// gets 401.
HeaderList admin_headers(const Node& node) {
  return {{"authorization", "Bearer " + node.admin_token()}};
}

// Reads the overview with the admin header and parses it with exceptions off: a non-200 reply is
// recorded as a failure, and a body that is not JSON gives a discarded value instead of a throw,
// so the caller's later checks fail as expectations.
json overview_of(const ServedNode& served) {
  const HttpReply reply = served.get("/admin/overview", admin_headers(served.node()));
  EXPECT_EQ(reply.status, 200u) << reply.body;
  return json::parse(reply.body, nullptr, false);
}

// Collects each event's seq in array order, so one comparison checks both which events came back
// and their order.
std::vector<uint64_t> seqs_of(const json& events) {
  std::vector<uint64_t> seqs;
  for (const json& event : events) seqs.push_back(event["seq"]);
  return seqs;
}

// Each test gets its own copy of the route chain's data directory and a node served on it; copy_
// is declared first so it exists before served_ opens its directory and outlives it.
class AdminOverview : public ::testing::Test {
 protected:
  const RouteChainCopy copy_;
  ServedNode served_{copy_.data_dir()};
};

TEST_F(AdminOverview, ElevenKeysInOrderEachFromItsSource) {
  const HttpReply reply = served_.get("/admin/overview", admin_headers(served_.node()));
  ASSERT_EQ(reply.status, 200u) << reply.body;
  // ordered_json keeps the keys in the order the text has them.
  const auto in_text_order = nlohmann::ordered_json::parse(reply.body);
  std::vector<std::string> keys;
  // items() on ordered_json walks the keys in the order the reply text has them, so this checks
  // the serialized order, which is alphabetical.
  for (const auto& [key, value] : in_text_order.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"banned", "data_dir", "db_bytes", "events", "mining",
                                            "node_id", "node_name", "p2p_listen", "peers",
                                            "rpc_listen", "status"}));

  const json body = json::parse(reply.body);
  // The served node's clock stands still, so even `node_time` and `uptime` agree.
  EXPECT_EQ(body["status"], json::parse(served_.get("/api/status").body));
  EXPECT_EQ(body["status"]["height"], route_chain::kTipHeight);
  // The mining section must equal the miner's own status JSON, read under the miner's lock.
  EXPECT_EQ(body["mining"], served_.node().miner.lock()->status_json());
  EXPECT_EQ(body["peers"], json::array());
  EXPECT_EQ(body["banned"], json::array());
  EXPECT_EQ(body["node_name"], "node");
  EXPECT_EQ(body["data_dir"], copy_.data_dir().string());
  // db_bytes is the size of the chain.vost store file in the data directory; the next check keeps
  // a zero-size file from passing.
  EXPECT_EQ(body["db_bytes"], fs::file_size(copy_.data_dir() / "chain.vost"));
  EXPECT_GT(body["db_bytes"].get<uint64_t>(), 0u);
  // p2p_listen is reported as configured, port 0 included, while rpc_listen carries the port the
  // served endpoint actually bound.
  EXPECT_EQ(body["p2p_listen"], "127.0.0.1:0");
  EXPECT_EQ(body["rpc_listen"], "127.0.0.1:" + std::to_string(served_.endpoint().port()));
  // Only the length is checked here; the value itself is compared with what a peer sees in
  // NodeIdIsThePeerIdOthersSee.
  EXPECT_EQ(body["node_id"].get<std::string>().size(), 64u);
}

TEST_F(AdminOverview, EventsAreTheNewestFiftyNewestFirst) {
  EventLog& events = served_.node().events;
  // The start event is seq 1, so the two pushes below get seqs 2 and 3.
  ASSERT_EQ(events.list(0, 100, std::nullopt).size(), 1u);  // node_started
  events.push("info", "test_event", "two", json{{"n", 2}});
  events.push("warn", "test_event", "three", json{{"n", 3}});
  const json three = overview_of(served_)["events"];
  EXPECT_EQ(seqs_of(three), (std::vector<uint64_t>{3, 2, 1}));
  // The whole entry is compared, with time copied from the reply so that only the other fields are
  // fixed.
  EXPECT_EQ(three[0], (json{{"data", {{"n", 3}}},
                            {"kind", "test_event"},
                            {"level", "warn"},
                            {"message", "three"},
                            {"seq", 3},
                            {"time", three[0]["time"]}}));
  EXPECT_EQ(three[2]["kind"], "node_started");

  // More than the log holds: the ring keeps 5000, the overview the newest 50.
  for (int i = 0; i < 5100; ++i) events.push_str("info", "test_event", "more", json::object());
  const json fifty = overview_of(served_)["events"];
  std::vector<uint64_t> newest;
  // After 5100 more pushes the newest seq is 3 + 5100 = 5103; counting down until 50 are collected
  // gives 5103 down to 5054.
  for (uint64_t seq = 3 + 5100; newest.size() < 50; --seq) newest.push_back(seq);
  EXPECT_EQ(seqs_of(fifty), newest);
}

TEST_F(AdminOverview, MissingStoreFileCountsZeroBytes) {
  // With the store file gone, status still reports the tip height while db_bytes falls back to 0.
  fs::remove(copy_.data_dir() / "chain.vost");
  const json body = overview_of(served_);
  EXPECT_EQ(body["db_bytes"], 0);
  EXPECT_EQ(body["status"]["height"], route_chain::kTipHeight);
}

TEST_F(AdminOverview, ListsOnlyBansInForce) {
  // Ban ends are absolute times on the peer table's clock: one a day ahead, one 1000 seconds
  // ahead, one already past and one ending exactly now.
  const uint64_t now = served_.node().peer_table.now();
  {
    auto table = served_.node().peer_table.lock();
    table->bans.insert_or_assign("id:" + std::string(64, 'b'), now + 86'400);
    table->bans.insert_or_assign("ip:203.0.113.4", now + 1000);
    table->bans.insert_or_assign("ip:10.8.8.8", now - 10);
    table->bans.insert_or_assign("ip:10.9.9.9", now);  // ends now: over
  }
  // Only the two bans whose end lies after now are listed, each as a [key, end] pair; sorting
  // removes any dependence on the table's order, and "id:" sorts before "ip:".
  json banned = overview_of(served_)["banned"];
  std::sort(banned.begin(), banned.end());
  EXPECT_EQ(banned, json::array({json::array({"id:" + std::string(64, 'b'), now + 86'400}),
                                 json::array({"ip:203.0.113.4", now + 1000})}));
}

TEST_F(AdminOverview, RefusalsCarryNoData) {
  // The rate limiter's clock is pinned at one hour, so all three refusals fall in one window
  // however long the requests take.
  const rpc::SteadyTime now{std::chrono::hours(1)};
  served_.api_state().limits.settings.now = [now] { return now; };
  // list(before, ...) returns only events with a seq after this one, so the count below sees just
  // the refusal events.
  const uint64_t before = served_.node().events.list(0, 100, std::nullopt).back().seq;
  // Three refused forms: no header, a wrong token, and the right token under a lower-case scheme.
  for (const HeaderList& headers :
       {HeaderList{}, HeaderList{{"authorization", "Bearer wrong"}},
        HeaderList{{"authorization", "bearer " + served_.node().admin_token()}}}) {
    const HttpReply reply = served_.get("/admin/overview", headers);
    EXPECT_EQ(reply.status, 401u);
    EXPECT_EQ(reply.body, R"({"error":"invalid admin token"})");
  }
  // One event at once, one for the two refusals in its window after it.
  served_.api_state().admin_refusals.flush(served_.node().events, now + rpc::kRefusalWindow);
  const auto refused = served_.node().events.list(before, 100, std::nullopt);
  ASSERT_EQ(refused.size(), 2u);
  for (const EventEntry& event : refused) EXPECT_EQ(event.kind, "admin_auth_failed");
  // The summary event carries the client address and counts the two refusals that followed the
  // first.
  EXPECT_EQ(refused[1].data, json({{"addr", "127.0.0.1"}, {"failures", 2}}));
}

// The directory name holds a byte that is not valid UTF-8; the overview reports the path with that
// byte replaced, as the expected string shows.
TEST(AdminOverviewPaths, DataDirectoryBytesThatAreNotUtf8BecomeReplacementCharacters) {
  const TempDir dir;
  const ServedNode served(dir.path() / "data-\xff-dir");
  EXPECT_EQ(overview_of(served)["data_dir"], dir.path().string() + "/data-\xEF\xBF\xBD-dir");
}

TEST(AdminOverviewPaths, IPv6ListenAddressInBrackets) {
  // IPv6 loopback with port 0; the probe binds it first so that the test is skipped on hosts
  // without IPv6 loopback.
  const boost::asio::ip::tcp::endpoint any_v6{boost::asio::ip::address_v6::loopback(), 0};
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io);
    boost::system::error_code error;
    probe.open(any_v6.protocol(), error);
    if (!error) probe.bind(any_v6, error);
    // GTEST_SKIP returns from the test body, so the served node below is only built when the probe
    // bound.
    if (error) GTEST_SKIP() << "no IPv6 loopback: " << error.message();
  }
  const TempDir dir;
  const ServedNode served(dir.path(), any_v6);
  // An IPv6 address is bracketed before its port.
  EXPECT_EQ(overview_of(served)["rpc_listen"], "[::1]:" + std::to_string(served.endpoint().port()));
}

TEST(AdminOverviewPeers, NodeIdIsThePeerIdOthersSee) {
  // Two in-process p2p nodes; a dials b, and the run waits until each node has exactly one row for
  // the other.
  P2pNet net;
  TestNode& a = net.add_node({.name = "a"});
  TestNode& b = net.add_node({.name = "b"});
  net.dial(a, b.listen_addr());
  ASSERT_TRUE(net.run_until([&] { return b.rows().size() == 1 && a.rows().size() == 1; }));

  TestHttpServer server;
  // Serves a's route table on a test server, so the overview is read on the side that dialed.
  server.start(rpc::build_router(a.node, rpc::RouterSettings{server.listen(), std::nullopt, {}}));
  const auto reply =
      http_request(server.endpoint(), "GET", "/admin/overview", admin_headers(*a.node));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200u) << reply->body;
  const json body = json::parse(reply->body);
  // a's node_id equals the peer id that b recorded for a, and a's single peer row carries the peer
  // id a recorded for b.
  EXPECT_EQ(body["node_id"], b.rows()[0].peer_id);
  EXPECT_EQ(body["p2p_listen"], network::format_socket_addr(a.listen_addr()));
  ASSERT_EQ(body["peers"].size(), 1u);
  EXPECT_EQ(body["peers"][0]["peer_id"], a.rows()[0].peer_id);
}

}  // namespace
}  // namespace kzr::node::testing
