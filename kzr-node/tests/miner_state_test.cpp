/*
 * Tests MinerState, the record a node's miner keeps: what start and stop do to its fields and
 * counters, and how status_json renders them. Most tests build the state through ClockedState,
 * whose clock reads a field the test moves, so start times and the average rate come out as fixed
 * numbers. start clamps the thread count to the logical processors and the duty to 1..100, clears
 * the template key and drops the RandomX context when the mode changes. stop joins the workers but
 * keeps the found blocks and counts, and status_json turns non-finite numbers into null and lists
 * at most fifty found blocks, newest first.
 */
#include "kzr/node/miner_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "kzr/node/system_info.h"

namespace kzr::node {
namespace {

// The clock reading each ClockedState starts at; started_at and found times are compared against
// it.
constexpr uint64_t kStart = 1'800'000'000;

// Builds the same localnet key-hash address on each call, so a test can compare it with the
// formatted address in the status.
core::Address payout_address() {
  crypto::Hash256::Bytes bytes;
  bytes.fill(0x33);
  return core::Address{core::LockKind::KeyHash, crypto::Hash256(bytes), core::Network::Localnet};
}

// A state whose clock the test moves.
struct ClockedState {
  uint64_t now = kStart;
  // The lambda captures this and reads now at each call, so moving now moves the state's clock;
  // now is declared first so it is set before the state exists.
  MinerState state{[this] { return now; }};
};

TEST(MinerState, FreshStatus) {
  const MinerState state;
  // The exact dump fixes the defaults, the sorted key order, and that hashrates print as doubles
  // (0.0) while counts print as integers.
  EXPECT_EQ(state.status_json().dump(),
            R"({"address":null,"blocks_found":0,"duty_percent":100,"enabled":false,"found":[],)"
            R"("hashrate":0.0,"hashrate_avg":0.0,"job_height":null,"max_temp_c":90.0,)"
            R"("mode":"light","rejected":0,"started_at":null,"status":"stopped","threads":1,)"
            R"("total_hashes":0})");
}

TEST(MinerState, NumbersThatAreNotFiniteAreNull) {
  MinerState state;
  state.max_temp_c = 75.3f;
  state.hashrate = 12.5;
  auto status = state.status_json();
  // 75.3f widened to double prints as 75.30000305175781, so the float goes into the JSON as its
  // exact value, not as the decimal it was written as.
  EXPECT_NE(status.dump().find(R"("max_temp_c":75.30000305175781)"), std::string::npos);
  EXPECT_EQ(status["hashrate"], 12.5);

  // Infinity and NaN have no JSON form, so status_json writes null for them.
  state.max_temp_c = std::numeric_limits<float>::infinity();
  state.hashrate = std::nan("");
  status = state.status_json();
  EXPECT_TRUE(status["max_temp_c"].is_null());
  EXPECT_TRUE(status["hashrate"].is_null());
}

TEST(MinerState, StartRecordsTheRequestWithinBounds) {
  const size_t cpus = logical_processor_count();
  const struct {
    size_t threads;
    uint8_t duty;
    size_t want_threads;
    uint8_t want_duty;
  } cases[] = {{0, 0, 1, 1},
               {1, 250, 1, 100},
               {cpus, 100, cpus, 100},
               {cpus + 5, 55, cpus, 55},
               {1000, 1, cpus, 1}};
  for (const auto& c : cases) {
    ClockedState clocked;
    MinerState& state = clocked.state;
    // Set before start so the test sees start take the counter as its base (hashes_at_start 500)
    // and clear the template key.
    state.counters->hashes = 500;
    state.template_key = TemplateKey{};
    state.start(payout_address(), c.threads, c.duty, MinerMode::Fast);
    EXPECT_EQ(state.threads, c.want_threads) << c.threads;
    EXPECT_EQ(state.duty_percent, c.want_duty) << int{c.duty};
    EXPECT_TRUE(state.enabled);
    EXPECT_EQ(state.mode, MinerMode::Fast);
    EXPECT_EQ(state.status, "starting");
    EXPECT_EQ(state.started_at, kStart);
    EXPECT_EQ(state.hashes_at_start, 500U);
    EXPECT_FALSE(state.template_key.has_value());
    const auto status = state.status_json();
    EXPECT_EQ(status["address"], core::format_address(payout_address()));
    EXPECT_EQ(status["mode"], "fast");
    EXPECT_EQ(status["started_at"], kStart);
    EXPECT_EQ(status["total_hashes"], 500);
  }
}

TEST(MinerState, ModeChangeDropsTheContext) {
  static const auto cache = pow::make_randomx_cache();
  const auto context = pow::randomx_cached_context(*cache, crypto::Hash256().span());
  ASSERT_TRUE(context.has_value());

  MinerState state;
  state.randomx_context = *context;
  state.start(payout_address(), 1, 100, MinerMode::Light);
  EXPECT_TRUE(state.randomx_context.has_value());
  // Light to Fast drops the context; starting again in the same mode keeps it, as the next two
  // steps show.
  state.start(payout_address(), 1, 100, MinerMode::Fast);
  EXPECT_FALSE(state.randomx_context.has_value());
  state.randomx_context = *context;
  state.start(payout_address(), 1, 100, MinerMode::Fast);
  EXPECT_TRUE(state.randomx_context.has_value());
  state.start(payout_address(), 1, 100, MinerMode::Light);
  EXPECT_FALSE(state.randomx_context.has_value());
}

// A miner that never finds anything, for stop to end.
class IdleHasher final : public miner::Hasher {
 public:
  // Gives the same all-0xff hash for any header, so the workers keep hashing until stop ends them.
  pow::PowHash hash(std::span<const uint8_t, core::kHeaderSize>) override {
    pow::PowHash out;
    out.fill(0xff);
    return out;
  }
};

TEST(MinerState, StopJoinsTheWorkersAndKeepsTheRecord) {
  ClockedState clocked;
  MinerState& state = clocked.state;
  state.start(payout_address(), 2, 100, MinerMode::Light);
  state.found.push_back({crypto::Hash256(), 4, kStart});
  state.rejected = 2;
  state.hashrate = 40.0;
  state.block_template = BlockTemplate{};
  state.block_template->block.header.height = 8;
  state.template_key = TemplateKey{};
  // Real worker threads share state.counters with the state, so stop has to join them; the found
  // callback does nothing.
  state.miner = miner::Miner::start_with(
      miner::MinerJob{}, [](size_t) { return std::make_unique<IdleHasher>(); }, {.threads = 2},
      state.counters, [](uint64_t, const core::BlockHeader&) {});
  EXPECT_TRUE(state.miner->running());

  state.stop();
  EXPECT_FALSE(state.miner.has_value());
  EXPECT_FALSE(state.enabled);
  EXPECT_EQ(state.status, "stopped");
  EXPECT_EQ(state.hashrate, 0.0);
  const uint64_t hashes = state.counters->hashes.load();

  // A second stop changes nothing: the status stays and the hash counter no longer moves, as no
  // worker is left.
  state.stop();
  EXPECT_EQ(state.status, "stopped");
  EXPECT_EQ(state.counters->hashes.load(), hashes);
  const auto status = state.status_json();
  EXPECT_EQ(status["blocks_found"], 1);
  EXPECT_EQ(status["rejected"], 2);
  EXPECT_EQ(status["started_at"], kStart);
  EXPECT_EQ(status["job_height"], 8);
  EXPECT_EQ(status["hashrate_avg"], 0.0);  // not enabled
  EXPECT_TRUE(state.template_key.has_value());
}

TEST(MinerState, AverageRateDividesByWholeSecondsSinceTheStart) {
  ClockedState clocked;
  MinerState& state = clocked.state;
  state.counters->hashes = 1000;
  state.start(payout_address(), 1, 100, MinerMode::Light);
  state.counters->hashes = 1090;
  EXPECT_EQ(state.status_json()["hashrate_avg"], 90.0);  // the second of the start counts as 1
  // The elapsed time is at least one second: at +1 the rate is 90 / 1 = 90, at +4 it is 90 / 4 =
  // 22.5.
  clocked.now = kStart + 1;
  EXPECT_EQ(state.status_json()["hashrate_avg"], 90.0);
  clocked.now = kStart + 4;
  EXPECT_EQ(state.status_json()["hashrate_avg"], 22.5);
  clocked.now = kStart - 10;  // a clock that went back
  // A clock below started_at also counts as one second, so the rate stays 90 instead of dividing
  // by a wrapped span.
  EXPECT_EQ(state.status_json()["hashrate_avg"], 90.0);
  state.hashes_at_start = 5000;  // a base above the counter
  EXPECT_EQ(state.status_json()["hashrate_avg"], 0.0);
}

// Of 60 found blocks the status lists 50, newest first: rows[0] is height 60, rows[49] height 11,
// so heights 1..10 drop out while blocks_found still counts all 60.
TEST(MinerState, StatusShowsTheNewestFiftyFoundBlocks) {
  MinerState state;
  for (uint64_t i = 1; i <= 60; ++i) {
    crypto::Hash256::Bytes bytes{};
    bytes[0] = static_cast<uint8_t>(i);
    state.found.push_back({crypto::Hash256(bytes), i, kStart + i});
  }
  const auto status = state.status_json();
  EXPECT_EQ(status["blocks_found"], 60);
  const auto& rows = status["found"];
  ASSERT_EQ(rows.size(), 50U);
  EXPECT_EQ(rows[0]["height"], 60);
  EXPECT_EQ(rows[0]["time"], kStart + 60);
  EXPECT_EQ(rows[0]["hash"], state.found[59].hash.to_hex());
  EXPECT_EQ(rows[49]["height"], 11);
  // hash is the first key of a row, as object keys are sorted.
  EXPECT_EQ(rows[0].dump().substr(0, 9), R"({"hash":")");
}

}  // namespace
}  // namespace kzr::node
