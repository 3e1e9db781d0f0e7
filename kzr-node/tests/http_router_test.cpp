// The router and its layers, driven directly (no sockets): matching, 404/405, preflights, the
// request gate with an injected clock, the heavy permits and the JSON-body plumbing.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kzr/node/rpc/extract.h"
#include "kzr/node/rpc/response.h"
#include "kzr/node/rpc/router.h"
#include "support/http_fixture.h"
#include "support/wait_bounds.h"

namespace kzr::node::rpc {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::HandlerLatch;

// An injected monotonic clock that tests move by hand.
struct ManualClock {
  // The time sits behind a shared pointer, so the function from `clock()` keeps seeing the
  // advances made later through the fixture. This is also why `advance` can be const.
  std::shared_ptr<SteadyTime> now = std::make_shared<SteadyTime>();
  MonotonicClock clock() const {
    // Capturing the pointer by value lets the router's clock outlive this struct.
    return [now = now] { return *now; };
  }
  void advance(std::chrono::nanoseconds step) const { *now += step; }
};

// Counts the calls that reached a handler and answers with what the handler saw.
struct Calls {
  // Atomic so it can be bumped from handler coroutines. The tests read it to learn how many
  // requests got past every layer.
  std::atomic<int> count{0};
};

// Counts the call, then decodes each path parameter through `path_segment`. On the first failure
// it returns that error response, which is where a router's 400 for bad UTF-8 comes from.
// Otherwise it echoes the method, the public flag, the decoded parameters, the buffered body and
// whether a state pointer was supplied.
asio::awaitable<HttpResponse> echo_handler(std::shared_ptr<Calls> calls, ApiContext context,
                                           HttpRequest request) {
  ++calls->count;
  nlohmann::json params = nlohmann::json::object();
  for (const PathParam& param : request.path_params) {
    auto decoded = path_segment(request, param.name);
    if (!decoded) co_return std::move(decoded.error());
    params[std::string(param.name)] = *decoded;
  }
  co_return json_response({{"method", request.method},
                           {"public", request.is_public},
                           {"params", params},
                           {"body", request.body},
                           {"has_state", context.state != nullptr}});
}

// The shared `calls` is captured by value, so the counter lives as long as any router holding this
// handler.
Handler echo(std::shared_ptr<Calls> calls) {
  return [calls](ApiContext context, HttpRequest request) {
    return echo_handler(calls, std::move(context), std::move(request));
  };
}

// Parks the request until the latch is released, which keeps a heavy permit held for as long as
// the test needs.
asio::awaitable<HttpResponse> held_handler(std::shared_ptr<HandlerLatch> latch, ApiContext,
                                           HttpRequest request) {
  co_await latch->wait();
  co_return json_response({{"method", request.method}});
}

Handler held(std::shared_ptr<HandlerLatch> latch) {
  return [latch](ApiContext context, HttpRequest request) {
    return held_handler(latch, std::move(context), std::move(request));
  };
}

HttpRequest make_request(std::string method, std::string target,
                         const char* client = "203.0.113.5") {
  HttpRequest request;
  request.method = std::move(method);
  request.target = std::move(target);
  request.client = asio::ip::tcp::endpoint(asio::ip::make_address(client), 40000);
  return request;
}

// The answer of one request, run on its own context.
HttpResponse run(const std::shared_ptr<const Router>& router, HttpRequest request) {
  // A fresh context on each call means that anything carried between requests can only live in the
  // router.
  asio::io_context io;
  std::optional<HttpResponse> out;
  asio::co_spawn(io, Router::handle(router, std::move(request)),
                 [&](const std::exception_ptr& error, HttpResponse response) {
                   // An exception leaves `out` empty, and that is reported below as "no answer".
                   if (!error) out = std::move(response);
                 });
  io.run_for(testing::kIoWait);  // returns as soon as the request is answered
  if (!out) {
    ADD_FAILURE() << "no answer";
    // Status 0 marks the failed run so the caller's status checks fail too.
    return empty_response(0);
  }
  return std::move(*out);
}

// `std::get` throws if the body holds anything but a string.
std::string body_of(const HttpResponse& response) { return std::get<std::string>(response.body); }

struct RouterFixture : ::testing::Test {
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  ManualClock clock;

  // Six fixed routes plus any extras, with the gate driven by the fixture's manual clock. The
  // state pointer is null, so `has_state` is false in every echo. Each call builds a separate
  // router, with its own limiter state.
  std::shared_ptr<const Router> build(std::vector<Route> extra = {},
                                      milliseconds heavy_wait = milliseconds(200)) {
    std::vector<Route> routes = {
        {"GET", "/api/status", echo(calls)},
        {"GET", "/api/blocks", echo(calls)},
        {"GET", "/api/tx/{txid}", echo(calls)},
        {"POST", "/api/tx", echo(calls), RequestBody::Json},
        {"GET", "/admin/events", echo(calls)},
        {"POST", "/admin/shutdown", echo(calls), RequestBody::Json},
    };
    for (Route& route : extra) routes.push_back(std::move(route));
    RouterSettings settings{asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 39331),
                            std::nullopt, GateSettings{heavy_wait, clock.clock()}};
    return build_router(nullptr, std::move(settings), std::move(routes));
  }
};

TEST_F(RouterFixture, UnknownPathsAndWrongMethods) {
  const auto router = build();
  struct Case {
    std::string method;
    std::string target;
    unsigned status;
    std::optional<std::string> allow;
  };
  const Case cases[] = {
      {"GET", "/api/status", 200, std::nullopt},
      {"GET", "/api/status?x=1", 200, std::nullopt},
      {"GET", "/nowhere", 404, std::nullopt},
      {"GET", "/", 404, std::nullopt},
      {"GET", "/start/", 404, std::nullopt},
      {"GET", "/api/status/", 404, std::nullopt},
      {"GET", "/api//status", 404, std::nullopt},
      {"GET", "/%61pi/status", 404, std::nullopt},
      {"GET", "/api/../api/status", 404, std::nullopt},
      {"GET", "/API/status", 404, std::nullopt},
      {"POST", "/api/status", 405, "GET,HEAD"},
      {"DELETE", "/api/status", 405, "GET,HEAD"},
      {"GET", "/api/tx", 405, "POST"},
      {"HEAD", "/api/tx", 405, "POST"},
      {"GET", "/api/tx/", 404, std::nullopt},
      {"GET", "/api/tx/ab/cd", 404, std::nullopt},
      {"POST", "/api/tx/ab", 405, "GET,HEAD"},
      {"GET", "/admin/shutdown", 405, "POST"},
  };
  for (const Case& c : cases) {
    const HttpResponse response = run(router, make_request(c.method, c.target, "127.0.0.1"));
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(response.headers.get("allow"), c.allow) << c.method << " " << c.target;
    if (c.status != 200) {
      EXPECT_EQ(body_of(response), "") << c.target;
    }
    // Every answer that passed the cross-origin layer carries `vary`.
    EXPECT_EQ(response.headers.get("vary"),
              "origin, access-control-request-method, access-control-request-headers");
  }
  EXPECT_EQ(calls->count, 2);
}

// HEAD is routed to the GET handler, and the handler sees the method as "HEAD".
TEST_F(RouterFixture, HeadRunsTheGetHandler) {
  const auto router = build();
  const HttpResponse response = run(router, make_request("HEAD", "/api/status", "127.0.0.1"));
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(nlohmann::json::parse(body_of(response))["method"], "HEAD");
}

// %2F becomes '/' only after routing, so "a%20b%2Fc" still matches the single `{txid}` segment and
// decodes to "a b/c". %FF triggers the handler's 400 from `path_segment`.
TEST_F(RouterFixture, PathSegmentsReachTheHandlerDecoded) {
  const auto router = build();
  const HttpResponse good = run(router, make_request("GET", "/api/tx/a%20b%2Fc", "127.0.0.1"));
  ASSERT_EQ(good.status, 200u);
  EXPECT_EQ(nlohmann::json::parse(body_of(good))["params"]["txid"], "a b/c");
  const HttpResponse bad = run(router, make_request("GET", "/api/tx/%FF", "127.0.0.1"));
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(body_of(bad), "Invalid URL: Invalid UTF-8 in `txid`");
}

// An OPTIONS request carrying an origin and a requested method is answered by the cross-origin
// layer for any target, even an unknown one or "*". The answer is 200 with no body, no credentials
// and no max-age, and the handler counter stays 0.
TEST_F(RouterFixture, PreflightsNeverReachAHandler) {
  const auto router = build();
  for (const char* target : {"/admin/shutdown", "/api/status", "/nowhere", "*"}) {
    HttpRequest request = make_request("OPTIONS", target, "127.0.0.1");
    request.headers.add("origin", "http://localhost:5173");
    request.headers.add("access-control-request-method", "POST");
    const HttpResponse response = run(router, std::move(request));
    EXPECT_EQ(response.status, 200u) << target;
    EXPECT_EQ(body_of(response), "");
    EXPECT_EQ(response.headers.get("access-control-allow-origin"), "http://localhost:5173");
    EXPECT_EQ(response.headers.get("access-control-allow-methods"), "*");
    EXPECT_EQ(response.headers.get("access-control-allow-headers"), "*");
    EXPECT_EQ(response.headers.get("vary"),
              "origin, access-control-request-method, access-control-request-headers");
    EXPECT_FALSE(response.headers.get("access-control-allow-credentials"));
    EXPECT_FALSE(response.headers.get("access-control-max-age"));
  }
  EXPECT_EQ(calls->count, 0);
}

// A remote client gets a burst of 40 and is marked public. The 41st request is refused before the
// cross-origin layer, so it has no `vary`. After 100 ms one token returns: one 200, then 429.
// Forty plus one handler calls makes 41.
TEST_F(RouterFixture, GeneralLimiterPerClient) {
  const auto router = build();
  for (int i = 0; i < 40; ++i) {
    const HttpResponse response = run(router, make_request("GET", "/api/status"));
    ASSERT_EQ(response.status, 200u) << i;
    EXPECT_EQ(nlohmann::json::parse(body_of(response))["public"], true);
  }
  const HttpResponse refused = run(router, make_request("GET", "/api/status"));
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.headers.get("retry-after"), "1");
  EXPECT_EQ(body_of(refused), R"({"error":"too many requests, try again in a second"})");
  EXPECT_FALSE(refused.headers.get("vary"));  // never reached the cross-origin layer
  // Unknown "/api/" paths are charged too.
  EXPECT_EQ(run(router, make_request("GET", "/api/nowhere")).status, 429u);
  // Other paths are not limited.
  EXPECT_EQ(run(router, make_request("GET", "/nowhere")).status, 404u);

  clock.advance(milliseconds(100));
  EXPECT_EQ(run(router, make_request("GET", "/api/status")).status, 200u);
  EXPECT_EQ(run(router, make_request("GET", "/api/status")).status, 429u);
  EXPECT_EQ(calls->count, 41);
}

// Uses the remote default client, so both the general limiter and the transaction limiter apply.
HttpRequest json_post(std::string target, const char* client = "203.0.113.5") {
  HttpRequest request = make_request("POST", std::move(target), client);
  request.headers.add("content-type", "application/json");
  request.body = R"({"hex":"00"})";
  return request;
}

// The table shows the transaction limiter allows 5 in a burst, so the sixth is refused without
// reaching the handler. 40 general tokens minus 6 leaves 34.
TEST_F(RouterFixture, TransactionSubmissionHasASecondLimiter) {
  const auto router = build();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(run(router, json_post("/api/tx")).status, 200u) << i;
  EXPECT_EQ(run(router, json_post("/api/tx")).status, 429u);
  EXPECT_EQ(calls->count, 5);
  // All six spent a general token: 34 remain.
  for (int i = 0; i < 34; ++i) {
    ASSERT_EQ(run(router, make_request("GET", "/api/status")).status, 200u) << i;
  }
  EXPECT_EQ(run(router, make_request("GET", "/api/status")).status, 429u);
}

TEST_F(RouterFixture, LoopbackClientsAreExemptUnlessForwarded) {
  const auto router = build();
  for (int i = 0; i < 1000; ++i) {
    const HttpResponse response = run(router, make_request("GET", "/api/status", "127.0.0.1"));
    ASSERT_EQ(response.status, 200u) << i;
    if (i == 0) {
      EXPECT_EQ(nlohmann::json::parse(body_of(response))["public"], false);
    }
  }
  for (int i = 0; i < 41; ++i) {
    HttpRequest request = make_request("GET", "/api/status", "127.0.0.1");
    request.headers.add("x-forwarded-for", "203.0.113.7, 10.0.0.1");
    const HttpResponse response = run(router, std::move(request));
    ASSERT_EQ(response.status, i < 40 ? 200u : 429u) << i;
  }
  // The forwarded client's bucket is 203.0.113.7's own.
  EXPECT_EQ(run(router, make_request("GET", "/api/status", "203.0.113.7")).status, 429u);
}

// A body that the test hands over, recording whether it was asked for.
class FakeBody final : public BodyReader {
 public:
  // Serves a declared length and a canned read result. `limits` records each limit `read` was
  // called with, so a test can tell whether, and how, the router read the body.
  FakeBody(std::optional<uint64_t> declared, std::expected<std::string, BodyReadError> result)
      : declared_(declared), result_(std::move(result)) {}
  std::optional<uint64_t> content_length() const override { return declared_; }
  asio::awaitable<std::expected<std::string, BodyReadError>> read(size_t limit) override {
    limits.push_back(limit);
    co_return result_;
  }
  std::vector<size_t> limits;

 private:
  std::optional<uint64_t> declared_;
  std::expected<std::string, BodyReadError> result_;
};

// Remote `/admin` requests are not public but still spend general tokens. After 40 of them the
// shutdown post is refused with its body unread and the handler untouched.
TEST_F(RouterFixture, AdministrativeRequestsOfRemoteClientsSpendGeneralTokens) {
  const auto router = build();
  for (int i = 0; i < 40; ++i) {
    const HttpResponse response = run(router, make_request("GET", "/admin/events"));
    ASSERT_EQ(response.status, 200u) << i;
    EXPECT_EQ(nlohmann::json::parse(body_of(response))["public"], false);
  }
  auto body = std::make_shared<FakeBody>(12, std::string(R"({"hex":"00"})"));
  HttpRequest request = json_post("/admin/shutdown");
  // Emptying `body` leaves the reader as the only source of the body, so `limits` reveals whether
  // it was read.
  request.body.clear();
  request.body_reader = body;
  const HttpResponse refused = run(router, std::move(request));
  EXPECT_EQ(refused.status, 429u);
  EXPECT_TRUE(body->limits.empty());  // refused before the body was read
  EXPECT_EQ(calls->count, 40);
  // The loopback interface is never charged.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(run(router, make_request("GET", "/admin/events", "127.0.0.1")).status, 200u);
  }
}

// A JSON-body route answers 415 with a plain-text message when the content type is missing, is not
// JSON, or carries a non-ASCII byte. Accepted bodies reach the handler unchanged as text.
TEST_F(RouterFixture, JsonBodies) {
  const auto router = build();
  struct Case {
    std::optional<std::string> content_type;
    unsigned status;
  };
  const Case cases[] = {
      {std::nullopt, 415},
      {"text/plain", 415},
      {"application/json\x80", 415},
      {"application/json; charset=utf-8", 200},
      {"application/vnd.x+json", 200},
  };
  for (const Case& c : cases) {
    HttpRequest request = make_request("POST", "/api/tx", "127.0.0.1");
    if (c.content_type) request.headers.add("content-type", *c.content_type);
    request.body = R"({"hex":"00"})";
    const HttpResponse response = run(router, std::move(request));
    EXPECT_EQ(response.status, c.status) << c.content_type.value_or("(none)");
    if (c.status == 415) {
      EXPECT_EQ(body_of(response), "Expected request with `Content-Type: application/json`");
      EXPECT_EQ(response.headers.get("content-type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(nlohmann::json::parse(body_of(response))["body"], R"({"hex":"00"})");
    }
  }
}

// A declared length over `kBodyLimit` is refused with 413 before any read. An unknown length is
// read with `kBodyLimit` as its cap, and TooLarge maps to 413. Failed maps to 400 with the
// reader's text appended. Every body-read error answer sets `close`.
TEST_F(RouterFixture, BodyReadingOnTheConnection) {
  const auto router = build();
  const auto post = [&](std::shared_ptr<FakeBody> body) {
    HttpRequest request = make_request("POST", "/api/tx", "127.0.0.1");
    request.headers.add("content-type", "application/json");
    request.body_reader = std::move(body);
    return run(router, std::move(request));
  };
  const std::string too_large = "Failed to buffer the request body: length limit exceeded";

  // One byte over the limit is enough to refuse without reading.
  auto declared = std::make_shared<FakeBody>(kBodyLimit + 1, std::string("{}"));
  HttpResponse response = post(declared);
  EXPECT_EQ(response.status, 413u);
  EXPECT_EQ(body_of(response), too_large);
  EXPECT_TRUE(response.close);
  EXPECT_TRUE(declared->limits.empty());

  auto chunked = std::make_shared<FakeBody>(
      std::nullopt, std::unexpected(BodyReadError{BodyReadError::Kind::TooLarge, {}}));
  response = post(chunked);
  EXPECT_EQ(response.status, 413u);
  EXPECT_EQ(body_of(response), too_large);
  EXPECT_TRUE(response.close);
  EXPECT_EQ(chunked->limits, (std::vector<size_t>{kBodyLimit}));

  auto broken = std::make_shared<FakeBody>(
      20, std::unexpected(BodyReadError{BodyReadError::Kind::Failed, "end of stream"}));
  response = post(broken);
  EXPECT_EQ(response.status, 400u);
  EXPECT_EQ(body_of(response), "Failed to buffer the request body: end of stream");
  EXPECT_TRUE(response.close);

  // A declared length equal to the limit is accepted and keeps the connection open.
  auto fine = std::make_shared<FakeBody>(kBodyLimit, std::string(R"({"hex":"01"})"));
  response = post(fine);
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(nlohmann::json::parse(body_of(response))["body"], R"({"hex":"01"})");
  EXPECT_FALSE(response.close);
}

// Shared with the spawned request so the test can see which requests have finished and how.
struct Outcome {
  std::optional<HttpResponse> response;
};

asio::awaitable<void> request_into(std::shared_ptr<const Router> router, HttpRequest request,
                                   std::shared_ptr<Outcome> out) {
  out->response = co_await Router::handle(std::move(router), std::move(request));
}

// The router has four heavy permits and a 200 ms wait. Four block requests take all the permits
// and park on the latch. The mempool GET and the HEAD wait, then get 503. The loopback mempool
// request skips the permits. Index 6 is that loopback request; 4 and 5 are the waiters.
TEST_F(RouterFixture, HeavyRequestsShareFourPermits) {
  asio::io_context io;
  auto latch = std::make_shared<HandlerLatch>(io.get_executor());
  const auto router =
      build({{"GET", "/api/block/{id}", held(latch)}, {"GET", "/api/mempool", held(latch)}},
            milliseconds(200));
  std::vector<std::shared_ptr<Outcome>> outcomes;
  const auto start = [&](std::string method, std::string target, const char* client) {
    outcomes.push_back(std::make_shared<Outcome>());
    asio::co_spawn(io,
                   request_into(router, make_request(std::move(method), std::move(target), client),
                                outcomes.back()),
                   asio::detached);
  };
  for (int i = 0; i < 4; ++i) start("GET", "/api/block/" + std::to_string(i), "203.0.113.20");
  start("GET", "/api/mempool", "203.0.113.21");   // waits, then 503
  start("HEAD", "/api/block/9", "203.0.113.22");  // HEAD runs the GET handler: waits too
  start("GET", "/api/mempool", "127.0.0.1");      // loopback: never waits
  // Five handlers entered, but only four hold permits, so `available()` reads 0 rather than going
  // below it.
  for (int i = 0; i < 100 && latch->entered() < 5; ++i) io.poll();
  io.poll();                        // the other two queue for a permit
  EXPECT_EQ(latch->entered(), 5u);  // four permit holders and the loopback client
  EXPECT_EQ(router->state()->limits.heavy.available(), 0u);

  // `run_one_for` lets the 200 ms waits expire while the four holders stay parked.
  for (int i = 0; i < 100 && !(outcomes[4]->response && outcomes[5]->response); ++i) {
    io.run_one_for(milliseconds(100));
  }
  for (const size_t waiter : {4u, 5u}) {
    ASSERT_TRUE(outcomes[waiter]->response) << waiter;
    EXPECT_EQ(outcomes[waiter]->response->status, 503u);
    EXPECT_EQ(outcomes[waiter]->response->headers.get("retry-after"), "2");
    EXPECT_EQ(body_of(*outcomes[waiter]->response),
              R"({"error":"server busy, try again shortly"})");
  }
  // Releasing the latch lets every parked handler finish, and each permit goes back: four
  // available again.
  latch->release();
  const std::array<size_t, 5> holders = {0, 1, 2, 3, 6};
  const auto all_answered = [&] {
    return std::all_of(holders.begin(), holders.end(),
                       [&](size_t holder) { return outcomes[holder]->response.has_value(); });
  };
  for (int i = 0; i < 100 && !all_answered(); ++i) io.poll();
  for (const size_t holder : holders) {
    ASSERT_TRUE(outcomes[holder]->response) << holder;
    EXPECT_EQ(outcomes[holder]->response->status, 200u);
  }
  EXPECT_EQ(router->state()->limits.heavy.available(), 4u);
}

// A second `build` call gets a separate limiter, so the first router's empty bucket does not
// affect it.
TEST_F(RouterFixture, EachRouterHasItsOwnState) {
  const auto first = build();
  for (int i = 0; i < 40; ++i)
    ASSERT_EQ(run(first, make_request("GET", "/api/status")).status, 200u);
  EXPECT_EQ(run(first, make_request("GET", "/api/status")).status, 429u);
  const auto second = build();
  EXPECT_EQ(run(second, make_request("GET", "/api/status")).status, 200u);
}

}  // namespace
}  // namespace kzr::node::rpc
