// Throughput and latency of the node's HTTP server.
//
// Every server here answers on two threads (or two nginx worker processes) to one in-binary
// client: keep-alive connections (eight unless said otherwise), one blocking thread each, every
// request sent after the answer to the previous one has been read whole. Each measurement runs
// the node's server in turns with its anchors, so that a change in the machine's load weighs on
// all of them alike, and prints the ratios (with their goals) when the binary ends:
//
//   - Frame: GETs answered by a handler with a fixed 1 KiB JSON body, every layer on (host
//     check, request gate, cross-origin layer, router). Anchors: a bare Boost.Beast server in
//     this binary answering the same bytes (goal: at least 0.8 of it), and nginx serving a file
//     of the same bytes when an `nginx` program is installed (nothing installs it: the benchmark
//     starts its own with its own configuration and stops it; goal: at least 0.7 of it).
//   - Status: GET /api/status of a node opened on the route tests' chain. Anchors as above with
//     the status answer's bytes; goals 0.6 of the bare server and 0.5 of nginx.
//   - Block view: GET /api/block/{hash} of a full block (530 one-input transactions spending the
//     outputs of a fan-out in the block before it, 3.92 MB; 20 with KZR_BENCH_SMOKE=1). On one
//     connection, its fastest request against the fastest in-run decoding of the same block bytes
//     with `decode_block_exact` and hashing of every transaction's txid and wtxid (goal: at most
//     2.5 times that); on eight, its requests per second beside the anchors serving the answer's
//     bytes (no goal).
//
// Each client checks its first answer whole or by its content (status 200, the expected height
// or hash), so that a wrong answer cannot pass for a fast one.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "kzr/core/block.h"
#include "kzr/core/ids.h"
#include "kzr/node/rpc/response.h"
#include "kzr/node/rpc/router.h"
#include "kzr/storage/queries.h"
#include "kzr/storage/test_chain.h"
#include "support/chain_fixture.h"
#include "support/http_fixture.h"
#include "support/route_chain.h"
#include "support/served_node.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace rpc = kzr::node::rpc;
namespace node = kzr::node;
using asio::ip::tcp;

constexpr size_t kConnections = 8;
constexpr size_t kFixedBodySize = 1024;
constexpr std::string_view kPath = "/api/bench";

using kzr::node::bench::smoke;

// Requests per connection in one iteration of the small answers: short iterations, so that each
// pairs the node's server with its anchors under nearly the same load.
size_t batch() { return smoke() ? 20 : 250; }

const std::string& fixed_body() {
  static const std::string body = [] {
    std::string text = R"({"data":")";
    text.append(kFixedBodySize - text.size() - 2, 'k');
    return text + "\"}";
  }();
  return body;
}

// Judges the body of the first answer (whose status was 200).
using Check = std::function<bool(std::string_view body)>;

Check body_equal_to(std::string expected) {
  return [expected = std::move(expected)](std::string_view body) { return body == expected; };
}

Check body_containing(std::string part) {
  return [part = std::move(part)](std::string_view body) {
    return body.find(part) != std::string_view::npos;
  };
}

// Keep-alive connections, each driven by a blocking thread of its own.
class Client {
 public:
  Client(const tcp::endpoint& server, std::string_view host, std::string_view path, Check check,
         size_t connections = kConnections)
      : check_(std::move(check)) {
    request_ = "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n";
    for (size_t i = 0; i < connections; ++i) {
      auto& socket = sockets_.emplace_back(io_);
      socket.connect(server);
      socket.set_option(tcp::no_delay(true));
    }
  }

  // `count` requests on every connection at once; false when any answer was wrong.
  bool run(size_t count) {
    if (sockets_.size() == 1) return exchange(sockets_.front(), count);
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

  [[nodiscard]] size_t connections() const { return sockets_.size(); }

 private:
  // Sends `count` requests one after the other, reading each answer whole.
  bool exchange(tcp::socket& socket, size_t count) {
    std::string buffer(64 * 1024, '\0');
    size_t have = 0;
    const auto read_more = [&] {
      if (have == buffer.size()) buffer.resize(buffer.size() * 2);
      boost::system::error_code ec;
      have += socket.read_some(asio::buffer(buffer.data() + have, buffer.size() - have), ec);
      return !ec;
    };
    for (size_t i = 0; i < count; ++i) {
      boost::system::error_code ec;
      asio::write(socket, asio::buffer(request_), ec);
      if (ec) return false;
      size_t head_end = std::string::npos;
      while ((head_end = std::string_view(buffer.data(), have).find("\r\n\r\n")) ==
             std::string::npos) {
        if (!read_more()) return false;
      }
      const std::optional<size_t> length =
          content_length(std::string_view(buffer.data(), head_end));
      if (!length) return false;
      const size_t total = head_end + 4 + *length;
      while (have < total) {
        if (!read_more()) return false;
      }
      if (!checked_.exchange(true)) {
        const std::string_view message(buffer.data(), total);
        if (!message.starts_with("HTTP/1.1 200") || !check_(message.substr(head_end + 4))) {
          return false;
        }
      }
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

  asio::io_context io_;
  std::vector<tcp::socket> sockets_;
  std::string request_;
  Check check_;
  std::atomic<bool> checked_{false};
};

// A server under test: where the client connects, and the host and path it asks for.
struct Target {
  tcp::endpoint endpoint;
  std::string path;

  [[nodiscard]] std::string host() const { return "127.0.0.1:" + std::to_string(endpoint.port()); }
};

// Runs one batch of `count` requests per connection; its duration in seconds, or nothing when
// an answer was wrong.
std::optional<double> timed_batch(Client& client, size_t count) {
  const auto start = std::chrono::steady_clock::now();
  if (!client.run(count)) return std::nullopt;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The bare Beast server: read a request, write the fixed answer, keep the connection.
asio::awaitable<void> bare_session(tcp::socket socket, std::shared_ptr<const std::string> body) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  while (true) {
    http::request<http::string_body> request;
    auto [read_ec, read] =
        co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
    if (read_ec) break;
    http::response<http::string_body> response(http::status::ok, request.version());
    response.set(http::field::content_type, "application/json");
    response.body() = *body;
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    auto [write_ec, written] =
        co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    if (write_ec || !response.keep_alive()) break;
  }
}

asio::awaitable<void> bare_accept(tcp::acceptor& acceptor,
                                  std::shared_ptr<const std::string> body) {
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(acceptor.get_executor(), bare_session(std::move(socket), body), asio::detached);
  }
}

// The bare Beast server on two threads, answering `body` to every request, for the life of the
// object.
class BareBeastServer {
 public:
  explicit BareBeastServer(std::string body)
      : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    asio::co_spawn(io_,
                   bare_accept(acceptor_, std::make_shared<const std::string>(std::move(body))),
                   asio::detached);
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

// nginx serving `body` as /bench.json, started with a configuration of its own in a temporary
// folder.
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

  Nginx(const std::filesystem::path& program, const std::string& body) {
    dir_ = std::filesystem::temp_directory_path() / ("kzr-nginx-" + std::to_string(::getpid()) +
                                                     "-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_ / "www");
    std::ofstream(dir_ / "www" / "bench.json", std::ios::binary) << body;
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

  // The target once nginx accepts connections (a bounded wait), or nothing.
  [[nodiscard]] std::optional<Target> target() const {
    if (pid_ <= 0) return std::nullopt;
    const tcp::endpoint endpoint{asio::ip::address_v4::loopback(), port_};
    for (int attempt = 0; attempt < 200; ++attempt) {
      asio::io_context io;
      tcp::socket socket(io);
      boost::system::error_code ec;
      socket.connect(endpoint, ec);
      if (!ec) return Target{endpoint, "/bench.json"};
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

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

// The ratios of the last measurement of each comparison, printed when the binary ends.
struct Ratios {
  struct Entry {
    double value = 0.0;
    double goal = 0.0;
    bool at_least = true;  // the goal is a floor (throughput) or a ceiling (latency)
  };
  std::map<std::string, Entry> entries;
  ~Ratios() {
    for (const auto& [name, entry] : entries) {
      std::printf("http_bench: %s = %.2f (goal %s %.1f)\n", name.c_str(), entry.value,
                  entry.at_least ? ">=" : "<=", entry.goal);
    }
  }
};
Ratios ratios;

// A node's server and its anchors, each serving `body` at their target.
struct Comparison {
  std::string name;  // "node server", "status", "block view"
  Target node;
  std::string body;
  Check check;
  size_t batch = 0;
  std::optional<double> beast_goal;  // no goal: reported only
  std::optional<double> nginx_goal;
};

// Throughput of the node's server against the anchors serving the same bytes, in turns. The
// reported time is the node server's alone.
void throughput_in_turns(benchmark::State& state, const Comparison& comparison) {
  const BareBeastServer beast(comparison.body);
  std::optional<Nginx> nginx;
  if (const auto program = Nginx::find()) nginx.emplace(*program, comparison.body);
  std::vector<std::pair<std::string, Target>> anchors = {{"bare Beast", beast.target()}};
  if (nginx) {
    if (const auto target = nginx->target()) anchors.emplace_back("nginx", *target);
  }

  Client client(comparison.node.endpoint, comparison.node.host(), comparison.node.path,
                comparison.check);
  std::vector<std::unique_ptr<Client>> anchor_clients;
  for (const auto& [name, target] : anchors) {
    anchor_clients.push_back(std::make_unique<Client>(target.endpoint, target.host(), target.path,
                                                      body_equal_to(comparison.body)));
  }
  // Each iteration pairs one batch of the node's server with one batch of each anchor; the
  // ratio reported is the median of the pairs' ratios, which a burst of load on a busy machine
  // moves less than the ratio of the sums.
  std::vector<std::vector<double>> pair_ratios(anchors.size());
  size_t requests = 0;
  for (auto _ : state) {
    const auto elapsed = timed_batch(client, comparison.batch);
    if (!elapsed) {
      state.SkipWithError("wrong or missing answer");
      return;
    }
    state.SetIterationTime(*elapsed);
    requests += comparison.batch * kConnections;
    for (size_t i = 0; i < anchors.size(); ++i) {
      const auto anchor_elapsed = timed_batch(*anchor_clients[i], comparison.batch);
      if (!anchor_elapsed) {
        state.SkipWithError("wrong or missing answer from an anchor");
        return;
      }
      // Equal request counts: the throughput ratio is the inverse ratio of the times.
      pair_ratios[i].push_back(*anchor_elapsed / *elapsed);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(requests));
  state.SetBytesProcessed(static_cast<int64_t>(requests * comparison.body.size()));
  for (size_t i = 0; i < anchors.size(); ++i) {
    std::vector<double>& values = pair_ratios[i];
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    const double ratio = values[values.size() / 2];
    const bool is_nginx = anchors[i].first == "nginx";
    state.counters[is_nginx ? "vs_nginx" : "vs_beast"] = ratio;
    const auto goal = is_nginx ? comparison.nginx_goal : comparison.beast_goal;
    const std::string name = comparison.name + " / " + anchors[i].first;
    if (goal) {
      ratios.entries[name] = {ratio, *goal, true};
    } else {
      std::printf("http_bench: %s = %.2f (reported)\n", name.c_str(), ratio);
    }
  }
}

// --- Frame ---------------------------------------------------------------------------------

// One server alone: its throughput answering `body`.
void measure(benchmark::State& state, const Target& target, const std::string& body) {
  Client client(target.endpoint, target.host(), target.path, body_equal_to(body));
  size_t requests = 0;
  for (auto _ : state) {
    if (!client.run(batch())) {
      state.SkipWithError("wrong or missing answer");
      return;
    }
    requests += batch() * kConnections;
  }
  state.SetItemsProcessed(static_cast<int64_t>(requests));
  state.SetBytesProcessed(static_cast<int64_t>(requests * body.size()));
}

void BM_HttpBareBeast(benchmark::State& state) {
  const BareBeastServer server(fixed_body());
  measure(state, server.target(), fixed_body());
}

void BM_HttpNginx(benchmark::State& state, std::filesystem::path program) {
  const Nginx nginx(program, fixed_body());
  const auto target = nginx.target();
  if (!target) {
    state.SkipWithError("nginx did not start");
    return;
  }
  measure(state, *target, fixed_body());
}

asio::awaitable<rpc::HttpResponse> bench_handler(rpc::ApiContext, rpc::HttpRequest) {
  rpc::HttpResponse response;
  response.headers.add("content-type", std::string(rpc::kContentTypeJson));
  response.body = fixed_body();
  co_return response;
}

void BM_HttpNodeServer(benchmark::State& state) {
  node::testing::TestHttpServer server;
  std::vector<rpc::Route> routes = {{"GET", std::string(kPath), bench_handler}};
  server.start(rpc::build_router(nullptr, rpc::RouterSettings{server.listen(), std::nullopt, {}},
                                 std::move(routes)));
  throughput_in_turns(state, Comparison{.name = "node server",
                                        .node = {server.endpoint(), std::string(kPath)},
                                        .body = fixed_body(),
                                        .check = body_equal_to(fixed_body()),
                                        .batch = batch(),
                                        .beast_goal = 0.8,
                                        .nginx_goal = 0.7});
}

// --- Chain reads ---------------------------------------------------------------------------

Target target_of(const node::testing::ServedNode& served, std::string path) {
  return Target{served.endpoint(), std::move(path)};
}

// One GET on a fresh connection: the body of its 200 answer.
std::string fetch(const node::testing::ServedNode& served, const std::string& path) {
  const auto reply = served.get(path);
  if (reply.status != 200) {
    std::fprintf(stderr, "http_bench: GET %s answered %u\n", path.c_str(), reply.status);
    std::abort();
  }
  return reply.body;
}

void BM_HttpStatus(benchmark::State& state) {
  const node::testing::RouteChainCopy copy;
  const node::testing::ServedNode served(copy.data_dir());
  const Target target = target_of(served, "/api/status");
  // The anchors serve one snapshot of the answer (its clock is the served node's fixed one).
  const std::string body = fetch(served, target.path);
  throughput_in_turns(state, Comparison{.name = "status",
                                        .node = target,
                                        .body = body,
                                        .check = body_containing("\"height\":13,"),
                                        .batch = batch(),
                                        .beast_goal = 0.6,
                                        .nginx_goal = 0.5});
}

// A chain whose tip is a full block: the genesis tranche fanned out to one key in block 1, and
// block 2 made of one-input, two-output spends of every fan-out output.
struct FullBlockChain {
  node::testing::TempDir dir;
  kzr::core::Block block;
  std::vector<uint8_t> bytes;

  FullBlockChain() {
    const size_t count = smoke() ? 20 : 530;
    constexpr uint64_t kValue = 1'000'000'000;
    constexpr uint64_t kFee = 10'000;
    auto store = kzr::storage::testing::open_test_store(dir.path() / node::kChainFile);
    if (store == nullptr) std::abort();
    kzr::storage::testing::ChainBuilder builder(*store);
    const kzr::core::Transaction fan = node::testing::fan_out(count, kValue);
    builder.extend({fan});
    std::vector<kzr::core::Transaction> spends;
    for (const auto& coin : node::testing::coins_of(fan)) {
      spends.push_back(node::testing::signed_spend(
          std::span(&coin, 1),
          {node::testing::pay_test(kValue / 2), node::testing::pay_test(kValue / 2 - kFee)}));
    }
    block = builder.extend(std::move(spends),
                           kzr::storage::testing::BuildOptions::paying_fees(count * kFee));
    bytes = kzr::core::encode_block(block);
    const auto tip = kzr::storage::chain_tip(*store);
    if (!tip || tip->hash != kzr::core::block_hash(block.header)) {
      std::fprintf(stderr, "http_bench: the full block did not become the tip\n");
      std::abort();
    }
  }
};

const FullBlockChain& full_block_chain() {
  static const FullBlockChain chain;
  return chain;
}

// The anchor of the block view: what any view of the block must at least do with its bytes.
bool decode_and_hash(const std::vector<uint8_t>& bytes) {
  const auto block = kzr::core::decode_block_exact(bytes);
  if (!block) return false;
  for (const kzr::core::Transaction& tx : block->txs) {
    benchmark::DoNotOptimize(kzr::core::txid(tx));
    benchmark::DoNotOptimize(kzr::core::wtxid(tx));
  }
  return true;
}

// The ratio compares the fastest request with the fastest decoding: on a loaded machine the
// sums mostly measure how long threads waited for a processor.
void BM_HttpBlockViewLatency(benchmark::State& state) {
  const FullBlockChain& chain = full_block_chain();
  const node::testing::ServedNode served(chain.dir.path());
  const std::string hash = kzr::core::block_hash(chain.block.header).to_hex();
  const Target target = target_of(served, "/api/block/" + hash);
  Client client(target.endpoint, target.host(), target.path,
                body_containing("\"hash\":\"" + hash + "\""), 1);
  double node_best = INFINITY;
  double anchor_best = INFINITY;
  for (auto _ : state) {
    const auto elapsed = timed_batch(client, 1);
    if (!elapsed) {
      state.SkipWithError("wrong or missing answer");
      return;
    }
    state.SetIterationTime(*elapsed);
    node_best = std::min(node_best, *elapsed);
    const auto start = std::chrono::steady_clock::now();
    if (!decode_and_hash(chain.bytes)) {
      state.SkipWithError("the block does not decode");
      return;
    }
    anchor_best =
        std::min(anchor_best,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chain.bytes.size()));
  const double ratio = node_best / anchor_best;
  state.counters["best_ms"] = node_best * 1000;
  state.counters["anchor_best_ms"] = anchor_best * 1000;
  state.counters["per_decode"] = ratio;
  ratios.entries["block view latency / decode and hash"] = {ratio, 2.5, false};
}

void BM_HttpBlockViewThroughput(benchmark::State& state) {
  const FullBlockChain& chain = full_block_chain();
  const node::testing::ServedNode served(chain.dir.path());
  const std::string hash = kzr::core::block_hash(chain.block.header).to_hex();
  const Target target = target_of(served, "/api/block/" + hash);
  throughput_in_turns(state, Comparison{.name = "block view",
                                        .node = target,
                                        .body = fetch(served, target.path),
                                        .check = body_containing("\"hash\":\"" + hash + "\""),
                                        .batch = smoke() ? size_t{1} : size_t{10},
                                        .beast_goal = std::nullopt,
                                        .nginx_goal = std::nullopt});
}

// Registered so that each node server runs after the anchors of its own comparison.
[[maybe_unused]] const bool registered = [] {
  benchmark::RegisterBenchmark("BM_HttpBareBeast", BM_HttpBareBeast)->UseRealTime();
  if (const auto nginx = Nginx::find()) {
    benchmark::RegisterBenchmark("BM_HttpNginx", BM_HttpNginx, *nginx)->UseRealTime();
  }
  benchmark::RegisterBenchmark("BM_HttpNodeServer", BM_HttpNodeServer)
      ->UseManualTime()
      ->MinTime(smoke() ? 0.001 : 1.0);
  benchmark::RegisterBenchmark("BM_HttpStatus", BM_HttpStatus)
      ->UseManualTime()
      ->MinTime(smoke() ? 0.001 : 1.0);
  benchmark::RegisterBenchmark("BM_HttpBlockViewLatency", BM_HttpBlockViewLatency)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_HttpBlockViewThroughput", BM_HttpBlockViewThroughput)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
