// The HTTP server end to end on real sockets: host and origin checks with the real port,
// keep-alive and pipelining, HEAD, static applications, body limits, connection limits and
// timeouts, and shutdown.
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kzr/node/rpc/extract.h"
#include "kzr/node/rpc/response.h"
#include "kzr/node/rpc/router.h"
#include "support/http_client.h"
#include "support/http_fixture.h"
#include "support/raw_client.h"
#include "support/wait_bounds.h"

namespace kzr::node::rpc {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::HandlerLatch;
using testing::HeaderList;
using testing::http_request;
using testing::HttpConnection;
using testing::HttpReply;
using testing::kIoWait;
using testing::request_text;
using testing::TestHttpServer;

// Tests the RPC HTTP server end to end on real sockets. Each test starts a TestHttpServer,
// installs a router from build_router over the fixture's routes, and talks to it through
// HttpConnection, RawClient or libcurl. The handlers record calls in a shared Calls, echo the
// target or the body size, hold on a HandlerLatch, or return an event stream that sends one piece
// and then waits. Results are judged by status codes, headers and whether the server closed the
// connection. ServerFixture::start builds the router from the server's listen address, so the
// server must be bound before it runs. kVary is the vary value expected on every answer that
// passes the host check, whether or not its origin is accepted.
constexpr std::string_view kVary =
    "origin, access-control-request-method, access-control-request-headers";

// Shared by pointer between the fixture's route lambdas and the test body. The handlers increment
// it on the server's side, and the tests read it after the replies arrive, so it is atomic.
struct Calls {
  std::atomic<int> count{0};
};

// Counts the call and echoes the request target, which lets tests match each reply to its request.
// The 100 'x' padding is in every body, so the HEAD test compares content-length against a body of
// more than 100 bytes.
asio::awaitable<HttpResponse> status_handler(std::shared_ptr<Calls> calls, ApiContext,
                                             HttpRequest request) {
  ++calls->count;
  co_return json_response({{"target", request.target}, {"padding", std::string(100, 'x')}});
}

// Routed with RequestBody::Json, so it runs only for requests whose body the server accepted and
// buffered. It reports the byte count, not a parsed value.
asio::awaitable<HttpResponse> size_handler(ApiContext, HttpRequest request) {
  co_return json_response({{"size", request.body.size()}});
}

// Suspends until the latch is released, keeping a request in flight. Tests use this to show that
// busy connections are not evicted and that shutdown waits for running requests.
asio::awaitable<HttpResponse> held_handler(std::shared_ptr<HandlerLatch> latch, ApiContext,
                                           HttpRequest) {
  co_await latch->wait();
  co_return json_response({{"done", true}});
}

// The one event a test stream emits. Tests read exactly kHello.size() bytes to know that a stream
// is running.
constexpr std::string_view kHello = "event: hello\n\n";

// Sends one piece at once, then waits until cancelled.
class TestStream final : public StreamSource {
 public:
  // The first call returns kHello. Later calls park on an hour-long timer whose error as_tuple
  // swallows, so a cancellation ends the wait and the source reports its end with nullopt.
  asio::awaitable<std::optional<std::string>> next() override {
    if (!sent_) {
      sent_ = true;
      co_return std::string(kHello);
    }
    // The timer only provides a wait that cancellation can interrupt. One hour is longer than
    // every wait bound in these tests.
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return std::nullopt;
  }

 private:
  // Set once kHello has been handed out, so each source emits it at most once.
  bool sent_ = false;
};

// The body is a StreamSource rather than fixed text. The shutdown test sees such answers go out
// with chunked transfer-encoding.
asio::awaitable<HttpResponse> stream_handler(ApiContext, HttpRequest) {
  HttpResponse response;
  response.headers.add("content-type", "text/event-stream");
  response.body = std::make_unique<TestStream>();
  co_return response;
}

// Owns the Calls that every route built by this fixture shares. Each test creates its own server
// and calls start on it.
struct ServerFixture : ::testing::Test {
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();

  // /admin/shutdown reuses status_handler, so the call count shows whether a preflight ever
  // reached it. Both JSON routes request buffered bodies, and the stream route answers with a
  // StreamSource.
  std::vector<Route> routes(std::shared_ptr<HandlerLatch> latch = nullptr) {
    std::vector<Route> list = {
        {"GET", "/api/status",
         [calls = calls](ApiContext c, HttpRequest r) {
           return status_handler(calls, std::move(c), std::move(r));
         }},
        {"POST", "/admin/shutdown",
         [calls = calls](ApiContext c, HttpRequest r) {
           return status_handler(calls, std::move(c), std::move(r));
         },
         RequestBody::Json},
        {"POST", "/api/size", size_handler, RequestBody::Json},
        {"GET", "/api/events/stream", stream_handler},
    };
    // Only tests that pass a latch get /api/slow, so a held route exists only where a test can
    // release it.
    if (latch) {
      list.push_back({"GET", "/api/slow", [latch](ApiContext c, HttpRequest r) {
                        return held_handler(latch, std::move(c), std::move(r));
                      }});
    }
    return list;
  }

  // Starts `server` with a router built for its real listen address.
  void start(TestHttpServer& server, ServeOptions options = {},
             std::optional<std::filesystem::path> web_dir = std::nullopt,
             std::shared_ptr<HandlerLatch> latch = nullptr) {
    // The router is given the server's actual listen address, including the port the system
    // assigned. Host checks compare the Host header with this address, which is why start must
    // come after binding.
    RouterSettings settings{server.listen(), std::move(web_dir), {}};
    server.start(build_router(nullptr, std::move(settings), routes(std::move(latch))), options);
  }
};

// The decimal port the server is bound to. Tests use it to build Host values and URLs.
std::string port_text(const TestHttpServer& server) {
  return std::to_string(server.listen().port());
}

// Only loopback names with the exact real port pass. Cases that fail include a missing port, the
// port plus one, an unbracketed or unported IPv6 address, a trailing dot, userinfo and a
// zero-padded port: for port 41234, 6 - 5 = 1 zero gives "localhost:041234".
TEST_F(ServerFixture, HostCheckWithTheRealPort) {
  TestHttpServer server;
  start(server);
  const std::string port = port_text(server);
  struct Case {
    std::optional<std::string> host;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:" + port, true},
      {"localhost:" + port, true},
      {"LOCALHOST:" + port, true},
      {"[::1]:" + port, true},
      {"127.0.0.1", false},
      {"127.0.0.1:" + std::to_string(server.listen().port() + 1), false},
      {"0.0.0.0:" + port, false},
      {"[::1]", false},
      {"::1:" + port, false},
      {"192.168.1.5:" + port, false},
      {"127.0.0.2:" + port, false},
      {"localhost.:" + port, false},
      {"localhost:" + std::string(6 - port.size(), '0') + port, false},
      {"localhost:65536", false},
      {"user@localhost:" + port, false},
      {std::nullopt, false},
  };
  // A fresh connection per case, so a refusal on one case cannot affect the next.
  for (const Case& c : cases) {
    HeaderList headers;
    // The nullopt case sends no Host header at all, and it must be refused.
    if (c.host) headers.emplace_back("Host", *c.host);
    HttpConnection connection(server.endpoint());
    ASSERT_TRUE(connection.send(request_text("GET", "/api/status", headers)));
    const auto reply = connection.read_reply();
    ASSERT_TRUE(reply) << c.host.value_or("(none)");
    if (c.allowed) {
      EXPECT_EQ(reply->status, 200u) << *c.host;
      continue;
    }
    EXPECT_EQ(reply->status, 403u) << c.host.value_or("(none)");
    EXPECT_EQ(reply->body, "host not allowed");
    EXPECT_EQ(reply->header("content-type"), "text/plain; charset=utf-8");
    // Refusals carry no vary header, unlike every allowed answer in this file.
    EXPECT_FALSE(reply->header("vary"));
  }
  // Each of the four allowed cases reached the handler exactly once, and no refused case reached
  // it.
  EXPECT_EQ(calls->count, 4);
}

// When the Host header is not text, the authority of an absolute-form target decides. A text Host
// header overrides the target, and a missing header with an absolute target is judged by the
// target alone.
TEST_F(ServerFixture, HostFromTheTargetWhenTheHeaderIsNotText) {
  TestHttpServer server;
  start(server);
  const std::string port = port_text(server);
  const std::string absolute = "http://localhost:" + port + "/api/status";
  struct Case {
    std::string target;
    HeaderList headers;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {absolute, {{"host", "localhost\xe9:" + port}}, 200},
      {"/api/status", {{"host", "localhost\xe9:" + port}}, 403},
      {absolute, {}, 200},
      {"http://evil.example:" + port + "/api/status", {}, 403},
      // A text host header wins over the target's authority.
      {"http://evil.example/api/status", {{"host", "localhost:" + port}}, 200},
      {absolute, {{"host", "evil.example"}}, 403},
      // Two host headers are refused.
      {"/api/status", {{"host", "localhost:" + port}, {"host", "localhost:" + port}}, 403},
  };
  for (const Case& c : cases) {
    HttpConnection connection(server.endpoint());
    ASSERT_TRUE(connection.send(request_text("GET", c.target, c.headers)));
    const auto reply = connection.read_reply();
    ASSERT_TRUE(reply) << c.target;
    EXPECT_EQ(reply->status, c.status) << c.target;
  }
}

TEST_F(ServerFixture, WildcardListenerHasNoHostCheck) {
  TestHttpServer server({asio::ip::address_v4::any(), 0});
  start(server);
  const auto reply =
      http_request(server.endpoint(), "GET", "/api/status", {{"host", "evil.example"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
}

TEST_F(ServerFixture, CrossOriginAnswers) {
  TestHttpServer server;
  start(server);
  const auto local =
      http_request(server.endpoint(), "GET", "/api/status", {{"origin", "http://localhost:5173"}});
  ASSERT_TRUE(local);
  EXPECT_EQ(local->header("access-control-allow-origin"), "http://localhost:5173");
  // vary is present here and on the foreign-origin answer alike, so caches key on the origin
  // either way.
  EXPECT_EQ(local->header("vary"), kVary);

  const auto foreign =
      http_request(server.endpoint(), "GET", "/api/status", {{"origin", "https://localhost"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 200u);
  EXPECT_EQ(foreign->header("vary"), kVary);
  for (const auto& [name, value] : foreign->headers) {
    EXPECT_FALSE(name.starts_with("access-control-")) << name;
  }

  const auto preflight = http_request(
      server.endpoint(), "OPTIONS", "/admin/shutdown",
      {{"origin", "http://127.0.0.1:8080"}, {"access-control-request-method", "POST"}});
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 200u);
  EXPECT_EQ(preflight->body, "");
  EXPECT_EQ(preflight->header("access-control-allow-origin"), "http://127.0.0.1:8080");
  EXPECT_EQ(preflight->header("access-control-allow-methods"), "*");
  EXPECT_EQ(preflight->header("access-control-allow-headers"), "*");
  EXPECT_EQ(preflight->header("vary"), kVary);
  // Two calls come from the two GETs above.
  EXPECT_EQ(calls->count, 2);  // the preflight never reached the shutdown handler
}

// GET, HEAD and GET are sent in turn on one connection. read_reply(true) tells the reader that no
// body follows the HEAD answer despite its content-length.
TEST_F(ServerFixture, HeadCarriesTheGetHeadersAndKeepsTheConnection) {
  TestHttpServer server;
  start(server);
  HttpConnection connection(server.endpoint());
  const HeaderList host = {{"host", testing::host_of(server.endpoint())}};
  ASSERT_TRUE(connection.send(request_text("GET", "/api/status", host)));
  const auto get = connection.read_reply();
  ASSERT_TRUE(connection.send(request_text("HEAD", "/api/status", host)));
  const auto head = connection.read_reply(true);
  ASSERT_TRUE(connection.send(request_text("GET", "/api/status?again", host)));
  const auto again = connection.read_reply();
  ASSERT_TRUE(get && head && again);
  EXPECT_EQ(head->status, 200u);
  EXPECT_EQ(head->body, "");
  // HEAD reports the length that the GET actually sent, not zero.
  EXPECT_EQ(head->header("content-length"), std::to_string(get->body.size()));
  EXPECT_EQ(head->header("content-type"), get->header("content-type"));
  EXPECT_EQ(head->header("vary"), get->header("vary"));
  // Nothing of a body followed the HEAD answer: the next answer reads cleanly.
  EXPECT_EQ(nlohmann::json::parse(again->body)["target"], "/api/status?again");
}

// All four requests go out in a single write. The server must parse them from one buffer and
// answer them in order on the same connection.
TEST_F(ServerFixture, PipelinedRequestsAreAnsweredInOrder) {
  TestHttpServer server;
  start(server);
  HttpConnection connection(server.endpoint());
  const HeaderList host = {{"host", testing::host_of(server.endpoint())}};
  std::string batch;
  for (int i = 0; i < 3; ++i)
    batch += request_text("GET", "/api/status?n=" + std::to_string(i), host);
  batch += request_text("POST", "/api/size", {host[0], {"content-type", "application/json"}},
                        R"({"a":1})");
  ASSERT_TRUE(connection.send(batch));
  for (int i = 0; i < 3; ++i) {
    const auto reply = connection.read_reply();
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(nlohmann::json::parse(reply->body)["target"], "/api/status?n=" + std::to_string(i));
  }
  const auto sized = connection.read_reply();
  ASSERT_TRUE(sized);
  // 7 is the length of {"a":1}: the last request's body was read in full even though it came
  // behind three GETs.
  EXPECT_EQ(nlohmann::json::parse(sized->body)["size"], 7);
}

// A header line without a colon gets 400 and the connection is closed. A head of more than 40 KiB
// gets 431 and is also closed, since the rest of the stream cannot be trusted.
TEST_F(ServerFixture, MalformedRequestsAndLargeHeads) {
  TestHttpServer server;
  start(server);
  {
    HttpConnection connection(server.endpoint());
    ASSERT_TRUE(connection.send("GET /api/status HTTP/1.1\r\nbad header line\r\n\r\n"));
    const auto reply = connection.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400u);
    EXPECT_EQ(reply->body, "Bad Request");
    EXPECT_TRUE(connection.closed_by_server());
  }
  {
    HttpConnection connection(server.endpoint());
    const HeaderList headers = {{"host", testing::host_of(server.endpoint())},
                                {"x-filler", std::string(40 * 1024, 'a')}};
    ASSERT_TRUE(connection.send(request_text("GET", "/api/status", headers)));
    const auto reply = connection.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 431u);
    EXPECT_TRUE(connection.closed_by_server());
  }
}

// Encodes body in chunked transfer coding, in pieces of at most piece bytes with hex sizes. For
// "abcde" with piece 2: "2\r\nab\r\n2\r\ncd\r\n1\r\ne\r\n0\r\n\r\n". An empty body gives only the
// terminator. piece must be nonzero, or at never advances.
std::string chunked(std::string_view body, size_t piece) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += piece) {
    const std::string_view part = body.substr(at, piece);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out.append(size).append(part).append("\r\n");
  }
  return out + "0\r\n\r\n";
}

// A body of exactly kBodyLimit bytes is accepted, while one byte more gets 413 with connection:
// close. This holds whether the length is declared up front or only discovered while reading
// chunks. A missing content type is refused before any body is read.
TEST_F(ServerFixture, JsonBodyLimits) {
  TestHttpServer server;
  start(server);
  const std::string host = testing::host_of(server.endpoint());
  // Spaces only: the size handler reports length, so the content of the body does not matter here.
  const std::string limit_body(kBodyLimit, ' ');
  const std::string over_body(kBodyLimit + 1, ' ');
  const std::string too_large = "Failed to buffer the request body: length limit exceeded";
  {
    HttpConnection connection(server.endpoint());
    ASSERT_TRUE(connection.send(request_text(
        "POST", "/api/size", {{"host", host}, {"content-type", "application/json"}}, limit_body)));
    const auto reply = connection.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(nlohmann::json::parse(reply->body)["size"], kBodyLimit);
  }
  {
    HttpConnection connection(server.endpoint());
    ASSERT_TRUE(connection.send(request_text(
        "POST", "/api/size", {{"host", host}, {"content-type", "application/json"}}, over_body)));
    const auto reply = connection.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413u);
    EXPECT_EQ(reply->body, too_large);
    EXPECT_EQ(reply->header("connection"), "close");
  }
  {
    HttpConnection connection(server.endpoint());
    ASSERT_TRUE(connection.send(request_text(
        "POST", "/api/size",
        {{"host", host}, {"content-type", "application/json"}, {"transfer-encoding", "chunked"}},
        chunked(over_body, 65536))));
    const auto reply = connection.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413u);
    EXPECT_EQ(reply->body, too_large);
    EXPECT_TRUE(connection.closed_by_server());
  }
  {
    // 415 before anything is read: a huge declared body is never waited for.
    HttpConnection connection(server.endpoint());
    ASSERT_TRUE(connection.send("POST /api/size HTTP/1.1\r\nhost: " + host +
                                "\r\ncontent-length: 1000000000\r\n\r\n"));
    const auto reply = connection.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 415u);
    EXPECT_EQ(reply->body, "Expected request with `Content-Type: application/json`");
    EXPECT_TRUE(connection.closed_by_server());
  }
  {
    // A small unread body is dropped and the connection goes on.
    HttpConnection connection(server.endpoint());
    // No content-type, so the body is refused with 415. Its two bytes are skipped, and the
    // pipelined GET behind it still gets 200.
    ASSERT_TRUE(connection.send(request_text("POST", "/api/size", {{"host", host}}, "{}")));
    ASSERT_TRUE(connection.send(request_text("GET", "/api/status", {{"host", host}})));
    const auto refused = connection.read_reply();
    const auto next = connection.read_reply();
    ASSERT_TRUE(refused && next);
    EXPECT_EQ(refused->status, 415u);
    EXPECT_EQ(next->status, 200u);
  }
}

// On a JSON route, expect: 100-continue brings the interim 100 before the client sends the body,
// then the final answer. On a route with no body, the final answer comes without a 100.
TEST_F(ServerFixture, ContinueOnlyWhenTheBodyWillBeRead) {
  TestHttpServer server;
  start(server);
  const std::string host = testing::host_of(server.endpoint());
  {
    HttpConnection connection(server.endpoint());
    ASSERT_TRUE(connection.send("POST /api/size HTTP/1.1\r\nhost: " + host +
                                "\r\ncontent-type: application/json\r\nexpect: "
                                "100-continue\r\ncontent-length: 2\r\n\r\n"));
    // read_reply returns the interim 100 as its own reply, and the final reply must be read
    // separately.
    const auto interim = connection.read_reply();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100u);
    ASSERT_TRUE(connection.send("{}"));
    const auto reply = connection.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(nlohmann::json::parse(reply->body)["size"], 2);
  }
  {
    // The route takes no body: the final answer comes at once, and the connection closes
    // rather than wait for a body the client holds back.
    HttpConnection connection(server.endpoint());
    ASSERT_TRUE(connection.send("POST /api/status HTTP/1.1\r\nhost: " + host +
                                "\r\nexpect: 100-continue\r\ncontent-length: 2\r\n\r\n"));
    const auto reply = connection.read_reply();
    ASSERT_TRUE(reply);
    // 405 because /api/status is routed for GET only.
    EXPECT_EQ(reply->status, 405u);
    EXPECT_TRUE(connection.closed_by_server());
  }
}

// A temporary directory that is unique by pid and a random number, so parallel test runs do not
// collide.
struct WebDir {
  std::filesystem::path root;

  explicit WebDir(std::string_view name) {
    root = std::filesystem::temp_directory_path() /
           (std::string(name) + "-" + std::to_string(::getpid()) + "-" +
            std::to_string(std::random_device{}()));
    std::filesystem::create_directories(root);
  }
  // Removal uses an error_code overload, so a failed cleanup never throws from the destructor.
  ~WebDir() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  // Creates any missing parent directories first. The file is written in binary mode, so bytes go
  // through unchanged.
  void write(const std::filesystem::path& relative, std::string_view text) const {
    std::filesystem::create_directories((root / relative).parent_path());
    std::ofstream(root / relative, std::ios::binary) << text;
  }
};

TEST_F(ServerFixture, StaticApplications) {
  const WebDir web("kzr-web");
  web.write("start/dist/index.html", "<p>start</p>");
  web.write("start/dist/app.js", "console.log(1)");
  web.write("start/dist/data.bin", "\x01\x02");
  web.write("start/dist/sub/index.html", "<p>sub</p>");
  web.write("wallet/dist/index.html", "<p>wallet</p>");
  web.write("wallet/dist/dir/page.html", "<p>page</p>");
  web.write("secret.txt", "TOP-SECRET");
  web.write("wallet/secret.txt", "TOP-SECRET");
  // A symlink inside dist that points at a file outside the web application.
  std::filesystem::create_symlink(web.root / "secret.txt", web.root / "wallet/dist/link.txt");
  std::filesystem::create_directory_symlink(web.root, web.root / "wallet/dist/up");
  // A FIFO: opening it for reading would block, and it must be refused like any file that is not
  // regular.
  ASSERT_EQ(::mkfifo((web.root / "wallet/dist/pipe").c_str(), 0600), 0);
  // A directory without dist is not an application, so /explorer/ is a plain 404 with no fallback.
  std::filesystem::create_directories(web.root / "explorer");  // no dist: no application

  TestHttpServer server;
  start(server, {}, web.root);
  struct Case {
    std::string method;
    std::string target;
    unsigned status;
    std::string body;
    std::optional<std::string> content_type;
    std::optional<std::string> location = std::nullopt;
  };
  const std::string wallet_index = "<p>wallet</p>";
  const std::vector<Case> cases = {
      {"GET", "/", 307, "", std::nullopt, "/start/"},
      {"HEAD", "/", 307, "", std::nullopt, "/start/"},
      {"POST", "/", 405, "", std::nullopt},
      {"GET", "/start/", 200, "<p>start</p>", "text/html"},
      {"GET", "/start/index.html", 200, "<p>start</p>", "text/html"},
      {"GET", "/start/app.js", 200, "console.log(1)", "text/javascript"},
      {"GET", "/start/data.bin", 200, "\x01\x02", "application/octet-stream"},
      {"GET", "/start/sub/", 200, "<p>sub</p>", "text/html"},
      {"GET", "/start/sub", 307, "", std::nullopt, "/start/sub/"},
      {"GET", "/start/sub?x=1", 307, "", std::nullopt, "/start/sub/?x=1"},
      {"GET", "/start", 307, "", std::nullopt, "/start/"},
      {"GET", "/startx", 404, "", std::nullopt},
      {"GET", "/explorer/", 404, "", std::nullopt},
      {"GET", "/wallet", 307, "", std::nullopt, "/wallet/"},
      {"GET", "/wallet/dir/page.html", 200, "<p>page</p>", "text/html"},
      {"GET", "/wallet/dir/", 404, wallet_index, "text/html"},
      {"GET", "/wallet/no/such/page", 404, wallet_index, "text/html"},
      {"GET", "/wallet/../secret.txt", 404, wallet_index, "text/html"},
      {"GET", "/wallet/%2e%2e/secret.txt", 404, wallet_index, "text/html"},
      {"GET", "/wallet/..%2fsecret.txt", 404, wallet_index, "text/html"},
      {"GET", "/wallet/%2e%2e%2f%2e%2e%2fsecret.txt", 404, wallet_index, "text/html"},
      {"GET", "/wallet/..%5csecret.txt", 404, wallet_index, "text/html"},
      {"GET", "/wallet/link.txt", 404, wallet_index, "text/html"},
      {"GET", "/wallet/up/secret.txt", 404, wallet_index, "text/html"},
      {"GET", "/wallet/pipe", 404, wallet_index, "text/html"},
      {"GET", "/wallet/index.html%00.js", 404, wallet_index, "text/html"},
      {"GET", "/wallet//index.html", 404, wallet_index, "text/html"},
      {"POST", "/wallet/", 405, "", std::nullopt},
      {"DELETE", "/wallet/index.html", 405, "", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto reply = http_request(server.endpoint(), c.method, c.target);
    ASSERT_TRUE(reply) << c.target;
    EXPECT_EQ(reply->status, c.status) << c.method << " " << c.target;
    if (c.method != "HEAD") {
      EXPECT_EQ(reply->body, c.body) << c.target;
    }
    // Checked on every case: no reply body may contain the contents of any secret file.
    EXPECT_EQ(reply->body.find("TOP-SECRET"), std::string::npos) << c.target;
    EXPECT_EQ(reply->header("content-type"), c.content_type) << c.target;
    EXPECT_EQ(reply->header("location"), c.location) << c.target;
    EXPECT_FALSE(reply->header("cache-control")) << c.target;
    if (c.status == 405) {
      // Every 405 lists exactly GET and HEAD as allowed methods.
      EXPECT_EQ(reply->header("allow"), "GET,HEAD") << c.target;
    }
  }

  const auto head = http_request(server.endpoint(), "HEAD", "/start/app.js");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200u);
  // 14 is the length of "console.log(1)".
  EXPECT_EQ(head->header("content-length"), "14");
  EXPECT_EQ(head->body, "");
}

// Without a web directory there is no redirect from "/" and no application paths. All three
// targets are empty 404s.
TEST_F(ServerFixture, NoWebDirectoryNoApplications) {
  TestHttpServer server;
  start(server);
  for (const char* target : {"/", "/start/", "/wallet/"}) {
    const auto reply = http_request(server.endpoint(), "GET", target);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404u) << target;
    EXPECT_EQ(reply->body, "");
  }
}

TEST_F(ServerFixture, IdleAndStalledConnectionsAreClosed) {
  // A connection that sends nothing has its own, shorter deadline: here the only one short enough
  // to end it within the client's wait.
  TestHttpServer server;
  ServeOptions options;
  // The first two deadlines are 200 ms and idle is an hour. The silent connection and the stalled
  // partial head must therefore both be closed by a deadline other than the idle one.
  options.first_request_timeout = milliseconds(200);
  options.idle_timeout = std::chrono::hours(1);
  options.request_timeout = milliseconds(200);
  start(server, options);
  HttpConnection silent(server.endpoint());
  EXPECT_TRUE(silent.closed_by_server());

  HttpConnection stalled(server.endpoint());
  // The head stops inside a header line and never reaches the blank line that ends it.
  ASSERT_TRUE(stalled.send("GET /api/status HTTP/1.1\r\nhost: x"));
  EXPECT_TRUE(stalled.closed_by_server());

  // Between requests the idle timeout applies.
  TestHttpServer idle_server;
  // options still carries request_timeout of 200 ms. Only the first-request and idle deadlines
  // change roles for the second server.
  options.first_request_timeout = std::chrono::hours(1);
  options.idle_timeout = milliseconds(200);
  start(idle_server, options);
  HttpConnection kept(idle_server.endpoint());
  ASSERT_TRUE(kept.send(
      request_text("GET", "/api/status", {{"host", testing::host_of(idle_server.endpoint())}})));
  ASSERT_TRUE(kept.read_reply());
  // Closed after its answer with nothing further sent, so the idle deadline is what ended it.
  EXPECT_TRUE(kept.closed_by_server());
}

// One GET on `connection`; whether it was answered 200.
bool served(HttpConnection& connection, const TestHttpServer& server,
            std::string_view target = "/api/status") {
  // A send failure counts as not served, as does a closed connection or any status other than 200.
  if (!connection.send(
          request_text("GET", target, {{"host", testing::host_of(server.endpoint())}}))) {
    return false;
  }
  const auto reply = connection.read_reply();
  return reply && reply->status == 200;
}

// With a budget of 3 loopback connections, the fourth forces one out. A connection that has never
// sent a request goes before answered idle ones, and among idle ones the longest idle goes.
// Connections with a request in progress are never chosen.
TEST_F(ServerFixture, AFullLoopbackBudgetClosesTheConnectionWaitingLongest) {
  TestHttpServer server;
  auto latch = std::make_shared<HandlerLatch>(server.io().get_executor());
  ServeOptions options;
  options.max_loopback_connections = 3;
  options.first_request_timeout = std::chrono::hours(1);
  options.idle_timeout = std::chrono::hours(1);
  start(server, options, std::nullopt, latch);
  const HeaderList host = {{"host", testing::host_of(server.endpoint())}};

  // `first` has waited the longest (a whole exchange on `second` lies between its answer and
  // `silent`), but `silent` has never sent a request: it goes first.
  HttpConnection first(server.endpoint());
  ASSERT_TRUE(served(first, server));
  HttpConnection second(server.endpoint());
  ASSERT_TRUE(served(second, server));
  HttpConnection silent(server.endpoint());
  // third brings the count to four: first, second, silent and third. silent is the one evicted,
  // though first's last answer came earlier.
  HttpConnection third(server.endpoint());
  EXPECT_TRUE(silent.closed_by_server());
  ASSERT_TRUE(served(first, server));
  ASSERT_TRUE(served(third, server));

  // All answered: the one idle the longest goes.
  HttpConnection fourth(server.endpoint());
  EXPECT_TRUE(second.closed_by_server());

  // A connection the server is working for is never closed for another: with all busy, the new
  // one is refused.
  const std::vector<HttpConnection*> busy = {&first, &third, &fourth};
  for (HttpConnection* connection : busy) {
    ASSERT_TRUE(connection->send(request_text("GET", "/api/slow", host)));
  }
  // All three handlers are inside the latch before the next connection arrives, so none is idle
  // when the budget is checked.
  ASSERT_TRUE(latch->wait_entered(busy.size(), kIoWait));
  HttpConnection refused(server.endpoint());
  EXPECT_TRUE(refused.closed_by_server());
  latch->release();
  for (HttpConnection* connection : busy) {
    const auto reply = connection->read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
  }
}

// Numbers of a flood, shrunk in proportion when the process may not open that many descriptors.
struct FloodScale {
  // 1.0 means full scale. scale_to_descriptors sets a smaller factor when descriptors are short.
  double factor = 1.0;
  // Scales full by factor, and never returns less than 1. With factor 0.5, 2000 gives 1000; with
  // factor 0.3, 1 gives 0, which is raised to 1.
  [[nodiscard]] size_t of(size_t full) const {
    return std::max<size_t>(1, static_cast<size_t>(static_cast<double>(full) * factor));
  }
};

// When descriptor_room is below needed, the factor becomes room / needed. For example, a room of
// 1500 against a need of 3000 gives 0.5. The factor is printed and recorded as a test property, so
// scaled runs can be told apart.
FloodScale scale_to_descriptors(size_t needed) {
  const size_t room = testing::descriptor_room();
  FloodScale scale;
  if (room < needed) {
    scale.factor = static_cast<double>(room) / static_cast<double>(needed);
    std::fprintf(stderr, "descriptors: room for %zu of %zu; flood scaled by %.3f\n", room, needed,
                 scale.factor);
  }
  ::testing::Test::RecordProperty("flood_scale", std::to_string(scale.factor));
  return scale;
}

TEST_F(ServerFixture, ALoopbackFloodLeavesRoomForANewClient) {
  // 2,000 loopback connections that never send a byte and 300 event streams whose client never
  // reads, against the default budgets. The deadlines are an hour: a new client is answered only
  // because the server makes room, not because a flood connection timed out meanwhile.
  ServeOptions options;
  options.first_request_timeout = std::chrono::hours(1);
  options.idle_timeout = std::chrono::hours(1);
  constexpr size_t kIdle = 2000;
  constexpr size_t kStreams = 300;
  // The need counts one descriptor per client socket plus the most the server may hold under these
  // options.
  const FloodScale scale = scale_to_descriptors(kIdle + kStreams + max_descriptors(options));
  const size_t idle_count = scale.of(kIdle);
  const size_t stream_count = scale.of(kStreams);
  // The server's caps are refitted to the same share of descriptors, so budgets and flood shrink
  // together.
  options = fit_to_descriptors(options, scale.of(max_descriptors(options)));
  // The flood outgrows both budgets, and the streams do not displace every idle connection.
  ASSERT_GT(idle_count, options.max_loopback_connections);
  ASSERT_GT(stream_count, options.max_loopback_streams);
  ASSERT_GT(options.max_loopback_connections, stream_count + 1);

  TestHttpServer server;
  start(server, options);
  const std::string host = testing::host_of(server.endpoint());
  std::vector<testing::RawClient> idle;
  std::vector<testing::RawClient> streams;
  idle.reserve(idle_count);
  streams.reserve(stream_count);
  // Besides the clients' sockets and the server's: the fresh client's io_context, the listing.
  constexpr size_t kIncidental = 16;
  const size_t baseline = testing::open_descriptors() + kIncidental;
  // Open descriptors may never exceed the baseline plus one per client socket plus the server's
  // maximum. The server's own holdings therefore stay bounded however many clients pile up.
  const auto expect_bounded = [&] {
    EXPECT_LE(testing::open_descriptors(),
              baseline + idle.size() + streams.size() + max_descriptors(options))
        << "after " << idle.size() << " idle connections and " << streams.size() << " streams";
  };

  for (size_t i = 0; i < idle_count; ++i) {
    ASSERT_TRUE(idle.emplace_back(server.endpoint()).connected()) << i;
    // Checks at i = 0, 100, 200 and so on while the flood builds.
    if (i % 100 == 0) expect_bounded();
  }
  const std::string stream_request = request_text("GET", "/api/events/stream", {{"host", host}});
  for (size_t i = 0; i < stream_count; ++i) {
    testing::RawClient& stream = streams.emplace_back(server.endpoint());
    ASSERT_TRUE(stream.connected() && stream.send(stream_request)) << i;
    if (i % 50 == 0) expect_bounded();
  }
  // Every stream has been answered (or already ended): the server has counted them all.
  for (const testing::RawClient& stream : streams) {
    ASSERT_TRUE(stream.input_within(kIoWait));
  }
  expect_bounded();

  HttpConnection fresh(server.endpoint());
  EXPECT_TRUE(served(fresh, server));
  expect_bounded();

  // The room was made from the oldest of each kind.
  EXPECT_TRUE(idle.front().ended_within(kIoWait));
  // A zero wait checks without blocking that the newest idle connection is still open.
  EXPECT_FALSE(idle.back().ended_within(milliseconds(0)));
  EXPECT_TRUE(streams.front().ended_within(kIoWait));
  EXPECT_FALSE(streams.back().ended_within(milliseconds(0)));
}

// All clients connect first, then all send, then all read. The server therefore holds every
// connection with a request pending at once, rather than serving them one after another.
TEST_F(ServerFixture, AThousandLoopbackRequestsAtOnceAreAllAnswered) {
  // Each connection holds a descriptor at both ends.
  constexpr size_t kRequests = 1000;
  const size_t count = scale_to_descriptors(2 * kRequests).of(kRequests);
  // At least 100 connections must remain after scaling, or the test proves too little.
  ASSERT_GE(count, 100u);
  TestHttpServer server;
  start(server);
  const std::string request =
      request_text("GET", "/api/status", {{"host", testing::host_of(server.endpoint())}});
  std::vector<testing::RawClient> clients;
  clients.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    ASSERT_TRUE(clients.emplace_back(server.endpoint()).connected()) << i;
  }
  for (testing::RawClient& client : clients) ASSERT_TRUE(client.send(request));
  size_t answered = 0;
  for (testing::RawClient& client : clients) {
    answered += client.read_status(kIoWait) == 200u ? 1 : 0;
  }
  EXPECT_EQ(answered, count);
  // Every request reached the handler exactly once.
  EXPECT_EQ(calls->count, static_cast<int>(count));
}

TEST(ServeOptionsFit, CapsShrinkInProportionToTheDescriptorsAvailable) {
  const ServeOptions defaults;
  // The descriptor need of the default options is the sum of the caps plus kClosingSlack and one
  // more.
  EXPECT_EQ(max_descriptors(defaults), 256u + 1024 + 64 + kClosingSlack + 1);
  // When the available descriptors meet or exceed the need, the caps are left exactly as they are.
  for (const size_t available : {max_descriptors(defaults), size_t{1'000'000}}) {
    const ServeOptions fitted = fit_to_descriptors(defaults, available);
    EXPECT_EQ(fitted.max_loopback_connections, defaults.max_loopback_connections);
    EXPECT_EQ(fitted.max_loopback_streams, defaults.max_loopback_streams);
    EXPECT_EQ(fitted.max_remote_connections, defaults.max_remote_connections);
  }
  // Below the need, the caps shrink to fit but keep their order: loopback connections above remote
  // ones, remote ones above loopback streams, and the per-client cap no higher than the remote
  // one.
  for (const size_t available : {size_t{1000}, size_t{400}}) {
    const ServeOptions fitted = fit_to_descriptors(defaults, available);
    EXPECT_LE(max_descriptors(fitted), available) << available;
    EXPECT_LT(fitted.max_loopback_connections, defaults.max_loopback_connections);
    EXPECT_GT(fitted.max_loopback_connections, fitted.max_remote_connections);
    EXPECT_GT(fitted.max_remote_connections, fitted.max_loopback_streams);
    EXPECT_GE(fitted.max_loopback_streams, 4u);
    EXPECT_LE(fitted.max_connections_per_client, fitted.max_remote_connections);
  }
  // Below what the floors need, every cap stays at its floor.
  const ServeOptions floor = fit_to_descriptors(defaults, 10);
  EXPECT_EQ(floor.max_loopback_connections, 4u);
  EXPECT_EQ(floor.max_loopback_streams, 4u);
  EXPECT_EQ(floor.max_remote_connections, 4u);
  EXPECT_EQ(floor.max_connections_per_client, 4u);
}

// Opens and binds an IPv6 acceptor on an ephemeral port. Any error from either step means IPv6 is
// unavailable. The acceptor closes when the function returns.
bool ipv6_available() {
  asio::io_context io;
  boost::system::error_code ec;
  asio::ip::tcp::acceptor acceptor(io);
  acceptor.open(asio::ip::tcp::v6(), ec);
  if (!ec) acceptor.bind({asio::ip::address_v6::any(), 0}, ec);
  return !ec;
}

TEST_F(ServerFixture, ConnectionsPerClientAreCapped) {
  if (!ipv6_available()) GTEST_SKIP() << "no IPv6";
  // Reached at 127.0.0.1, a server on [::] sees ::ffff:127.0.0.1: not the loopback interface.
  TestHttpServer server({asio::ip::address_v6::any(), 0});
  start(server);
  const HeaderList host = {{"host", "evil.example"}};
  std::vector<std::unique_ptr<HttpConnection>> open;
  // 32 connections from one client address are admitted, and the 33rd below is closed.
  for (int i = 0; i < 32; ++i) {
    open.push_back(std::make_unique<HttpConnection>(server.endpoint()));
  }
  // The last admitted one is served (so all 32 were accepted before the next).
  ASSERT_TRUE(open.back()->send(request_text("GET", "/api/status", host)));
  ASSERT_TRUE(open.back()->read_reply());

  HttpConnection over(server.endpoint());
  EXPECT_TRUE(over.closed_by_server());

  // A slot freed is a slot for the next connection, once the server has seen the close: until
  // then a new one is closed at once, and tried again.
  open.front().reset();
  bool served = false;
  const auto deadline = std::chrono::steady_clock::now() + kIoWait;
  while (!served && std::chrono::steady_clock::now() < deadline) {
    HttpConnection next(server.endpoint());
    served = next.send(request_text("GET", "/api/status", host)) && next.read_reply();
    if (!served) std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(served);
}

// Shutdown is fired with a running stream, an idle kept-alive connection and a held request. It
// closes the idle one, ends the stream properly and lets the held request finish before the server
// stops.
TEST_F(ServerFixture, ShutdownEndsStreamsClosesIdleAndFinishesRequests) {
  TestHttpServer server;
  auto latch = std::make_shared<HandlerLatch>(server.io().get_executor());
  ServeOptions options;
  options.shutdown_grace = kIoWait;  // never reached: the slow request is released before it
  start(server, options, std::nullopt, latch);
  const HeaderList host = {{"host", testing::host_of(server.endpoint())}};

  HttpConnection stream(server.endpoint());
  ASSERT_TRUE(stream.send(request_text("GET", "/api/events/stream", host)));
  // read_head reads only the response head, so the stream's body can be read piece by piece.
  const auto stream_head = stream.read_head();
  ASSERT_TRUE(stream_head);
  EXPECT_EQ(stream_head->header("transfer-encoding"), "chunked");
  ASSERT_EQ(stream.read_body(kHello.size()), kHello);  // the stream is running

  HttpConnection idle(server.endpoint());
  ASSERT_TRUE(idle.send(request_text("GET", "/api/status", host)));
  ASSERT_TRUE(idle.read_reply());

  HttpConnection slow(server.endpoint());
  ASSERT_TRUE(slow.send(request_text("GET", "/api/slow", host)));
  ASSERT_TRUE(latch->wait_entered(1, kIoWait));

  server.shutdown();
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_EQ(stream.read_rest(), kHello);               // ended with its last chunk
  // A zero wait checks without blocking: the server has not stopped while a request is still in
  // progress.
  EXPECT_FALSE(server.wait_stopped(milliseconds(0)));  // the slow request is still running

  latch->release();
  const auto answer = slow.read_reply();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);
  // The request that outlived the shutdown is answered with connection: close and then closed.
  EXPECT_EQ(answer->header("connection"), "close");
  EXPECT_TRUE(slow.closed_by_server());
  EXPECT_TRUE(server.wait_stopped(kIoWait));
}

// Watches a stream source that stays busy on an io thread until the test has fired the
// shutdown: `hold` keeps it running until then, and a moment more unless a cancellation reaches
// it meanwhile. A source may be cancelled only between its steps, on its own executor: a
// cancellation delivered from another thread while it connects its next wait is lost.
class BusyProbe {
 public:
  // Marks the source as running for wait_running. It then blocks the calling thread until
  // shutdown_fired, bounded by kIoWait, and for up to kWindow more unless on_cancel records a
  // cancellation. Because the thread running the source is blocked, only another thread can reach
  // on_cancel meanwhile.
  void hold() {
    std::unique_lock lock(mutex_);
    running_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, kIoWait, [&] { return shutdown_fired_; });
    changed_.wait_for(lock, kWindow, [&] { return cancelled_while_running_; });
    running_ = false;
  }
  // Records a cancellation only while hold is blocking. One that arrives after running_ is reset
  // does not count.
  void on_cancel() {
    const std::lock_guard lock(mutex_);
    if (running_) cancelled_while_running_ = true;
    changed_.notify_all();
  }
  // True once hold has started, or false if bound passes first. The test uses it to fire the
  // shutdown only while the source is busy.
  bool wait_running(milliseconds bound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return running_; });
  }
  // The test calls this right after server.shutdown(), which releases the first wait in hold.
  void shutdown_fired() {
    const std::lock_guard lock(mutex_);
    shutdown_fired_ = true;
    changed_.notify_all();
  }
  bool cancelled_while_running() {
    const std::lock_guard lock(mutex_);
    return cancelled_while_running_;
  }

 private:
  // How long hold stays busy after the shutdown, leaving room for a cancellation from another
  // thread to be recorded.
  static constexpr milliseconds kWindow{250};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool running_ = false;
  bool shutdown_fired_ = false;
  bool cancelled_while_running_ = false;
};

// Sends one piece, then is busy under `probe` before it waits for the next: at once (nothing of
// the server waits for the shutdown yet), or after one pass through the executor (the server
// does).
class BusyStream final : public StreamSource {
 public:
  // yield_first chooses whether the source passes once through the executor before it becomes
  // busy.
  BusyStream(std::shared_ptr<BusyProbe> probe, bool yield_first)
      : probe_(std::move(probe)), yield_first_(yield_first) {}

  // The first call returns kHello. Later calls optionally yield, then hook the cancellation slot
  // to the probe and block in hold. After that they wait on a timer that only cancellation ends,
  // and return nullopt.
  asio::awaitable<std::optional<std::string>> next() override {
    if (!sent_) {
      sent_ = true;
      co_return std::string(kHello);
    }
    const auto executor = co_await asio::this_coro::executor;
    if (yield_first_) co_await asio::post(executor, asio::use_awaitable);
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    // The handler assigned here reports to the probe any cancellation emitted while hold is
    // blocking.
    cancellation.slot().assign([probe = probe_](asio::cancellation_type) { probe->on_cancel(); });
    probe_->hold();
    asio::steady_timer never(executor, std::chrono::hours(1));
    co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return std::nullopt;
  }

 private:
  std::shared_ptr<BusyProbe> probe_;
  bool yield_first_;
  bool sent_ = false;
};

asio::awaitable<HttpResponse> busy_stream_handler(std::shared_ptr<BusyProbe> probe,
                                                  bool yield_first, ApiContext, HttpRequest) {
  HttpResponse response;
  response.headers.add("content-type", "text/event-stream");
  response.body = std::make_unique<BusyStream>(std::move(probe), yield_first);
  co_return response;
}

TEST(ServerShutdown, EndsAStreamWhoseSourceIsBusy) {
  struct Case {
    std::string_view busy;
    bool yield_first;
  };
  // The first case is busy at once. The second is busy only after one pass through the executor,
  // by which time the server is already waiting for the shutdown.
  for (const Case c : {Case{"before its next wait", false}, Case{"after a yield", true}}) {
    SCOPED_TRACE(c.busy);
    auto probe = std::make_shared<BusyProbe>();
    TestHttpServer server;
    RouterSettings settings{server.listen(), std::nullopt, {}};
    std::vector<Route> routes = {
        {"GET", "/api/events/stream", [probe, c](ApiContext ctx, HttpRequest request) {
           return busy_stream_handler(probe, c.yield_first, std::move(ctx), std::move(request));
         }}};
    // Never reached when the shutdown ends the stream: a stream closed by the grace instead
    // lacks its last chunk.
    ServeOptions options;
    options.shutdown_grace = kIoWait;
    server.start(build_router(nullptr, std::move(settings), std::move(routes)), options);

    HttpConnection stream(server.endpoint());
    ASSERT_TRUE(stream.send(request_text("GET", "/api/events/stream",
                                         {{"host", testing::host_of(server.endpoint())}})));
    ASSERT_TRUE(stream.read_head());
    ASSERT_EQ(stream.read_body(kHello.size()), kHello);
    // The shutdown fires only after the source is blocked in hold.
    ASSERT_TRUE(probe->wait_running(kIoWait));
    server.shutdown();
    probe->shutdown_fired();

    EXPECT_EQ(stream.read_rest(), kHello);  // ended with its last chunk, before the grace
    EXPECT_TRUE(server.wait_stopped(kIoWait));
    // No cancellation reached the source while it was busy. It was delivered only once the source
    // returned to its own executor.
    EXPECT_FALSE(probe->cancelled_while_running());
  }
}

TEST_F(ServerFixture, ShutdownClosesWhatOutlivesTheGrace) {
  TestHttpServer server;
  auto latch = std::make_shared<HandlerLatch>(server.io().get_executor());
  ServeOptions options;
  // A 200 ms grace, so the held request outlives it and is closed rather than answered.
  options.shutdown_grace = milliseconds(200);
  start(server, options, std::nullopt, latch);
  HttpConnection stuck(server.endpoint());
  ASSERT_TRUE(stuck.send(
      request_text("GET", "/api/slow", {{"host", testing::host_of(server.endpoint())}})));
  ASSERT_TRUE(latch->wait_entered(1, kIoWait));
  server.shutdown();
  // The server stops within kIoWait even though the handler has not returned.
  EXPECT_TRUE(server.wait_stopped(kIoWait));
  EXPECT_TRUE(stuck.closed_by_server());
  // The latch is released only after the checks, so the handler stays held past the grace.
  latch->release();
}

// libcurl as an independent client.
constexpr milliseconds kCurlLimit = kIoWait;  // only a hang's bound on each request

struct Curl {
  // The static local makes curl_global_init run once per process. Its result is checked by every
  // Curl constructed.
  Curl() {
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    EXPECT_TRUE(initialised);
    handle = curl_easy_init();
  }
  // Frees the easy handle together with any reused connection it holds.
  ~Curl() { curl_easy_cleanup(handle); }

  // libcurl's write callback: it appends size * count bytes to the string passed as WRITEDATA.
  // Returning that full count tells libcurl everything was taken.
  static size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  }

  // Performs one request; the status, or 0 on failure.
  long perform(const std::string& url, std::string* body = nullptr) {
    // Absorbs the body when the caller does not want it.
    std::string sink;
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, body != nullptr ? body : &sink);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(kCurlLimit.count()));
    // "*" bypasses any proxy set in the environment, so requests go straight to the loopback
    // server.
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
    // Any transfer failure, including hitting kCurlLimit, gives 0 in place of a status.
    if (curl_easy_perform(handle) != CURLE_OK) return 0;
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

  CURL* handle;
};

// Options stay set on the easy handle between calls to perform. The POST and HEAD setups below
// therefore last until they are changed.
TEST_F(ServerFixture, CurlKeepAliveContinueAndHead) {
  TestHttpServer server;
  start(server);
  const std::string base = "http://127.0.0.1:" + port_text(server);
  Curl curl;

  std::string body;
  ASSERT_EQ(curl.perform(base + "/api/status", &body), 200);
  long first_port = 0;
  curl_easy_getinfo(curl.handle, CURLINFO_LOCAL_PORT, &first_port);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(curl.perform(base + "/api/status?n=" + std::to_string(i)), 200);
    long connects = -1;
    long port = 0;
    curl_easy_getinfo(curl.handle, CURLINFO_NUM_CONNECTS, &connects);
    curl_easy_getinfo(curl.handle, CURLINFO_LOCAL_PORT, &port);
    // Zero new connections and the same local port mean that libcurl reused the first connection.
    EXPECT_EQ(connects, 0);
    EXPECT_EQ(port, first_port);
  }

  // 100 KiB with "expect: 100-continue": curl would wait an hour (past its own limit) for the
  // interim answer if the server did not send it.
  const std::string payload = "\"" + std::string(100 * 1024, 'k') + "\"";
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect: 100-continue");
  curl_easy_setopt(curl.handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl.handle, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(curl.handle, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(payload.size()));
  // The expect wait is set to an hour, far beyond kCurlLimit. A 200 therefore shows that the
  // server sent the 100 itself rather than libcurl giving up waiting.
  curl_easy_setopt(curl.handle, CURLOPT_EXPECT_100_TIMEOUT_MS,
                   static_cast<long>(milliseconds(std::chrono::hours(1)).count()));
  // Guarantees the expect wait outlasts the request limit, so a missing 100 would fail the request
  // instead of passing silently.
  static_assert(kCurlLimit < std::chrono::hours(1));
  std::string sized;
  EXPECT_EQ(curl.perform(base + "/api/size", &sized), 200);
  EXPECT_EQ(nlohmann::json::parse(sized)["size"], payload.size());
  // The header list is detached from the handle before it is freed, so the handle never points at
  // freed memory.
  curl_easy_setopt(curl.handle, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);

  // HTTPGET switches the handle back from POST, and NOBODY then turns the request into HEAD.
  curl_easy_setopt(curl.handle, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl.handle, CURLOPT_NOBODY, 1L);
  std::string head_body;
  EXPECT_EQ(curl.perform(base + "/api/status", &head_body), 200);
  curl_off_t length = -1;
  curl_easy_getinfo(curl.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  // The length advertised for HEAD equals the size of the first GET's body.
  EXPECT_EQ(length, static_cast<curl_off_t>(body.size()));
  EXPECT_EQ(head_body, "");
}

}  // namespace
}  // namespace kzr::node::rpc
