// Two real `kzr_node` processes on 127.0.0.1: how fast one syncs a chain from the other, and how
// fast `--verify-chain` replays it, end to end (process start, the RandomX cache of the genesis
// seed, the handshake and the sync requests included).
//
// Node A starts on a data directory holding a localnet chain of N = 161 blocks (genesis time +
// 10 s per height). Then:
//   T_sync         from the start of node B, empty, with `--peer` A, until B's `/api/status` shows
//                  height N (polled every few milliseconds);
//   T_start        B started again, plain, until its HTTP API answers;
//   T_verify_start B started with `--verify-chain` until its HTTP API answers (the replay runs
//                  before the API is served).
// Counters: sync_blocks_per_s = N / T_sync, verify_blocks_per_s = N / T_verify_start (goal: at
// least 50 for both), and verify_replay_blocks_per_s = N / (T_verify_start - T_start). From the
// time stamps of B's log, the phases: T_first_block (peer connected to block 1 connected: the
// RandomX cache of the seed is built in it, on one thread), sync_steady_blocks_per_s (blocks 2 to
// N after block 1) and T_verify_log (node started to "chain verified", the replay itself). With
// KZR_BENCH_SMOKE=1: 10 blocks, no goal.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "process_support.h"

namespace kzr::node::bench {
namespace {

void BM_TwoNodeProcesses(benchmark::State& state) {
  const size_t count = smoke() ? 10 : 161;
  const size_t cores = parallel_width();
  const MinedChain chain = mine_chain(count, cores);
  double t_sync = 0;
  double t_start = 0;
  double t_verify = 0;
  double t_first_block = 0;
  double t_steady = 0;
  double t_verify_log = 0;
  for (auto _ : state) {
    const testing::TempDir dir;
    testing::TestNode a(dir.path() / "a");
    store_chain(a, chain);
    require(a.start(120s), "node A");
    require(a.height() == count, "node A's height");

    testing::TestNode b(dir.path() / "b", {"--peer", a.p2p_text()});
    auto start = SteadyClock::now();
    require(b.start(120s), "node B");
    require(testing::wait_until([&] { return b.height() == count; }, 600s), "sync");
    t_sync = seconds_since(start);
    require(b.tip() == a.tip(), "synced tip");
    stop(b);
    stop(a);
    const std::string synced = b.log_text();
    const std::string last = "block " + std::to_string(count) + " connected";
    t_first_block = logged_between(synced, "peer 1 connected", "block 1 connected");
    t_steady = logged_between(synced, "block 1 connected", last);

    t_start = timed_start(b);
    stop(b);
    b.extra() = {"--verify-chain"};
    const size_t earlier = b.log_text().size();
    t_verify = timed_start(b);
    const std::string verifying = b.log_text().substr(earlier);
    t_verify_log = logged_between(verifying, "node started",
                                  "chain verified up to height " + std::to_string(count));
    stop(b);
    state.SetIterationTime(t_sync);
  }
  const double n = static_cast<double>(count);
  state.counters["blocks"] = n;
  state.counters["cores"] = static_cast<double>(cores);
  state.counters["T_sync_ms"] = t_sync * 1e3;
  state.counters["T_start_ms"] = t_start * 1e3;
  state.counters["T_verify_start_ms"] = t_verify * 1e3;
  // Goals: at least 50 for the first two.
  state.counters["sync_blocks_per_s"] = n / t_sync;
  state.counters["verify_blocks_per_s"] = n / t_verify;
  state.counters["verify_replay_blocks_per_s"] = n / std::max(t_verify - t_start, 1e-3);
  state.counters["T_first_block_ms"] = t_first_block * 1e3;
  state.counters["sync_steady_blocks_per_s"] = (n - 1) / std::max(t_steady, 1e-3);
  state.counters["T_verify_log_ms"] = t_verify_log * 1e3;
  state.SetItemsProcessed(static_cast<int64_t>(count));
}
BENCHMARK(BM_TwoNodeProcesses)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Block hashes asked for in the `GetData` messages a node's log records ("asking for N block(s)",
// logged at debug level under kzr_node::p2p).
uint64_t blocks_asked(const std::string& log) {
  constexpr std::string_view kAsking = "asking for ";
  uint64_t total = 0;
  for (size_t at = log.find(kAsking); at != std::string::npos; at = log.find(kAsking, at + 1)) {
    total += std::strtoull(log.c_str() + at + kAsking.size(), nullptr, 10);
  }
  return total;
}

// Four nodes each hold a chain of their own, mined apart from genesis (161, 111, 90 and 81
// blocks); a fifth, empty, starts with `--peer` to all four. Per round:
//   T_heaviest  from the start of the new node until its tip is the 161-block chain's;
//   T_converge  from the same start until all five nodes show that tip (the sources learn the
//               heaviest chain through the new node);
//   asked_per_stored  block hashes the new node asked for in all its `GetData` messages, over
//               the distinct blocks its chain database holds at the end (goal: at most 1.5);
//   asked_per_fetched_all_nodes  the same for all five nodes together, over the blocks they
//               stored beyond the chains the sources started with;
//   misbehaviour  `peer_misbehaviour` events on all five nodes, and bans (goal: none).
// KZR_FORK_ROUNDS sets the number of rounds (default 1); the counters give the worst round and
// the rounds without any misbehaviour point; KZR_FORK_LOGS names a directory that keeps each
// round's node logs. With KZR_BENCH_SMOKE=1 the chains are 10, 7, 6, 5.
void BM_FourForkSync(benchmark::State& state) {
  const std::vector<size_t> lengths =
      smoke() ? std::vector<size_t>{10, 7, 6, 5} : std::vector<size_t>{161, 111, 90, 81};
  const int rounds = std::max(1, static_cast<int>(env_number("KZR_FORK_ROUNDS", 1)));
  const size_t cores = parallel_width();
  std::vector<MinedChain> chains;
  for (size_t fork = 0; fork < lengths.size(); ++fork) {
    chains.push_back(mine_chain(lengths[fork], cores, fork));
  }
  // The GetData records are logged at debug level.
  ::setenv("SPDLOG_LEVEL", "info,kzr_node::p2p=debug", 1);
  double worst_heaviest = 0;
  double worst_converge = 0;
  double sum_heaviest = 0;
  double worst_ratio = 0;
  double worst_ratio_all = 0;
  size_t misbehaviour = 0;
  size_t banned = 0;
  int clean_rounds = 0;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      const testing::TempDir dir;
      std::vector<std::unique_ptr<testing::TestNode>> nodes;
      std::vector<std::string> peers;
      for (size_t fork = 0; fork < chains.size(); ++fork) {
        auto node = std::make_unique<testing::TestNode>(dir.path() / fmt::format("source{}", fork));
        store_chain(*node, chains[fork]);
        require(node->start(120s), "a source node");
        peers.insert(peers.end(), {"--peer", node->p2p_text()});
        nodes.push_back(std::move(node));
      }
      const auto heaviest = nodes.front()->tip();
      nodes.push_back(std::make_unique<testing::TestNode>(dir.path() / "new", peers));
      testing::TestNode& fresh = *nodes.back();
      const auto start = SteadyClock::now();
      require(fresh.start(120s), "the new node");
      require(testing::wait_until([&] { return fresh.tip() == heaviest; }, 600s),
              "the new node on the heaviest chain");
      const double t_heaviest = seconds_since(start);
      require(testing::tips_converge(nodes, 600s), "every node on the heaviest chain");
      const double t_converge = seconds_since(start);

      size_t round_points = 0;
      for (const auto& node : nodes) {
        round_points += event_count(*node, "peer_misbehaviour");
        banned += event_count(*node, "peer_banned");
      }
      uint64_t asked_all = 0;
      size_t stored_all = 0;
      for (const auto& node : nodes) stop(*node);
      if (const char* keep = std::getenv("KZR_FORK_LOGS")) {
        for (size_t i = 0; i < nodes.size(); ++i) {
          std::ofstream(fmt::format("{}/round{}-node{}.log", keep, round + 1, i))
              << nodes[i]->log_text();
        }
      }
      for (const auto& node : nodes) {
        asked_all += blocks_asked(node->log_text());
        stored_all += stored_blocks(node->data_dir());
      }
      const double ratio = static_cast<double>(blocks_asked(fresh.log_text())) /
                           static_cast<double>(stored_blocks(fresh.data_dir()));
      // Every source starts with its own chain stored; what it fetched came from the others.
      size_t own = 0;
      for (const size_t length : lengths) own += length;
      const double ratio_all = static_cast<double>(asked_all) /
                               static_cast<double>(std::max<size_t>(stored_all - own, 1));
      std::fprintf(stderr,
                   "round %d: heaviest %.2f s, converged %.2f s, new node asked %.2f per stored, "
                   "all nodes %.2f, misbehaviour %zu\n",
                   round + 1, t_heaviest, t_converge, ratio, ratio_all, round_points);
      worst_heaviest = std::max(worst_heaviest, t_heaviest);
      worst_converge = std::max(worst_converge, t_converge);
      sum_heaviest += t_heaviest;
      worst_ratio = std::max(worst_ratio, ratio);
      worst_ratio_all = std::max(worst_ratio_all, ratio_all);
      misbehaviour += round_points;
      if (round_points == 0) ++clean_rounds;
    }
    state.SetIterationTime(sum_heaviest / rounds);
  }
  ::unsetenv("SPDLOG_LEVEL");
  state.counters["rounds"] = rounds;
  state.counters["clean_rounds"] = clean_rounds;
  state.counters["misbehaviour_events"] = static_cast<double>(misbehaviour);
  state.counters["bans"] = static_cast<double>(banned);
  state.counters["T_heaviest_mean_ms"] = sum_heaviest / rounds * 1e3;
  state.counters["T_heaviest_worst_ms"] = worst_heaviest * 1e3;
  state.counters["T_converge_worst_ms"] = worst_converge * 1e3;
  // Goal: at most 1.5.
  state.counters["asked_per_stored_worst"] = worst_ratio;
  state.counters["asked_per_fetched_all_nodes_worst"] = worst_ratio_all;
}
BENCHMARK(BM_FourForkSync)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kzr::node::bench
