// The administrative access check: locality first, then the bearer token; refusals recorded as
// warning events, at most one per client per window, with every refusal counted.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kzr/node/events.h"
#include "kzr/node/rpc/admin.h"
#include "kzr/node/rpc/extract.h"
#include "kzr/node/rpc/response.h"
#include "kzr/node/rpc/router.h"
#include "support/capture_sink.h"
#include "support/http_client.h"
#include "support/http_fixture.h"

namespace kzr::node::rpc {
namespace {

const std::string kToken = "3f9a0c5be1d2476a8b9c0d1e2f3a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c";
const SteadyTime kStart{std::chrono::hours(1)};

// The refusals the `admin_auth_failed` events among `events` stand for.
uint64_t refusals_in(const std::vector<EventEntry>& events) {
  uint64_t total = 0;
  for (const EventEntry& event : events) {
    if (event.kind != "admin_auth_failed") continue;
    total += event.data.contains("failures") ? event.data["failures"].get<uint64_t>() : 1;
  }
  return total;
}

struct GuardCase {
  const char* client;
  std::optional<std::string> authorization;
  std::optional<AdminRefusal> refusal;
};

TEST(AdminGuard, LocalityThenToken) {
  const AdminRefusal remote{403, "admin API is local-only"};
  const AdminRefusal invalid{401, "invalid admin token"};
  const std::vector<GuardCase> cases = {
      {"127.0.0.1", "Bearer " + kToken, std::nullopt},
      {"127.0.0.5", "Bearer " + kToken, std::nullopt},
      {"::1", "Bearer " + kToken, std::nullopt},
      {"::ffff:127.0.0.1", "Bearer " + kToken, remote},
      {"192.168.1.20", "Bearer " + kToken, remote},
      {"2001:db8::1", std::nullopt, remote},
      {"127.0.0.1", std::nullopt, invalid},
      {"127.0.0.1", "bearer " + kToken, invalid},
      {"127.0.0.1", "Bearer  " + kToken, invalid},
      {"127.0.0.1", "Bearer " + kToken + " ", invalid},
      {"127.0.0.1", "Bearer " + kToken.substr(1), invalid},
      {"127.0.0.1", "Bearer " + kToken + "0", invalid},
      {"127.0.0.1", "Bearer ", invalid},
      {"127.0.0.1", "Bearer", invalid},
      {"127.0.0.1", kToken, invalid},
      {"127.0.0.1", "Bearer " + kToken.substr(0, 63) + "\xff", invalid},
  };
  EventLog events(100);
  AdminRefusalLog refusals;
  SteadyTime now = kStart;
  size_t expected_events = 0;
  for (const GuardCase& c : cases) {
    Headers headers;
    if (c.authorization) headers.add("authorization", *c.authorization);
    const asio::ip::tcp::endpoint client(asio::ip::make_address(c.client), 50000);
    // A window apart, so that every refusal has an event of its own.
    now += kRefusalWindow;
    const auto verdict = admin_guard(kToken, events, refusals, now, headers, client);
    const std::string label = std::string(c.client) + " " + c.authorization.value_or("(none)");
    if (!c.refusal) {
      EXPECT_TRUE(verdict) << label;
      EXPECT_EQ(events.list(0, 1000, std::nullopt).size(), expected_events) << label;
      continue;
    }
    ASSERT_FALSE(verdict) << label;
    EXPECT_EQ(verdict.error(), *c.refusal) << label;
    const auto recorded = events.list(0, 1000, std::nullopt);
    ASSERT_EQ(recorded.size(), ++expected_events) << label;
    const EventEntry& event = recorded.back();
    EXPECT_EQ(event.level, "warn");
    EXPECT_EQ(event.kind, "admin_auth_failed");
    const std::string address = client.address().to_string();
    EXPECT_EQ(event.message, c.refusal->status == 403
                                 ? "admin request from non-local address " + address
                                 : std::string("admin request with invalid token"))
        << label;
    EXPECT_EQ(json_text(event.data), R"({"addr":")" + address + "\"}") << label;
  }
}

struct RefusalStep {
  int millis;           // after the start
  bool refusal;         // a refusal from `client`, or else a flush
  const char* client;   // the refused client, or the one the flush's event names
  const char* message;  // the event recorded, or nullptr for none
  uint64_t failures;    // the count in its data (1: no such key)
};

// Within a window a client's refusals are only counted; the count goes with its next event: the
// next refusal after the window, or an event of its own at the first flush after it.
TEST(AdminRefusalLog, OneEventPerClientPerWindowCarryingTheCount) {
  const char* local = "127.0.0.1";
  const char* remote = "192.168.1.20";
  const std::vector<RefusalStep> steps = {
      {0, true, local, "admin request with invalid token", 1},
      {0, true, local, nullptr, 0},
      {500, true, remote, "admin request from non-local address 192.168.1.20", 1},
      {999, true, local, nullptr, 0},
      {999, false, nullptr, nullptr, 0},
      {1000, true, local, "admin request with invalid token (and 2 more since the last such event)",
       3},
      {1400, true, local, nullptr, 0},
      {1400, true, remote, nullptr, 0},
      {1499, true, remote, nullptr, 0},
      {1499, false, nullptr, nullptr, 0},
      {1500, false, remote,
       "2 more admin requests from non-local address 192.168.1.20 since the last such event", 2},
      {1999, false, nullptr, nullptr, 0},
      {2000, false, local, "1 more admin request with invalid token since the last such event", 1},
      // A flush's event opens a window of its own.
      {2100, true, local, nullptr, 0},
      {3000, true, local, "admin request with invalid token (and 1 more since the last such event)",
       2},
  };
  EventLog events(100);
  AdminRefusalLog refusals;
  uint64_t sent = 0;
  for (const RefusalStep& step : steps) {
    const SteadyTime now = kStart + std::chrono::milliseconds(step.millis);
    const std::string label = std::to_string(step.millis) + (step.refusal ? " refusal" : " flush");
    const size_t before = events.list(0, 100, std::nullopt).size();
    if (step.refusal) {
      refusals.record(events, asio::ip::make_address(step.client), now);
      ++sent;
    } else {
      refusals.flush(events, now);
    }
    const auto recorded = events.list(0, 100, std::nullopt);
    if (!step.message) {
      EXPECT_EQ(recorded.size(), before) << label;
      continue;
    }
    ASSERT_EQ(recorded.size(), before + 1) << label;
    const EventEntry& event = recorded.back();
    EXPECT_EQ(event.level, "warn");
    EXPECT_EQ(event.kind, "admin_auth_failed");
    EXPECT_EQ(event.message, step.message) << label;
    nlohmann::json data{{"addr", step.client}};
    if (step.failures != 1) data["failures"] = step.failures;
    EXPECT_EQ(event.data, data) << label;
  }
  refusals.flush(events, kStart + std::chrono::seconds(4));
  EXPECT_EQ(refusals_in(events.list(0, 100, std::nullopt)), sent);
  // Quiet clients are forgotten.
  EXPECT_EQ(refusals.clients(), 0u);
}

// 100,000 wrong tokens from one local client over ten seconds, flushed every second as the node
// does, in a full log: nearly all of the log survives and the events count every refusal.
TEST(AdminRefusalLog, AWrongTokenFloodKeepsTheLog) {
  EventLog events(5000);
  for (int i = 0; i < 5000; ++i) events.push("info", "block_connected", "earlier", {{"n", i}});
  AdminRefusalLog refusals;
  Headers headers;
  headers.add("authorization", "Bearer wrong");
  const asio::ip::tcp::endpoint client(asio::ip::make_address("127.0.0.1"), 40000);
  constexpr int kRefusals = 100'000;
  SteadyTime next_flush = kStart + kRefusalWindow;
  for (int i = 0; i < kRefusals; ++i) {
    const SteadyTime now = kStart + std::chrono::microseconds(100) * i;
    if (now >= next_flush) {
      refusals.flush(events, now);
      next_flush += kRefusalWindow;
    }
    ASSERT_EQ(admin_guard(kToken, events, refusals, now, headers, client).error().status, 401u);
  }
  refusals.flush(events, next_flush + kRefusalWindow);

  const auto kept = events.list(0, 5000, std::nullopt);
  const auto earlier = std::count_if(kept.begin(), kept.end(), [](const EventEntry& event) {
    return event.kind == "block_connected";
  });
  EXPECT_GE(earlier * 100, 5000 * 95) << earlier << " of the 5000 earlier events kept";
  // One event per window: ten seconds of refusals and the final count.
  EXPECT_LE(kept.size() - static_cast<size_t>(earlier), 11u);
  EXPECT_EQ(refusals_in(kept), static_cast<uint64_t>(kRefusals));
}

// Many clients at once: a few are counted separately, the rest share one count, so the events
// stay few and the table bounded while every refusal is still counted exactly once.
TEST(AdminRefusalLog, ManyClientsShareACountBeyondTheBound) {
  EventLog events(10'000);
  AdminRefusalLog refusals(4);
  const auto address = [](int i) {
    return asio::ip::make_address(fmt::format("127.0.{}.{}", i / 256, i % 256));
  };
  uint64_t sent = 0;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 10; ++i, ++sent) refusals.record(events, address(i), kStart);
  }
  EXPECT_EQ(refusals.clients(), 4u);
  // Four clients of their own and the first of the others.
  EXPECT_EQ(events.list(0, 10'000, std::nullopt).size(), 5u);

  refusals.flush(events, kStart + kRefusalWindow);
  auto recorded = events.list(0, 10'000, std::nullopt);
  ASSERT_EQ(recorded.size(), 10u);
  EXPECT_EQ(recorded.back().message,
            "17 more refused admin requests from other clients since the last such event");
  EXPECT_EQ(recorded.back().data, nlohmann::json({{"addr", "127.0.0.9"}, {"failures", 17}}));
  EXPECT_EQ(refusals_in(recorded), sent);

  // Clients quiet for a window make room for new ones.
  refusals.record(events, address(100), kStart + 2 * kRefusalWindow);
  ++sent;
  EXPECT_EQ(refusals.clients(), 1u);
  refusals.flush(events, kStart + 3 * kRefusalWindow);
  recorded = events.list(0, 10'000, std::nullopt);
  EXPECT_EQ(recorded.size(), 11u);
  EXPECT_EQ(refusals_in(recorded), sent);

  EventLog flooded(10'000);
  AdminRefusalLog bounded;
  for (int i = 0; i < 5000; ++i) bounded.record(flooded, address(i), kStart);
  EXPECT_EQ(bounded.clients(), kRefusalClients);
  EXPECT_EQ(flooded.list(0, 10'000, std::nullopt).size(), kRefusalClients + 1);
}

TEST(AdminGuard, ThePresentedTokenIsNeverLogged) {
  testing::CapturedLog log;
  EventLog events(10);
  AdminRefusalLog refusals;
  Headers headers;
  headers.add("authorization", "Bearer not-the-token-but-a-secret-guess");
  const asio::ip::tcp::endpoint client(asio::ip::make_address("127.0.0.1"), 1);
  ASSERT_FALSE(admin_guard(kToken, events, refusals, kStart, headers, client));
  ASSERT_FALSE(admin_guard(kToken, events, refusals, kStart, headers, client));
  refusals.flush(events, kStart + kRefusalWindow);
  const auto records = log.records();
  ASSERT_FALSE(records.empty());
  for (const auto& record : records) {
    EXPECT_EQ(record.text.find("secret-guess"), std::string::npos) << record.text;
  }
  for (const auto& event : events.list(0, 10, std::nullopt)) {
    EXPECT_EQ(event.message.find("secret-guess"), std::string::npos);
    EXPECT_EQ(json_text(event.data).find("secret-guess"), std::string::npos);
  }
}

asio::awaitable<HttpResponse> admin_handler(std::shared_ptr<EventLog> events, ApiContext context,
                                            HttpRequest request) {
  auto client = client_address(request);
  if (!client) co_return std::move(client.error());
  if (auto allowed = admin_guard(kToken, *events, context.state->admin_refusals,
                                 context.state->limits.settings.now(), request.headers, *client);
      !allowed) {
    co_return api_error(allowed.error().status, allowed.error().message);
  }
  co_return json_response({{"ok", true}});
}

std::shared_ptr<const Router> admin_router(const asio::ip::tcp::endpoint& listen,
                                           std::shared_ptr<EventLog> events) {
  std::vector<Route> routes = {
      {"GET", "/admin/overview", [events](ApiContext context, HttpRequest request) {
         return admin_handler(events, std::move(context), std::move(request));
       }}};
  return build_router(nullptr, RouterSettings{listen, std::nullopt, {}}, std::move(routes));
}

TEST(AdminGuard, OverTheWire) {
  auto events = std::make_shared<EventLog>(100);
  testing::TestHttpServer server;
  server.start(admin_router(server.listen(), events));
  const auto allowed = testing::http_request(server.endpoint(), "GET", "/admin/overview",
                                             {{"authorization", "Bearer " + kToken}});
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->status, 200u);
  EXPECT_EQ(allowed->body, R"({"ok":true})");

  const auto refused = testing::http_request(server.endpoint(), "GET", "/admin/overview",
                                             {{"authorization", "Bearer wrong"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401u);
  EXPECT_EQ(refused->body, R"({"error":"invalid admin token"})");
  EXPECT_EQ(refused->header("content-type"), "application/json");
  EXPECT_EQ(events->list(0, 10, std::nullopt).size(), 1u);
}

TEST(AdminGuard, MappedLoopbackOnAWildcardListenerIsRemote) {
  auto events = std::make_shared<EventLog>(100);
  std::optional<testing::TestHttpServer> server;
  try {
    server.emplace(asio::ip::tcp::endpoint(asio::ip::address_v6::any(), 0));
  } catch (const boost::system::system_error&) {
    GTEST_SKIP() << "no IPv6";
  }
  server->start(admin_router(server->listen(), events));
  const auto refused = testing::http_request(server->endpoint(), "GET", "/admin/overview",
                                             {{"authorization", "Bearer " + kToken}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403u);
  EXPECT_EQ(refused->body, R"({"error":"admin API is local-only"})");
  const auto recorded = events->list(0, 10, std::nullopt);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].message, "admin request from non-local address ::ffff:127.0.0.1");
  EXPECT_EQ(json_text(recorded[0].data), R"({"addr":"::ffff:127.0.0.1"})");
}

}  // namespace
}  // namespace kzr::node::rpc
