// Real `kzr_node` processes for tests: each runs in a temporary working directory on 127.0.0.1,
// with its standard output and error captured in files there.
//
// Nothing here sleeps to wait for an event: every wait polls its condition (the child's status,
// the log file, an HTTP answer) with a bound and reports a timeout as a failure. The bounds only
// catch a hang (`kWorkWait` by default, support/wait_bounds.h): a node builds RandomX caches and
// verifies its chain, slowly on a loaded machine or under the sanitizers.
#pragma once

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_client.h"
#include "support/wait_bounds.h"

namespace kzr::node::testing {

using namespace std::chrono_literals;

// The node program under test (set by the build).
[[nodiscard]] std::filesystem::path node_binary();

// A port that was free a moment ago: bound on 127.0.0.1 port 0, read, closed.
[[nodiscard]] uint16_t free_port();

// Whether a listener could bind 127.0.0.1:`port` now, with address reuse as the node binds. A
// connection of this machine's own that used the port as its ephemeral source port keeps it
// unbindable for the minute its closed socket lingers.
[[nodiscard]] bool port_bindable(uint16_t port);

// Every log file of `data_dir`/logs, in name order, concatenated (empty when there is none).
[[nodiscard]] std::string read_logs(const std::filesystem::path& data_dir);

// Polls `done` every few milliseconds until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

class NodeProcess {
 public:
  // Starts `binary arguments...` (by default `kzr_node`) in `work_dir` (created if missing).
  NodeProcess(std::filesystem::path work_dir, std::vector<std::string> arguments,
              const std::filesystem::path& binary = node_binary());
  // Kills the child if it still runs.
  ~NodeProcess();
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  // The exit status once the child has ended within `limit`; nothing if it still runs. A child
  // ended by a signal reports 128 + the signal number.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  [[nodiscard]] bool running();
  void signal(int number);

  [[nodiscard]] std::string standard_output() const;
  [[nodiscard]] std::string standard_error() const;
  [[nodiscard]] const std::filesystem::path& work_dir() const { return work_dir_; }

 private:
  std::filesystem::path work_dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A node on free ports of 127.0.0.1 with its data directory `dir`/data, started again on other
// ports when a port was taken meanwhile ("cannot listen" / "cannot bind RPC", status 1).
class TestNode {
 public:
  // `extra`: further options after --network localnet --data-dir --p2p --rpc. `p2p_host`: the
  // loopback address the node's P2P port listens on (another one than 127.0.0.1 keeps the node
  // out of reach of peers that learn its port, which they dial on the address they know it by).
  TestNode(std::filesystem::path dir, std::vector<std::string> extra = {},
           std::string p2p_host = "127.0.0.1");

  // Starts the node and waits until its HTTP API answers. False (with the reason in a test
  // failure) when it does not come up.
  [[nodiscard]] bool start(std::chrono::milliseconds limit = kWorkWait);
  NodeProcess& process() { return *process_; }
  [[nodiscard]] bool started() const { return process_.has_value(); }

  [[nodiscard]] const std::filesystem::path& data_dir() const { return data_dir_; }
  [[nodiscard]] uint16_t p2p_port() const { return p2p_port_; }
  [[nodiscard]] boost::asio::ip::tcp::endpoint rpc() const;
  [[nodiscard]] std::string p2p_text() const;
  std::vector<std::string>& extra() { return extra_; }

  // Every log file of the data directory, in name order, concatenated.
  [[nodiscard]] std::string log_text() const;
  [[nodiscard]] std::string admin_token() const;

  // One request; the body parsed as JSON (nothing on a transport failure or a non-200 answer).
  std::optional<nlohmann::json> get(std::string_view target) const;
  std::optional<nlohmann::json> admin_get(std::string_view target) const;
  std::optional<nlohmann::json> admin_post(std::string_view target, std::string_view body = {});
  std::optional<HttpReply> post(std::string_view target, std::string_view body) const;

  // `/api/status`'s `height` and `tip` (nothing when the node does not answer).
  [[nodiscard]] std::optional<uint64_t> height() const;
  [[nodiscard]] std::optional<std::string> tip() const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path data_dir_;
  std::vector<std::string> extra_;
  std::string p2p_host_;
  uint16_t p2p_port_ = 0;
  uint16_t rpc_port_ = 0;
  std::optional<NodeProcess> process_;
};

// `http_request`, with a connection failure answered as nothing.
std::optional<HttpReply> try_request(const boost::asio::ip::tcp::endpoint& server,
                                     std::string_view method, std::string_view target,
                                     HeaderList headers = {}, std::string_view body = {});

// Whether every node shows the same tip within `limit`.
[[nodiscard]] bool tips_converge(const std::vector<std::unique_ptr<TestNode>>& nodes,
                                 std::chrono::milliseconds limit);

// The localnet address that every test miner pays (a fixed test key's lock).
[[nodiscard]] std::string localnet_test_address();

}  // namespace kzr::node::testing
