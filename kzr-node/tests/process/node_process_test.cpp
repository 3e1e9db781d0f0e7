// The `kzr_node` program as a user meets it: real processes in temporary directories on
// 127.0.0.1, their exit statuses, standard error, log files and HTTP API.
#include "process/node_process.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kzr/core/address.h"
#include "kzr/core/ids.h"
#include "kzr/core/tx.h"
#include "kzr/crypto/hex.h"
#include "kzr/node/node.h"
#include "kzr/storage/queries.h"
#include "support/chain_fixture.h"

namespace kzr::node::testing {
namespace {

namespace fs = std::filesystem;
using boost::asio::ip::tcp;

// Only a hang's bound: a stop joins the miner threads and saves the memory pool and the chain.
constexpr auto kStopLimit = kWorkWait;

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// Position of `part` in `text`, or npos.
size_t position(const std::string& text, std::string_view part) { return text.find(part); }

// The last line of `text` that is not empty.
std::string last_line(const std::string& text) {
  const size_t end = text.find_last_not_of('\n');
  if (end == std::string::npos) return "";
  const size_t start = text.rfind('\n', end);
  const size_t from = start == std::string::npos ? 0 : start + 1;
  return text.substr(from, end + 1 - from);
}

struct Case {
  std::vector<std::string> arguments;
  int status;
  std::string output;  // expected in standard output (status 0) or standard error
};

TEST(NodeProcess, CommandLineEndsWithItsStatusAndCreatesNothing) {
  const std::vector<Case> cases = {
      {{"--help"}, 0, "--mine-threads"},
      {{"--version"}, 0, "kzr-node 0.1.0"},
      {{"--network", "MAINNET"},
       2,
       "MAINNET is disabled in this prototype. Use localnet, devnet or testnet.\n"},
      {{"--network", "Foo"}, 2, "unknown network 'foo'"},
      {{"--max-inbound", "-1"}, 2, "--max-inbound"},
      {{"--mine-threads", "0x10"}, 2, "--mine-threads"},
      {{"--p2p", "localhost:39330"}, 2, "--p2p"},
      {{"--verify-chain=true"}, 2, "--verify-chain"},
      {{"--verify-chain", "--verify-chain"}, 2, "--verify-chain"},
      {{"--name", "a", "--name", "b"}, 2, "--name"},
      {{"--bogus"}, 2, "--bogus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.front() + (c.arguments.size() > 1 ? " " + c.arguments[1] : ""));
    TempDir dir;
    NodeProcess node(dir.path() / "work", c.arguments);
    ASSERT_EQ(node.wait_exit(kWorkWait), c.status);
    const std::string shown = c.status == 0 ? node.standard_output() : node.standard_error();
    EXPECT_TRUE(contains(shown, c.output)) << shown;
    if (c.status == 0) {
      EXPECT_EQ(node.standard_error(), "");
    }
    if (c.arguments.size() > 1 && c.arguments[1] == "MAINNET") {
      EXPECT_EQ(shown, c.output);
    }
    EXPECT_FALSE(fs::exists(dir.path() / "work" / "data"));
  }
}

// The defaults of a first start: data directory, files, listen addresses. The only test on the
// fixed default ports. The localnet ones lie in the range of ephemeral source ports, so an earlier
// connection of another test may hold one for the minute after it closed: each start waits until
// both ports can be bound, and a port that another program takes meanwhile is tried again.
TEST(NodeProcessDefaults, FirstStartCreatesTheDataDirectoryAndListensOnTheDefaults) {
  struct Defaults {
    std::vector<std::string> arguments;
    std::string data_dir, p2p, rpc;
    uint16_t p2p_port, rpc_port;
  };
  const std::vector<Defaults> cases = {
      {{}, "data/localnet", "127.0.0.1:39330", "127.0.0.1:39331", 39330, 39331},
      {{"--network", "devnet"}, "data/devnet", "127.0.0.1:29330", "127.0.0.1:29331", 29330, 29331},
  };
  for (const Defaults& c : cases) {
    SCOPED_TRACE(c.data_dir);
    TempDir dir;
    const fs::path data = dir.path() / c.data_dir;
    std::optional<NodeProcess> node;
    bool up = false;
    for (int attempt = 0; attempt < 3 && !up; ++attempt) {
      node.reset();
      ASSERT_TRUE(wait_until([&] { return port_bindable(c.p2p_port) && port_bindable(c.rpc_port); },
                             kWorkWait))
          << "the default ports stayed taken";
      node.emplace(dir.path(), c.arguments);
      wait_until(
          [&] {
            return !node->running() ||
                   contains(read_logs(data), "RPC listening on http://" + c.rpc);
          },
          kWorkWait);
      up = node->running();
      if (!up) {
        const std::string error = node->standard_error();
        ASSERT_TRUE(contains(error, "cannot listen") || contains(error, "cannot bind RPC"))
            << error;
      }
    }
    ASSERT_TRUE(up) << "the default ports stayed taken";
    for (const char* name : {"logs", "chain.vost", "node_identity.key", "admin.token"}) {
      EXPECT_TRUE(fs::exists(data / name)) << name;
    }
    node->signal(SIGINT);
    EXPECT_EQ(node->wait_exit(kStopLimit), 0);
    const std::string text = read_logs(data);
    EXPECT_TRUE(contains(text, "P2P listening on " + c.p2p)) << text;
  }
}

TEST(NodeProcess, TakenPeerPortEndsWithStatusOneAfterTheNodeOpened) {
  TempDir dir;
  boost::asio::io_context io;
  const tcp::acceptor taken(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = taken.local_endpoint().port();
  NodeProcess node(dir.path(), {"--data-dir", "d", "--p2p", fmt::format("127.0.0.1:{}", port),
                                "--rpc", fmt::format("127.0.0.1:{}", free_port())});
  ASSERT_EQ(node.wait_exit(kWorkWait), 1);
  EXPECT_EQ(node.standard_error(),
            fmt::format("cannot listen on 127.0.0.1:{}: Address already in use\n", port));
  const std::string log = read_logs(dir.path() / "d");
  EXPECT_TRUE(contains(log, "kind=node_started")) << log;
  EXPECT_FALSE(contains(log, "RPC listening"));
}

// Port 0 lets the system pick both ports: the log names the ports really bound, and the API
// answers on its own (a host check against port 0 would refuse every request).
TEST(NodeProcess, PortZeroReportsAndServesThePortsTheSystemPicked) {
  TempDir dir;
  NodeProcess node(dir.path(), {"--data-dir", "d", "--p2p", "127.0.0.1:0", "--rpc", "127.0.0.1:0"});
  const std::string rpc_line = "RPC listening on http://127.0.0.1:";
  std::string log;
  const auto line_written = [&] {
    log = read_logs(dir.path() / "d");
    const size_t at = position(log, rpc_line);
    return at != std::string::npos && log.find('\n', at) != std::string::npos;
  };
  ASSERT_TRUE(wait_until([&] { return !node.running() || line_written(); }, kWorkWait));
  ASSERT_TRUE(node.running()) << node.standard_error();
  const auto rpc_port =
      static_cast<uint16_t>(std::stoul(log.substr(position(log, rpc_line) + rpc_line.size())));
  ASSERT_NE(rpc_port, 0);

  const auto reply = try_request(
      tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), rpc_port), "GET", "/api/network");
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200u) << reply->body;
  const auto p2p_port = nlohmann::json::parse(reply->body).at("p2p_port").get<uint16_t>();
  EXPECT_NE(p2p_port, 0);
  EXPECT_TRUE(contains(log, fmt::format("P2P listening on 127.0.0.1:{}", p2p_port))) << log;
  node.signal(SIGINT);
  EXPECT_EQ(node.wait_exit(kStopLimit), 0);
}

TEST(NodeProcess, MineToAnotherNetworkEndsWithStatusOne) {
  TempDir dir;
  const core::Lock lock = test_lock();
  const std::string testnet = core::format_address(
      core::Address{.kind = lock.kind, .hash = lock.hash, .network = core::Network::Testnet});
  NodeProcess process(
      dir.path(), {"--data-dir", "d", "--p2p", fmt::format("127.0.0.1:{}", free_port()), "--rpc",
                   fmt::format("127.0.0.1:{}", free_port()), "--mine-to", testnet});
  ASSERT_EQ(process.wait_exit(kWorkWait), 1);
  EXPECT_EQ(process.standard_error(),
            "invalid --mine-to address: address belongs to network testnet, expected localnet\n");
}

// SIGINT while two miner threads run: the orderly stop, a second SIGINT during it changing
// nothing, no record after its last line; the chain it left verifies at the next start,
// which then serves.
TEST(NodeProcess, SigintStopsAMiningNodeCleanlyAndTheChainVerifies) {
  TempDir dir;
  TestNode node(dir.path(), {"--mine-to", localnet_test_address(), "--mine-threads", "2"});
  ASSERT_TRUE(node.start());
  ASSERT_TRUE(wait_until([&] { return node.height().value_or(0) >= 2; }, kWorkWait));
  node.process().signal(SIGINT);
  node.process().signal(SIGINT);
  ASSERT_EQ(node.process().wait_exit(kStopLimit), 0) << node.process().standard_error();
  const std::string log = node.log_text();
  const size_t saved = position(log, "mempool saved (");
  ASSERT_NE(saved, std::string::npos) << log;
  EXPECT_NE(log.find("node stopped cleanly", saved), std::string::npos);
  EXPECT_TRUE(contains(last_line(log), "node stopped cleanly")) << log;

  // The stop saved the tip; the next start replays it all before serving.
  node.extra() = {"--verify-chain"};
  ASSERT_TRUE(node.start());
  const uint64_t height = node.height().value_or(0);
  EXPECT_GE(height, 2U);
  EXPECT_TRUE(contains(node.log_text(), fmt::format("chain verified up to height {}", height)));
  node.process().signal(SIGTERM);
  EXPECT_EQ(node.process().wait_exit(kStopLimit), 0);
}

// A stored chain that does not replay ends the start with status 3, before the peer listener or
// the HTTP API exists: a block that breaks a rule, and a store that disagrees with its blocks.
TEST(NodeProcess, VerifyChainOnADamagedChainEndsWithStatusThree) {
  struct Damage {
    std::string name;
    std::function<void(storage::ChainStore&, const core::Block& second)> apply;
    std::string logged;
  };
  const std::vector<Damage> cases = {
      {"a block that breaks a rule",
       [](storage::ChainStore& store, const core::Block& second) {
         core::Block changed = second;
         ++changed.txs.front().outputs.front().value;
         storage::testing::overwrite_block(store, core::block_hash(second.header), changed);
       },
       "chain verification FAILED at height 2: merkle root mismatch"},
      {"a supply one atom high",
       [](storage::ChainStore& store, const core::Block&) {
         const auto tip = storage::chain_tip(store);
         ASSERT_TRUE(tip.has_value());
         storage::testing::overwrite_supply(store, tip->supply + 1);
       },
       "chain verification error: corrupt record: supply mismatch on re-verification"},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      fs::create_directories(dir.path() / "d");
      const auto store = storage::testing::open_test_store(dir.path() / "d" / kChainFile);
      ASSERT_NE(store, nullptr);
      storage::testing::ChainBuilder builder(*store);
      builder.extend();
      const core::Block second = builder.extend();
      c.apply(*store, second);
    }
    NodeProcess node(dir.path(),
                     {"--data-dir", "d", "--p2p", fmt::format("127.0.0.1:{}", free_port()), "--rpc",
                      fmt::format("127.0.0.1:{}", free_port()), "--verify-chain"});
    ASSERT_EQ(node.wait_exit(kWorkWait), 3) << node.standard_error();
    const std::string log = read_logs(dir.path() / "d");
    EXPECT_TRUE(contains(log, c.logged)) << log;
    EXPECT_FALSE(contains(log, "chain verified up to height"));
    EXPECT_FALSE(contains(log, "P2P listening"));
    EXPECT_FALSE(contains(log, "RPC listening"));
  }
}

// The bound peer listener is announced once, with its address as the data.
TEST(NodeProcess, PeerListenerIsRecordedAsAnEvent) {
  TempDir dir;
  TestNode node(dir.path());
  ASSERT_TRUE(node.start());
  const auto answer = node.admin_get("/admin/events?kind=p2p_listening");
  ASSERT_TRUE(answer.has_value());
  const nlohmann::json& events = (*answer)["events"];
  ASSERT_EQ(events.size(), 1U) << answer->dump();
  EXPECT_EQ(events[0]["level"], "info");
  EXPECT_EQ(events[0]["message"], "P2P listening on " + node.p2p_text());
  EXPECT_EQ(events[0]["data"], nlohmann::json({{"addr", node.p2p_text()}}));
  node.process().signal(SIGTERM);
  EXPECT_EQ(node.process().wait_exit(kStopLimit), 0);
}

// More wrong tokens from one local client than the event log holds: every earlier event stays,
// the refusals add at most one event per second, and once the last window's count is flushed the
// events account for every refusal.
TEST(NodeProcess, AWrongTokenFloodKeepsTheEventLogAndCountsEveryRefusal) {
  TempDir dir;
  TestNode node(dir.path());
  ASSERT_TRUE(node.start());
  const auto before = node.admin_get("/admin/events?limit=5000");
  ASSERT_TRUE(before.has_value());
  const nlohmann::json earlier = (*before)["events"];
  ASSERT_FALSE(earlier.empty());

  constexpr uint64_t kRefusals = 6000;  // the log holds 5000
  constexpr uint64_t kBatch = 200;
  const std::string request = request_text(
      "GET", "/admin/mining", {{"host", host_of(node.rpc())}, {"authorization", "Bearer wrong"}});
  std::string batch;
  for (uint64_t i = 0; i < kBatch; ++i) batch += request;
  const auto started = std::chrono::steady_clock::now();
  HttpConnection connection(node.rpc());
  for (uint64_t sent = 0; sent < kRefusals; sent += kBatch) {
    ASSERT_TRUE(connection.send(batch));
    for (uint64_t i = 0; i < kBatch; ++i) {
      const auto reply = connection.read_reply();
      ASSERT_TRUE(reply.has_value()) << "refusal " << sent + i;
      ASSERT_EQ(reply->status, 401U);
    }
  }

  nlohmann::json refused;
  uint64_t counted = 0;
  const auto count_refusals = [&] {
    const auto answer = node.admin_get("/admin/events?kind=admin_auth_failed&limit=5000");
    if (!answer) return false;
    refused = (*answer)["events"];
    counted = 0;
    for (const nlohmann::json& event : refused) {
      const nlohmann::json& data = event["data"];
      counted += data.contains("failures") ? data["failures"].get<uint64_t>() : 1;
    }
    return counted >= kRefusals;
  };
  // The node flushes every second: the last count arrives within two on a quiet machine.
  EXPECT_TRUE(wait_until(count_refusals, kWorkWait));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(counted, kRefusals);
  EXPECT_LE(
      refused.size(),
      static_cast<size_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()) + 1)
      << refused.dump();

  const auto after = node.admin_get("/admin/events?limit=5000");
  ASSERT_TRUE(after.has_value());
  const nlohmann::json& kept = (*after)["events"];
  ASSERT_GE(kept.size(), earlier.size());
  for (size_t i = 0; i < earlier.size(); ++i) EXPECT_EQ(kept[i], earlier[i]) << i;
  node.process().signal(SIGTERM);
  EXPECT_EQ(node.process().wait_exit(kStopLimit), 0);
}

// The administrative shutdown request stops the node the same way, an open event stream
// notwithstanding.
TEST(NodeProcess, AdminShutdownStopsTheNodeWithAnEventStreamOpen) {
  TempDir dir;
  TestNode node(dir.path(), {"--mine-to", localnet_test_address(), "--mine-threads", "2"});
  ASSERT_TRUE(node.start());
  HttpConnection stream(node.rpc());
  ASSERT_TRUE(
      stream.send(request_text("GET", "/api/events/stream", {{"host", host_of(node.rpc())}})));
  const auto head = stream.read_head();
  ASSERT_TRUE(head && head->status == 200);
  ASSERT_TRUE(wait_until([&] { return node.height().value_or(0) >= 1; }, kWorkWait));

  const auto answer = node.admin_post("/admin/shutdown");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, nlohmann::json({{"ok", true}}));
  ASSERT_EQ(node.process().wait_exit(kStopLimit), 0) << node.process().standard_error();
  EXPECT_TRUE(stream.read_rest().has_value()) << "the event stream was not ended";
  const std::string log = node.log_text();
  const size_t saved = position(log, "mempool saved (");
  ASSERT_NE(saved, std::string::npos) << log;
  EXPECT_NE(log.find("node stopped cleanly", saved), std::string::npos);
  EXPECT_TRUE(contains(log, "shutdown requested via admin API"));
}

std::string tx_body(const core::Transaction& tx) {
  return nlohmann::json{{"hex", crypto::to_hex(core::encode_tx(tx))}}.dump();
}

// Submits `tx`; its txid when the node answered `accepted`.
std::optional<std::string> submit(const TestNode& node, const core::Transaction& tx) {
  const auto reply = node.post("/api/tx", tx_body(tx));
  if (!reply || reply->status != 200) return std::nullopt;
  const auto answer = nlohmann::json::parse(reply->body, nullptr, false);
  if (!answer.is_object() || answer.value("accepted", false) != true) return std::nullopt;
  return answer["txid"].get<std::string>();
}

// The genesis treasury fanned out, then each output spent on its own: `count` + 1 transactions.
std::vector<core::Transaction> spends(size_t count) {
  std::vector<core::Transaction> txs = {fan_out(count, 1'000'000'000)};
  for (const Spendable& coin : coins_of(txs.front())) {
    txs.push_back(signed_spend(std::span(&coin, 1), {pay_test(900'000'000)}));
  }
  return txs;
}

bool confirmed_or_pending(const TestNode& node, const std::string& txid) {
  const auto tx = node.get("/api/tx/" + txid);
  if (tx && (*tx)["status"] == "confirmed") return true;
  const auto reply = try_request(node.rpc(), "GET", "/api/mempool");
  return reply && reply->status == 200 && contains(reply->body, txid);
}

// SIGKILL at a seeded random moment while mining: after a restart every block the node had
// announced as connected is on the main chain, and every transaction it had answered `accepted`
// is confirmed or back in the memory pool.
TEST(NodeProcess, SigkillWhileMiningLosesNothingAccepted) {
  const auto seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  std::mt19937 random(seed);
  TempDir dir;
  TestNode node(dir.path(), {"--mine-to", localnet_test_address()});
  ASSERT_TRUE(node.start());
  ASSERT_TRUE(wait_until([&] { return node.height().value_or(0) >= 1; }, kWorkWait));

  std::vector<std::string> accepted;
  const std::vector<core::Transaction> txs = spends(6);
  const size_t kill_after = std::uniform_int_distribution<size_t>(1, txs.size())(random);
  for (size_t i = 0; i < kill_after; ++i) {
    const auto txid = submit(node, txs[i]);
    ASSERT_TRUE(txid.has_value()) << "transaction " << i;
    accepted.push_back(*txid);
  }
  std::set<std::string> blocks;
  if (const auto events = node.admin_get("/admin/events?kind=block_connected&limit=5000")) {
    for (const auto& event : (*events)["events"]) blocks.insert(event["data"]["hash"]);
  }
  ASSERT_FALSE(blocks.empty());
  // The moment of the kill: a seeded pause while the miner keeps going.
  std::this_thread::sleep_for(
      std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 500)(random)));
  node.process().signal(SIGKILL);
  ASSERT_EQ(node.process().wait_exit(kStopLimit), 128 + SIGKILL);

  node.extra() = {};
  ASSERT_TRUE(node.start());
  for (const std::string& hash : blocks) {
    const auto block = node.get("/api/block/" + hash);
    ASSERT_TRUE(block.has_value()) << hash;
    EXPECT_EQ((*block)["main_chain"], true) << hash;
  }
  for (const std::string& txid : accepted) {
    EXPECT_TRUE(confirmed_or_pending(node, txid)) << txid;
  }
  node.process().signal(SIGINT);
  EXPECT_EQ(node.process().wait_exit(kStopLimit), 0);
}

// With mining stopped before the submissions, every accepted transaction waits in the memory
// pool; after SIGKILL the restart restores them all from the saved files.
TEST(NodeProcess, SigkillKeepsTheMemoryPool) {
  TempDir dir;
  TestNode node(dir.path(), {"--mine-to", localnet_test_address()});
  ASSERT_TRUE(node.start());
  ASSERT_TRUE(wait_until([&] { return node.height().value_or(0) >= 1; }, kWorkWait));
  ASSERT_TRUE(node.admin_post("/admin/mining/stop").has_value());
  const std::vector<core::Transaction> txs = spends(3);
  for (const core::Transaction& tx : txs) ASSERT_TRUE(submit(node, tx).has_value());
  node.process().signal(SIGKILL);
  ASSERT_EQ(node.process().wait_exit(kStopLimit), 128 + SIGKILL);

  node.extra() = {};
  ASSERT_TRUE(node.start());
  const std::string k = std::to_string(txs.size());
  EXPECT_TRUE(contains(node.log_text(), k + " of " + k + " saved mempool transaction(s) restored"))
      << node.log_text();
  for (const core::Transaction& tx : txs) {
    EXPECT_TRUE(confirmed_or_pending(node, core::txid(tx).to_hex()));
  }
  node.process().signal(SIGINT);
  EXPECT_EQ(node.process().wait_exit(kStopLimit), 0);
}

}  // namespace
}  // namespace kzr::node::testing
