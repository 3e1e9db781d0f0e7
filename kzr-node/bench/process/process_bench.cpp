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
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../bench_support.h"
#include "../mined_chain.h"
#include "kzr/node/blocking.h"
#include "process/node_process.h"
#include "support/chain_fixture.h"

namespace kzr::node::bench {
namespace {

using namespace std::chrono_literals;

// Seconds since midnight of the first log line that contains `text`, from its leading UTC time
// stamp ("2026-12-15T07:43:30.714977Z ..."); nothing when there is no such line.
std::optional<double> logged_at(const std::string& log, const std::string& text) {
  const size_t found = log.find(text);
  if (found == std::string::npos) return std::nullopt;
  const size_t line = log.rfind('\n', found);
  const size_t start = line == std::string::npos ? 0 : line + 1;
  const size_t time = log.find('T', start);
  if (time == std::string::npos || time > found) return std::nullopt;
  int hours = 0;
  int minutes = 0;
  double seconds = 0;
  if (std::sscanf(log.c_str() + time + 1, "%d:%d:%lf", &hours, &minutes, &seconds) != 3) {
    return std::nullopt;
  }
  return hours * 3600.0 + minutes * 60.0 + seconds;
}

// Seconds from the line with `from` to the line with `to` in the log (across midnight too).
double logged_between(const std::string& log, const std::string& from, const std::string& to) {
  const auto a = logged_at(log, from);
  const auto b = logged_at(log, to);
  require(a && b, "time stamps in the log");
  return *b >= *a ? *b - *a : *b + 86'400 - *a;
}

void stop(testing::TestNode& node) {
  node.process().signal(SIGINT);
  require(node.process().wait_exit(60s) == 0, "a clean stop");
}

// Seconds for a start of `node` until its HTTP API answers.
double timed_start(testing::TestNode& node) {
  const auto start = SteadyClock::now();
  require(node.start(120s), "start");
  return seconds_since(start);
}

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
    {
      std::filesystem::create_directories(a.data_dir());
      const auto store = storage::testing::open_test_store(a.data_dir() / "chain.vost");
      require(store != nullptr, "node A's chain");
      load_chain(*store, chain);
    }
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

}  // namespace
}  // namespace kzr::node::bench
