// Runs the real kzr_guardian program as a child process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fake_http_server.h"
#include "http_client.h"
#include "test_support.h"

extern char** environ;

namespace kzr::guardian {
namespace {

namespace asio = boost::asio;
using testing::TempDir;

// Only a hang's bound on a child's run and on each wait for it.
constexpr std::chrono::seconds RUN_LIMIT = testing::kIoWait;

struct RunResult {
  int exit_code = -1;  // -1: killed after RUN_LIMIT
  std::string out;
  std::string err;
};

// The environment of a child: ours without the program's nine variables, plus `env`.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& env) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    static const std::vector<std::string> ours = {
        "NODE",     "ADMIN_TOKEN_FILE", "EXCHANGE", "EXCHANGE_TOKEN_FILE", "LISTEN", "INTERVAL",
        "DATA_DIR", "OLLAMA",           "MODEL"};
    if (std::find(ours.begin(), ours.end(), name) == ours.end()) environment.push_back(text);
  }
  for (const auto& [name, value] : env) environment.push_back(name + "=" + value);
  return environment;
}

// Null-terminated pointers into `texts`, for execve.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Starts the program with `args`, none of its nine environment variables set except `env`, and
// collects its output until it exits (killed after RUN_LIMIT).
RunResult run_guardian(const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> environment = child_environment(env);
  std::vector<std::string> arguments{KZR_GUARDIAN_BINARY};
  arguments.insert(arguments.end(), args.begin(), args.end());
  const auto argv = pointers(arguments);
  const auto envp = pointers(environment);

  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    ::execve(KZR_GUARDIAN_BINARY, argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  RunResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  const auto deadline = std::chrono::steady_clock::now() + RUN_LIMIT;
  bool killed = false;
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(fds, 2, static_cast<int>(left.count())) == 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
  for (const auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!killed && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

// A kzr_guardian child with its output thrown away, killed when the object ends; with
// `open_files`, its descriptor limit (soft and hard) is set to that.
class RunningGuardian {
 public:
  explicit RunningGuardian(const std::vector<std::string>& args,
                           std::optional<rlim_t> open_files = std::nullopt) {
    std::vector<std::string> environment = child_environment({});
    std::vector<std::string> arguments{KZR_GUARDIAN_BINARY};
    arguments.insert(arguments.end(), args.begin(), args.end());
    const auto argv = pointers(arguments);
    const auto envp = pointers(environment);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      if (open_files) {
        const rlimit limit{*open_files, *open_files};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
      }
      ::execve(KZR_GUARDIAN_BINARY, argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~RunningGuardian() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  RunningGuardian(const RunningGuardian&) = delete;
  RunningGuardian& operator=(const RunningGuardian&) = delete;

 private:
  pid_t pid_ = -1;
};

// Holds a loopback port with a listening socket for the life of the object.
class HeldPort {
 public:
  HeldPort() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {}
  [[nodiscard]] std::string listen() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
};

std::string banner(const std::string& listen, const std::string& node) {
  return "KZR AI Guardian (advisory, read-only) on http://" + listen + " watching " + node + "\n";
}

TEST(GuardianProcess, BannerIsPrintedBeforeABindFailure) {
  const HeldPort port;
  const TempDir dir;
  const auto data_dir = dir.path() / "nested" / "data";
  const auto result = run_guardian({"--listen", port.listen(), "--node", "http://node.example:1///",
                                    "--data-dir", data_dir.string()});
  EXPECT_EQ(result.out, banner(port.listen(), "http://node.example:1///"));
  EXPECT_NE(result.exit_code, 0);
  EXPECT_NE(result.exit_code, -1) << "still running after " << RUN_LIMIT.count() << " s";
  EXPECT_TRUE(result.err.starts_with("bind: ")) << result.err;
  EXPECT_TRUE(std::filesystem::is_directory(data_dir));
}

TEST(GuardianProcess, EnvironmentFallbacksReachTheBannerAndTheCommandLineWins) {
  const HeldPort port;
  const HeldPort other;
  const TempDir dir;
  const std::string data_dir = (dir.path() / "d").string();
  auto result = run_guardian({"--data-dir", data_dir},
                             {{"NODE", "http://env-node:39331"}, {"LISTEN", port.listen()}});
  EXPECT_EQ(result.out, banner(port.listen(), "http://env-node:39331"));
  EXPECT_NE(result.exit_code, 0);

  result = run_guardian(
      {"--data-dir", data_dir, "--node", "http://line-node", "--listen", other.listen()},
      {{"NODE", "http://env-node:39331"}, {"LISTEN", port.listen()}});
  EXPECT_EQ(result.out, banner(other.listen(), "http://line-node"));

  result = run_guardian({}, {{"DATA_DIR", data_dir + "-env"}, {"LISTEN", port.listen()}});
  EXPECT_EQ(result.out, banner(port.listen(), "http://127.0.0.1:39331"));
  EXPECT_TRUE(std::filesystem::is_directory(data_dir + "-env"));
}

TEST(GuardianProcess, UsageErrorsExitTwoBeforeAnythingIsCreated) {
  const TempDir dir;
  const auto data_dir = dir.path() / "data";
  const std::vector<std::vector<std::string>> cases = {
      {"--interval", "1x"}, {"--interval", "-1"}, {"--listen", "localhost:1"}, {"--bogus"}};
  for (auto args : cases) {
    args.insert(args.end(), {"--data-dir", data_dir.string()});
    const auto result = run_guardian(args);
    EXPECT_EQ(result.exit_code, 2) << args[0] << ' ' << args[1];
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(result.err.empty());
    EXPECT_FALSE(std::filesystem::exists(data_dir));
  }
  const auto from_env = run_guardian({"--data-dir", data_dir.string()}, {{"INTERVAL", "+5"}});
  EXPECT_EQ(from_env.exit_code, 2);
  EXPECT_FALSE(std::filesystem::exists(data_dir));
}

TEST(GuardianProcess, HelpExitsZero) {
  const auto result = run_guardian({"--help"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_NE(result.out.find("Advisory read-only monitor for a VORKAN node"), std::string::npos);
  EXPECT_NE(result.out.find("--admin-token-file"), std::string::npos);
  EXPECT_EQ(result.err, "");
}

TEST(GuardianProcess, FirstCycleReplacesTheStartingReport) {
  testing::init_curl_once();
  testing::FakeHttpServer node;
  using testing::FakeAnswer;
  using testing::fixture_text;
  node.answer("/api/status", FakeAnswer::canned(200, fixture_text("node/status.json")));
  node.answer("/api/supply", FakeAnswer::canned(200, fixture_text("node/supply.json")));
  node.answer("/api/difficulty?limit=120",
              FakeAnswer::canned(200, fixture_text("node/difficulty.json")));
  const TempDir dir;
  const std::string listen = "127.0.0.1:" + std::to_string(testing::unused_local_port());
  const RunningGuardian guardian({"--node", node.base_url(), "--listen", listen, "--interval", "0",
                                  "--data-dir", (dir.path() / "data").string()});

  // The first cycle reads the three public routes; the service is bound before it starts.
  ASSERT_TRUE(node.wait_for_requests(3, RUN_LIMIT)) << "the node was not polled";
  HttpClient client(HttpClientSettings{RUN_LIMIT, 1 << 20});
  json report;
  const auto deadline = std::chrono::steady_clock::now() + RUN_LIMIT;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto reply = client.get("http://" + listen + "/guardian/report", std::nullopt);
    if (!reply || reply->status != 200) continue;
    report = json::parse(reply->body);
    if (report["overall"] != "starting") break;
  }
  ASSERT_TRUE(report.is_object());
  EXPECT_NE(report["overall"], "starting");
  EXPECT_EQ(report["network"], "localnet");
  EXPECT_EQ(report["height"], 250);
  EXPECT_EQ(report["llm_summary"], nullptr);

  const auto history = client.get("http://" + listen + "/guardian/history", std::nullopt);
  ASSERT_TRUE(history.has_value()) << history.error();
  EXPECT_FALSE(json::parse(history->body)["history"].empty());
  if (report["overall"] != "ok") {
    EXPECT_FALSE(testing::read_file(dir.path() / "data" / "findings.jsonl").empty());
  }
}

// Idle client connections to a loopback port, each reopened once the other end closes it.
class Flood {
 public:
  Flood(uint16_t port, size_t count) : port_(port), fds_(count) {
    for (auto& entry : fds_) entry = {open_one(), POLLIN, 0};
  }
  ~Flood() {
    for (const auto& entry : fds_) {
      if (entry.fd >= 0) ::close(entry.fd);
    }
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // Reopens every connection that the other end has closed (or that could not be opened);
  // returns how many were closed by the other end.
  size_t reopen_closed() {
    size_t closed = 0;
    ::poll(fds_.data(), fds_.size(), 0);
    for (auto& entry : fds_) {
      char byte = 0;
      if (entry.fd >= 0 && (entry.revents == 0 || ::recv(entry.fd, &byte, 1, MSG_DONTWAIT) > 0)) {
        continue;
      }
      if (entry.fd >= 0) {
        ::close(entry.fd);
        ++closed;
      }
      entry = {open_one(), POLLIN, 0};
    }
    return closed;
  }

 private:
  [[nodiscard]] int open_one() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  uint16_t port_;
  std::vector<pollfd> fds_;
};

// The /guardian/history entries, read over a new connection; nothing when no answer came. The
// time limit stays below the monitor's 10 s first-request deadline: a service without a cap would
// answer only once a flood connection timed out, and that must not count as an answer.
std::optional<json> history_of(const std::string& listen) {
  HttpClient client(HttpClientSettings{std::chrono::seconds(5), 1 << 20});
  const auto reply = client.get("http://" + listen + "/guardian/history", std::nullopt);
  if (!reply || reply->status != 200) return std::nullopt;
  return json::parse(reply->body)["history"];
}

TEST(GuardianProcess, ConnectionFloodNeitherHidesTheNodeNorLosesFindings) {
  testing::init_curl_once();
  // This process holds the flood: its soft descriptor limit goes up to the hard one. The monitor
  // gets a third of that (at most 1024) and the flood is twice the monitor's limit, so that a
  // service without a cap would run the monitor out of descriptors.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  const rlim_t available = own.rlim_cur == RLIM_INFINITY ? 1 << 20 : own.rlim_cur;
  const rlim_t monitor_limit = std::min<rlim_t>(1024, available / 3);
  ASSERT_GE(monitor_limit, 256u) << "this test needs a hard descriptor limit of at least 768";

  // A healthy node without peers: every cycle gives warnings, so every cycle writes a line.
  testing::FakeHttpServer node;
  node.answer("/api/status", testing::FakeAnswer::canned(200, R"({"height":7})"));
  const TempDir dir;
  const uint16_t port = testing::unused_local_port();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  const RunningGuardian guardian({"--node", node.base_url(), "--listen", listen, "--interval", "0",
                                  "--data-dir", dir.path().string()},
                                 monitor_limit);
  const auto deadline = std::chrono::steady_clock::now() + 3 * RUN_LIMIT;
  std::optional<json> history;
  while (std::chrono::steady_clock::now() < deadline) {
    history = history_of(listen);
    if (history && !history->empty()) break;
  }
  ASSERT_TRUE(history && !history->empty()) << "no first cycle";

  // Hold the flood, reopening what the monitor closes, until two more cycles have ended: the
  // second of them ran wholly under the flood. Each look at the history is a new request.
  Flood flood(port, 2 * monitor_limit);
  const auto during = history_of(listen);
  ASSERT_TRUE(during.has_value()) << "a new request was not answered during the flood";
  const size_t before = during->size();
  size_t reopened = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    reopened += flood.reopen_closed();
    history = history_of(listen);
    ASSERT_TRUE(history.has_value()) << "a new request was not answered during the flood";
    if (history->size() >= before + 2) break;
  }
  ASSERT_GE(history->size(), before + 2) << "no cycle ran during the flood";
  EXPECT_GT(reopened, 0u) << "the monitor never closed a flood connection";

  const std::string lines = testing::read_file(dir.path() / "findings.jsonl");
  EXPECT_GE(static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n')), history->size())
      << "findings lines were lost";
  for (const auto& entry : *history) {
    EXPECT_EQ(entry["overall"], "warning") << entry.dump();
  }
}

}  // namespace
}  // namespace kzr::guardian
