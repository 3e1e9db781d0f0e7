#include "kzr/node/miner_supervisor.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cmath>
#include <exception>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kzr/core/ids.h"
#include "kzr/core/params.h"
#include "kzr/storage/queries.h"
#include "kzr/storage/test_chain.h"
#include "support/chain_fixture.h"

namespace kzr::node {
namespace {

using namespace std::chrono_literals;
namespace st = storage::testing;

constexpr auto kRunBound = 120s;  // bound on every wait for the runtime

core::Address payout_address() {
  crypto::Hash256::Bytes bytes;
  bytes.fill(0x33);
  return core::Address{core::LockKind::KeyHash, crypto::Hash256(bytes), core::Network::Localnet};
}

// Bits whose target is 1: no real hash meets it, so workers on them run until stopped.
uint32_t unreachable_bits() { return core::target_to_compact(core::U256(1)); }

// A supervisor over a localnet chain store in a temporary directory, light mode, one thread. The
// test drives ticks by hand; the clock moves only when the test moves it. The submit function
// plays the chain driver: it offers the block to the store and publishes a new tip.
class SupervisorTest : public ::testing::Test {
 protected:
  SupervisorTest()
      : store_(st::open_test_store(dir_.path() / "chain.vost")),
        now_(core::genesis_block(core::Network::Localnet)->header.time + 20) {
    pool_ = std::make_shared<Guarded<Mempool>>(MempoolLimits{}, [this] { return now_; });
    state_ = std::make_shared<Guarded<MinerState>>([this] { return now_; });
    tip_ = std::make_shared<TipWatch>(store_->genesis_hash());
    revision_ = std::make_shared<std::atomic<uint64_t>>(0);
    auto host = std::make_shared<MinerHost>();
    host->executor = ioc_.get_executor();
    host->blocking = blocking_;
    host->miner = state_;
    host->tip_watch = tip_;
    host->mempool_revision = revision_;
    const TemplateBuilder real = template_builder(store_, pool_, [this] { return now_; });
    host->build_template = [this, real](const core::Lock& payout, std::string_view tag) {
      ++builds_;
      if (fail_builds_) {
        if (during_build_) during_build_();
        return std::expected<BlockTemplate, std::string>(std::unexpect, "boom");
      }
      auto built = real(payout, tag);
      if (built && hard_bits_) built->block.header.bits = unreachable_bits();
      if (during_build_) during_build_();
      return built;
    };
    host->randomx_cache = st::shared_randomx_cache();
    host->events = events_;
    host->submit = [this](core::Block block, std::string_view source) {
      sources_.emplace_back(source);
      if (const auto hook = std::exchange(during_submit_, nullptr)) hook();
      if (refuse_submissions_) {
        return storage::AcceptOutcome::of(storage::AcceptOutcome::Kind::SideChain);
      }
      const crypto::Hash256 hash = core::block_hash(block.header);
      const auto outcome = storage::submit_block(*store_, std::move(block), now_);
      if (!outcome) return storage::AcceptOutcome::of(storage::AcceptOutcome::Kind::Duplicate);
      if (outcome->kind == storage::AcceptOutcome::Kind::NewTip) show_tip(hash);
      return *outcome;
    };
    host->read_temperature = [this] { return temperature_; };
    host->clock = [this] { return now_; };
    host->monotonic = [this] { return monotonic_; };
    host_ = host;
    supervisor_.emplace(host_);
  }

  // Shows `hash` on the tip watch as the chain driver would publish a tip with more work.
  void show_tip(const crypto::Hash256& hash) { tip_->publish(hash, ++tip_work_); }

  ~SupervisorTest() override {
    state_->lock()->stop();
    blocking_->join();
  }

  // Runs the runtime until `done` holds; false when the bound passed first.
  template <typename Done>
  bool run_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + kRunBound;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      ioc_.run_one_for(50ms);
    }
    return true;
  }

  std::chrono::milliseconds tick() {
    std::optional<std::chrono::milliseconds> extra;
    std::exception_ptr failure;
    asio::co_spawn(ioc_, supervisor_->tick(),
                   [&](std::exception_ptr e, std::chrono::milliseconds wait) {
                     failure = e;
                     extra = wait;
                   });
    EXPECT_TRUE(run_until([&] { return extra.has_value(); }));
    if (failure) std::rethrow_exception(failure);
    return extra.value_or(0ms);
  }

  void start_mining() { state_->lock()->start(payout_address(), 1, 100, MinerMode::Light); }

  template <typename Fn>
  auto with_state(Fn fn) {
    return state_->with(fn);
  }

  uint64_t job_seq() {
    return with_state([](MinerState& s) { return s.job_seq; });
  }
  std::string status() {
    return with_state([](MinerState& s) { return s.status; });
  }

  // Asio's context first, so that it goes last: the pool and the tasks end before it.
  asio::io_context ioc_;
  std::shared_ptr<asio::thread_pool> blocking_ = std::make_shared<asio::thread_pool>(2);
  testing::TempDir dir_;
  std::shared_ptr<storage::ChainStore> store_;
  uint64_t now_;
  std::chrono::steady_clock::time_point monotonic_{};
  std::shared_ptr<Guarded<Mempool>> pool_;
  std::shared_ptr<Guarded<MinerState>> state_;
  std::shared_ptr<TipWatch> tip_;
  uint64_t tip_work_ = 0;  // the work of the tips shown by hand, growing with each
  std::shared_ptr<std::atomic<uint64_t>> revision_;
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>(100);
  std::shared_ptr<const MinerHost> host_;
  std::optional<MinerSupervisor> supervisor_;

  float temperature_ = std::numeric_limits<float>::quiet_NaN();
  int builds_ = 0;
  bool fail_builds_ = false;
  bool hard_bits_ = false;
  std::function<void()> during_build_;
  std::function<void()> during_submit_;  // called once, by the next submission
  bool refuse_submissions_ = false;
  std::vector<std::string> sources_;
};

// Holds the next submission on the blocking pool until released (at the latest when this goes).
class HeldSubmission {
 public:
  explicit HeldSubmission(std::function<void()>& hook) {
    hook = [entered = entered_, released = released_] {
      entered->set_value();
      (void)released.wait_for(kRunBound);
    };
  }
  ~HeldSubmission() { release(); }
  HeldSubmission(const HeldSubmission&) = delete;
  HeldSubmission& operator=(const HeldSubmission&) = delete;

  [[nodiscard]] bool entered() const { return seen_.wait_for(0s) == std::future_status::ready; }
  void release() {
    if (!std::exchange(released_once_, true)) release_.set_value();
  }

 private:
  std::shared_ptr<std::promise<void>> entered_ = std::make_shared<std::promise<void>>();
  std::future<void> seen_ = entered_->get_future();
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  bool released_once_ = false;
};

TEST_F(SupervisorTest, MinedBlocksBecomeTheTip) {
  start_mining();
  for (uint64_t height = 1; height <= 3; ++height) {
    now_ += 20;  // keeps the difficulty at the network's limit
    tick();
    EXPECT_EQ(status(), "mining block " + std::to_string(height));
    ASSERT_TRUE(run_until([&] {
      return with_state([](MinerState& s) { return s.found.size() + s.rejected; }) == height;
    }));
    const auto tip = storage::chain_tip(*store_);
    ASSERT_TRUE(tip.has_value());
    EXPECT_EQ(tip->record.header.height, height);
    with_state([&](MinerState& s) {
      EXPECT_EQ(s.rejected, 0U);
      EXPECT_EQ(s.found.back().hash, tip->hash);
      EXPECT_EQ(s.found.back().height, height);
      EXPECT_EQ(s.found.back().time, now_);
      EXPECT_FALSE(s.template_key.has_value());
    });
  }
  EXPECT_EQ(sources_, std::vector<std::string>(3, "local miner"));
  const auto block = storage::block_at_height(*store_, 3);
  ASSERT_TRUE(block && block->has_value());
  EXPECT_EQ(block->value().coinbase_tx.outputs.at(0).lock, payout_address().lock());
  const auto status_json = with_state([](MinerState& s) { return s.status_json(); });
  EXPECT_EQ(status_json["blocks_found"], 3);
  EXPECT_EQ(status_json["job_height"], 3);
}

TEST_F(SupervisorTest, QuietTicksKeepTheWorkAndAnyKeyChangeReplacesIt) {
  hard_bits_ = true;
  start_mining();
  tick();
  EXPECT_EQ(builds_, 1);
  EXPECT_EQ(job_seq(), 1U);
  tick();
  tick();
  EXPECT_EQ(builds_, 1);
  EXPECT_EQ(job_seq(), 1U);
  EXPECT_TRUE(with_state([](MinerState& s) { return s.miner && s.miner->running(); }));

  const std::function<void()> changes[] = {
      [&] { ++*revision_; },                                          // the pool changed
      [&] { now_ += kTimeBucketSeconds; },                            // a new time bucket
      [&] { show_tip(crypto::Hash256(crypto::Hash256::Bytes{1})); },  // a new tip
      [&] { with_state([](MinerState& s) { s.template_key.reset(); }); },
  };
  int expected_builds = 1;
  for (const auto& change : changes) {
    change();
    tick();
    EXPECT_EQ(builds_, ++expected_builds);
    EXPECT_EQ(job_seq(), static_cast<uint64_t>(expected_builds));
    tick();
    EXPECT_EQ(builds_, expected_builds);
  }
}

// The key recorded with the work is the one read before the build: a tip that moved during the
// build calls for new work at the next tick, on the new tip.
TEST_F(SupervisorTest, TipPublishedDuringTheBuildLeadsToARebuild) {
  hard_bits_ = true;
  st::ChainBuilder chain(*store_);
  bool published = false;
  during_build_ = [&] {
    if (std::exchange(published, true)) return;
    const core::Block block = chain.extend();
    show_tip(core::block_hash(block.header));
  };
  start_mining();
  tick();
  EXPECT_EQ(builds_, 1);
  EXPECT_EQ(status(), "mining block 1");
  tick();
  EXPECT_EQ(builds_, 2);
  EXPECT_EQ(status(), "mining block 2");
  tick();
  EXPECT_EQ(builds_, 2);
}

TEST_F(SupervisorTest, SolutionsOfReplacedWorkAreDropped) {
  hard_bits_ = true;
  start_mining();
  tick();
  ASSERT_EQ(job_seq(), 1U);
  // Stopped and started again: the work of job 1 is replaced by job 2.
  with_state([](MinerState& s) { s.stop(); });
  start_mining();
  tick();
  ASSERT_EQ(job_seq(), 2U);
  const core::BlockHeader header =
      with_state([](MinerState& s) { return s.block_template->block.header; });
  const auto found = supervisor_->on_block_found();
  found(1, header);  // stale: dropped without a submission
  found(2, header);  // current, but its hash misses the target: rejected
  ASSERT_TRUE(run_until([&] { return with_state([](MinerState& s) { return s.rejected; }) == 1; }));
  EXPECT_EQ(sources_.size(), 1U);
  with_state([](MinerState& s) {
    EXPECT_TRUE(s.found.empty());
    EXPECT_FALSE(s.template_key.has_value());
  });
}

// Once a worker has claimed a solution no worker is alive, yet no new work starts on the
// solution's parent while the block is being submitted, whatever else of the key changed: it
// would mine a rival of the same height. The submission's end, accepted or refused, lets the
// next tick build again.
class PendingSolutionTest : public SupervisorTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PendingSolutionTest, NoNewWorkOnItsParentUntilTheSubmissionEnds) {
  const bool accepted = GetParam();
  refuse_submissions_ = !accepted;
  HeldSubmission held(during_submit_);
  start_mining();
  tick();
  ASSERT_TRUE(run_until([&] { return held.entered(); }));
  ++*revision_;
  now_ += kTimeBucketSeconds;
  tick();
  tick();
  EXPECT_EQ(builds_, 1);
  EXPECT_EQ(job_seq(), 1U);

  held.release();
  ASSERT_TRUE(run_until(
      [&] { return with_state([](MinerState& s) { return s.found.size() + s.rejected; }) == 1; }));
  hard_bits_ = true;
  tick();
  EXPECT_EQ(builds_, 2);
  EXPECT_EQ(job_seq(), 2U);
  EXPECT_EQ(status(), accepted ? "mining block 2" : "mining block 1");
  with_state([&](MinerState& s) {
    EXPECT_EQ(s.block_template->block.header.prev_hash, tip_->get());
    EXPECT_TRUE(s.miner && s.miner->running());
  });
}

INSTANTIATE_TEST_SUITE_P(Outcomes, PendingSolutionTest, ::testing::Values(true, false),
                         [](const auto& outcome) {
                           return outcome.param ? "Accepted" : "Refused";
                         });

// The same holds where the new work would replace the old: a tip seen at the start of the tick
// is no reason to start work once the tip is the pending solution's parent again.
TEST_F(SupervisorTest, PendingSolutionOnTheTipKeepsFreshWorkFromStarting) {
  HeldSubmission held(during_submit_);
  start_mining();
  tick();
  ASSERT_TRUE(run_until([&] { return held.entered(); }));
  const crypto::Hash256 parent = tip_->get();
  show_tip(crypto::Hash256(crypto::Hash256::Bytes{1}));
  during_build_ = [&] { show_tip(parent); };
  tick();
  EXPECT_EQ(builds_, 2);
  EXPECT_EQ(job_seq(), 1U);
  EXPECT_TRUE(with_state([](MinerState& s) { return s.miner && s.miner->claimed(); }));
}

TEST_F(SupervisorTest, ThermalPauseAboveTheLimitOnly) {
  hard_bits_ = true;
  const struct {
    float reading;
    bool pauses;
  } cases[] = {{90.0f, false}, {std::numeric_limits<float>::quiet_NaN(), false}, {90.1f, true}};
  start_mining();
  for (const auto& c : cases) {
    temperature_ = c.reading;
    std::chrono::milliseconds wait{};
    while (true) {
      wait = tick();
      if (supervisor_->tick_count() % kThermalCheckTicks == 0) break;
      EXPECT_EQ(wait, 0ms);
    }
    if (!c.pauses) {
      EXPECT_EQ(wait, 0ms) << c.reading;
      EXPECT_EQ(status(), "mining block 1") << c.reading;
      continue;
    }
    EXPECT_EQ(wait, kThermalPause);
    EXPECT_EQ(status(), "paused: CPU temperature 90°C above limit");
    with_state([](MinerState& s) {
      EXPECT_FALSE(s.miner.has_value());
      EXPECT_FALSE(s.template_key.has_value());
      EXPECT_TRUE(s.enabled);
    });
    const auto events = events_->list(0, 10, "thermal_pause");
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].level, "warn");
    EXPECT_EQ(events[0].message, "mining paused: CPU at 90°C");
    EXPECT_EQ(events[0].data, (nlohmann::json{{"temp", 90.1f}}));
  }
  EXPECT_EQ(events_->list(0, 10, "thermal_pause").size(), 1U);
  // The next tick starts the work again.
  const int builds = builds_;
  tick();
  EXPECT_EQ(builds_, builds + 1);
  EXPECT_EQ(status(), "mining block 1");
}

TEST_F(SupervisorTest, TemplateErrorIsShownAndRetried) {
  fail_builds_ = true;
  start_mining();
  tick();
  EXPECT_EQ(status(), "template error: boom");
  tick();
  EXPECT_EQ(builds_, 2);
  EXPECT_EQ(job_seq(), 0U);
  fail_builds_ = false;
  hard_bits_ = true;
  tick();
  EXPECT_EQ(status(), "mining block 1");
  EXPECT_EQ(job_seq(), 1U);
}

// Stopped while the template was being built: the status keeps saying so and nothing starts.
TEST_F(SupervisorTest, StopDuringTheBuildKeepsTheStoppedStatus) {
  during_build_ = [this] { state_->lock()->stop(); };
  for (const bool fail : {true, false}) {
    fail_builds_ = fail;
    start_mining();
    tick();
    EXPECT_EQ(status(), "stopped") << fail;
    EXPECT_EQ(job_seq(), 0U);
    EXPECT_FALSE(with_state([](MinerState& s) { return s.miner.has_value(); }));
  }
}

TEST_F(SupervisorTest, NothingHappensWithoutAPayoutAddressOrWhenDisabled) {
  hard_bits_ = true;
  tick();  // never started
  EXPECT_EQ(builds_, 0);
  start_mining();
  tick();
  EXPECT_TRUE(with_state([](MinerState& s) { return s.miner.has_value(); }));
  with_state([](MinerState& s) {
    s.enabled = false;  // as if stopped, with the workers still held
    s.hashrate = 5.0;
  });
  tick();
  with_state([](MinerState& s) {
    EXPECT_FALSE(s.miner.has_value());
    EXPECT_EQ(s.hashrate, 0.0);
    EXPECT_FALSE(s.last_rate_at.has_value());
  });
  EXPECT_EQ(builds_, 1);
}

// Workers may outlive the runtime: what they find then is dropped without touching it.
TEST(FoundQueue, SolutionsAfterTheRuntimeIsGoneAreDropped) {
  for (const bool ran : {false, true}) {
    miner::FoundCallback found;
    {
      asio::io_context ioc;
      auto host = std::make_shared<MinerHost>();
      host->executor = ioc.get_executor();
      host->miner = std::make_shared<Guarded<MinerState>>();
      MinerSupervisor supervisor(host);
      found = supervisor.on_block_found();
      if (ran) {
        found(1, core::BlockHeader{});  // no template: dropped by the task
        ioc.poll();
      }
    }
    found(1, core::BlockHeader{});
  }
}

TEST(HashRate, FirstSampleIsTakenAsItIsThenSmoothed) {
  MinerState state;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  state.counters->hashes = 100;
  sample_hashrate(state, t0);
  EXPECT_EQ(state.hashrate, 0.0);
  EXPECT_EQ(state.last_rate_hashes, 100U);

  state.counters->hashes = 300;
  sample_hashrate(state, t0 + 1999ms);  // too early: nothing changes
  EXPECT_EQ(state.hashrate, 0.0);
  EXPECT_EQ(state.last_rate_at, t0);

  sample_hashrate(state, t0 + 2s);
  EXPECT_DOUBLE_EQ(state.hashrate, 100.0);
  EXPECT_EQ(state.last_rate_hashes, 300U);

  state.counters->hashes = 1300;
  sample_hashrate(state, t0 + 6s);  // 250 per second
  EXPECT_DOUBLE_EQ(state.hashrate, 0.7 * 100.0 + 0.3 * 250.0);
  EXPECT_EQ(state.last_rate_at, t0 + 6s);

  state.counters->hashes = 1300;
  sample_hashrate(state, t0 + 8500ms);
  EXPECT_DOUBLE_EQ(state.hashrate, 0.7 * (0.7 * 100.0 + 0.3 * 250.0));
}

}  // namespace
}  // namespace kzr::node
