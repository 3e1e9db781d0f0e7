// The supervisor of the embedded miner and the task that submits what it finds.
//
// `miner_task` wakes every 500 ms (measured from the end of the previous pass) and runs one
// `MinerSupervisor::tick`:
//   1. samples the hash rate (every 2 s at the earliest; 0.7 × old + 0.3 × new, the first
//      sample taken as it is);
//   2. when mining is disabled, stops a running `Miner` and zeroes the rate; done;
//   3. every tenth tick, reads the processor temperature; above the limit it stops the workers,
//      shows "paused: CPU temperature {t}°C above limit", records the event `thermal_pause`
//      and waits 30 s before the next tick;
//   4. reads the key of the work that should run (tip, memory-pool revision, 30-second time
//      bucket); when the running work has that key and a worker is alive, or no payout address
//      is set, done; done as well while a solution of the running work waits for its
//      submission and the tip is still that work's parent (see below);
//   5. builds a template on the blocking pool ("template error: {e}" on failure, retried at
//      the next tick);
//   6. takes the kept RandomX context when its seed and mode fit, or builds one on the blocking
//      pool ("RandomX initialisation failed" on failure, retried at the next tick);
//   7. stops the old `Miner`, records the template under the key read in step 4 (so that a tip
//      that moved during the build calls for new work at the next tick) and starts a `Miner`
//      with the next job id; unless the old `Miner` claimed a solution meanwhile that extends
//      the tip, which then goes first.
// Workers hand solved headers to a queue that the `Miner`'s callback co-owns;
// `found_block_task` takes them, drops those of replaced work (job id not current), submits the
// rest on the blocking pool with the source "local miner", and counts each as found (new tip)
// or rejected; either way the next tick builds new work.
//
// A solution and its submission. Once a worker claims a solution every worker stops, but the
// supervisor keeps the `Miner` that claimed it until `found_block_task` has submitted the
// block: the submission's end drops that `Miner` together with the template key. Until then no
// new work starts on the solution's parent, where it would mine a second block of the same
// height and race the first; new work on another tip (a peer's block) starts as usual, and a
// refused block leads to new work at the next tick like an accepted one.
//
// Stopping: `FoundBlockGate` lies between `found_block_task` and the chain. The node's stop path
// closes it after stopping the workers: a submission already running ends first (its block
// connected, its records written), every later solution is dropped unsubmitted, so that nothing
// reaches the chain or the log after the node has saved its memory pool and said it stopped.
//
// Locks: the miner lock is held only for short steps and never across a `co_await`; the pool's
// revision is read from its atomic mirror and the tip from the tip watch, so the supervisor
// waits for no other node lock while holding the miner lock. Template building, RandomX
// initialisation and submission run on the blocking pool. The tasks have no stop signal; they
// end when their runtime is destroyed, which also closes the queue: a worker that solves a
// header afterwards drops it and never touches the gone runtime.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kzr/core/block.h"
#include "kzr/miner/miner.h"
#include "kzr/node/block_template.h"
#include "kzr/node/blocking.h"
#include "kzr/node/clock.h"
#include "kzr/node/events.h"
#include "kzr/node/guarded.h"
#include "kzr/node/miner_state.h"
#include "kzr/node/tip_watch.h"
#include "kzr/pow/randomx.h"
#include "kzr/storage/accept.h"

namespace kzr::node {

inline constexpr std::chrono::milliseconds kMinerTickInterval{500};
inline constexpr std::chrono::seconds kThermalPause{30};
inline constexpr uint64_t kThermalCheckTicks = 10;  // the temperature is read every tenth tick
inline constexpr std::chrono::seconds kHashrateSampleInterval{2};
inline constexpr uint64_t kTimeBucketSeconds = 30;
inline constexpr std::string_view kLocalMinerSource = "local miner";

// A template for a payout lock and coinbase tag, or the error's text. Runs on the blocking pool.
using TemplateBuilder =
    std::function<std::expected<BlockTemplate, std::string>(const core::Lock&, std::string_view)>;
// Offers a solved block to the chain (the node's `accept_block`). Runs on the blocking pool.
using SubmitBlock = std::function<storage::AcceptOutcome(core::Block, std::string_view source)>;
// The highest processor temperature in °C, NaN when there is no reading.
using TemperatureReader = std::function<float()>;
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// `build_block_template` over the node's chain store and memory pool.
[[nodiscard]] TemplateBuilder template_builder(std::shared_ptr<const storage::ChainStore> store,
                                               std::shared_ptr<Guarded<Mempool>> pool,
                                               Clock clock = unix_now);

// The system's processor temperature (system_info.h).
[[nodiscard]] float read_cpu_temperature();

// The door between `found_block_task` and the chain. Thread-safe.
class FoundBlockGate {
 public:
  // Runs `submit` on the calling thread unless the gate is closed; nothing when it is. Blocks
  // for the whole submission.
  std::optional<storage::AcceptOutcome> pass(const std::function<storage::AcceptOutcome()>& submit);

  // Closes the gate and returns once a submission that was running has ended. Blocks; call it
  // from the blocking pool.
  void close();
  [[nodiscard]] bool closed() const { return closed_.load(); }

 private:
  std::mutex running_;  // held for the whole of a submission
  std::atomic<bool> closed_{false};
};

// What the supervisor works with. Every member must be set, and stay valid while the tasks run.
struct MinerHost {
  asio::any_io_executor executor;  // the runtime the tasks run on
  std::shared_ptr<asio::thread_pool> blocking;
  std::shared_ptr<Guarded<MinerState>> miner;  // the miner lock and its record
  std::shared_ptr<const TipWatch> tip_watch;
  std::shared_ptr<const std::atomic<uint64_t>> mempool_revision;  // the pool's mirror
  TemplateBuilder build_template;
  std::shared_ptr<pow::RandomXCache> randomx_cache;
  std::shared_ptr<EventLog> events;
  SubmitBlock submit;
  std::shared_ptr<FoundBlockGate> gate = std::make_shared<FoundBlockGate>();
  TemperatureReader read_temperature = read_cpu_temperature;
  Clock clock = unix_now;
  MonotonicClock monotonic = std::chrono::steady_clock::now;
};

// One hash-rate sample at `now` (step 1 above).
void sample_hashrate(MinerState& state, std::chrono::steady_clock::time_point now);

class FoundQueue;

class MinerSupervisor {
 public:
  // Opens the found-block queue and spawns `found_block_task` on the host's runtime.
  explicit MinerSupervisor(std::shared_ptr<const MinerHost> host);

  // One pass of the loop; the extra wait before the next pass (kThermalPause after a thermal
  // pause, otherwise zero). Must run on the host's runtime.
  [[nodiscard]] asio::awaitable<std::chrono::milliseconds> tick();

  // The callback every `Miner` reports to: queues the solution, or drops it once the
  // found-block task is gone. Any thread.
  [[nodiscard]] miner::FoundCallback on_block_found() const;

  [[nodiscard]] uint64_t tick_count() const { return ticks_; }

 private:
  [[nodiscard]] TemplateKey current_key() const;

  std::shared_ptr<const MinerHost> host_;
  std::shared_ptr<FoundQueue> found_;
  uint64_t ticks_ = 0;
};

// The supervisor loop; never ends by itself. Spawn it once on the host's runtime.
asio::awaitable<void> miner_task(std::shared_ptr<const MinerHost> host);

}  // namespace kzr::node
