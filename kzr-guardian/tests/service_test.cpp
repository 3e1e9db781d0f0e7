/*
 * Tests the HTTP service at two levels. First, `respond` is called directly with a config, a
 * `SharedState` and an `HttpRequest` to check the Host check, the cross-origin layer, routing and
 * history. Then `ServedInstance` runs `serve` on a real loopback socket with four threads, so
 * framing, size limits, connection limits, deadlines and concurrent report swaps can be checked
 * over TCP. `HOST_CHECKED` checks Host against port 39500 even where the socket listens on another
 * port, so every request must name that port. Last, `server_limits_for` is checked for how it
 * derives limits from the open-file limit.
 */
#include "service.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_server.h"
#include "test_support.h"

namespace kzr::guardian {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Only the port the Host check compares against; ServedInstance listens on a port the system
// picks.
constexpr uint16_t LISTEN_PORT = 39500;
// A config whose Host check expects port 39500.
const ServiceConfig HOST_CHECKED{LISTEN_PORT};

// The default Host names localhost with the checked port, so the request passes the Host check.
HttpRequest get(std::string target, Headers headers = {{"host", "localhost:39500"}}) {
  return HttpRequest{"GET", std::move(target), std::move(headers)};
}

class ServiceTest : public ::testing::Test {
 protected:
  // Each test starts from the starting report generated at 1700000000, with empty history.
  SharedState state_{initial_report(1700000000)};
};

// Before any check has run, the report has no findings and overall starting, and the history is
// empty.
TEST_F(ServiceTest, InitialReport) {
  const auto response = respond(HOST_CHECKED, state_, get("/guardian/report"));
  EXPECT_EQ(response.status, 200U);
  EXPECT_EQ(response.body, R"({"findings":[],"generated_at":1700000000,"overall":"starting"})");
  EXPECT_EQ(response.header("content-type"), "application/json");
  EXPECT_FALSE(response.omit_body);
  EXPECT_EQ(respond(HOST_CHECKED, state_, get("/guardian/history")).body, R"({"history":[]})");
  EXPECT_EQ(to_json_text(initial_report(0)),
            R"({"findings":[],"generated_at":0,"overall":"starting"})");
}

TEST_F(ServiceTest, HostCheck) {
  const struct {
    Headers headers;
    std::string target;
    bool served;
  } cases[] = {
      {{{"host", "localhost:39500"}}, "/guardian/report", true},
      {{{"host", "LOCALHOST:39500"}}, "/guardian/report", true},
      {{{"host", "127.0.0.1:39500"}}, "/guardian/report", true},
      {{{"host", "[::1]:39500"}}, "/guardian/report", true},
      {{{"host", "127.0.0.1"}}, "/guardian/report", false},  // port 80 assumed
      {{{"host", "127.0.0.1:39501"}}, "/guardian/report", false},
      {{{"host", "example.com:39500"}}, "/guardian/report", false},
      {{{"host", "0.0.0.0:39500"}}, "/guardian/report", false},
      {{{"host", "192.168.1.5:39500"}}, "/guardian/report", false},
      {{{"host", "[::1]"}}, "/guardian/report", false},
      {{{"host", "user@localhost:39500"}}, "/guardian/report", false},
      {{{"host", "localhost:039500"}}, "/guardian/report", false},
      {{}, "/guardian/report", false},
      {{{"host", "localhost:39500"}, {"host", "localhost:39500"}}, "/guardian/report", false},
      // Without a usable Host, the authority of an absolute-form target counts.
      {{}, "http://localhost:39500/guardian/report", true},
      {{{"host", "localhost\x80:39500"}}, "http://localhost:39500/guardian/report", true},
      {{{"host", "localhost\x80:39500"}}, "/guardian/report", false},
      {{}, "http://evil.example:39500/guardian/report", false},
      // A usable Host wins over the target's authority.
      {{{"host", "evil.example:39500"}}, "http://localhost:39500/guardian/report", false},
  };
  for (const auto& c : cases) {
    const auto response = respond(HOST_CHECKED, state_, get(c.target, c.headers));
    // Labels a failure with the first Host value, or (none), followed by the target.
    const std::string label = (c.headers.empty() ? "(none)" : c.headers[0].second) + " " + c.target;
    if (c.served) {
      EXPECT_EQ(response.status, 200U) << label;
    } else {
      EXPECT_EQ(response.status, 403U) << label;
      EXPECT_EQ(response.body, "host not allowed");
      EXPECT_EQ(response.header("content-type"), "text/plain; charset=utf-8");
      EXPECT_FALSE(response.header("vary").has_value()) << "refused before the cross-origin layer";
    }
  }
  // With port 80 configured, a Host without a port passes. A default-constructed config has no
  // Host check, so any Host is served.
  EXPECT_EQ(
      respond(ServiceConfig{80}, state_, get("/guardian/report", {{"host", "localhost"}})).status,
      200U);
  EXPECT_EQ(respond(ServiceConfig{}, state_, get("/guardian/report", {{"host", "evil.example:1"}}))
                .status,
            200U);
}

// Only listeners on a 127.x.x.x address or on ::1 get a Host check, set to the listening port.
// Wildcard, LAN and IPv4-mapped loopback addresses get none.
TEST_F(ServiceTest, HostCheckIsInstalledOnlyForLoopbackListeners) {
  const struct {
    std::string address;
    bool checked;
  } cases[] = {{"127.0.0.1", true},        {"127.255.0.9", true}, {"::1", true},
               {"0.0.0.0", false},         {"::", false},         {"192.168.1.5", false},
               {"::ffff:127.0.0.1", false}};
  for (const auto& c : cases) {
    const auto config = service_config_for(tcp::endpoint(asio::ip::make_address(c.address), 39500));
    EXPECT_EQ(config.host_check_port.has_value(), c.checked) << c.address;
    if (c.checked) {
      EXPECT_EQ(config.host_check_port, 39500);
    }
  }
}

TEST_F(ServiceTest, CrossOriginLayer) {
  const struct {
    std::string origin;
    bool echoed;
  } cases[] = {
      {"http://localhost:5173", true}, {"http://127.0.0.1", true},
      {"http://[::1]:8080", true},     {"http://LocalHost", true},
      {"https://localhost", false},    {"http://localhost/app", false},
      {"http://192.168.1.5", false},   {"null", false},
      {"HTTP://localhost", false},     {"http://", false},
      {"http://localhost\x80", false}, {"", false},
  };
  for (const auto& c : cases) {
    const auto response =
        respond(HOST_CHECKED, state_,
                get("/guardian/report", {{"host", "localhost:39500"}, {"origin", c.origin}}));
    EXPECT_EQ(response.status, 200U) << c.origin;
    EXPECT_EQ(response.header("vary"),
              "origin, access-control-request-method, access-control-request-headers");
    if (c.echoed) {
      EXPECT_EQ(response.header("access-control-allow-origin"), c.origin);
    } else {
      EXPECT_FALSE(response.header("access-control-allow-origin").has_value()) << c.origin;
    }
  }
}

// A preflight is answered with 200 and an empty body for any path. It allows only GET and sends
// neither credentials nor a max-age.
TEST_F(ServiceTest, OptionsIsAnsweredByTheCrossOriginLayer) {
  for (const std::string target : {"/guardian/report", "/no/such/path"}) {
    const auto response = respond(
        HOST_CHECKED, state_,
        HttpRequest{
            "OPTIONS", target, {{"host", "localhost:39500"}, {"origin", "http://localhost:5173"}}});
    EXPECT_EQ(response.status, 200U);
    EXPECT_EQ(response.body, "");
    EXPECT_EQ(response.header("access-control-allow-methods"), "GET");
    EXPECT_EQ(response.header("access-control-allow-origin"), "http://localhost:5173");
    EXPECT_TRUE(response.header("vary").has_value());
    EXPECT_FALSE(response.header("access-control-allow-credentials").has_value());
    EXPECT_FALSE(response.header("access-control-max-age").has_value());
  }
}

// Paths match exactly and case-sensitively, a query is ignored, and absolute-form targets are
// reduced to their path. An unknown path is 404 for every method, while a known path with another
// method is 405 with Allow GET,HEAD.
TEST_F(ServiceTest, Routing) {
  const Headers host{{"host", "localhost:39500"}};
  const struct {
    std::string method;
    std::string target;
    unsigned status;
    std::string body;
  } cases[] = {
      {"GET", "/guardian/report/", 404, ""},
      {"GET", "/", 404, ""},
      {"GET", "/guardian/Report", 404, ""},
      {"POST", "/nowhere", 404, ""},
      {"POST", "/guardian/report", 405, ""},
      {"DELETE", "/guardian/history", 405, ""},
      {"GET", "/guardian/history?limit=5", 200, R"({"history":[]})"},
      {"GET", "http://localhost:39500/guardian/history", 200, R"({"history":[]})"},
      {"GET", "http://localhost:39500/guardian/history?x=1", 200, R"({"history":[]})"},
      {"GET", "http://localhost:39500", 404, ""},
      {"GET", "*", 404, ""},
  };
  for (const auto& c : cases) {
    const auto response = respond(HOST_CHECKED, state_, HttpRequest{c.method, c.target, host});
    EXPECT_EQ(response.status, c.status) << c.method << ' ' << c.target;
    EXPECT_EQ(response.body, c.body) << c.method << ' ' << c.target;
    EXPECT_EQ(response.header("allow"),
              c.status == 405 ? std::optional<std::string_view>("GET,HEAD") : std::nullopt);
    EXPECT_TRUE(response.header("vary").has_value());
  }
  // HEAD builds the same body as GET but marks it to be left out, so the length can still be
  // reported.
  const auto head = respond(HOST_CHECKED, state_, HttpRequest{"HEAD", "/guardian/report", host});
  EXPECT_EQ(head.status, 200U);
  EXPECT_TRUE(head.omit_body);
  EXPECT_EQ(head.body, respond(HOST_CHECKED, state_, get("/guardian/report")).body);
}

// Pushes one entry more than HISTORY_CAPACITY, with times 1 to capacity + 1. The oldest entry,
// time 1, is dropped, and the rest come out newest first.
TEST_F(ServiceTest, HistoryIsNewestFirstAndBounded) {
  for (uint64_t i = 1; i <= HISTORY_CAPACITY + 1; ++i) state_.push_history(json{{"time", i}});
  const auto history = json::parse(respond(HOST_CHECKED, state_, get("/guardian/history")).body);
  ASSERT_EQ(history["history"].size(), HISTORY_CAPACITY);
  EXPECT_EQ(history["history"].front()["time"], HISTORY_CAPACITY + 1);
  EXPECT_EQ(history["history"].back()["time"], 2U);
}

// A served instance on 127.0.0.1 port 0, with the host check configured for port 39500.
class ServedInstance {
 public:
  explicit ServedInstance(std::shared_ptr<SharedState> state, ServerLimits limits = {})
      : state_(std::move(state)) {
    auto acceptor =
        bind_listener(io_.get_executor(), tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    if (!acceptor) throw std::runtime_error(acceptor.error());
    port_ = acceptor->local_endpoint().port();
    serve(std::move(*acceptor), HOST_CHECKED, state_, limits,
          [](std::exception_ptr) { std::abort(); });
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Stopping the context first makes io_.run return in every thread, so the joins can finish.
  ~ServedInstance() {
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  // A new connection whose reads give up after `kIoWait`.
  [[nodiscard]] tcp::socket connect() {
    // Synchronous socket calls work without client_io_ ever being run.
    tcp::socket socket(client_io_);
    socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_));
    // kIoWait's count becomes whole seconds of receive timeout. A server that never closes then
    // makes read_to_end stop with an error instead of hanging.
    const timeval limit{testing::kIoWait.count(), 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return socket;
  }

  // Sends the bytes on a new connection and reads until the server closes it.
  [[nodiscard]] std::string exchange(const std::string& bytes) {
    tcp::socket socket = connect();
    asio::write(socket, asio::buffer(bytes));
    return read_to_end(socket);
  }

  // What arrives until the server closes the connection; the read error when it does not within
  // the connection's read limit.
  static std::string read_to_end(tcp::socket& socket, boost::system::error_code* error = nullptr) {
    std::string received;
    boost::system::error_code ec;
    // asio::read with a dynamic buffer keeps reading until an error, so the normal end is eof when
    // the server closes. A receive timeout ends it with a different error.
    asio::read(socket, asio::dynamic_buffer(received), ec);
    if (error != nullptr) *error = ec;
    return received;
  }

 private:
  std::shared_ptr<SharedState> state_;
  asio::io_context io_;
  asio::io_context client_io_;
  uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

// Connection: close makes the server close after answering, which is what lets read_to_end finish.
std::string request_text(std::string_view method, std::string_view target,
                         std::string_view host = "localhost:39500") {
  return std::string(method) + " " + std::string(target) +
         " HTTP/1.1\r\nHost: " + std::string(host) + "\r\nConnection: close\r\n\r\n";
}

// Takes everything after the first blank line, so with several responses the later ones are
// included whole.
std::string body_of(const std::string& response) {
  const size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

TEST(ServiceSocket, ServesOverHttp) {
  ServedInstance server(std::make_shared<SharedState>(initial_report(1700000000)));
  const std::string report = R"({"findings":[],"generated_at":1700000000,"overall":"starting"})";

  const auto get_response = server.exchange(request_text("GET", "/guardian/report"));
  EXPECT_TRUE(get_response.starts_with("HTTP/1.1 200 OK\r\n")) << get_response;
  EXPECT_EQ(body_of(get_response), report);

  // HEAD gives the GET body's Content-Length but sends no body.
  const auto head_response = server.exchange(request_text("HEAD", "/guardian/report"));
  EXPECT_TRUE(head_response.starts_with("HTTP/1.1 200 OK\r\n")) << head_response;
  EXPECT_NE(head_response.find("Content-Length: " + std::to_string(report.size()) + "\r\n"),
            std::string::npos)
      << head_response;
  EXPECT_EQ(body_of(head_response), "");

  // Port 39501 fails the Host check, and the 403 goes out over the wire with its plain-text body.
  const auto refused = server.exchange(request_text("GET", "/guardian/report", "127.0.0.1:39501"));
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 403 Forbidden\r\n")) << refused;
  EXPECT_EQ(body_of(refused), "host not allowed");

  // Two requests on one connection are answered in order.
  const std::string keep_alive = "GET /guardian/history HTTP/1.1\r\nHost: localhost:39500\r\n\r\n" +
                                 request_text("GET", "/guardian/report");
  // The first request has no Connection: close, so the connection stays open for the second, and
  // it closes only after the second answer. The history reply must come before the report.
  const auto both = server.exchange(keep_alive);
  const size_t history_at = both.find(R"({"history":[]})");
  EXPECT_NE(history_at, std::string::npos) << both;
  EXPECT_GT(both.find(report), history_at);
}

// A head over 8 KiB gets 431. A declared body over 64 KiB gets 413 without that body ever being
// sent. A request line that is not HTTP gets 400.
TEST(ServiceSocket, OversizedOrMalformedRequestsAreRefused) {
  ServedInstance server(std::make_shared<SharedState>(initial_report(0)));
  const std::string big_header =
      "GET /guardian/report HTTP/1.1\r\nHost: localhost:39500\r\nX: " + std::string(9000, 'a') +
      "\r\n\r\n";
  EXPECT_TRUE(server.exchange(big_header).starts_with("HTTP/1.1 431 ")) << "head over 8 KiB";
  const std::string big_body =
      "POST /guardian/report HTTP/1.1\r\nHost: localhost:39500\r\nContent-Length: 70000\r\n\r\n";
  EXPECT_TRUE(server.exchange(big_body).starts_with("HTTP/1.1 413 ")) << "body over 64 KiB";
  EXPECT_TRUE(server.exchange("NOT HTTP\r\n\r\n").starts_with("HTTP/1.1 400 "));
}

// Eight clients make 20 requests each while another thread keeps swapping two large reports. The
// test checks that each of the 160 bodies equals one report exactly, so no response mixes the two.
TEST(ServiceSocket, ReadersSeeWholeReportsWhileTheyAreSwapped) {
  auto state = std::make_shared<SharedState>(initial_report(0));
  ServedInstance server(state);
  // Two reports that differ everywhere, large enough to span many socket writes.
  json old_report = initial_report(1);
  json new_report = initial_report(2);
  // 2000 findings per report make each report tens of kilobytes, more than one socket write.
  for (int i = 0; i < 2000; ++i) {
    old_report["findings"].push_back(json{{"message", std::string(20, 'o')}});
    new_report["findings"].push_back(json{{"message", std::string(20, 'n')}});
  }
  const std::string old_text = to_json_text(old_report);
  const std::string new_text = to_json_text(new_report);
  state->replace_report(old_report);

  std::atomic<bool> done{false};
  std::thread swapper([&] {
    // Alternates the reports until the clients finish; done is set only after every client has
    // joined.
    for (int i = 0; !done.load(); ++i) state->replace_report(i % 2 == 0 ? new_report : old_report);
  });
  std::vector<std::thread> clients;
  std::atomic<int> whole{0};
  std::atomic<int> torn{0};
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        const auto body = body_of(server.exchange(request_text("GET", "/guardian/report")));
        (body == old_text || body == new_text ? whole : torn)++;
      }
    });
  }
  for (auto& client : clients) client.join();
  done = true;
  swapper.join();
  EXPECT_EQ(whole.load(), 160);
  EXPECT_EQ(torn.load(), 0);
}

// With max_connections 4 and four idle connections held, a fifth is still accepted and served. The
// held connection that has waited longest is closed with nothing sent, and the other three still
// answer.
TEST(ServiceSocket, AtTheConnectionLimitTheLongestWaitingConnectionMakesRoom) {
  ServedInstance server(std::make_shared<SharedState>(initial_report(0)),
                        ServerLimits{.max_connections = 4});
  std::vector<tcp::socket> held;
  for (int i = 0; i < 4; ++i) held.push_back(server.connect());

  const auto answer = server.exchange(request_text("GET", "/guardian/report"));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;

  boost::system::error_code ec;
  // eof rather than a timeout shows that the server closed this connection.
  EXPECT_EQ(ServedInstance::read_to_end(held[0], &ec), "") << "the oldest one is closed";
  EXPECT_EQ(ec, asio::error::eof);
  for (size_t i = 1; i < held.size(); ++i) {
    asio::write(held[i], asio::buffer(request_text("GET", "/guardian/history")));
    const auto kept = ServedInstance::read_to_end(held[i]);
    EXPECT_TRUE(kept.starts_with("HTTP/1.1 200 OK\r\n")) << i << ": " << kept;
  }
}

// The 200 ms first-request deadline closes a connection that sends nothing. A connection that has
// already been served waits for the 30 s idle timeout instead.
TEST(ServiceSocket, AConnectionThatSendsNothingGetsTheShortFirstRequestDeadline) {
  ServedInstance server(std::make_shared<SharedState>(initial_report(0)),
                        ServerLimits{.first_request_timeout = std::chrono::milliseconds(200),
                                     .idle_timeout = std::chrono::seconds(30)});
  // A connection past its first request waits the idle time for the next one.
  tcp::socket served = server.connect();
  const std::string keep_alive = "GET /guardian/report HTTP/1.1\r\nHost: localhost:39500\r\n\r\n";
  asio::write(served, asio::buffer(keep_alive));
  std::string first_answer;
  // Reads only up to the end of the report body, since this connection stays open and will not end
  // in eof.
  asio::read_until(served, asio::dynamic_buffer(first_answer), "\"starting\"}");

  tcp::socket silent = server.connect();
  boost::system::error_code ec;
  // The server closes the silent connection before the kIoWait receive timeout, so the read ends
  // in eof with nothing received.
  EXPECT_EQ(ServedInstance::read_to_end(silent, &ec), "");
  EXPECT_EQ(ec, asio::error::eof) << "closed, not given up on by the reader";

  // `served` has now been idle longer than `silent` lived, and is still served.
  asio::write(served, asio::buffer(request_text("GET", "/guardian/history")));
  const auto second_answer = ServedInstance::read_to_end(served);
  EXPECT_TRUE(second_answer.starts_with("HTTP/1.1 200 OK\r\n")) << second_answer;
}

// Without an open-file limit, 1024 connections are allowed. Otherwise 128 descriptors are kept in
// reserve, the result is capped at 1024 and is never below 4. So 1024 gives 896, 256 gives 128,
// and 130 or 0 give 4.
TEST(ServerLimitsFor, KeepDescriptorsInReserve) {
  const std::vector<std::pair<std::optional<uint64_t>, size_t>> cases = {
      {std::nullopt, 1024},
      {20'000, 1024},
      {1024 + 128, 1024},
      {1024, 896},
      {256, 128},
      {130, 4},
      {0, 4},
  };
  for (const auto& [open_files, connections] : cases) {
    EXPECT_EQ(server_limits_for(open_files).max_connections, connections) << open_files.value_or(0);
  }
  // Both timeouts are fixed and do not depend on the open-file limit: 10 s for the first request
  // and 30 s idle.
  EXPECT_EQ(server_limits_for(1024).first_request_timeout, std::chrono::seconds(10));
  EXPECT_EQ(server_limits_for(1024).idle_timeout, std::chrono::seconds(30));
}

}  // namespace
}  // namespace kzr::guardian
