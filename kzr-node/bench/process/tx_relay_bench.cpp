// Three real `kzr_node` processes on 127.0.0.1, none mining, and a burst of transactions posted
// to one of them: how fast node X admits them over its HTTP API, how long its peers Y and Z take
// to hold the same memory pool, and what the relay costs (messages, misbehaviour points, bans,
// links dropped).
//
// Setup (not timed): a localnet chain of a few blocks confirming fan-out transactions that pay
// the test key (the genesis tranche split into ceil(N / 1000) coins, each coin split again into
// up to 1000 outputs), stored in the three data directories before the nodes start; N spends of
// one of those outputs each to one output (7342 bytes), signed on every core, and their request
// texts. Mesh: X starts first, then Y with `--peer` X, then Z with `--peer` X `--peer` Y. Line
// X-Y-Z: X and Z start with `--max-outbound 0`, then Y with `--peer` X `--peer` Z, so that X and
// Z, which learn of each other through Y, never connect. Posting starts once every node shows
// its expected peer count.
//
// Scenarios (N, posting connections, pace):
//   BM_TxRelayMesh16     mesh, 3,000 as fast as X answers, over 16 connections;
//   BM_TxRelayMesh1      mesh, 3,000 as fast as X answers, over one connection;
//   BM_TxRelayLinePaced  line, 8,000 at 1,000 a second, over 16 connections;
//   BM_TxRelayMeshFull   mesh, 10,000 as fast as X answers, over 16 connections: X's pool fills
//                        (64 MiB, some 9,100 of these) and its "mempool full" refusals are
//                        expected.
// Each connection is one keep-alive connection posting `POST /api/tx` requests one after the
// other; a paced run posts transaction i no earlier than i / rate seconds after the start.
//
// Counters: accepted, refused_mempool_full, refused_other (the texts of the other refusals go to
// stderr; X refusing a transaction for any reason but "mempool full" means a broken setup and
// ends the run); admission_tx_per_s = accepted / T_post, T_post from the first post to the last
// answer; T_settle_ms from the last answer until Y's and Z's pools hold the same transactions as
// X's (settled = 1) or until the bound (settled = 0, and the pools as they were then); pool_X,
// pool_Y, pool_Z; for each node misbehaviour_* (`peer_misbehaviour` events), bans_*
// (`peer_banned`), disconnects_* (`peer_disconnected`; each count at most 5000, the event log's
// capacity) and peers_* (its peer count at the end); links_kept = 1 when every node ends with the
// peers it started with and no link was dropped; T_first_ban_ms, from the first post to the first
// "banned for 24h" line of the three logs (only when there is one); msgs_out, the sum of `msgs_out`
// over every peer row of the three nodes' `/admin/peers` (sampled every 100 ms from the first post
// to the end, so that a link dropped meanwhile counts with what it had sent), and
// msgs_per_relayed_tx, msgs_out over the transactions that reached Y and Z. The iteration time is
// T_post + T_settle. Each scenario prints one line of these figures, and the misbehaviour reasons,
// to stderr.
//
// Environment: KZR_TX_COUNT sets N for every scenario; KZR_TX_RATE the paced scenario's posts per
// second (default 1000); KZR_TX_SETTLE_S the bound on settling (default 60 s); KZR_TX_LOGS names
// a directory that keeps each scenario's node logs. With KZR_BENCH_SMOKE=1 every scenario posts
// 36 transactions and the bound is 20 s.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "kzr/crypto/hex.h"
#include "kzr/storage/queries.h"
#include "process_support.h"
#include "support/http_client.h"

namespace kzr::node::bench {
namespace {

using testing::HttpConnection;
using testing::HttpReply;
using testing::TestNode;

constexpr size_t kOutputsPerCoin = core::kMaxTxOutputs;
// A coin's fan-out of 1000 outputs is some 64 KB: 32 of them stay well within a block.
constexpr size_t kFanOutsPerBlock = 32;
// Left to the fan-outs as fee, so that no output value is ever zero.
constexpr uint64_t kFanOutFee = 1'000'000;
// Above the minimum relay fee of a 7342-byte spend (7342 atoms at 1000 per 1000 bytes).
constexpr uint64_t kSpendFee = 20'000;
constexpr size_t kSmokeCount = 36;

size_t tx_count(size_t fallback) {
  if (smoke()) return kSmokeCount;
  return static_cast<size_t>(env_number("KZR_TX_COUNT", static_cast<double>(fallback)));
}

std::chrono::milliseconds settle_bound() {
  const double seconds = smoke() ? 20 : env_number("KZR_TX_SETTLE_S", 60);
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1e3));
}

struct Scenario {
  const char* name = "";
  bool line = false;  // X-Y-Z in a line (X and Z not connected) instead of a mesh
  size_t count = 0;
  size_t connections = 16;
  double rate = 0;  // posts per second; 0: each connection posts as soon as it has its answer
};

// The largest N of the scenarios: one chain and one set of spends serve them all.
size_t largest_count() { return tx_count(10'000); }

// The chain every node starts with, and the request bodies of the spends of its outputs.
struct Funding {
  MinedChain chain;
  std::vector<std::string> bodies;  // `{"hex": ...}` for `POST /api/tx`
  size_t tx_bytes = 0;
};

struct FundedTx {
  core::Transaction tx;
  uint64_t fee = 0;
};

// Blocks on genesis, one per entry of `blocks`, each confirming its transactions and mined on
// `threads` threads.
MinedChain mine_blocks(const std::vector<std::vector<FundedTx>>& blocks, size_t threads) {
  MinedChain chain;
  const auto store = storage::testing::open_memory_test_store();
  require(store != nullptr, "builder store");
  storage::testing::ChainBuilder builder(*store);
  for (const auto& txs : blocks) {
    const auto tip = storage::chain_tip(*store);
    require(tip.has_value(), "tip");
    storage::testing::BuildOptions options;
    options.mined = false;
    std::vector<core::Transaction> confirmed;
    for (const FundedTx& funded : txs) {
      options.fees += funded.fee;
      confirmed.push_back(funded.tx);
    }
    mine_onto(*store, builder.build(tip->hash, std::move(confirmed), options), threads, chain);
  }
  return chain;
}

Funding make_funding(size_t count) {
  const size_t threads = parallel_width();
  const size_t coins = (count + kOutputsPerCoin - 1) / kOutputsPerCoin;
  const size_t per_coin = (count + coins - 1) / coins;
  const uint64_t tranche = storage::testing::treasury_tranche0().out.value;
  const uint64_t coin_value = (tranche - kFanOutFee) / coins;
  const uint64_t output_value = (coin_value - kFanOutFee) / per_coin;

  const core::Transaction split = testing::fan_out(coins, coin_value);
  std::vector<std::vector<FundedTx>> blocks = {{{split, tranche - coins * coin_value}}};
  const std::vector<testing::Spendable> split_coins = testing::coins_of(split);
  std::vector<testing::Spendable> outputs;
  for (size_t c = 0; c < split_coins.size(); ++c) {
    if (c % kFanOutsPerBlock == 0) blocks.emplace_back();
    core::Transaction fan =
        testing::signed_spend(std::span(&split_coins[c], 1),
                              std::vector<core::TxOut>(per_coin, testing::pay_test(output_value)));
    const std::vector<testing::Spendable> made = testing::coins_of(fan);
    outputs.insert(outputs.end(), made.begin(), made.end());
    blocks.back().push_back({std::move(fan), coin_value - per_coin * output_value});
  }
  outputs.resize(count);

  Funding funding;
  funding.chain = mine_blocks(blocks, threads);
  funding.bodies.resize(count);
  std::atomic<size_t> next{0};
  std::atomic<size_t> tx_bytes{0};
  std::vector<std::thread> signers;
  for (size_t t = 0; t < threads; ++t) {
    signers.emplace_back([&] {
      for (size_t i = next++; i < count; i = next++) {
        const core::Transaction spend = testing::signed_spend(
            std::span(&outputs[i], 1), {testing::pay_test(outputs[i].out.value - kSpendFee)});
        const std::vector<uint8_t> bytes = core::encode_tx(spend);
        tx_bytes = bytes.size();
        funding.bodies[i] = nlohmann::json{{"hex", crypto::to_hex(bytes)}}.dump();
      }
    });
  }
  for (std::thread& signer : signers) signer.join();
  funding.tx_bytes = tx_bytes;
  return funding;
}

const Funding& funding() {
  static const Funding prepared = make_funding(largest_count());
  return prepared;
}

// One keep-alive connection to a node's HTTP API, opened again when the node closed it.
class Poster {
 public:
  explicit Poster(boost::asio::ip::tcp::endpoint server) : server_(server) {}

  struct Answer {
    std::optional<HttpReply> reply;
    bool resent = false;  // the first connection failed: the node may have had the request
  };

  Answer post(const std::string& request) {
    Answer answer;
    for (int attempt = 0; attempt < 2 && !answer.reply; ++attempt) {
      answer.resent = attempt > 0;
      try {
        if (!connection_) connection_ = std::make_unique<HttpConnection>(server_);
      } catch (const std::exception&) {
        continue;
      }
      if (connection_->send(request)) answer.reply = connection_->read_reply();
      if (!answer.reply || answer.reply->header("connection") == "close") connection_.reset();
    }
    return answer;
  }

 private:
  boost::asio::ip::tcp::endpoint server_;
  std::unique_ptr<HttpConnection> connection_;
};

struct Posting {
  size_t accepted = 0;
  size_t mempool_full = 0;
  size_t refused_other = 0;
  bool tx_refused = false;  // a refusal of the transaction itself, but "mempool full"
  std::map<std::string, size_t> reasons;
  double seconds = 0;
  SteadyClock::time_point finished;  // the last answer
  double started_at = 0;  // UTC seconds since midnight, as the nodes' logs stamp their lines
};

double utc_seconds_of_day(std::chrono::system_clock::time_point at) {
  const double since_epoch = std::chrono::duration<double>(at.time_since_epoch()).count();
  return std::fmod(since_epoch, 86'400.0);
}

// Posts the first `count` prepared spends to `node` over `connections` connections, at `rate`
// posts per second (0: unpaced).
Posting post_all(const TestNode& node, size_t count, size_t connections, double rate) {
  const auto server = node.rpc();
  const testing::HeaderList headers = {{"host", testing::host_of(server)},
                                       {"content-type", "application/json"}};
  std::vector<std::string> requests;
  requests.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    requests.push_back(testing::request_text("POST", "/api/tx", headers, funding().bodies[i]));
  }

  Posting posting;
  std::mutex mutex;
  std::atomic<size_t> next{0};
  const auto start = SteadyClock::now();
  posting.started_at = utc_seconds_of_day(std::chrono::system_clock::now());
  std::vector<std::thread> posters;
  for (size_t c = 0; c < connections; ++c) {
    posters.emplace_back([&] {
      Poster poster(server);
      for (size_t i = next++; i < count; i = next++) {
        if (rate > 0) {
          std::this_thread::sleep_until(
              start + std::chrono::duration_cast<SteadyClock::duration>(
                          std::chrono::duration<double>(static_cast<double>(i) / rate)));
        }
        const Poster::Answer answer = poster.post(requests[i]);
        const auto answered = SteadyClock::now();
        std::string error;
        unsigned status = 0;
        if (answer.reply) {
          status = answer.reply->status;
          const auto body = nlohmann::json::parse(answer.reply->body, nullptr, false);
          if (body.is_object()) error = body.value("error", "");
        }
        const std::lock_guard lock(mutex);
        posting.finished = std::max(posting.finished, answered);
        if (status == 200 || (answer.resent && error == "already in mempool")) {
          ++posting.accepted;
        } else if (status == 400 && error == "mempool full") {
          ++posting.mempool_full;
        } else {
          ++posting.refused_other;
          posting.tx_refused = posting.tx_refused || status == 400;
          ++posting.reasons[answer.reply ? fmt::format("HTTP {} {}", status, error) : "no answer"];
        }
      }
    });
  }
  for (std::thread& poster : posters) poster.join();
  posting.seconds = std::chrono::duration<double>(posting.finished - start).count();
  return posting;
}

size_t pool_size(const TestNode& node) {
  const auto status = node.get("/api/status");
  return status ? (*status)["mempool_txs"].get<size_t>() : 0;
}

std::optional<std::vector<std::string>> pool_txids(const TestNode& node) {
  const auto pool = node.get("/api/mempool");
  if (!pool) return std::nullopt;
  std::vector<std::string> txids;
  for (const auto& row : (*pool)["txs"]) txids.push_back(row["txid"].get<std::string>());
  std::sort(txids.begin(), txids.end());
  return txids;
}

// Whether Y's and Z's pools hold what X's holds: the sizes first, the txids once they agree.
bool pools_agree(const TestNode& x, const TestNode& y, const TestNode& z) {
  const size_t size = pool_size(x);
  if (pool_size(y) != size || pool_size(z) != size) return false;
  const auto in_x = pool_txids(x);
  return in_x && pool_txids(y) == in_x && pool_txids(z) == in_x;
}

size_t peer_count(const TestNode& node) {
  const auto network = node.get("/api/network");
  return network ? (*network)["peer_count"].get<size_t>() : 0;
}

// The `msgs_out` of every peer row the nodes' `/admin/peers` showed, sampled every 100 ms on a
// thread of its own from construction to `stop`: a link dropped meanwhile still counts, with
// what it had sent at its last sample.
class MessageWatch {
 public:
  explicit MessageWatch(std::vector<const TestNode*> nodes)
      : nodes_(std::move(nodes)), seen_(nodes_.size()), sampler_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            sample();
            std::unique_lock lock(mutex_);
            std::ignore = wake_.wait_for(lock, stop, 100ms, [] { return false; });
          }
        }) {}

  // Ends the sampling thread and takes one last sample.
  void stop() {
    sampler_.request_stop();
    if (sampler_.joinable()) sampler_.join();
    sample();
  }

  // Messages node `index` sent to all the peers it has shown.
  [[nodiscard]] uint64_t messages_out(size_t index) const {
    const std::lock_guard lock(mutex_);
    uint64_t total = 0;
    for (const auto& [peer, sent] : seen_[index]) total += sent;
    return total;
  }

 private:
  void sample() {
    for (size_t n = 0; n < nodes_.size(); ++n) {
      const auto peers = nodes_[n]->admin_get("/admin/peers");
      if (!peers) continue;
      const std::lock_guard lock(mutex_);
      for (const auto& row : (*peers)["peers"]) {
        uint64_t& sent = seen_[n][row["id"].get<uint64_t>()];
        sent = std::max(sent, row["msgs_out"].get<uint64_t>());
      }
    }
  }

  const std::vector<const TestNode*> nodes_;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::vector<std::map<uint64_t, uint64_t>> seen_;  // per node: peer id -> messages sent
  std::jthread sampler_;                            // last: it starts once the rest is built
};

struct NodeFigures {
  size_t pool = 0;
  size_t misbehaviour = 0;
  size_t bans = 0;
  size_t disconnects = 0;
  size_t peers = 0;
  uint64_t msgs_out = 0;
};

void run_scenario(benchmark::State& state, Scenario scenario) {
  scenario.count = tx_count(scenario.count);
  if (scenario.rate > 0) scenario.rate = env_number("KZR_TX_RATE", scenario.rate);
  const Funding& funds = funding();
  require(scenario.count <= funds.bodies.size(), "enough prepared spends");
  const std::array<size_t, 3> expected_peers =
      scenario.line ? std::array<size_t, 3>{1, 2, 1} : std::array<size_t, 3>{2, 2, 2};
  constexpr std::array<const char*, 3> kNames = {"X", "Y", "Z"};

  Posting posting;
  double t_settle = 0;
  bool settled = false;
  std::array<NodeFigures, 3> figures{};
  std::map<std::string, size_t> misbehaviour_reasons;
  double first_ban = -1;  // seconds from the first post to the first ban logged; -1: none
  for (auto _ : state) {
    const testing::TempDir dir;
    // In the line only Y dials: a node learns its peers' peers, and X and Z would dial each
    // other within seconds.
    const std::vector<std::string> no_dials = scenario.line
                                                  ? std::vector<std::string>{"--max-outbound", "0"}
                                                  : std::vector<std::string>{};
    TestNode x(dir.path() / "x", no_dials);
    TestNode y(dir.path() / "y");
    TestNode z(dir.path() / "z", no_dials);
    const std::array<TestNode*, 3> nodes = {&x, &y, &z};
    for (TestNode* node : nodes) store_chain(*node, funds.chain);
    require(x.start(120s), "node X");
    if (scenario.line) {
      require(z.start(120s), "node Z");
      y.extra() = {"--peer", x.p2p_text(), "--peer", z.p2p_text()};
      require(y.start(120s), "node Y");
    } else {
      y.extra() = {"--peer", x.p2p_text()};
      require(y.start(120s), "node Y");
      z.extra() = {"--peer", x.p2p_text(), "--peer", y.p2p_text()};
      require(z.start(120s), "node Z");
    }
    require(testing::wait_until(
                [&] {
                  for (size_t n = 0; n < nodes.size(); ++n) {
                    if (peer_count(*nodes[n]) != expected_peers[n]) return false;
                  }
                  return true;
                },
                120s),
            "every node with its peers");

    MessageWatch watch({&x, &y, &z});
    posting = post_all(x, scenario.count, scenario.connections, scenario.rate);
    for (const auto& [reason, times] : posting.reasons) {
      std::fprintf(stderr, "%s: X refused %zu: %s\n", scenario.name, times, reason.c_str());
    }
    require(!posting.tx_refused, "X refusing none of the transactions but for a full pool");
    require(x.process().running(), "node X running after the posting");
    require(posting.accepted > 0 && pool_size(x) == posting.accepted,
            "X's pool holding what it accepted");

    settled = testing::wait_until([&] { return pools_agree(x, y, z); }, settle_bound());
    t_settle = seconds_since(posting.finished);

    watch.stop();
    for (size_t n = 0; n < nodes.size(); ++n) {
      const TestNode& node = *nodes[n];
      NodeFigures& figure = figures[n];
      figure.pool = pool_size(node);
      const nlohmann::json misbehaviour = events_of(node, "peer_misbehaviour");
      figure.misbehaviour = misbehaviour.size();
      for (const auto& event : misbehaviour) {
        // "peer 3: rate limit exceeded (+20)": the reason without the peer.
        const std::string message = event["message"].get<std::string>();
        const size_t colon = message.find(": ");
        ++misbehaviour_reasons[fmt::format(
            "{} penalised a peer: {}", kNames[n],
            colon == std::string::npos ? message : message.substr(colon + 2))];
      }
      figure.bans = events_of(node, "peer_banned").size();
      figure.disconnects = events_of(node, "peer_disconnected").size();
      figure.peers = peer_count(node);
      figure.msgs_out = watch.messages_out(n);
    }
    for (TestNode* node : nodes) stop(*node);
    first_ban = -1;
    for (const TestNode* node : nodes) {
      const auto banned = logged_at(node->log_text(), "banned for 24h");
      if (!banned) continue;
      const double after = std::fmod(*banned - posting.started_at + 86'400.0, 86'400.0);
      first_ban = first_ban < 0 ? after : std::min(first_ban, after);
    }
    if (const char* keep = std::getenv("KZR_TX_LOGS")) {
      for (size_t n = 0; n < nodes.size(); ++n) {
        std::ofstream(fmt::format("{}/{}-{}.log", keep, scenario.name, kNames[n]))
            << nodes[n]->log_text();
      }
    }
    state.SetIterationTime(posting.seconds + t_settle);
  }

  bool links_kept = true;
  uint64_t msgs_out = 0;
  for (size_t n = 0; n < figures.size(); ++n) {
    links_kept = links_kept && figures[n].peers == expected_peers[n] && figures[n].disconnects == 0;
    msgs_out += figures[n].msgs_out;
  }
  const size_t relayed = figures[1].pool + figures[2].pool;
  const double admission = static_cast<double>(posting.accepted) / posting.seconds;
  const double per_relayed =
      static_cast<double>(msgs_out) / static_cast<double>(std::max<size_t>(relayed, 1));

  auto& counters = state.counters;
  counters["posted"] = static_cast<double>(scenario.count);
  counters["connections"] = static_cast<double>(scenario.connections);
  counters["rate_per_s"] = scenario.rate;
  counters["tx_bytes"] = static_cast<double>(funds.tx_bytes);
  counters["accepted"] = static_cast<double>(posting.accepted);
  counters["refused_mempool_full"] = static_cast<double>(posting.mempool_full);
  counters["refused_other"] = static_cast<double>(posting.refused_other);
  counters["T_post_ms"] = posting.seconds * 1e3;
  counters["admission_tx_per_s"] = admission;
  counters["T_settle_ms"] = t_settle * 1e3;
  counters["settled"] = settled ? 1 : 0;
  for (size_t n = 0; n < figures.size(); ++n) {
    const std::string name = kNames[n];
    counters["pool_" + name] = static_cast<double>(figures[n].pool);
    counters["misbehaviour_" + name] = static_cast<double>(figures[n].misbehaviour);
    counters["bans_" + name] = static_cast<double>(figures[n].bans);
    counters["disconnects_" + name] = static_cast<double>(figures[n].disconnects);
    counters["peers_" + name] = static_cast<double>(figures[n].peers);
  }
  counters["links_kept"] = links_kept ? 1 : 0;
  if (first_ban >= 0) counters["T_first_ban_ms"] = first_ban * 1e3;
  counters["msgs_out"] = static_cast<double>(msgs_out);
  counters["msgs_per_relayed_tx"] = per_relayed;

  std::string line = fmt::format("{}: posted {} over {} connection(s)", scenario.name,
                                 scenario.count, scenario.connections);
  if (scenario.rate > 0) line += fmt::format(" at {:.0f}/s", scenario.rate);
  line += fmt::format(
      "; X accepted {} in {:.2f} s ({:.0f}/s), {} mempool full, {} other refusals; {} after "
      "{:.2f} s",
      posting.accepted, posting.seconds, admission, posting.mempool_full, posting.refused_other,
      settled ? "settled" : "NOT settled", t_settle);
  for (size_t n = 0; n < figures.size(); ++n) {
    line += fmt::format("; {}: pool {}, misbehaviour {}, bans {}, disconnects {}, peers {}",
                        kNames[n], figures[n].pool, figures[n].misbehaviour, figures[n].bans,
                        figures[n].disconnects, figures[n].peers);
  }
  line += fmt::format("; links {}", links_kept ? "kept" : "LOST");
  if (first_ban >= 0) line += fmt::format("; first ban {:.2f} s after the first post", first_ban);
  line += fmt::format("; {} messages out, {:.2f} per relayed tx\n", msgs_out, per_relayed);
  std::fputs(line.c_str(), stderr);
  for (const auto& [reason, times] : misbehaviour_reasons) {
    std::fprintf(stderr, "%s: %zu x %s\n", scenario.name, times, reason.c_str());
  }
}

void BM_TxRelayMesh16(benchmark::State& state) {
  run_scenario(state, {.name = "mesh16", .line = false, .count = 3'000, .connections = 16});
}
BENCHMARK(BM_TxRelayMesh16)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_TxRelayMesh1(benchmark::State& state) {
  run_scenario(state, {.name = "mesh1", .line = false, .count = 3'000, .connections = 1});
}
BENCHMARK(BM_TxRelayMesh1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_TxRelayLinePaced(benchmark::State& state) {
  run_scenario(
      state,
      {.name = "line-paced", .line = true, .count = 8'000, .connections = 16, .rate = 1'000});
}
BENCHMARK(BM_TxRelayLinePaced)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_TxRelayMeshFull(benchmark::State& state) {
  run_scenario(state, {.name = "mesh-full", .line = false, .count = 10'000, .connections = 16});
}
BENCHMARK(BM_TxRelayMeshFull)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kzr::node::bench
