// How fast a node takes in a chain it syncs from a peer, and how fast it verifies it, against the
// bound that the proof of work sets: every block costs one light-mode RandomX hash, so a machine
// with C cores can do no better than C / T_hash blocks a second.
//
// One run: a localnet chain of N = 1000 blocks (genesis time + 10 s per height, the required bits,
// a coinbase each) is mined, then
//   T_hash    one light hash on one thread, with a machine reused (warm cache), averaged;
//   T_sync    node B, empty, dials node A, which holds the chain, over real TCP on 127.0.0.1 and
//             syncs it through its peer session (read-ahead, hashes started ahead on the blocking
//             pool of 16 threads, acceptance), until B's tip is A's;
//   T_verify  verify_chain on B's chain database, with the node's parallel executor.
// Counters: blocks per second for both, T_hash, cores, the bound C / T_hash, and each rate's ratio
// to it (goal: at least 0.6 for both on 8 cores), and the misbehaviour points either node charged
// the other during the sync (goal: none). The RandomX cache of the genesis seed is built
// before the clocks start (a real node pays about a second for it once). With KZR_BENCH_SMOKE=1:
// 12 blocks, no goal.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <mutex>
#include <vector>

#include "bench_support.h"
#include "kzr/core/ids.h"
#include "kzr/node/blocking.h"
#include "kzr/pow/randomx.h"
#include "kzr/storage/accept.h"
#include "kzr/storage/queries.h"
#include "kzr/storage/test_chain.h"
#include "kzr/storage/verify.h"
#include "mined_chain.h"
#include "support/chain_fixture.h"
#include "support/p2p_fixture.h"

namespace kzr::node::bench {
namespace {

// Seconds per light hash on one thread, over `count` headers of the chain.
double light_hash_seconds(const MinedChain& chain, size_t count) {
  const auto context = pow::randomx_cached_context(*storage::testing::shared_randomx_cache(),
                                                   chain.pow.front().seed.span());
  require(context.has_value(), "context");
  auto vm = pow::randomx_create_vm(*context);
  require(vm.has_value(), "machine");
  const auto start = SteadyClock::now();
  for (size_t i = 0; i < count; ++i) {
    const auto hash = pow::randomx_hash(*vm, core::encode_header(chain.blocks[i].header));
    require(hash == chain.pow[i].hash, "light hash");
  }
  return seconds_since(start) / static_cast<double>(count);
}

void BM_SyncAndVerify(benchmark::State& state) {
  const size_t count = smoke() ? 12 : 1000;
  const size_t cores = parallel_width();
  const MinedChain chain = mine_chain(count, cores);
  double t_hash = 0;
  double t_sync = 0;
  double t_verify = 0;
  size_t misbehaviour = 0;
  for (auto _ : state) {
    t_hash = light_hash_seconds(chain, std::min<size_t>(count, smoke() ? 2 : 16));

    // The node's blocking pool has 16 threads.
    testing::P2pNet net(testing::short_timings(), 16);
    testing::TestNode& a = net.add_node({.name = "a"});
    testing::TestNode& b = net.add_node({.name = "b"});
    load_chain(*a.node->chain, chain);
    const crypto::Hash256 tip = core::block_hash(chain.blocks.back().header);
    require(a.height() == count, "node A's height");

    auto start = SteadyClock::now();
    net.dial(b, a.listen_addr());
    require(net.run_until([&] { return b.height() == count; }, std::chrono::seconds(1200)), "sync");
    t_sync = seconds_since(start);
    require(storage::chain_tip(*b.node->chain)->hash == tip, "synced tip");
    misbehaviour = a.events("peer_misbehaviour").size() + b.events("peer_misbehaviour").size();

    start = SteadyClock::now();
    const auto verified = storage::verify_chain(*b.node->chain);
    t_verify = seconds_since(start);
    require(verified && verified->kind == storage::VerifyOutcome::Kind::Verified &&
                verified->height == count,
            "verification");
    state.SetIterationTime(t_sync);
  }
  const double n = static_cast<double>(count);
  const double bound = static_cast<double>(cores) / t_hash;
  state.counters["blocks"] = n;
  state.counters["cores"] = static_cast<double>(cores);
  state.counters["T_hash_ms"] = t_hash * 1e3;
  state.counters["bound_blocks_per_s"] = bound;
  state.counters["sync_blocks_per_s"] = n / t_sync;
  state.counters["verify_blocks_per_s"] = n / t_verify;
  // Goals: at least 0.6 on 8 cores.
  state.counters["sync_ratio"] = n / t_sync / bound;
  state.counters["verify_ratio"] = n / t_verify / bound;
  // Points either node charged the other (goal: 0).
  state.counters["misbehaviour_events"] = static_cast<double>(misbehaviour);
  state.SetItemsProcessed(static_cast<int64_t>(count));
}
BENCHMARK(BM_SyncAndVerify)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kzr::node::bench
