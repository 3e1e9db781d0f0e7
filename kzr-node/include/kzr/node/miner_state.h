// The embedded miner's control record.
//
// The node holds one `MinerState` behind its own mutex (the miner lock). Start-up and the HTTP
// API change it with `start` and `stop` and read it with `status_json`; the miner supervisor
// (miner_supervisor.h) does the work: it builds templates, starts and stops the `Miner`,
// samples the hash rate, pauses when the processor runs hot and counts found blocks.
//
// Every field is guarded by the miner lock; every member function runs with it held. The hash
// counter is an atomic that the workers bump without any lock. `stop` joins the worker threads
// with the lock held; that is safe because the workers never take it. Destroying the record
// stops a running `Miner` the same way.
//
// Status texts, in the order a run goes through them: "stopped", "starting",
// "initialising RandomX cache (256 MiB)" or "initialising RandomX dataset (2 GiB, a few
// seconds)", "RandomX initialisation failed", "template error: {e}", "mining block {height}",
// "paused: CPU temperature {t}°C above limit".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kzr/core/address.h"
#include "kzr/miner/miner.h"
#include "kzr/node/block_template.h"
#include "kzr/node/clock.h"
#include "kzr/pow/randomx.h"

namespace kzr::node {

// Light hashes over the 256 MiB cache; Fast over the 2 GiB dataset.
enum class MinerMode : uint8_t { Light = 0, Fast = 1 };

// "light", "fast".
[[nodiscard]] std::string_view miner_mode_name(MinerMode mode);

inline constexpr float kDefaultMaxTempC = 90.0f;
inline constexpr size_t kStatusFoundRows = 50;  // found blocks shown by the status, newest first

// What the running work was built from; a change of any part calls for new work.
struct TemplateKey {
  crypto::Hash256 tip;
  uint64_t mempool_revision = 0;
  uint64_t time_bucket = 0;  // Unix seconds / 30

  friend bool operator==(const TemplateKey&, const TemplateKey&) = default;
};

struct FoundBlock {
  crypto::Hash256 hash;
  uint64_t height = 0;
  uint64_t time = 0;  // Unix seconds when the chain took it as its tip
};

struct MinerState {
  explicit MinerState(Clock clock = unix_now);

  // Records a start request; the supervisor starts the workers at its next tick. Threads: 0
  // counts as 1, more than the logical processors as their count; duty: 0 counts as 1, above
  // 100 as 100. A change of mode drops the kept RandomX context.
  void start(const core::Address& payout, size_t thread_count, uint8_t duty, MinerMode new_mode);

  // Disables mining, stops and joins the running `Miner` (if any) and zeroes the hash rate.
  // Found blocks, rejections, the start time and the template stay.
  void stop();

  // The status object (keys in ascending order): address, blocks_found, duty_percent, enabled,
  // found (the newest kStatusFoundRows, newest first), hashrate, hashrate_avg, job_height,
  // max_temp_c, mode, rejected, started_at, status, threads, total_hashes. Numbers that are not
  // finite are null.
  [[nodiscard]] nlohmann::json status_json() const;

  bool enabled = false;
  std::string status = "stopped";
  size_t threads = 1;
  uint8_t duty_percent = 100;
  MinerMode mode = MinerMode::Light;
  float max_temp_c = kDefaultMaxTempC;
  std::optional<core::Address> address;
  std::shared_ptr<miner::MinerCounters> counters = std::make_shared<miner::MinerCounters>();
  uint64_t hashes_at_start = 0;
  double hashrate = 0.0;  // smoothed, hashes per second
  std::optional<std::chrono::steady_clock::time_point> last_rate_at;
  uint64_t last_rate_hashes = 0;
  std::optional<uint64_t> started_at;  // Unix seconds
  std::vector<FoundBlock> found;       // oldest first, never trimmed
  uint64_t rejected = 0;
  uint64_t job_seq = 0;  // the job id of the running work
  std::optional<TemplateKey> template_key;
  std::optional<BlockTemplate> block_template;
  std::optional<pow::RandomXContext> randomx_context;
  Clock clock;
  // The running workers, or those whose claimed solution is still being submitted. Last, so
  // that it is destroyed first: its workers are stopped before anything they share.
  std::optional<miner::Miner> miner;
};

}  // namespace kzr::node
