/*
 * Runs the node program as real child processes for tests and talks to them. NodeProcess forks and
 * execs the program with standard output and error sent to files in its working directory. It
 * reaps the child by polling `waitpid` and caches the status once it is known. TestNode owns one
 * NodeProcess on freshly picked loopback ports, restarts it when a port was taken in the meantime,
 * and reads the node's HTTP API through `try_request`, which turns a transport failure or a
 * non-200 reply into nothing. Every wait goes through `wait_until`, a deadline-bounded poll.
 */
#include "process/node_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "kzr/core/address.h"
#include "support/chain_fixture.h"

namespace kzr::node::testing {

namespace {

namespace fs = std::filesystem;
using boost::asio::ip::tcp;

// A file that cannot be opened yields an empty string, since nothing is copied from its buffer.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

fs::path node_binary() { return KZR_NODE_BINARY; }

// The acceptor closes on return, so the port can be taken again before the node binds it;
// `TestNode::start` retries for that case.
uint16_t free_port() {
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

bool port_bindable(uint16_t port) {
  boost::asio::io_context io;
  tcp::acceptor acceptor(io);
  boost::system::error_code error;
  acceptor.open(tcp::v4(), error);
  // The `error_code` overloads keep failures from throwing, and each step runs only if the earlier
  // ones succeeded, so any failure reads as not bindable.
  if (!error) acceptor.set_option(boost::asio::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), error);
  return !error;
}

std::string read_logs(const fs::path& data_dir) {
  std::vector<fs::path> files;
  std::error_code error;
  // With the `error_code` overload a missing logs directory gives no entries instead of throwing,
  // so the result is empty.
  for (const auto& entry : fs::directory_iterator(data_dir / "logs", error)) {
    files.push_back(entry.path());
  }
  // Directory iteration has no fixed order; sorting makes the concatenation follow file names.
  std::sort(files.begin(), files.end());
  std::string text;
  for (const fs::path& file : files) text += read_text(file);
  return text;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The condition is checked before the deadline, so one that already holds succeeds even with a
    // zero limit; `running` relies on this with 0ms.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

NodeProcess::NodeProcess(fs::path work_dir, std::vector<std::string> arguments,
                         const fs::path& program)
    : work_dir_(std::move(work_dir)) {
  fs::create_directories(work_dir_);
  const std::string binary = program.string();
  // `execv` takes mutable `char*`; these point into `binary` and `arguments`, which outlive the
  // fork, and the child uses its own copy of them.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const std::string out = (work_dir_ / "stdout.txt").string();
  const std::string err = (work_dir_ / "stderr.txt").string();
  const std::string dir = work_dir_.string();

  pid_ = ::fork();
  if (pid_ == 0) {
    // The child: only async-signal-safe calls until exec.
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A failed open, redirect or directory change exits with 127, the same status as a failed
    // `execv`, so `wait_exit` reports 127 either way.
    if (out_fd < 0 || err_fd < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0 ||
        ::chdir(dir.c_str()) != 0) {
      ::_exit(127);
    }
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  if (pid_ < 0) ADD_FAILURE() << "fork failed";
}

NodeProcess::~NodeProcess() {
  // Only a child that has not been reaped is killed, and it is then waited on so no zombie is
  // left.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::optional<int> NodeProcess::wait_exit(std::chrono::milliseconds limit) {
  // Once a status is cached, or when fork failed, no further `waitpid` is made for this child.
  if (status_ || pid_ <= 0) return status_;
  wait_until(
      [&] {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done != pid_) return false;
        // A child killed by SIGKILL (9) reports 128 + 9 = 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      limit);
  return status_;
}

bool NodeProcess::running() { return !wait_exit(0ms); }

void NodeProcess::signal(int number) {
  // No signal is sent once the child has been reaped.
  if (pid_ > 0 && !status_) ::kill(pid_, number);
}

std::string NodeProcess::standard_output() const { return read_text(work_dir_ / "stdout.txt"); }
std::string NodeProcess::standard_error() const { return read_text(work_dir_ / "stderr.txt"); }

TestNode::TestNode(fs::path dir, std::vector<std::string> extra, std::string p2p_host)
    : dir_(std::move(dir)),
      data_dir_(dir_ / "data"),
      extra_(std::move(extra)),
      p2p_host_(std::move(p2p_host)) {}

bool TestNode::start(std::chrono::milliseconds limit) {
  constexpr int kAttempts = 5;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Both ports are picked again on each attempt, so a retry does not reuse a port that was just
    // found taken.
    p2p_port_ = free_port();
    rpc_port_ = free_port();
    std::vector<std::string> arguments = {
        "--network", "localnet", "--data-dir", data_dir_.string(),
        "--p2p",     p2p_text(), "--rpc",      fmt::format("127.0.0.1:{}", rpc_port_)};
    arguments.insert(arguments.end(), extra_.begin(), extra_.end());
    // Resetting first destroys the previous child, killing it if it still runs, before the next
    // one is started.
    process_.reset();
    process_.emplace(dir_, arguments);
    bool exited = false;
    const bool up = wait_until(
        [&] {
          // An exit ends the wait early; `exited` tells that case apart from an API that answered
          // or a timeout.
          if (!process_->running()) {
            exited = true;
            return true;
          }
          return try_request(rpc(), "GET", "/api/network").has_value();
        },
        limit);
    if (up && !exited) return true;
    const std::string error = process_->standard_error();
    const bool port_taken = error.find("cannot listen") != std::string::npos ||
                            error.find("cannot bind RPC") != std::string::npos;
    // Only a child that exited with a port complaint on standard error is retried; a timeout or
    // any other exit fails at once.
    if (!exited || !port_taken) {
      ADD_FAILURE() << "kzr_node did not come up; status " << process_->wait_exit(0ms).value_or(-1)
                    << ", stderr: " << error;
      return false;
    }
  }
  ADD_FAILURE() << "kzr_node found no free ports in " << kAttempts << " attempts";
  return false;
}

tcp::endpoint TestNode::rpc() const {
  return {boost::asio::ip::make_address("127.0.0.1"), rpc_port_};
}

std::string TestNode::p2p_text() const { return fmt::format("{}:{}", p2p_host_, p2p_port_); }

std::string TestNode::log_text() const { return read_logs(data_dir_); }

std::string TestNode::admin_token() const {
  std::string token = read_text(data_dir_ / "admin.token");
  // Trailing whitespace such as a final newline is trimmed so the token fits into a Bearer header.
  while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) {
    token.pop_back();
  }
  return token;
}

namespace {

std::optional<nlohmann::json> json_of(const std::optional<HttpReply>& reply) {
  if (!reply || reply->status != 200) return std::nullopt;
  // Parsing with exceptions off yields a discarded value on bad JSON, which becomes nothing here.
  auto value = nlohmann::json::parse(reply->body, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<nlohmann::json> TestNode::get(std::string_view target) const {
  return json_of(try_request(rpc(), "GET", target));
}

std::optional<nlohmann::json> TestNode::admin_get(std::string_view target) const {
  return json_of(try_request(rpc(), "GET", target, {{"authorization", "Bearer " + admin_token()}}));
}

std::optional<nlohmann::json> TestNode::admin_post(std::string_view target, std::string_view body) {
  HeaderList headers = {{"authorization", "Bearer " + admin_token()}};
  if (!body.empty()) headers.emplace_back("content-type", "application/json");
  return json_of(try_request(rpc(), "POST", target, headers, body));
}

std::optional<HttpReply> TestNode::post(std::string_view target, std::string_view body) const {
  return try_request(rpc(), "POST", target, {{"content-type", "application/json"}}, body);
}

std::optional<uint64_t> TestNode::height() const {
  const auto status = get("/api/status");
  if (!status || !status->contains("height")) return std::nullopt;
  return (*status)["height"].get<uint64_t>();
}

std::optional<std::string> TestNode::tip() const {
  const auto status = get("/api/status");
  if (!status || !status->contains("tip")) return std::nullopt;
  return (*status)["tip"].get<std::string>();
}

bool tips_converge(const std::vector<std::unique_ptr<TestNode>>& nodes,
                   std::chrono::milliseconds limit) {
  return wait_until(
      [&] {
        const auto first = nodes.front()->tip();
        if (!first) return false;
        for (const auto& node : nodes) {
          // A node that does not answer gives nothing, which differs from the first tip, so that
          // round fails and polling goes on.
          if (node->tip() != first) return false;
        }
        return true;
      },
      limit);
}

std::optional<HttpReply> try_request(const tcp::endpoint& server, std::string_view method,
                                     std::string_view target, HeaderList headers,
                                     std::string_view body) {
  try {
    return http_request(server, method, target, std::move(headers), body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string localnet_test_address() {
  const core::Lock lock = test_lock();
  return core::format_address(
      core::Address{.kind = lock.kind, .hash = lock.hash, .network = core::Network::Localnet});
}

}  // namespace kzr::node::testing
