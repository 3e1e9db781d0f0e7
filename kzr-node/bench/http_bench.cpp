// Throughput of the node's HTTP server: keep-alive GETs answered with a fixed 1 KiB JSON body.
//
// Three servers answer the same bytes, each on two threads (or worker processes), to the same
// in-binary client (eight keep-alive connections, one blocking thread each):
//   - the node's server with every layer on (host check, request gate, cross-origin layer,
//     router), through `serve`;
//   - a bare Boost.Beast server in this binary: the ceiling of our stack;
//   - nginx serving a 1 KiB file, when an `nginx` program is installed (nothing installs it:
//     the benchmark starts its own with its own configuration and stops it).
// The node's server runs last and prints its ratio to each anchor (goals: at least 0.8 of the
// bare Beast server, at least 0.7 of nginx).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kzr/node/rpc/response.h"
#include "kzr/node/rpc/router.h"
#include "support/http_fixture.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace rpc = kzr::node::rpc;
using asio::ip::tcp;

constexpr size_t kConnections = 8;
constexpr size_t kBodySize = 1024;
constexpr std::string_view kPath = "/api/bench";

bool smoke() { return std::getenv("KZR_BENCH_SMOKE") != nullptr; }

// Requests per connection in one benchmark iteration.
size_t batch() { return smoke() ? 20 : 2000; }

const std::string& fixed_body() {
  static const std::string body = [] {
    std::string text = R"({"data":")";
    text.append(kBodySize - text.size() - 2, 'k');
    return text + "\"}";
  }();
  return body;
}

// One blocking client thread per keep-alive connection.
class Client {
 public:
  Client(const tcp::endpoint& server, std::string_view host, std::string_view path) {
    request_ = "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n";
    for (size_t i = 0; i < kConnections; ++i) {
      auto& socket = sockets_.emplace_back(io_);
      socket.connect(server);
      socket.set_option(tcp::no_delay(true));
    }
  }

  // `count` requests on every connection at once; false when any answer was wrong.
  bool run(size_t count) {
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    for (auto& socket : sockets_) {
      threads.emplace_back([&, socket = &socket] {
        if (!exchange(*socket, count)) ok = false;
      });
    }
    for (auto& thread : threads) thread.join();
    return ok;
  }

 private:
  // Sends `count` requests one after the other, reading each answer whole.
  bool exchange(tcp::socket& socket, size_t count) {
    std::string buffer(64 * 1024, '\0');
    size_t have = 0;
    for (size_t i = 0; i < count; ++i) {
      boost::system::error_code ec;
      asio::write(socket, asio::buffer(request_), ec);
      if (ec) return false;
      size_t head_end = std::string::npos;
      while ((head_end = std::string_view(buffer.data(), have).find("\r\n\r\n")) ==
             std::string::npos) {
        if (have == buffer.size()) return false;
        have += socket.read_some(asio::buffer(buffer.data() + have, buffer.size() - have), ec);
        if (ec) return false;
      }
      const std::optional<size_t> length =
          content_length(std::string_view(buffer.data(), head_end));
      if (!length) return false;
      const size_t total = head_end + 4 + *length;
      while (have < total) {
        if (have == buffer.size()) return false;
        have += socket.read_some(asio::buffer(buffer.data() + have, buffer.size() - have), ec);
        if (ec) return false;
      }
      if (!checked_ && !check(std::string_view(buffer.data(), total), head_end)) return false;
      std::memmove(buffer.data(), buffer.data() + total, have - total);
      have -= total;
    }
    return true;
  }

  static std::optional<size_t> content_length(std::string_view head) {
    for (size_t at = head.find("\r\n"); at != std::string_view::npos;
         at = head.find("\r\n", at + 2)) {
      const std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
      if (line.size() > 15 && beast::iequals(line.substr(0, 15), "content-length:")) {
        return std::stoul(std::string(line.substr(15)));
      }
    }
    return std::nullopt;
  }

  // The first answer is checked whole: a 200 carrying the fixed body.
  bool check(std::string_view message, size_t head_end) {
    const bool good =
        message.starts_with("HTTP/1.1 200") && message.substr(head_end + 4) == fixed_body();
    checked_ = true;
    return good;
  }

  asio::io_context io_;
  std::vector<tcp::socket> sockets_;
  std::string request_;
  std::atomic<bool> checked_{false};
};

// A server under test: where the client connects, and the host and path it asks for.
struct Target {
  tcp::endpoint endpoint;
  std::string path;

  [[nodiscard]] std::string host() const { return "127.0.0.1:" + std::to_string(endpoint.port()); }
};

// Runs one batch; its duration in seconds, or nothing when an answer was wrong.
std::optional<double> timed_batch(Client& client) {
  const auto start = std::chrono::steady_clock::now();
  if (!client.run(batch())) return std::nullopt;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void measure(benchmark::State& state, const Target& target) {
  Client client(target.endpoint, target.host(), target.path);
  size_t requests = 0;
  for (auto _ : state) {
    if (!client.run(batch())) {
      state.SkipWithError("wrong or missing answer");
      return;
    }
    requests += batch() * kConnections;
  }
  state.SetItemsProcessed(static_cast<int64_t>(requests));
  state.SetBytesProcessed(static_cast<int64_t>(requests * kBodySize));
}

// The bare Beast server: read a request, write the fixed answer, keep the connection.
asio::awaitable<void> bare_session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  while (true) {
    http::request<http::string_body> request;
    auto [read_ec, read] =
        co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
    if (read_ec) break;
    http::response<http::string_body> response(http::status::ok, request.version());
    response.set(http::field::content_type, "application/json");
    response.body() = fixed_body();
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    auto [write_ec, written] =
        co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    if (write_ec || !response.keep_alive()) break;
  }
}

asio::awaitable<void> bare_accept(tcp::acceptor& acceptor) {
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(acceptor.get_executor(), bare_session(std::move(socket)), asio::detached);
  }
}

// The bare Beast server on two threads, for the life of the object.
class BareBeastServer {
 public:
  BareBeastServer() : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    asio::co_spawn(io_, bare_accept(acceptor_), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~BareBeastServer() {
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }
  [[nodiscard]] Target target() const { return {acceptor_.local_endpoint(), std::string(kPath)}; }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

void BM_HttpBareBeast(benchmark::State& state) {
  const BareBeastServer server;
  measure(state, server.target());
}

asio::awaitable<rpc::HttpResponse> bench_handler(rpc::ApiContext, rpc::HttpRequest) {
  rpc::HttpResponse response;
  response.headers.add("content-type", std::string(rpc::kContentTypeJson));
  response.body = fixed_body();
  co_return response;
}

// The node's server with every layer on (127.0.0.1: the host check too).
class NodeServer {
 public:
  NodeServer() {
    std::vector<rpc::Route> routes = {{"GET", std::string(kPath), bench_handler}};
    server_.start(rpc::build_router(
        nullptr, rpc::RouterSettings{server_.listen(), std::nullopt, {}}, std::move(routes)));
  }
  [[nodiscard]] Target target() const { return {server_.endpoint(), std::string(kPath)}; }

 private:
  kzr::node::testing::TestHttpServer server_;
};

// The node server's throughput over each anchor's, from the runs of the last measurement.
struct Ratios {
  std::map<std::string, double> values;
  ~Ratios() {
    for (const auto& [anchor, ratio] : values) {
      std::printf("http_bench: node server / %s = %.2f (goal >= %.1f)\n", anchor.c_str(), ratio,
                  anchor == "nginx" ? 0.7 : 0.8);
    }
  }
};
Ratios ratios;

// nginx, started with a configuration of its own in a temporary folder.
class Nginx {
 public:
  static std::optional<std::filesystem::path> find() {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "";
    dirs += ":/usr/sbin:/usr/local/sbin";
    size_t start = 0;
    while (start <= dirs.size()) {
      const size_t end = std::min(dirs.find(':', start), dirs.size());
      const std::filesystem::path candidate =
          std::filesystem::path(dirs.substr(start, end - start)) / "nginx";
      if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
      start = end + 1;
    }
    return std::nullopt;
  }

  explicit Nginx(const std::filesystem::path& program) {
    dir_ = std::filesystem::temp_directory_path() / ("kzr-nginx-" + std::to_string(::getpid()) +
                                                     "-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_ / "www");
    std::ofstream(dir_ / "www" / "bench.json", std::ios::binary) << fixed_body();
    port_ = free_port();
    const std::string d = dir_.string();
    std::ofstream(dir_ / "nginx.conf")
        << "daemon off;\nworker_processes 2;\npid " << d << "/nginx.pid;\nerror_log " << d
        << "/error.log;\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
        << "  keepalive_requests 1000000;\n  client_body_temp_path " << d << "/tmp;\n"
        << "  proxy_temp_path " << d << "/tmp;\n  fastcgi_temp_path " << d << "/tmp;\n"
        << "  uwsgi_temp_path " << d << "/tmp;\n  scgi_temp_path " << d << "/tmp;\n"
        << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    location = /bench.json {\n"
        << "      root " << d << "/www;\n      default_type application/json;\n    }\n  }\n}\n";
    const std::string conf = (dir_ / "nginx.conf").string();
    std::vector<std::string> args = {program.string(), "-p", d, "-c", conf};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
  }

  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Waits (bounded) until nginx accepts connections.
  bool ready() const {
    if (pid_ <= 0) return false;
    for (int attempt = 0; attempt < 200; ++attempt) {
      asio::io_context io;
      tcp::socket socket(io);
      boost::system::error_code ec;
      socket.connect(endpoint(), ec);
      if (!ec) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  [[nodiscard]] tcp::endpoint endpoint() const { return {asio::ip::address_v4::loopback(), port_}; }

 private:
  static uint16_t free_port() {
    asio::io_context io;
    tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
    return probe.local_endpoint().port();
  }

  std::filesystem::path dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

std::optional<Target> nginx_target(const Nginx& nginx) {
  if (!nginx.ready()) return std::nullopt;
  return Target{nginx.endpoint(), "/bench.json"};
}

void BM_HttpNginx(benchmark::State& state, std::filesystem::path program) {
  const Nginx nginx(program);
  const auto target = nginx_target(nginx);
  if (!target) {
    state.SkipWithError("nginx did not start");
    return;
  }
  measure(state, *target);
}

// The node's server, measured in turns with its anchors so that a change in the machine's load
// weighs on all of them alike. The reported time is the node server's alone.
void BM_HttpNodeServer(benchmark::State& state) {
  const NodeServer node;
  const BareBeastServer beast;
  std::optional<Nginx> nginx;
  if (const auto program = Nginx::find()) nginx.emplace(*program);
  std::vector<std::pair<std::string, Target>> anchors = {{"bare Beast", beast.target()}};
  if (nginx) {
    if (const auto target = nginx_target(*nginx)) anchors.emplace_back("nginx", *target);
  }

  Client client(node.target().endpoint, node.target().host(), node.target().path);
  std::vector<std::unique_ptr<Client>> anchor_clients;
  for (const auto& [name, target] : anchors) {
    anchor_clients.push_back(std::make_unique<Client>(target.endpoint, target.host(), target.path));
  }
  double node_seconds = 0;
  std::vector<double> anchor_seconds(anchors.size(), 0.0);
  size_t requests = 0;
  for (auto _ : state) {
    const auto elapsed = timed_batch(client);
    if (!elapsed) {
      state.SkipWithError("wrong or missing answer");
      return;
    }
    state.SetIterationTime(*elapsed);
    node_seconds += *elapsed;
    requests += batch() * kConnections;
    for (size_t i = 0; i < anchors.size(); ++i) {
      const auto anchor_elapsed = timed_batch(*anchor_clients[i]);
      if (!anchor_elapsed) {
        state.SkipWithError("wrong or missing answer from an anchor");
        return;
      }
      anchor_seconds[i] += *anchor_elapsed;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(requests));
  state.SetBytesProcessed(static_cast<int64_t>(requests * kBodySize));
  for (size_t i = 0; i < anchors.size(); ++i) {
    // Equal request counts: the throughput ratio is the inverse ratio of the times.
    const double ratio = anchor_seconds[i] / node_seconds;
    state.counters["vs_" + std::string(anchors[i].first == "nginx" ? "nginx" : "beast")] = ratio;
    ratios.values[anchors[i].first] = ratio;
  }
}

// Registered in this order so that the node's server runs after its anchors.
[[maybe_unused]] const bool registered = [] {
  benchmark::RegisterBenchmark("BM_HttpBareBeast", BM_HttpBareBeast)->UseRealTime();
  if (const auto nginx = Nginx::find()) {
    benchmark::RegisterBenchmark("BM_HttpNginx", BM_HttpNginx, *nginx)->UseRealTime();
  }
  benchmark::RegisterBenchmark("BM_HttpNodeServer", BM_HttpNodeServer)->UseManualTime();
  return true;
}();

}  // namespace
