// The administrative routes for peers, events, chain verification, shutdown and the host
// snapshot, served by a real node over HTTP.
#include "kzr/node/rpc/admin_routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kzr/network/outbound_queue.h"
#include "kzr/network/socket_addr.h"
#include "kzr/node/node.h"
#include "kzr/node/rpc/event_stream.h"
#include "kzr/node/rpc/records.h"
#include "kzr/node/rpc/response.h"
#include "kzr/node/rpc/router.h"
#include "kzr/node/rpc/serve.h"
#include "kzr/node/rpc/system_snapshot.h"
#include "kzr/storage/queries.h"
#include "kzr/storage/test_chain.h"
#include "support/host_tree.h"
#include "support/http_client.h"
#include "support/http_fixture.h"
#include "support/node_fixture.h"
#include "support/route_chain.h"
#include "support/wait_bounds.h"

namespace kzr::node::rpc {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;
using testing::HeaderList;
using testing::HttpReply;

// How a request authenticates: with the node's token, with a made-up token, or with no
// authorization header at all.
enum class Auth { Token, Wrong, None };

// Opens a node with the test configuration on the given data directory; a failure is recorded and
// the process aborts, since no caller can go on without a node.
std::shared_ptr<Node> open_node(const fs::path& data_dir, Runtime runtime) {
  auto opened = Node::open(testing::test_config(data_dir), std::move(runtime));
  if (!opened) {
    ADD_FAILURE() << opened.error();
    std::abort();
  }
  return std::move(*opened);
}

// Adds a Bearer header according to auth, plus a JSON content type when json_body is set; call
// sets it for every POST, empty bodies included.
HeaderList headers_for(const Node& node, Auth auth, bool json_body) {
  HeaderList headers;
  if (auth == Auth::Token) headers.emplace_back("authorization", "Bearer " + node.admin_token());
  if (auth == Auth::Wrong) headers.emplace_back("authorization", "Bearer not-the-token");
  if (json_body) headers.emplace_back("content-type", "application/json");
  return headers;
}

// A node opened on a data directory with a blocking pool of its own, its route table served on
// 127.0.0.1.
class AdminApi {
 public:
  // Opens the node on node_io_'s executor, the two-thread pool and the shared cache, builds the
  // router for the test server's listen address, lets setup change the router's ApiState, and only
  // then starts serving, so setup's changes apply to every request.
  explicit AdminApi(const fs::path& data_dir,
                    const std::function<void(ApiState&)>& setup = nullptr) {
    node = open_node(data_dir, Runtime{node_io_.get_executor(), pool_,
                                       storage::testing::shared_randomx_cache()});
    // The server is built before the router because its listen() endpoint goes into the router
    // settings.
    server_.emplace();
    router_ = build_router(node, RouterSettings{server_->listen(), std::nullopt, {}});
    if (setup) setup(*router_->state());
    server_->start(router_);
  }
  ~AdminApi() {
    // Finished jobs hand their results to the server's context: the pool ends before it does.
    pool_->join();
    // The server, started with router_, is reset before the router and the node it was given.
    server_.reset();
    router_.reset();
    node.reset();
  }
  AdminApi(const AdminApi&) = delete;
  AdminApi& operator=(const AdminApi&) = delete;

  HttpReply get(std::string_view target, Auth auth = Auth::Token) {
    return call("GET", target, {}, auth);
  }
  HttpReply post(std::string_view target, std::string_view body = {}, Auth auth = Auth::Token) {
    return call("POST", target, body, auth);
  }

  // A live peer in the node's table, with a real queue and stop signal; its stop signal.
  std::shared_ptr<network::DisconnectSignal> add_peer(uint64_t id, std::string_view addr,
                                                      bool inbound) {
    // A table entry with a real outbound queue and disconnect signal on node_io_'s executor, so
    // the routes can stop it; connected_at is offset by id, and addr must parse as a socket
    // address.
    p2p::PeerEntry entry;
    entry.id = id;
    entry.addr = *network::parse_socket_addr(addr);
    entry.inbound = inbound;
    entry.connected_at = 1'000 + id;
    entry.sender = std::make_shared<network::OutboundQueue>(node_io_.get_executor(),
                                                            network::kOutboundQueueCapacity);
    entry.stop = std::make_shared<network::DisconnectSignal>(node_io_.get_executor());
    auto stop = entry.stop;
    // insert_or_assign replaces any entry already stored under this id.
    node->peer_table.lock()->peers.insert_or_assign(id, std::move(entry));
    // A test checks through try_wait on this signal whether a route stopped the peer.
    return stop;
  }

  // Every event of one kind, with a limit above the largest log these tests build.
  [[nodiscard]] std::vector<EventEntry> events_of(std::string_view kind) const {
    return node->events.list(0, 100'000, kind);
  }

  std::shared_ptr<Node> node;

 private:
  // Sends one request to the served endpoint; when no reply comes, a failure is recorded and an
  // empty HttpReply is returned so the test reaches its own checks.
  HttpReply call(std::string_view method, std::string_view target, std::string_view body,
                 Auth auth) {
    const auto reply = testing::http_request(server_->endpoint(), method, target,
                                             headers_for(*node, auth, method == "POST"), body);
    if (!reply) {
      ADD_FAILURE() << method << " " << target << ": no answer";
      return {};
    }
    return *reply;
  }

  // node_io_ provides the executor for the node and for the test peers' queues and signals.
  boost::asio::io_context node_io_;
  // The pool for the node's blocking work, handed to the node through its Runtime and joined first
  // in the destructor.
  std::shared_ptr<boost::asio::thread_pool> pool_ = std::make_shared<boost::asio::thread_pool>(2);
  std::shared_ptr<const Router> router_;
  // Held in an optional so the destructor can end the server before the router and node are
  // released.
  std::optional<testing::TestHttpServer> server_;
};

// Parses a reply body, throwing if it is not JSON.
json body_json(const HttpReply& reply) { return json::parse(reply.body); }

// --- Peers ------------------------------------------------------------------------------------

TEST(AdminPeers, AFreshNodeHasNoPeersBansOrAddresses) {
  testing::TempDir dir;
  AdminApi api(dir.path());
  const HttpReply reply = api.get("/admin/peers");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  // The exact body: empty lists and zero counts, with keys in alphabetical order.
  EXPECT_EQ(reply.body,
            R"({"addr_book":{"known":0,"outbound_groups":0,"tried":0},"banned":[],"peers":[]})");
}

TEST(AdminPeers, ListsPeersByIdAndCountsOutboundGroupsOnce) {
  testing::TempDir dir;
  AdminApi api(dir.path());
  // Two outbound peers share the group of 203.0.0.0/16; the inbound one does not count.
  api.add_peer(3, "198.51.100.9:39330", true);
  api.add_peer(1, "203.0.113.1:39330", false);
  api.add_peer(2, "203.0.7.7:40000", false);
  {
    auto locked = api.node->peer_table.lock();
    // Two addresses are known to the address book and one is marked good, giving known 2 and tried
    // 1.
    locked->addrman.add("10.3.0.1:39330", p2p::kManualSource, 1'000);
    locked->addrman.add("10.4.0.1:39330", p2p::kManualSource, 1'000);
    locked->addrman.mark_good("10.4.0.1:39330", 2'000);
  }
  const json answer = body_json(api.get("/admin/peers"));
  EXPECT_EQ(answer["addr_book"], json::parse(R"({"known":2,"outbound_groups":1,"tried":1})"));
  ASSERT_EQ(answer["peers"].size(), 3u);
  // Each listed peer equals peer_info_json of the table entry at the same position, whose ids are
  // 1, 2, 3 as checked by the loop.
  const auto infos = api.node->peer_table.infos();
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(answer["peers"][i]["id"], i + 1);
    EXPECT_EQ(answer["peers"][i], peer_info_json(infos[i]));
  }
  EXPECT_EQ(answer["peers"][1]["addr"], "203.0.7.7:40000");
  EXPECT_EQ(answer["peers"][1]["group"], "v4:203.0");
  EXPECT_EQ(answer["peers"][2]["inbound"], true);
}

TEST(AdminPeers, ConnectListsASocketAddressOnceAndRefusesAnythingElse) {
  testing::TempDir dir;
  AdminApi api(dir.path());
  // Each address is posted twice; both posts succeed and the second adds nothing.
  for (const char* addr : {"127.0.0.1:39330", "[::1]:39330"}) {
    for (int i = 0; i < 2; ++i) {
      const HttpReply reply = api.post("/admin/peers/connect", json{{"addr", addr}}.dump());
      EXPECT_EQ(reply.status, 200u) << addr;
      EXPECT_EQ(reply.body, R"({"ok":true})") << addr;
    }
  }
  using Texts = std::vector<std::string>;
  {
    auto locked = api.node->peer_table.lock();
    // Each address is held once, the later one first, and the address book has two entries; the
    // anchors are then cleared so the refusals below can be shown to add none.
    EXPECT_EQ(locked->anchors, (Texts{"[::1]:39330", "127.0.0.1:39330"}));
    EXPECT_EQ(locked->addrman.size(), 2u);
    locked->anchors.clear();
  }

  // A host name, a missing port, a port above 65535, a leading space, an IPv6 address with a zone,
  // and an empty string all get the same 400 text.
  for (const char* addr : {"localhost:39330", "127.0.0.1", "127.0.0.1:70000", " 127.0.0.1:1",
                           "[fe80::1%eth0]:1", ""}) {
    const HttpReply reply = api.post("/admin/peers/connect", json{{"addr", addr}}.dump());
    EXPECT_EQ(reply.status, 400u) << addr;
    EXPECT_EQ(reply.body, R"({"error":"addr must be ip:port"})") << addr;
  }
  // The refusals added nothing: no anchors, and still two entries in the address book.
  auto locked = api.node->peer_table.lock();
  EXPECT_TRUE(locked->anchors.empty());
  EXPECT_EQ(locked->addrman.size(), 2u);
}

TEST(AdminPeers, DisconnectStopsTheSessionOfThatIdOnly) {
  testing::TempDir dir;
  AdminApi api(dir.path());
  const auto first = api.add_peer(1, "10.1.0.1:39330", false);
  const auto second = api.add_peer(2, "10.2.0.1:39330", true);

  // An id that is not in the table is still answered with ok, and it stops no peer.
  const HttpReply unknown = api.post("/admin/peers/disconnect", R"({"id":7})");
  EXPECT_EQ(unknown.status, 200u);
  EXPECT_EQ(unknown.body, R"({"ok":true})");
  EXPECT_FALSE(first->try_wait());
  EXPECT_FALSE(second->try_wait());

  // id 2 fires only the second peer's signal.
  const HttpReply known = api.post("/admin/peers/disconnect", R"({"id":2})");
  EXPECT_EQ(known.status, 200u);
  EXPECT_EQ(known.body, R"({"ok":true})");
  EXPECT_TRUE(second->try_wait());
  EXPECT_FALSE(first->try_wait());

  // The id is the table's number, not the peer's identity.
  const std::string identity(64, 'a');
  // A 64-character string, a negative number, a fraction and a missing id each fail
  // deserialization with 422, and the first peer stays connected.
  for (const std::string& body : {R"({"id":")" + identity + R"("})", std::string(R"({"id":-1})"),
                                  std::string(R"({"id":1.5})"), std::string("{}")}) {
    const HttpReply refused = api.post("/admin/peers/disconnect", body);
    EXPECT_EQ(refused.status, 422u) << body;
    EXPECT_TRUE(
        refused.body.starts_with("Failed to deserialize the JSON body into the target type"))
        << refused.body;
  }
  EXPECT_FALSE(first->try_wait());
}

TEST(AdminPeers, UnbanLiftsEveryBan) {
  testing::TempDir dir;
  AdminApi api(dir.path());
  // A misbehaving peer banned by identity and address, and a ban that is over.
  const auto stop = api.add_peer(4, "203.0.113.4:39330", false);
  // Gives peer 4 an identity, so the ban covers both its id and its address.
  api.node->peer_table.lock()->peers.at(4).peer_id =
      crypto::Hash256::from_hex(std::string(64, 'b')).value();
  // Misbehavior scored at the ban threshold bans the peer and fires its stop signal.
  api.node->peer_table.misbehave(api.node->events, 4, p2p::kBanThreshold, "test");
  EXPECT_TRUE(stop->try_wait());
  const uint64_t now = api.node->peer_table.now();
  // An expired ban; the guard keeps the subtraction from wrapping below zero while the clock is
  // under 10.
  api.node->peer_table.lock()->bans.insert_or_assign("ip:10.8.8.8", now > 10 ? now - 10 : 0);

  // The expired ban is not listed; after sorting, the id key comes before the ip key.
  json banned = body_json(api.get("/admin/peers"))["banned"];
  std::sort(banned.begin(), banned.end());
  ASSERT_EQ(banned.size(), 2u) << banned;
  EXPECT_EQ(banned[0][0], "id:" + std::string(64, 'b'));
  EXPECT_EQ(banned[1][0], "ip:203.0.113.4");
  for (const json& ban : banned) {
    // Each ban ends kBanSeconds after now, with five seconds of slack either way for clock
    // movement between the ban and the read.
    EXPECT_GE(ban[1].get<uint64_t>(), now + p2p::kBanSeconds - 5) << ban;
    EXPECT_LE(ban[1].get<uint64_t>(), now + p2p::kBanSeconds + 5) << ban;
  }

  // An empty body clears the whole ban map, the expired entry included, as the bans check below
  // shows.
  const HttpReply reply = api.post("/admin/peers/unban");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"ok":true})");
  EXPECT_EQ(body_json(api.get("/admin/peers"))["banned"], json::array());
  EXPECT_TRUE(api.node->peer_table.lock()->bans.empty());
  const std::string keys[] = {"id:" + std::string(64, 'b'), "ip:203.0.113.4"};
  EXPECT_FALSE(api.node->peer_table.is_banned(keys));
}

TEST(AdminPeers, EveryRouteChecksAccessAndRecordsNothingElse) {
  testing::TempDir dir;
  // The refusals all fall in one window of the client's, whatever the machine's pace.
  const SteadyTime now{std::chrono::hours(1)};
  ApiState* api_state = nullptr;
  // The setup hook pins the limiter's clock and keeps a pointer to the ApiState for the flush
  // below; the pointer is only used while api is alive.
  AdminApi api(dir.path(), [&](ApiState& state) {
    state.limits.settings.now = [now] { return now; };
    api_state = &state;
  });
  const auto stop = api.add_peer(1, "10.1.0.1:39330", false);
  api.node->peer_table.lock()->bans.insert_or_assign("ip:10.9.9.9",
                                                     api.node->peer_table.now() + 3'600);
  // The event count before the refusals; the count at the end is exactly two higher.
  const uint64_t before = api.node->events.list(0, 100'000, std::nullopt).size();

  // One refused request per route, with a missing token for some and a wrong one for others.
  EXPECT_EQ(api.get("/admin/peers", Auth::None).status, 401u);
  EXPECT_EQ(api.post("/admin/peers/connect", R"({"addr":"10.5.0.1:39330"})", Auth::Wrong).status,
            401u);
  EXPECT_EQ(api.post("/admin/peers/disconnect", R"({"id":1})", Auth::Wrong).status, 401u);
  EXPECT_EQ(api.post("/admin/peers/unban", {}, Auth::None).status, 401u);
  // The first refusal is recorded; the client's others are counted in one event after the window.
  EXPECT_EQ(api.events_of("admin_auth_failed").size(), 1u);
  // A flush at the window's end writes the summary event, which counts the three refusals that
  // followed the first.
  api_state->admin_refusals.flush(api.node->events, now + kRefusalWindow);
  const auto refused = api.events_of("admin_auth_failed");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[1].data, json({{"addr", "127.0.0.1"}, {"failures", 3}}));
  EXPECT_EQ(api.node->events.list(0, 100'000, std::nullopt).size(), before + 2);
  // No refused request acted: the peer was not stopped, no anchor was added and the ban is still
  // there.
  EXPECT_FALSE(stop->try_wait());
  auto locked = api.node->peer_table.lock();
  EXPECT_TRUE(locked->anchors.empty());
  EXPECT_EQ(locked->bans.size(), 1u);
}

// A body handed over as the server's reader would.
class GivenBody final : public BodyReader {
 public:
  // read ignores its size argument and returns the whole body at once, with its size as the
  // content length.
  explicit GivenBody(std::string body) : body_(std::move(body)) {}
  [[nodiscard]] std::optional<uint64_t> content_length() const override { return body_.size(); }
  asio::awaitable<std::expected<std::string, BodyReadError>> read(size_t) override {
    co_return body_;
  }

 private:
  std::string body_;
};

// Runs one request through Router::handle on a private io_context without a socket; an exception
// leaves out empty, so it counts as no answer.
HttpResponse run_request(const std::shared_ptr<const Router>& router, HttpRequest request) {
  asio::io_context io;
  std::optional<HttpResponse> out;
  asio::co_spawn(io, Router::handle(router, std::move(request)),
                 [&](const std::exception_ptr& error, HttpResponse response) {
                   if (!error) out = std::move(response);
                 });
  io.run_for(testing::kWorkWait);  // returns as soon as the request is answered
  if (!out) {
    ADD_FAILURE() << "no answer";
    // An empty response with status 0 stands for no answer.
    return empty_response(0);
  }
  return std::move(*out);
}

HttpRequest remote_request(std::string method, std::string target, std::string body = {}) {
  HttpRequest request;
  request.method = std::move(method);
  request.target = std::move(target);
  request.client = asio::ip::tcp::endpoint(asio::ip::make_address("192.168.1.20"), 40000);
  if (!body.empty()) {
    request.headers.add("content-type", "application/json");
    request.body_reader = std::make_shared<GivenBody>(std::move(body));
  }
  return request;
}

TEST(AdminPeers, InputIsReadBeforeTheLocalityCheck) {
  testing::TempDir dir;
  AdminApi api(dir.path());
  // A listener on every interface: no host check, so remote clients reach the routes.
  const auto router = build_router(
      api.node, RouterSettings{
                    asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 39331), std::nullopt, {}});

  // Truncated JSON from the remote client is refused with 400 as a parse failure; neither it nor
  // the bad query gets as far as the locality check, so no auth failure is logged.
  const HttpResponse malformed =
      run_request(router, remote_request("POST", "/admin/peers/connect", "{\"addr\":"));
  EXPECT_EQ(malformed.status, 400u);
  EXPECT_TRUE(
      std::get<std::string>(malformed.body).starts_with("Failed to parse the request body as JSON"))
      << std::get<std::string>(malformed.body);
  const HttpResponse bad_query =
      run_request(router, remote_request("GET", "/admin/events?after=-1"));
  EXPECT_EQ(bad_query.status, 400u);
  EXPECT_TRUE(api.events_of("admin_auth_failed").empty());

  // A well-formed body from the same client reaches the locality check: 403, one admin_auth_failed
  // event, and nothing added to the anchors or the address book.
  const HttpResponse good = run_request(
      router, remote_request("POST", "/admin/peers/connect", R"({"addr":"10.5.0.1:39330"})"));
  EXPECT_EQ(good.status, 403u);
  EXPECT_EQ(std::get<std::string>(good.body), R"({"error":"admin API is local-only"})");
  EXPECT_EQ(api.events_of("admin_auth_failed").size(), 1u);
  auto locked = api.node->peer_table.lock();
  EXPECT_TRUE(locked->anchors.empty());
  EXPECT_EQ(locked->addrman.size(), 0u);
}

// --- Events -----------------------------------------------------------------------------------

std::vector<uint64_t> seqs_of(const json& answer) {
  // at() throws on a missing events or seq key instead of inserting a null.
  std::vector<uint64_t> seqs;
  for (const json& event : answer.at("events")) seqs.push_back(event.at("seq").get<uint64_t>());
  return seqs;
}

// count consecutive seqs starting at first: seq_range(102, 3) gives 102, 103, 104.
std::vector<uint64_t> seq_range(uint64_t first, uint64_t count) {
  std::vector<uint64_t> seqs;
  for (uint64_t i = 0; i < count; ++i) seqs.push_back(first + i);
  return seqs;
}

TEST(AdminEvents, PagesThroughTheLogOldestFirst) {
  testing::TempDir dir;
  AdminApi api(dir.path());
  // The node's own start event is seq 1; 5100 more leave seqs 102 to 5101 in the log.
  for (uint64_t i = 0; i < 5'100; ++i) {
    api.node->events.push("info", "test_event", "event " + std::to_string(i), {{"n", i}});
  }
  // Each query and the seqs it must return: the default limit is 500 and limits are capped at
  // 5000; after and kind filter the entries; an after below the oldest kept seq starts at 102; the
  // kind must match exactly, so an empty kind, a different case or the evicted node_started return
  // nothing.
  const struct {
    const char* query;
    std::vector<uint64_t> seqs;
  } cases[] = {
      {"", seq_range(102, 500)},
      {"?limit=0", {}},
      {"?limit=100000", seq_range(102, 5'000)},
      {"?limit=5000", seq_range(102, 5'000)},
      {"?after=5101", {}},
      {"?after=18446744073709551615", {}},
      {"?after=50&limit=3", {102, 103, 104}},
      {"?after=5000&limit=2", {5'001, 5'002}},
      {"?after=5099", {5'100, 5'101}},
      {"?kind=", {}},
      {"?kind=node_started", {}},
      {"?kind=TEST_EVENT", {}},
      {"?kind=test_event&limit=1", {102}},
      {"?kind=test_event&after=5100", {5'101}},
  };
  for (const auto& c : cases) {
    const HttpReply reply = api.get(std::string("/admin/events") + c.query);
    ASSERT_EQ(reply.status, 200u) << c.query;
    const json answer = body_json(reply);
    // The answer holds only the events key.
    EXPECT_EQ(answer.size(), 1u) << c.query;
    EXPECT_EQ(seqs_of(answer), c.seqs) << c.query;
  }

  // Rows in the entries' JSON form.
  const json answer = body_json(api.get("/admin/events?after=101&limit=1"));
  const auto entry = api.node->events.list(101, 1, std::nullopt);
  ASSERT_EQ(entry.size(), 1u);
  EXPECT_EQ(answer["events"][0], event_entry_json(entry[0]));
  EXPECT_EQ(answer["events"][0]["data"], json({{"n", 100}}));
  EXPECT_EQ(answer["events"][0]["message"], "event 100");
}

TEST(AdminEvents, AQueryThatCannotBeReadIsRefusedBeforeTheAccessCheck) {
  testing::TempDir dir;
  AdminApi api(dir.path());
  // A negative after, a limit that is not a number and a repeated after are each refused with 400
  // without a token, and no auth failure is recorded; a wrong token on a readable query then gets
  // 401 and one event.
  for (const char* target :
       {"/admin/events?after=-1", "/admin/events?limit=ten", "/admin/events?after=1&after=2"}) {
    const HttpReply reply = api.get(target, Auth::None);
    EXPECT_EQ(reply.status, 400u) << target;
    EXPECT_TRUE(reply.body.starts_with("Failed to deserialize query string")) << reply.body;
  }
  EXPECT_TRUE(api.events_of("admin_auth_failed").empty());

  EXPECT_EQ(api.get("/admin/events", Auth::Wrong).status, 401u);
  EXPECT_EQ(api.events_of("admin_auth_failed").size(), 1u);
}

// --- Chain verification -----------------------------------------------------------------------

TEST(AdminVerifyChain, AValidChainIsVerifiedToItsTipAndRecorded) {
  testing::RouteChainCopy copy;
  AdminApi api(copy.data_dir());

  // The route chain verifies to height 13; millis may be any number, and the keys are in
  // alphabetical order.
  const HttpReply first = api.post("/admin/verify-chain");
  ASSERT_EQ(first.status, 200u) << first.body;
  const json answer = body_json(first);
  EXPECT_TRUE(std::regex_match(first.body,
                               std::regex(R"(\{"millis":[0-9]+,"ok":true,"verified_height":13\})")))
      << first.body;
  const auto recorded = api.events_of("chain_verified");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].level, "info");
  // The event's data is the reply body itself, and its message embeds the body's text.
  EXPECT_EQ(recorded[0].data, answer);
  EXPECT_EQ(recorded[0].message, "full chain verification: " + first.body);

  // Each request runs its own replay; the first match in the log is the older one.
  ASSERT_EQ(api.post("/admin/verify-chain").status, 200u);
  ASSERT_EQ(api.events_of("chain_verified").size(), 2u);
  // Kind-filtered listing is oldest first, so limit=1 returns the first run's event.
  const json listed = body_json(api.get("/admin/events?kind=chain_verified&limit=1"));
  ASSERT_EQ(listed["events"].size(), 1u);
  EXPECT_EQ(listed["events"][0]["seq"], recorded[0].seq);
}

TEST(AdminVerifyChain, AStoreFailureIsReportedWithItsText) {
  testing::RouteChainCopy copy;
  AdminApi api(copy.data_dir());
  const auto tip = storage::chain_tip(*api.node->chain);
  ASSERT_TRUE(tip);
  // Raises the stored tip's supply by one, so the replay's recomputed supply disagrees with it.
  storage::testing::overwrite_supply(*api.node->chain, tip->supply + 1);

  const HttpReply reply = api.post("/admin/verify-chain");
  ASSERT_EQ(reply.status, 200u);
  json answer = body_json(reply);
  EXPECT_TRUE(answer.at("millis").is_number_unsigned());
  // millis varies between runs, so it is removed before the comparison.
  answer.erase("millis");
  EXPECT_EQ(answer, json::parse(R"({"ok":false,
      "reason":"corrupt record: supply mismatch on re-verification"})"));
  const auto recorded = api.events_of("chain_verified");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].level, "info");
  EXPECT_EQ(recorded[0].data, body_json(reply));
  EXPECT_EQ(recorded[0].message, "full chain verification: " + reply.body);
}

TEST(AdminVerifyChain, ABlockBreakingARuleIsReportedWithItsHeight) {
  testing::RouteChainCopy copy;
  AdminApi api(copy.data_dir());
  // Block 5 stored with another coinbase tag: its header, and so its proof of work, stay the same
  // while its transactions no longer match the merkle root.
  const auto hash = storage::main_hash_at(*api.node->chain, 5);
  ASSERT_TRUE(hash && *hash);
  auto block = storage::block_by_hash(*api.node->chain, **hash);
  ASSERT_TRUE(block && *block);
  (*block)->txs.at(0).extra.push_back('!');
  storage::testing::overwrite_block(*api.node->chain, **hash, **block);

  const HttpReply reply = api.post("/admin/verify-chain");
  ASSERT_EQ(reply.status, 200u);
  json answer = body_json(reply);
  answer.erase("millis");
  // The failure names height 5 and the reason; no millis once it is erased.
  EXPECT_EQ(answer,
            json::parse(R"({"failed_height":5,"ok":false,"reason":"merkle root mismatch"})"));
  const auto recorded = api.events_of("chain_verified");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].level, "info");
  EXPECT_EQ(recorded[0].data, body_json(reply));
}

TEST(AdminVerifyChain, RefusedRequestsVerifyAndRecordNothing) {
  testing::TempDir dir;
  AdminApi api(dir.path());
  // With a wrong token nothing is verified and no chain_verified event is written, only one auth
  // failure.
  EXPECT_EQ(api.post("/admin/verify-chain", {}, Auth::Wrong).status, 401u);
  EXPECT_TRUE(api.events_of("chain_verified").empty());
  EXPECT_EQ(api.events_of("admin_auth_failed").size(), 1u);
}

// --- Host snapshot ----------------------------------------------------------------------------

TEST(AdminSystem, AnswersTheSnapshotOfTheConfiguredHost) {
  // A fake host tree with plain host files; the wait hook counts its calls instead of sleeping.
  testing::HostTree tree;
  tree.write_plain_host();
  auto waits = std::make_shared<std::atomic<int>>(0);
  testing::TempDir dir;
  AdminApi api(dir.path(), [&](ApiState& state) {
    // The snapshot reads under the tree's root and uses the counting wait instead of a real sleep.
    state.system = {.root = tree.root(), .wait = [waits](milliseconds) { ++*waits; }};
  });

  for (const Auth auth : {Auth::None, Auth::Wrong}) {
    const HttpReply refused = api.get("/admin/system", auth);
    EXPECT_EQ(refused.status, 401u);
    EXPECT_EQ(refused.body, R"({"error":"invalid admin token"})");
  }
  // Refused requests never reach the sampling wait.
  EXPECT_EQ(waits->load(), 0);

  const HttpReply reply = api.get("/admin/system");
  ASSERT_EQ(reply.status, 200u);
  // One snapshot makes exactly one wait.
  EXPECT_EQ(waits->load(), 1);
  const json answer = body_json(reply);
  // The values come from the fake tree's files; mem_total is reported as 16'000'000 times 1024.
  EXPECT_EQ(answer["mem_total"], 16'000'000ull * 1024);
  EXPECT_EQ(answer["cpu_count"], 2);
  EXPECT_EQ(answer["cpu_brand"], "Test CPU @ 3.00GHz");
  EXPECT_EQ(answer["temperatures"], json::array());
  EXPECT_EQ(answer["temperature_note"], kTemperatureNote);
  EXPECT_EQ(answer.size(), 10u);

  // Without meminfo the snapshot fails with 200 and an error body, and the wait count stays 1, so
  // the failure comes before sampling.
  fs::remove(tree.root() / "proc/meminfo");
  const HttpReply unavailable = api.get("/admin/system");
  EXPECT_EQ(unavailable.status, 200u);
  EXPECT_EQ(unavailable.body, R"({"error":"system information unavailable"})");
  EXPECT_EQ(waits->load(), 1);
}

TEST(AdminSystem, ReadsThisHostWithTheRealWait) {
  testing::TempDir dir;
  AdminApi api(dir.path());
  const auto started = std::chrono::steady_clock::now();
  const HttpReply reply = api.get("/admin/system");
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(reply.status, 200u);
  const json answer = body_json(reply);
  for (const char* key : {"cpu_brand", "cpu_count", "cpu_usage", "disks", "mem_total", "mem_used",
                          "os", "process_mem", "temperature_note", "temperatures"}) {
    EXPECT_TRUE(answer.contains(key)) << key;
  }
  EXPECT_GT(answer["mem_total"].get<uint64_t>(), 0u);
  // The default wait really sleeps, so the request takes at least kCpuSampleWait.
  EXPECT_GE(elapsed, kCpuSampleWait);
}

// --- Shutdown ---------------------------------------------------------------------------------

asio::awaitable<HttpResponse> stream_events(ApiContext context, HttpRequest request) {
  co_return handle_event_stream(context.node->events, request);
}

TEST(AdminShutdown, StopsServingAfterAnsweringAndEndsOpenStreams) {
  testing::TempDir dir;
  boost::asio::io_context node_io;
  auto pool = std::make_shared<boost::asio::thread_pool>(1);
  auto node = open_node(
      dir.path(), Runtime{node_io.get_executor(), pool, storage::testing::shared_randomx_cache()});

  // The node's route table and an event stream, served until the node's shutdown notification.
  asio::io_context io;
  // Port 0 lets the system choose; the bound endpoint is read back for the router and the clients.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  const asio::ip::tcp::endpoint endpoint = acceptor.local_endpoint();
  std::vector<Route> routes = api_routes();
  routes.push_back({"GET", "/test/stream", stream_events});
  auto router = build_router(node, RouterSettings{endpoint, std::nullopt, {}}, std::move(routes));
  std::promise<void> served;
  auto stopped = served.get_future();
  // serve runs until the node's shutdown wait completes; the handler fulfils the promise whether
  // or not serve threw.
  asio::co_spawn(io, serve(std::move(acceptor), router, node->shutdown.wait()),
                 [&](const std::exception_ptr&) { served.set_value(); });
  std::vector<std::thread> threads;
  // Two threads run io, so the held stream does not block the other requests.
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

  // A wrong token is refused with 401, without notifying shutdown or recording a shutdown event.
  const auto refused = testing::http_request(endpoint, "POST", "/admin/shutdown",
                                             headers_for(*node, Auth::Wrong, true));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401u);
  EXPECT_FALSE(node->shutdown.notified());
  EXPECT_TRUE(node->events.list(0, 100, "shutdown").empty());

  // Opens the stream and reads only its head, leaving the connection open.
  testing::HttpConnection stream(endpoint);
  ASSERT_TRUE(stream.send(
      testing::request_text("GET", "/test/stream", {{"host", testing::host_of(endpoint)}})));
  const auto head = stream.read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200u);

  const auto reply = testing::http_request(endpoint, "POST", "/admin/shutdown",
                                           headers_for(*node, Auth::Token, true));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  EXPECT_EQ(reply->body, R"({"ok":true})");
  // The shutdown reply asks the client to close its connection.
  EXPECT_EQ(reply->header("connection"), "close");
  EXPECT_TRUE(node->shutdown.notified());
  const auto recorded = node->events.list(0, 100, "shutdown");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].level, "info");
  EXPECT_EQ(recorded[0].message, "shutdown requested via admin API");
  EXPECT_EQ(recorded[0].data, json::object());

  // The open stream is ended, so read_rest completes, and serve returns within kIoWait.
  EXPECT_TRUE(stream.read_rest().has_value());
  EXPECT_EQ(stopped.wait_for(testing::kIoWait), std::future_status::ready);

  // Stops io and joins its threads, then joins the pool, and releases the router before the node.
  io.stop();
  for (auto& thread : threads) thread.join();
  pool->join();
  router.reset();
  node.reset();
}

}  // namespace
}  // namespace kzr::node::rpc
