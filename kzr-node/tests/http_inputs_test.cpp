// The input types read by their readers and, through the extractors, by a real server.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kzr/node/events.h"
#include "kzr/node/rpc/admin.h"
#include "kzr/node/rpc/extract.h"
#include "kzr/node/rpc/extract_input.h"
#include "kzr/node/rpc/inputs.h"
#include "kzr/node/rpc/response.h"
#include "kzr/node/rpc/router.h"
#include "support/http_client.h"
#include "support/http_fixture.h"

namespace kzr::node::rpc {
namespace {

template <typename T>
std::string show_optional(const std::optional<T>& value) {
  if (!value) return "-";
  if constexpr (std::is_same_v<T, uint8_t>) return std::to_string(*value);
  return fmt::format("{}", *value);
}

// One line per record, so a table can say what a request was read as.
std::string show(const SubmitTx& v) { return "hex=" + v.hex; }
std::string show(const Submit& v) { return fmt::format("job_id={} nonce={}", v.job_id, v.nonce); }
std::string show(const MineStart& v) {
  return fmt::format("address={} threads={} duty_percent={} mode={} max_temp_c={}", v.address,
                     show_optional(v.threads), show_optional(v.duty_percent), show_optional(v.mode),
                     v.max_temp_c ? fmt::format("{:.1f}", *v.max_temp_c) : "-");
}
std::string show(const PeerAddr& v) { return "addr=" + v.addr; }
std::string show(const PeerId& v) { return fmt::format("id={}", v.id); }
std::string show(const BlocksQuery& v) {
  return fmt::format("limit={} before={}", show_optional(v.limit), show_optional(v.before));
}
std::string show(const EmissionQuery& v) { return "points=" + show_optional(v.points); }
std::string show(const TemplateQuery& v) { return "address=" + v.address; }
std::string show(const EventsQuery& v) {
  return fmt::format("after={} limit={} kind={}", show_optional(v.after), show_optional(v.limit),
                     v.kind ? "[" + *v.kind + "]" : "-");
}

const std::string kToken = "5b0e1c2d3f4a5b6c7d8e9f0a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6e7f8a9b0c";

// Test routes: each reads its input first and answers 200 with the record it was read as; the
// administrative ones run the access check after reading, as every administrative handler does.
template <typename T>
asio::awaitable<HttpResponse> body_route(ApiContext, HttpRequest request) {
  auto record = json_body<T>(request);
  if (!record) co_return std::move(record.error());
  co_return text_response(200, show(*record));
}

template <typename T>
asio::awaitable<HttpResponse> query_route(ApiContext, HttpRequest request) {
  auto record = query_string<T>(request);
  if (!record) co_return std::move(record.error());
  co_return text_response(200, show(*record));
}

template <typename T>
asio::awaitable<HttpResponse> admin_route(std::shared_ptr<EventLog> events, ApiContext context,
                                          HttpRequest request) {
  auto record = request.method == "POST" ? json_body<T>(request) : query_string<T>(request);
  if (!record) co_return std::move(record.error());
  auto client = client_address(request);
  if (!client) co_return std::move(client.error());
  if (auto ok = admin_guard(kToken, *events, context.state->admin_refusals,
                            context.state->limits.settings.now(), request.headers, *client);
      !ok) {
    co_return api_error(ok.error().status, ok.error().message);
  }
  co_return text_response(200, show(*record));
}

template <typename T>
Handler admin(std::shared_ptr<EventLog> events) {
  return [events](ApiContext context, HttpRequest request) {
    return admin_route<T>(events, std::move(context), std::move(request));
  };
}

struct InputServer : ::testing::Test {
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>(100);
  std::optional<testing::TestHttpServer> server;

  void start(asio::ip::tcp::endpoint bind = {asio::ip::address_v4::loopback(), 0}) {
    server.emplace(bind);
    std::vector<Route> routes = {
        {"GET", "/api/blocks", query_route<BlocksQuery>},
        {"GET", "/api/emission", query_route<EmissionQuery>},
        {"POST", "/api/tx", body_route<SubmitTx>, RequestBody::Json},
        {"GET", "/api/mining/template", query_route<TemplateQuery>},
        {"POST", "/api/mining/submit", body_route<Submit>, RequestBody::Json},
        {"POST", "/admin/mining/start", admin<MineStart>(events), RequestBody::Json},
        {"POST", "/admin/peers/connect", admin<PeerAddr>(events), RequestBody::Json},
        {"POST", "/admin/peers/disconnect", admin<PeerId>(events), RequestBody::Json},
        {"GET", "/admin/events", admin<EventsQuery>(events)},
    };
    // A clock that stands still: every refusal falls in the client's first window.
    GateSettings gate;
    gate.now = [] { return SteadyTime{}; };
    server->start(build_router(nullptr, RouterSettings{server->listen(), std::nullopt, gate},
                               std::move(routes)));
  }

  // "{status} {body}" of one request, with the administrative token.
  std::string answer(std::string_view method, std::string_view target, std::string_view body = {},
                     std::string_view content_type = "application/json") {
    testing::HeaderList headers = {{"authorization", "Bearer " + kToken}};
    if (method == "POST") headers.emplace_back("content-type", std::string(content_type));
    const auto reply = testing::http_request(server->endpoint(), method, target, headers, body);
    if (!reply) return "no answer";
    // Refusals of input are plain text; the access check's are JSON.
    const bool json = reply->status == 401 || reply->status == 403;
    EXPECT_EQ(reply->header("content-type"), json ? kContentTypeJson : kContentTypeText) << target;
    return fmt::format("{} {}", reply->status, reply->body);
  }
};

TEST(HttpInputs, FormUrlencodedPairs) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const struct {
    std::string_view query;
    Pairs pairs;
  } cases[] = {
      {"", {}},
      {"&&", {}},
      {"a", {{"a", ""}}},
      {"=x&a=b=c", {{"", "x"}, {"a", "b=c"}}},
      {"a+b=c+d%20e", {{"a b", "c d e"}}},
      {"%2B20=%2b", {{"+20", "+"}}},
      {"x=%zz%4%", {{"x", "%zz%4%"}}},
      {"x=%FF", {{"x", "\xef\xbf\xbd"}}},
      {"x=%E2%82%41",
       {{"x",
         "\xef\xbf\xbd"
         "A"}}},
      {"x=%F0%9F%98%80%C3%A9", {{"x", "\xf0\x9f\x98\x80\xc3\xa9"}}},
      {"x=%ED%A0%80", {{"x", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}}},
      {"x=\xc3\xa9", {{"x", "\xc3\xa9"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(form_urlencoded_pairs(c.query), c.pairs) << c.query;
}

TEST_F(InputServer, QueriesAreReadStrictly) {
  start();
  const struct {
    std::string_view query;
    std::string_view answer;
  } blocks[] = {
      {"", "200 limit=- before=-"},
      {"limit=20&before=5", "200 limit=20 before=5"},
      {"limit=abc", "400 Failed to deserialize query string: limit: invalid digit found in string"},
      {"limit=-1", "400 Failed to deserialize query string: limit: invalid digit found in string"},
      {"limit=+20", "400 Failed to deserialize query string: limit: invalid digit found in string"},
      {"limit=%2B", "400 Failed to deserialize query string: limit: invalid digit found in string"},
      {"limit=1.0", "400 Failed to deserialize query string: limit: invalid digit found in string"},
      {"limit=",
       "400 Failed to deserialize query string: limit: cannot parse integer from empty string"},
      {"limit=18446744073709551615", "200 limit=18446744073709551615 before=-"},
      {"limit=18446744073709551616",
       "400 Failed to deserialize query string: limit: number too large to fit in target type"},
      {"limit=99999999999999999999x",
       "400 Failed to deserialize query string: limit: number too large to fit in target type"},
      {"limit=%2B20", "200 limit=20 before=-"},
      {"limit=0020", "200 limit=20 before=-"},
      {"limit=000000000000000000000000000018446744073709551615",
       "200 limit=18446744073709551615 before=-"},
      {"limit=1&limit=2", "400 Failed to deserialize query string: duplicate field `limit`"},
      {"limit=1&limit=x", "400 Failed to deserialize query string: duplicate field `limit`"},
      {"Limit=5", "200 limit=- before=-"},
      {"&&", "200 limit=- before=-"},
      {"foo", "200 limit=- before=-"},
      {"before=1&foo=bar&limit=2", "200 limit=2 before=1"},
  };
  for (const auto& c : blocks) {
    EXPECT_EQ(answer("GET", "/api/blocks?" + std::string(c.query)), c.answer) << c.query;
  }
  EXPECT_EQ(answer("GET", "/api/blocks"), "200 limit=- before=-");
  EXPECT_EQ(answer("GET", "/api/mining/template"),
            "400 Failed to deserialize query string: missing field `address`");
  EXPECT_EQ(answer("GET", "/api/mining/template?address="), "200 address=");
  EXPECT_EQ(answer("GET", "/api/emission?points=7"), "200 points=7");
  EXPECT_EQ(answer("GET", "/admin/events?kind="), "200 after=- limit=- kind=[]");
  EXPECT_EQ(answer("GET", "/admin/events?kind=a%20b+c&after=3"),
            "200 after=3 limit=- kind=[a b c]");
  EXPECT_EQ(answer("GET", "/admin/events?kind=%FF"), "200 after=- limit=- kind=[\xef\xbf\xbd]");
}

constexpr std::string_view k400 = "400 Failed to parse the request body as JSON: ";
constexpr std::string_view k422 = "422 Failed to deserialize the JSON body into the target type: ";

std::string answer_400(std::string_view text) { return std::string(k400) + std::string(text); }
std::string answer_422(std::string_view text) { return std::string(k422) + std::string(text); }

TEST_F(InputServer, BodiesAreReadIntoTheirTypes) {
  start();
  const auto submit = [&](std::string_view body) {
    return answer("POST", "/api/mining/submit", body);
  };
  const auto tx = [&](std::string_view body) { return answer("POST", "/api/tx", body); };
  const auto mine = [&](std::string_view body) {
    return answer("POST", "/admin/mining/start", body);
  };
  const auto connect = [&](std::string_view body) {
    return answer("POST", "/admin/peers/connect", body);
  };
  const auto disconnect = [&](std::string_view body) {
    return answer("POST", "/admin/peers/disconnect", body);
  };
  const std::string deep = R"({"hex":"00","x":)" + std::string(200, '[');
  const struct {
    std::string answer;
    std::string expected;
  } cases[] = {
      {submit(R"({"nonce": 5})"), answer_422("missing field `job_id` at line 1 column 12")},
      {submit(R"({"job_id": true, "nonce": 5})"),
       answer_422("job_id: invalid type: boolean `true`, expected u64 at line 1 column 15")},
      {submit(R"({"job_id": 1, "job_id": 2, "nonce": 3})"),
       answer_422("duplicate field `job_id` at line 1 column 22")},
      {submit("[5, 6]"), "200 job_id=5 nonce=6"},
      {submit("[5]"),
       answer_422("invalid length 1, expected struct Submit with 2 elements at line 1 column 3")},
      {submit("[5, 6, 7]"), answer_400("trailing characters at line 1 column 8")},
      {submit(R"({"job_id": 5.0, "nonce": 1})"),
       answer_422("job_id: invalid type: floating point `5.0`, expected u64 at line 1 column 14")},
      {submit("{\n  \"job_id\": true"),
       answer_422("job_id: invalid type: boolean `true`, expected u64 at line 2 column 16")},
      {tx(R"({"hex": 5})"),
       answer_422("hex: invalid type: integer `5`, expected a string at line 1 column 9")},
      {tx(R"({"hex":)"), answer_400("hex: EOF while parsing a value at line 1 column 7")},
      {tx(""), answer_400("EOF while parsing a value at line 1 column 0")},
      {tx(R"({"hex":"00","x":[{"a":[]}]})"), "200 hex=00"},
      {tx(R"({"Hex":"00"})"), answer_422("missing field `hex` at line 1 column 12")},
      {tx(R"({"hex":"00"} x)"), answer_400("trailing characters at line 1 column 14")},
      {tx(deep), answer_400("x: recursion limit exceeded at line 1 column 144")},
      {mine(R"({"address":"a","duty_percent":300})"),
       answer_422("duty_percent: invalid value: integer `300`, expected u8 at line 1 column 33")},
      {mine(R"({"address":"a","threads":-1})"),
       answer_422("threads: invalid value: integer `-1`, expected usize at line 1 column 27")},
      {mine(R"({"address":"a","threads":null,"mode":null})"),
       "200 address=a threads=- duty_percent=- mode=- max_temp_c=-"},
      {mine(R"({"address":"a","threads":4,"duty_percent":255,"mode":"fast","max_temp_c":75})"),
       "200 address=a threads=4 duty_percent=255 mode=fast max_temp_c=75.0"},
      {mine(R"(["a", null, 50, "light", 1e39])"),
       "200 address=a threads=- duty_percent=50 mode=light max_temp_c=inf"},
      {mine(R"(["a", null])"),
       answer_422(
           "invalid length 2, expected struct MineStart with 5 elements at line 1 column 11")},
      {connect(R"({"addr":"1.2.3.4:39330"})"), "200 addr=1.2.3.4:39330"},
      {connect("[]"),
       answer_422("invalid length 0, expected struct PeerAddr with 1 element at line 1 column 2")},
      {disconnect("null"),
       answer_422("invalid type: null, expected struct PeerId at line 1 column 4")},
      {disconnect(R"({"id":"ab"})"),
       answer_422("id: invalid type: string \"ab\", expected u64 at line 1 column 10")},
      {disconnect(R"([18446744073709551615])"), "200 id=18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.answer, c.expected);
}

TEST_F(InputServer, AdministrativeRoutesRefuseMalformedInputBeforeTheAccessCheck) {
  // Reached at 127.0.0.1, a server on [::] sees ::ffff:127.0.0.1: a client the check refuses.
  try {
    start({asio::ip::address_v6::any(), 0});
  } catch (const boost::system::system_error&) {
    GTEST_SKIP() << "no IPv6";
  }
  EXPECT_EQ(answer("POST", "/admin/peers/disconnect", "null"),
            answer_422("invalid type: null, expected struct PeerId at line 1 column 4"));
  EXPECT_EQ(answer("POST", "/admin/mining/start", "{"),
            answer_400("EOF while parsing an object at line 1 column 1"));
  EXPECT_EQ(answer("GET", "/admin/events?limit=x"),
            "400 Failed to deserialize query string: limit: invalid digit found in string");
  EXPECT_TRUE(events->list(0, 10, std::nullopt).empty());

  // Well-formed input reaches the check, which refuses the client.
  EXPECT_EQ(answer("POST", "/admin/peers/disconnect", R"({"id":1})"),
            R"(403 {"error":"admin API is local-only"})");
  EXPECT_EQ(answer("GET", "/admin/events?limit=1"), R"(403 {"error":"admin API is local-only"})");
  // One event; the second refusal, in the same window, waits to be counted in the next.
  EXPECT_EQ(events->list(0, 10, "admin_auth_failed").size(), 1u);
}

}  // namespace
}  // namespace kzr::node::rpc
