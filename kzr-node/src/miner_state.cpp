/*
 * Holds the embedded miner's settings and run state and reports them as JSON. `start` records
 * payout, thread count, duty and mode, and clears the template key so the next tick builds fresh
 * work; `stop` halts and drops the held `Miner`. `status_json` reads the shared hash counter,
 * derives an average rate since the last start from the clock, and lists the newest found blocks
 * first. Non-finite numbers are reported as JSON null.
 */
#include "kzr/node/miner_state.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "kzr/node/system_info.h"

namespace kzr::node {
namespace {

nlohmann::json finite_or_null(double value) {
  return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
}

}  // namespace

std::string_view miner_mode_name(MinerMode mode) {
  switch (mode) {
    case MinerMode::Light:
      return "light";
    case MinerMode::Fast:
      return "fast";
  }
  // Reached only for a value outside the enumerators; it reports as light.
  return "light";
}

MinerState::MinerState(Clock now) : clock(std::move(now)) {}

void MinerState::start(const core::Address& payout, size_t thread_count, uint8_t duty,
                       MinerMode new_mode) {
  address = payout;
  // Zero threads means one; any other count is capped at the logical processor count, so asking
  // for 64 on an 8-processor machine gives 8.
  threads = thread_count == 0 ? 1 : std::min(thread_count, logical_processor_count());
  duty_percent = miner::normalise_duty(duty);
  // A context is kept across a restart only when the mode is unchanged, since a light context
  // cannot serve fast mode.
  if (new_mode != mode) randomx_context.reset();
  mode = new_mode;
  enabled = true;
  template_key.reset();
  started_at = clock();
  // The counter is cumulative, so this baseline lets `hashrate_avg` count only the hashes since
  // this start.
  hashes_at_start = counters->hashes.load(std::memory_order_relaxed);
  status = "starting";
}

void MinerState::stop() {
  enabled = false;
  if (miner) {
    miner->stop();
    miner.reset();
  }
  status = "stopped";
  hashrate = 0.0;
}

nlohmann::json MinerState::status_json() const {
  const uint64_t hashes = counters->hashes.load(std::memory_order_relaxed);
  double hashrate_avg = 0.0;
  if (enabled && started_at) {
    const uint64_t now = clock();
    // A clock that has not advanced, or has gone backwards, gives at least one second, so 500
    // hashes in the first instant read as 500 per second rather than dividing by zero.
    const uint64_t seconds = std::max<uint64_t>(now > *started_at ? now - *started_at : 0, 1);
    // A counter below the baseline counts as zero hashes rather than wrapping.
    const uint64_t since = hashes > hashes_at_start ? hashes - hashes_at_start : 0;
    hashrate_avg = static_cast<double>(since) / static_cast<double>(seconds);
  }
  nlohmann::json rows = nlohmann::json::array();
  const size_t shown = std::min(found.size(), kStatusFoundRows);
  // Walks backwards from the newest block, taking at most `kStatusFoundRows` of them.
  for (auto it = found.rbegin(); it != found.rbegin() + static_cast<ptrdiff_t>(shown); ++it) {
    rows.push_back({{"hash", it->hash.to_hex()}, {"height", it->height}, {"time", it->time}});
  }
  nlohmann::json out = nlohmann::json::object();
  out["address"] = address ? nlohmann::json(core::format_address(*address)) : nullptr;
  out["blocks_found"] = found.size();
  out["duty_percent"] = duty_percent;
  out["enabled"] = enabled;
  out["found"] = std::move(rows);
  out["hashrate"] = finite_or_null(hashrate);
  out["hashrate_avg"] = finite_or_null(hashrate_avg);
  out["job_height"] =
      block_template ? nlohmann::json(block_template->block.header.height) : nullptr;
  // An infinite or NaN limit becomes null.
  out["max_temp_c"] = finite_or_null(static_cast<double>(max_temp_c));
  out["mode"] = miner_mode_name(mode);
  out["rejected"] = rejected;
  out["started_at"] = started_at ? nlohmann::json(*started_at) : nullptr;
  out["status"] = status;
  out["threads"] = threads;
  out["total_hashes"] = hashes;
  return out;
}

}  // namespace kzr::node
