// The administrative access check: locality first, then the bearer token; one warning event per
// refusal.
#include <gtest/gtest.h>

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
  size_t expected_events = 0;
  for (const GuardCase& c : cases) {
    Headers headers;
    if (c.authorization) headers.add("authorization", *c.authorization);
    const asio::ip::tcp::endpoint client(asio::ip::make_address(c.client), 50000);
    const auto verdict = admin_guard(kToken, events, headers, client);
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

TEST(AdminGuard, ThePresentedTokenIsNeverLogged) {
  testing::CapturedLog log;
  EventLog events(10);
  Headers headers;
  headers.add("authorization", "Bearer not-the-token-but-a-secret-guess");
  const asio::ip::tcp::endpoint client(asio::ip::make_address("127.0.0.1"), 1);
  ASSERT_FALSE(admin_guard(kToken, events, headers, client));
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

asio::awaitable<HttpResponse> admin_handler(std::shared_ptr<EventLog> events, ApiContext,
                                            HttpRequest request) {
  auto client = client_address(request);
  if (!client) co_return std::move(client.error());
  if (auto allowed = admin_guard(kToken, *events, request.headers, *client); !allowed) {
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
