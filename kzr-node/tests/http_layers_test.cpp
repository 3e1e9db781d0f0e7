// The pieces of the HTTP API that need no server: targets, answers, extractors, client keys,
// limiters, the heavy semaphore and the cross-origin predicate.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kzr/node/rpc/extract.h"
#include "kzr/node/rpc/guards.h"
#include "kzr/node/rpc/http.h"
#include "kzr/node/rpc/ratelimit.h"
#include "kzr/node/rpc/response.h"

namespace kzr::node::rpc {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Test helper: `make_address` without an error code throws on text it cannot parse, so every
// literal passed here must be a valid address.
asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

// The table shows that an origin-form target keeps its path verbatim, with no percent-decoding or
// dot-segment removal. The scheme of an absolute-form target matches in any case, and its
// authority runs up to the next "/" or "?". An absolute target with no path gets "/". A bare "?"
// yields an empty query, which differs from no query. Neither a leading "//" nor a "://" inside
// the query makes a target absolute.
TEST(SplitTarget, PathIsEverythingBeforeTheQueryOrAfterTheAuthority) {
  struct Case {
    std::string_view target;
    std::optional<std::string_view> authority;
    std::string_view path;
    std::optional<std::string_view> query;
  };
  const Case cases[] = {
      {"/api/status", std::nullopt, "/api/status", std::nullopt},
      {"/api/blocks?limit=5&x", std::nullopt, "/api/blocks", "limit=5&x"},
      {"/api/blocks?", std::nullopt, "/api/blocks", ""},
      {"/%61pi/blocks", std::nullopt, "/%61pi/blocks", std::nullopt},
      {"/api/../admin/x", std::nullopt, "/api/../admin/x", std::nullopt},
      {"http://localhost:8080/api/status?a=1", "localhost:8080", "/api/status", "a=1"},
      {"HTTP://[::1]:80/x", "[::1]:80", "/x", std::nullopt},
      {"http://localhost:8080", "localhost:8080", "/", std::nullopt},
      {"http://localhost:8080?q", "localhost:8080", "/", "q"},
      {"http://u@h/x", "u@h", "/x", std::nullopt},
      {"*", std::nullopt, "*", std::nullopt},
      {"//x/y", std::nullopt, "//x/y", std::nullopt},
      {"/a?b://c/d", std::nullopt, "/a", "b://c/d"},
  };
  // Streaming the target after each expectation names the failing row.
  for (const Case& c : cases) {
    const TargetParts parts = split_target(c.target);
    EXPECT_EQ(parts.authority, c.authority) << c.target;
    EXPECT_EQ(parts.path, c.path) << c.target;
    EXPECT_EQ(parts.query, c.query) << c.target;
  }
}

// `api_error` wraps the message in an `{"error": ...}` object, and `json_response` answers 200.
// The keys print sorted, so "accepted" comes before "txid" even though it was listed second.
TEST(Responses, ApiErrorAndSuccessObjects) {
  const HttpResponse error = api_error(404, "transaction not found");
  EXPECT_EQ(error.status, 404u);
  EXPECT_EQ(std::get<std::string>(error.body), R"({"error":"transaction not found"})");
  EXPECT_EQ(error.headers.get("content-type"), "application/json");

  const HttpResponse ok = json_response({{"txid", "ab01"}, {"accepted", true}});
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(std::get<std::string>(ok.body), R"({"accepted":true,"txid":"ab01"})");
  EXPECT_EQ(ok.headers.get("content-type"), "application/json");
}

// The expected text shows that keys print sorted and without spaces. The largest uint64 prints
// exactly, and NaN and infinity become null. 0.1 prints in its shortest form, and é stays as raw
// UTF-8 while the newline is escaped. The invalid byte 0xFF becomes U+FFFD (EF BF BD).
TEST(Responses, JsonTextIsCompactUtf8WithReplacementsAndNulls) {
  const nlohmann::json value = {
      {"b", "h\xc3\xa9llo\n"},
      {"a", std::numeric_limits<uint64_t>::max()},
      {"c", std::nan("")},
      {"d", std::numeric_limits<double>::infinity()},
      {"e", 0.1},
      {"f", "bad\xff"},
      {"g", nlohmann::json::array({1, -2})},
  };
  EXPECT_EQ(json_text(value),
            "{\"a\":18446744073709551615,\"b\":\"h\xc3\xa9llo\\n\",\"c\":null,\"d\":null,"
            "\"e\":0.1,\"f\":\"bad\xef\xbf\xbd\",\"g\":[1,-2]}");
}

// `path_segment` percent-decodes the named parameter. For "%41b+c%zz%4", %41 becomes 'A', '+'
// stays a plus sign, and the malformed escapes "%zz" and the trailing "%4" are kept as written,
// giving "Ab+c%zz%4". Lowercase hex is accepted, as "%e2%82%ac" shows. "%FF" decodes to one byte
// that is not UTF-8, so the answer is a plain-text 400 naming the parameter.
TEST(Extractors, PathSegmentIsDecodedAndMustBeUtf8) {
  HttpRequest request;
  request.path_params = {{"txid", "%FF"}, {"id", "%41b+c%zz%4"}, {"q", "%e2%82%ac"}};
  const auto bad = path_segment(request, "txid");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().status, 400u);
  EXPECT_EQ(std::get<std::string>(bad.error().body), "Invalid URL: Invalid UTF-8 in `txid`");
  EXPECT_EQ(bad.error().headers.get("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(path_segment(request, "id"), "Ab+c%zz%4");
  EXPECT_EQ(path_segment(request, "q"), "\xe2\x82\xac");
}

// A request without a client endpoint is answered 500, so a missing address counts as a server
// fault, not a client error.
TEST(Extractors, ClientAddressIsRequired) {
  HttpRequest request;
  const auto missing = client_address(request);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 500u);
  EXPECT_TRUE(std::get<std::string>(missing.error().body).starts_with("Missing request extension"));
  request.client = asio::ip::tcp::endpoint(ip("192.0.2.9"), 4242);
  const auto present = client_address(request);
  ASSERT_TRUE(present);
  EXPECT_EQ(*present, *request.client);
}

TEST(Extractors, JsonMediaTypes) {
  for (const std::string_view type :
       {"application/json", "application/json; charset=utf-8", "Application/JSON",
        "application/vnd.x+json", "application/ld+JSON ; q=1", " application/json "}) {
    EXPECT_TRUE(is_json_media_type(type)) << type;
  }
  for (const std::string_view type :
       {"", "text/json", "application/jsonx", "application/+json", "application/x-json", "json",
        "application/", "*/*", "text/plain; application/json"}) {
    EXPECT_FALSE(is_json_media_type(type)) << type;
  }
}

struct KeyCase {
  const char* peer;
  std::optional<std::string_view> forwarded;
  std::optional<const char*> key;  // nothing: exempt
};

TEST(ClientKey, ExemptsRawLoopbackAndNormalisesAddresses) {
  const KeyCase cases[] = {
      {"127.0.0.1", std::nullopt, std::nullopt},
      {"127.0.0.5", std::nullopt, std::nullopt},
      {"::1", std::nullopt, std::nullopt},
      {"127.0.0.1", "203.0.113.7, 10.0.0.1", "203.0.113.7"},
      {"127.0.0.1", "  203.0.113.8  ", "203.0.113.8"},
      {"::1", "2001:db8:1:2::77", "2001:db8:1:2::"},
      {"127.0.0.1", "nonsense", "0.0.0.0"},
      {"127.0.0.1", "", "0.0.0.0"},
      {"127.0.0.1", "fe80::1%eth0", "0.0.0.0"},
      {"2001:db8:1:2::1", std::nullopt, "2001:db8:1:2::"},
      {"2001:db8:1:2::ffff", std::nullopt, "2001:db8:1:2::"},
      {"2001:db8:1:3::1", std::nullopt, "2001:db8:1:3::"},
      {"::ffff:192.0.2.1", std::nullopt, "192.0.2.1"},
      {"::ffff:127.0.0.1", std::nullopt, "127.0.0.1"},
      {"10.0.0.1", "203.0.113.7", "10.0.0.1"},
      {"192.0.2.200", std::nullopt, "192.0.2.200"},
  };
  for (const KeyCase& c : cases) {
    const auto key = client_key(asio::ip::tcp::endpoint(ip(c.peer), 1000), c.forwarded);
    // An expected key of nothing means the client must come back exempt (nullopt).
    const std::optional<asio::ip::address> expected =
        c.key ? std::optional(ip(*c.key)) : std::nullopt;
    EXPECT_EQ(key, expected) << c.peer << " / " << c.forwarded.value_or("(none)");
  }
}

// The numbers show a rate of 10 tokens a second and a burst of 40: forty checks pass at t0 and the
// forty-first fails.
TEST(RateLimiter, BurstThenRefillAtTheRate) {
  RateLimiter limiter(10.0, 40.0);
  const SteadyTime t0{};
  const auto client = ip("203.0.113.1");
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(limiter.check(client, t0)) << i;
  EXPECT_FALSE(limiter.check(client, t0));
  EXPECT_TRUE(limiter.check(ip("203.0.113.2"), t0));  // another client has its own bucket
  // 100 ms at 10 tokens a second refills exactly one token, so one check passes and the next
  // fails.
  EXPECT_TRUE(limiter.check(client, t0 + milliseconds(100)));
  EXPECT_FALSE(limiter.check(client, t0 + milliseconds(100)));
  // A clock that goes back refills nothing.
  EXPECT_FALSE(limiter.check(client, t0));
  // A long pause refills at most the burst.
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(limiter.check(client, t0 + seconds(3600))) << i;
  EXPECT_FALSE(limiter.check(client, t0 + seconds(3600)));
}

asio::ip::address nth_address(uint32_t n) { return asio::ip::address_v4(0x0A000000u + n); }

// The table holds kRateLimitTableMax - 1 keys last seen at t0, plus "recent", which empties its
// bucket at 119 s, so the table is full. At 120 s the t0 buckets have been idle for 120 s, so
// adding a new key drops them. Only "recent" and the new key are left, giving a size of 2.
TEST(RateLimiter, FullTableDropsIdleBucketsFirstThenEverything) {
  RateLimiter limiter(10.0, 40.0);
  const SteadyTime t0{};
  for (uint32_t i = 0; i < kRateLimitTableMax - 1; ++i) {
    ASSERT_TRUE(limiter.check(nth_address(i), t0));
  }
  const auto recent = ip("192.0.2.1");
  // Being used at 119 s keeps "recent" from counting as idle when the table is pruned at 120 s.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(limiter.check(recent, t0 + seconds(119)));
  ASSERT_EQ(limiter.size(), kRateLimitTableMax);

  // A known key never prunes. Its refill of the last second is spent here.
  int refilled = 0;
  while (refilled < 20 && limiter.check(recent, t0 + seconds(120))) ++refilled;
  // One second passed since 119 s, and 10 tokens a second gives exactly 10 passes. The cap of 20
  // only bounds the loop.
  EXPECT_EQ(refilled, 10);
  EXPECT_EQ(limiter.size(), kRateLimitTableMax);

  // A new key drops the buckets idle for 120 s; the recent one keeps its (empty) state.
  EXPECT_TRUE(limiter.check(ip("192.0.2.2"), t0 + seconds(120)));
  EXPECT_EQ(limiter.size(), 2u);
  EXPECT_FALSE(limiter.check(recent, t0 + seconds(120)));

  // Nothing idle: the whole table goes.
  RateLimiter busy(10.0, 40.0, 3);
  for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(busy.check(nth_address(i), t0));
  EXPECT_TRUE(busy.check(nth_address(9), t0 + seconds(119)));
  EXPECT_EQ(busy.size(), 1u);
}

// Only the exact methods "GET" and "HEAD" count, so "get" does not. The table shows that
// "/api/blocks" and "/api/difficulty" are heavy only without a trailing slash. Paths under
// "/api/block/", "/api/tx/", "/api/search/" and "/api/address/" are heavy, as is "/api/mempool".
// Status and the event stream are light whatever the method.
TEST(HeavyRequests, MethodsAndPaths) {
  struct Case {
    std::string_view method;
    std::string_view path;
    bool heavy;
  };
  const Case cases[] = {{"GET", "/api/blocks", true},        {"HEAD", "/api/blocks", true},
                        {"GET", "/api/blocks/", false},      {"GET", "/api/block/", true},
                        {"GET", "/api/block/12", true},      {"HEAD", "/api/tx/ab", true},
                        {"GET", "/api/search/x", true},      {"GET", "/api/address/kzr1", true},
                        {"GET", "/api/mempool", true},       {"GET", "/api/difficulty", true},
                        {"GET", "/api/difficulty/", false},  {"GET", "/api/status", false},
                        {"POST", "/api/tx", false},          {"POST", "/api/blocks", false},
                        {"OPTIONS", "/api/blocks", false},   {"get", "/api/blocks", false},
                        {"GET", "/api/events/stream", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(is_heavy_request(c.method, c.path), c.heavy) << c.method << " " << c.path;
  }
}

// A busy server answers 503 with Retry-After 2; a client over its limit gets 429 with Retry-After
// 1. Both bodies are JSON error objects.
TEST(GateAnswers, RefusalsAreJsonWithRetryAfter) {
  const HttpResponse busy = server_busy();
  EXPECT_EQ(busy.status, 503u);
  EXPECT_EQ(busy.headers.get("retry-after"), "2");
  EXPECT_EQ(std::get<std::string>(busy.body), R"({"error":"server busy, try again shortly"})");
  const HttpResponse many = too_many_requests();
  EXPECT_EQ(many.status, 429u);
  EXPECT_EQ(many.headers.get("retry-after"), "1");
  EXPECT_EQ(std::get<std::string>(many.body),
            R"({"error":"too many requests, try again in a second"})");
}

struct Acquired {
  std::vector<int> order;  // ids that got a permit, in order
  std::vector<int> timed_out;
  // Keeping Permits here keeps them taken. Erasing or clearing them gives them back, as the
  // `available()` checks in the tests show.
  std::vector<HeavySemaphore::Permit> held;
};

// An empty result from `acquire` means the wait ran out, so the id goes to `timed_out`. Otherwise
// the permit moves into `out.held`, so it outlives this coroutine.
asio::awaitable<void> take(HeavySemaphore& semaphore, Acquired& out, int id, milliseconds wait) {
  auto permit = co_await semaphore.acquire(wait);
  if (!permit) {
    out.timed_out.push_back(id);
    co_return;
  }
  out.order.push_back(id);
  out.held.push_back(std::move(*permit));
}

// Two permits: 1 and 2 each wait 200 ms, 3 and 4 wait 30 s, and 5 waits only 50 ms. Spawn order
// sets the queue order once the permits are gone.
TEST(HeavySemaphore, FirstComeFirstServedWithinTheWait) {
  asio::io_context io;
  HeavySemaphore semaphore(2);
  Acquired out;
  for (int id = 1; id <= 2; ++id) {
    asio::co_spawn(io, take(semaphore, out, id, milliseconds(200)), asio::detached);
  }
  asio::co_spawn(io, take(semaphore, out, 3, seconds(30)), asio::detached);
  asio::co_spawn(io, take(semaphore, out, 4, seconds(30)), asio::detached);
  asio::co_spawn(io, take(semaphore, out, 5, milliseconds(50)), asio::detached);
  // 1 and 2 take the permits at once; 3, 4 and 5 queue behind them.
  for (int i = 0; i < 100 && out.order.size() < 2; ++i) io.poll();
  io.poll();
  EXPECT_EQ(out.order, (std::vector<int>{1, 2}));
  EXPECT_EQ(semaphore.available(), 0u);

  // 5 runs out of time while 3 and 4 still wait.
  for (int i = 0; i < 100 && out.timed_out.empty(); ++i) io.run_one_for(milliseconds(100));
  EXPECT_EQ(out.timed_out, (std::vector<int>{5}));

  // A released permit passes to the first waiter, not back to the pool.
  out.held.erase(out.held.begin());
  for (int i = 0; i < 100 && out.order.size() < 3; ++i) io.run_one_for(milliseconds(100));
  EXPECT_EQ(out.order, (std::vector<int>{1, 2, 3}));
  // Still 0: the freed permit went to 3, not to the pool.
  EXPECT_EQ(semaphore.available(), 0u);

  out.held.clear();  // one to 4, one back to the pool
  for (int i = 0; i < 100 && out.order.size() < 4; ++i) io.run_one_for(milliseconds(100));
  EXPECT_EQ(out.order, (std::vector<int>{1, 2, 3, 4}));
  // 2's permit went to 4 and 3's found no waiter, so one is free. Releasing 4's then makes two.
  EXPECT_EQ(semaphore.available(), 1u);
  out.held.clear();
  EXPECT_EQ(semaphore.available(), 2u);
}

// With one permit, 1 holds it and 2 waits inside an io_context that is then destroyed. Because the
// destroyed waiter leaves the queue, releasing 1's permit, which outlives the context in `out`,
// returns it to the pool: `available()` is 1 again.
TEST(HeavySemaphore, AWaiterDestroyedInTheQueueLeavesIt) {
  HeavySemaphore semaphore(1);
  Acquired out;
  {
    asio::io_context io;
    asio::co_spawn(io, take(semaphore, out, 1, seconds(30)), asio::detached);
    asio::co_spawn(io, take(semaphore, out, 2, seconds(30)), asio::detached);
    for (int i = 0; i < 100 && out.order.empty(); ++i) io.poll();
    io.poll();  // 2 queues
    ASSERT_EQ(out.order, (std::vector<int>{1}));
  }  // 2's frame goes with the context
  out.held.clear();
  EXPECT_EQ(semaphore.available(), 1u);
}

// A Host without a port counts as port 80, so it matches a server on 80 but not one on 39331. The
// checks of `wants_host_check` show it is true for 127/8 and ::1, but false for v4-mapped
// loopback, the unspecified addresses and a LAN address.
TEST(HostCheck, DefaultPortIsEighty) {
  HttpRequest request;
  request.target = "/api/status";
  request.headers.add("host", "localhost");
  EXPECT_TRUE(host_allowed(request, 80));
  EXPECT_FALSE(host_allowed(request, 39331));
  request.headers.set("host", "localhost:80");
  EXPECT_TRUE(host_allowed(request, 80));
  EXPECT_TRUE(wants_host_check(ip("127.0.0.1")));
  EXPECT_TRUE(wants_host_check(ip("127.9.9.9")));
  EXPECT_TRUE(wants_host_check(ip("::1")));
  EXPECT_FALSE(wants_host_check(ip("::ffff:127.0.0.1")));
  EXPECT_FALSE(wants_host_check(ip("0.0.0.0")));
  EXPECT_FALSE(wants_host_check(ip("::")));
  EXPECT_FALSE(wants_host_check(ip("192.168.1.5")));
}

TEST(CrossOrigin, AllowedOrigins) {
  for (const std::string_view origin :
       {"http://localhost:5173", "http://localhost", "http://127.0.0.1", "http://LOCALHOST:1",
        "http://[::1]:8080", "http://127.0.0.1:39331"}) {
    EXPECT_TRUE(is_cors_origin_allowed(origin)) << origin;
  }
  for (const std::string_view origin :
       {"https://localhost:5173", "HTTP://localhost", "http://192.168.1.5", "null", "", "http://",
        "http://localhost:5173/", "http://evil.example", "http://localhost.:1", "http://127.0.0.2",
        "http://localhost:99999", "http://localhost\x80"}) {
    EXPECT_FALSE(is_cors_origin_allowed(origin)) << origin;
  }
}

// An existing `vary` is extended into one comma-joined header, not duplicated, and a foreign
// origin still gets `vary` but no allow-origin. A preflight with no origin answers 200 with
// wildcard methods and headers, and no allow-origin.
TEST(CrossOrigin, HeadersOfAnswersAndPreflights) {
  HttpResponse answer = empty_response(200);
  answer.headers.add("vary", "accept-encoding");
  add_cors_headers(std::string_view("http://localhost:5173"), answer);
  EXPECT_EQ(answer.headers.get("vary"), "accept-encoding, " + std::string(kCorsVary));
  EXPECT_EQ(answer.headers.count("vary"), 1u);
  EXPECT_EQ(answer.headers.get("access-control-allow-origin"), "http://localhost:5173");

  HttpResponse foreign = empty_response(200);
  add_cors_headers(std::string_view("http://evil.example"), foreign);
  EXPECT_EQ(foreign.headers.get("vary"), kCorsVary);
  EXPECT_FALSE(foreign.headers.get("access-control-allow-origin"));

  const HttpResponse preflight = cors_preflight(std::nullopt);
  EXPECT_EQ(preflight.status, 200u);
  EXPECT_EQ(preflight.headers.get("access-control-allow-methods"), "*");
  EXPECT_EQ(preflight.headers.get("access-control-allow-headers"), "*");
  EXPECT_EQ(preflight.headers.get("vary"), kCorsVary);
  EXPECT_FALSE(preflight.headers.get("access-control-allow-origin"));
}

}  // namespace
}  // namespace kzr::node::rpc
