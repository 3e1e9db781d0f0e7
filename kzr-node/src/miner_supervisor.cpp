#include "kzr/node/miner_supervisor.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "kzr/core/ids.h"
#include "kzr/core/target.h"
#include "kzr/node/system_info.h"

namespace kzr::node {

using Strand = asio::strand<asio::any_io_executor>;

struct FoundSolution {
  uint64_t job_id = 0;
  core::BlockHeader header;
};

// The unbounded queue from the workers to `found_block_task`.
//
// Senders append under the mutex and post a wake-up to the task's strand; the task waits on a
// timer that the wake-up cancels. Both the wake-up and the task run on the strand, so the timer
// is never used from two threads at once. Closing (when the task's frame is destroyed, with its
// runtime) drops the strand and every queued item; later sends are dropped without touching the
// runtime, so a worker of a `Miner` that outlives the runtime stays harmless.
class FoundQueue : public std::enable_shared_from_this<FoundQueue> {
 public:
  explicit FoundQueue(Strand strand) : strand_(std::move(strand)) {}

  [[nodiscard]] Strand strand() const {
    const std::lock_guard lock(mutex_);
    return *strand_;
  }

  void send(uint64_t job_id, const core::BlockHeader& header) {
    const std::lock_guard lock(mutex_);
    if (!strand_) return;
    items_.push_back({job_id, header});
    asio::post(*strand_, [self = shared_from_this()] { self->wake(); });
  }

  // The next solution; waits for one. On the strand only.
  asio::awaitable<FoundSolution> receive(asio::steady_timer& timer) {
    for (;;) {
      {
        const std::lock_guard lock(mutex_);
        if (!items_.empty()) {
          FoundSolution next = items_.front();
          items_.pop_front();
          waiter_ = nullptr;
          co_return next;
        }
        waiter_ = &timer;
      }
      timer.expires_at(asio::steady_timer::time_point::max());
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  void close() {
    std::optional<Strand> strand;
    {
      const std::lock_guard lock(mutex_);
      strand = std::exchange(strand_, std::nullopt);
      items_.clear();
      waiter_ = nullptr;
    }
  }

 private:
  // On the strand.
  void wake() {
    const std::lock_guard lock(mutex_);
    if (waiter_ != nullptr) waiter_->cancel();
  }

  mutable std::mutex mutex_;
  std::optional<Strand> strand_;  // none once closed
  std::deque<FoundSolution> items_;
  asio::steady_timer* waiter_ = nullptr;  // the task's timer while it waits
};

namespace {

constexpr std::string_view kCacheStatus = "initialising RandomX cache (256 MiB)";
constexpr std::string_view kDatasetStatus = "initialising RandomX dataset (2 GiB, a few seconds)";
constexpr std::string_view kRandomXFailedStatus = "RandomX initialisation failed";

void stop_miner(MinerState& state) {
  if (!state.miner) return;
  state.miner->stop();
  state.miner.reset();
}

// Mining may have been stopped while the lock was not held (during a build): then the status
// stays "stopped" rather than showing work that will not start.
void show_progress(MinerState& state, std::string status) {
  if (state.enabled) state.status = std::move(status);
}

// Whether the held `Miner` claimed a solution that has not been through its submission yet and
// that extends `tip`: new work on `tip` would mine a rival of the same height.
bool solution_pending(const MinerState& state, const crypto::Hash256& tip) {
  return state.miner && state.miner->claimed() && state.block_template &&
         state.block_template->block.header.prev_hash == tip;
}

pow::RandomXMode randomx_mode(MinerMode mode) {
  return mode == MinerMode::Fast ? pow::RandomXMode::Full : pow::RandomXMode::Light;
}

// The task's end of the queue. It closes the queue when the task's frame goes, however it goes,
// even when the task never ran, and before its timer goes.
class FoundReceiver {
 public:
  explicit FoundReceiver(std::shared_ptr<FoundQueue> queue) : queue_(std::move(queue)) {}
  FoundReceiver(FoundReceiver&&) noexcept = default;
  FoundReceiver& operator=(FoundReceiver&&) = delete;
  ~FoundReceiver() {
    if (queue_) queue_->close();
  }

  asio::awaitable<FoundSolution> receive() {
    if (!timer_) timer_.emplace(co_await asio::this_coro::executor);
    co_return co_await queue_->receive(*timer_);
  }

 private:
  std::shared_ptr<FoundQueue> queue_;
  std::optional<asio::steady_timer> timer_;
};

asio::awaitable<void> found_block_task(std::shared_ptr<const MinerHost> host,
                                       FoundReceiver receiver) {
  for (;;) {
    const FoundSolution solution = co_await receiver.receive();
    std::optional<core::Block> block;
    {
      const auto state = host->miner->lock();
      if (solution.job_id == state->job_seq && state->block_template) {
        block = core::Block{solution.header, state->block_template->block.txs};
      }
    }
    if (!block) continue;  // work that has been replaced
    const crypto::Hash256 hash = core::block_hash(block->header);
    const uint64_t height = block->header.height;
    auto submit = [host, block = std::move(*block)]() mutable {
      return host->gate->pass([&] { return host->submit(std::move(block), kLocalMinerSource); });
    };
    const auto outcome = co_await run_blocking(*host->blocking, std::move(submit));
    const auto state = host->miner->lock();
    if (!outcome) {
      ++state->rejected;
    } else if (*outcome) {
      if ((*outcome)->kind == storage::AcceptOutcome::Kind::NewTip) {
        state->found.push_back({hash, height, host->clock()});
      } else {
        ++state->rejected;
      }
    }  // else the node is stopping: the solution was dropped unsubmitted
    state->template_key.reset();
    // The spent workers of this job were kept only to hold new work back until now.
    if (solution.job_id == state->job_seq) stop_miner(*state);
  }
}

}  // namespace

std::optional<storage::AcceptOutcome> FoundBlockGate::pass(
    const std::function<storage::AcceptOutcome()>& submit) {
  const std::lock_guard running(running_);
  if (closed_.load()) return std::nullopt;
  return submit();
}

void FoundBlockGate::close() {
  closed_.store(true);
  // A submission that saw the gate open holds the mutex until it has ended.
  const std::lock_guard running(running_);
}

TemplateBuilder template_builder(std::shared_ptr<const storage::ChainStore> store,
                                 std::shared_ptr<Guarded<Mempool>> pool, Clock clock) {
  return [store = std::move(store), pool = std::move(pool), clock = std::move(clock)](
             const core::Lock& payout, std::string_view tag) {
    return build_block_template(*store, *pool, payout, tag, clock);
  };
}

float read_cpu_temperature() { return max_cpu_temperature(read_temperature_sensors()); }

void sample_hashrate(MinerState& state, std::chrono::steady_clock::time_point now) {
  const uint64_t hashes = state.counters->hashes.load(std::memory_order_relaxed);
  if (!state.last_rate_at) {
    state.last_rate_at = now;
    state.last_rate_hashes = hashes;
    return;
  }
  const auto elapsed = now - *state.last_rate_at;
  if (elapsed < kHashrateSampleInterval) return;
  const uint64_t counted = hashes > state.last_rate_hashes ? hashes - state.last_rate_hashes : 0;
  const double rate = static_cast<double>(counted) / std::chrono::duration<double>(elapsed).count();
  state.hashrate = state.hashrate == 0.0 ? rate : 0.7 * state.hashrate + 0.3 * rate;
  state.last_rate_at = now;
  state.last_rate_hashes = hashes;
}

MinerSupervisor::MinerSupervisor(std::shared_ptr<const MinerHost> host)
    : host_(std::move(host)),
      found_(std::make_shared<FoundQueue>(asio::make_strand(host_->executor))) {
  asio::co_spawn(found_->strand(), found_block_task(host_, FoundReceiver(found_)), asio::detached);
}

miner::FoundCallback MinerSupervisor::on_block_found() const {
  return [queue = found_](uint64_t job_id, const core::BlockHeader& header) {
    queue->send(job_id, header);
  };
}

TemplateKey MinerSupervisor::current_key() const {
  return TemplateKey{.tip = host_->tip_watch->get(),
                     .mempool_revision = host_->mempool_revision->load(),
                     .time_bucket = host_->clock() / kTimeBucketSeconds};
}

asio::awaitable<std::chrono::milliseconds> MinerSupervisor::tick() {
  using std::chrono::milliseconds;
  ++ticks_;
  {
    const auto state = host_->miner->lock();
    sample_hashrate(*state, host_->monotonic());
    if (!state->enabled) {
      stop_miner(*state);
      state->hashrate = 0.0;
      state->last_rate_at.reset();
      co_return milliseconds(0);
    }
  }

  if (ticks_ % kThermalCheckTicks == 0) {
    const float temp = host_->read_temperature();
    bool paused = false;
    {
      const auto state = host_->miner->lock();
      if (state->enabled && std::isfinite(temp) && temp > state->max_temp_c) {
        stop_miner(*state);
        state->status = fmt::format("paused: CPU temperature {:.0f}°C above limit", temp);
        state->template_key.reset();
        paused = true;
      }
    }
    if (paused) {
      host_->events->push("warn", "thermal_pause",
                          fmt::format("mining paused: CPU at {:.0f}°C", temp),
                          nlohmann::json{{"temp", temp}});
      co_return std::chrono::duration_cast<milliseconds>(kThermalPause);
    }
  }

  TemplateKey key;
  core::Address address;
  MinerMode mode = MinerMode::Light;
  {
    const auto state = host_->miner->lock();
    key = current_key();
    const bool alive = state->miner && state->miner->running();
    if ((alive && state->template_key == key) || !state->address ||
        solution_pending(*state, key.tip)) {
      co_return milliseconds(0);
    }
    address = *state->address;
    mode = state->mode;
  }

  auto build = [host = host_, lock = address.lock()] {
    return host->build_template(lock, kEmbeddedMinerTag);
  };
  auto built = co_await run_blocking(*host_->blocking, std::move(build));
  if (!built || !*built) {
    const std::string error = built ? built->error() : join_error_fmt(built.error());
    show_progress(*host_->miner->lock(), "template error: " + error);
    co_return milliseconds(0);
  }
  BlockTemplate block_template = std::move(**built);

  std::optional<pow::RandomXContext> context;
  {
    const auto state = host_->miner->lock();
    const auto& kept = state->randomx_context;
    if (kept && std::ranges::equal(kept->key(), block_template.seed_hash.span()) &&
        kept->mode() == randomx_mode(mode)) {
      context = *kept;
    } else {
      show_progress(*state, std::string(mode == MinerMode::Fast ? kDatasetStatus : kCacheStatus));
    }
  }
  if (!context) {
    auto make = [cache = host_->randomx_cache, seed = block_template.seed_hash, mode] {
      auto light = pow::randomx_cached_context(*cache, seed.span());
      if (!light || mode == MinerMode::Light) return light;
      return pow::randomx_full_context(*light);
    };
    auto made = co_await run_blocking(*host_->blocking, std::move(make));
    if (!made || !*made) {
      show_progress(*host_->miner->lock(), std::string(kRandomXFailedStatus));
      co_return milliseconds(0);
    }
    context = **made;
    host_->miner->lock()->randomx_context = *context;
  }

  const auto state = host_->miner->lock();
  if (!state->enabled) co_return milliseconds(0);
  if (state->miner) state->miner->stop();
  // A solution claimed while the template was built goes first: new work on its parent would
  // race it.
  if (solution_pending(*state, host_->tip_watch->get())) co_return milliseconds(0);
  stop_miner(*state);
  state->job_seq += 1;
  const core::BlockHeader& header = block_template.block.header;
  const miner::MinerJob job{.header = header,
                            .target = core::bits_to_target(header.bits).value_or(core::U256(0)),
                            .job_id = state->job_seq};
  state->template_key = key;
  state->status = fmt::format("mining block {}", header.height);
  state->block_template = std::move(block_template);
  state->miner = miner::Miner::start(job, *context, state->threads, state->duty_percent,
                                     state->counters, on_block_found());
  co_return milliseconds(0);
}

asio::awaitable<void> miner_task(std::shared_ptr<const MinerHost> host) {
  MinerSupervisor supervisor(host);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kMinerTickInterval);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    const auto extra = co_await supervisor.tick();
    if (extra.count() > 0) {
      timer.expires_after(extra);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
}

}  // namespace kzr::node
