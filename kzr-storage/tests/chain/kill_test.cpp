// Killing a process that submits blocks: the parent mines the blocks (a reorganisation among
// them) and builds the RandomX context, then forks a child, with no store open, that submits them
// to `chain.vost` in a temporary directory and reports each outcome on a pipe. The parent kills
// it with SIGKILL after a seeded random number of reports and a seeded random delay, reopens the
// file, and finds it agreeing with its main-chain blocks, at the tip before or after the block in
// flight, with that block's activation finished when it was stored.
//
// `KZR_KILL_SEED` replays a run's choices (the moment of the kill still depends on timing).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "chain_fixture.h"

// The slow build of this file runs more rounds under a suite name of its own.
#ifndef KZR_KILL_ROUNDS
#define KZR_KILL_ROUNDS 5
#define KZR_KILL_SUITE Kill
#endif

namespace kzr::storage::test {
namespace {

constexpr uint64_t kTrillion = 1'000'000'000'000;

struct Plan {
  std::vector<core::Block> blocks;
  std::vector<Hash256> tips;             // tips[i]: the tip once the first i blocks are in
  std::chrono::microseconds slowest{0};  // the longest submission of one block here
};

Plan mine_plan() {
  Plan plan;
  const auto store = testing::open_memory_test_store();
  if (store == nullptr) return plan;
  ChainBuilder b(*store);
  const auto key = testing::test_key(12);
  const core::Lock lock = testing::key_lock(key);
  const core::Transaction fund =
      testing::spend_treasury({pay(kTrillion, lock), pay(kTrillion, lock), pay(kTrillion, lock)});
  const auto spend_fund = [&](uint32_t index) {
    return testing::spend({testing::output_of(fund, index)}, {pay(kTrillion / 2, lock)}, key);
  };
  const BuildOptions half = BuildOptions::paying_fees(kTrillion / 2);
  plan.tips.push_back(store->genesis_hash());
  const auto add = [&](const Hash256& parent, std::vector<core::Transaction> txs,
                       const BuildOptions& options) {
    plan.blocks.push_back(b.build(parent, std::move(txs), options));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(b.submit(plan.blocks.back()).has_value());
    plan.slowest = std::max(plan.slowest, std::chrono::duration_cast<std::chrono::microseconds>(
                                              std::chrono::steady_clock::now() - start));
    plan.tips.push_back(tip_hash(*store));
    return hash_of(plan.blocks.back());
  };
  const Hash256 a1 = add(store->genesis_hash(), {fund}, BuildOptions::paying_fees(2 * kTrillion));
  const Hash256 a2 = add(a1, {spend_fund(0)}, half);
  add(a2, {spend_fund(1)}, half);
  const Hash256 b2 = add(a1, {spend_fund(1)}, half);
  const Hash256 b3 = add(b2, {spend_fund(2)}, half);
  const Hash256 b4 = add(b3, {spend_fund(0)}, half);  // the reorganisation
  add(b4, {}, {});
  return plan;
}

// The child: reports the open, then submits every block and reports each one; never returns.
[[noreturn]] void submit_all(const std::filesystem::path& path, const Plan& plan, int report) {
  auto store = open_chain_store(path, core::Network::Localnet, testing::shared_randomx_cache());
  if (!store) ::_exit(2);
  const uint8_t opened = 0xff;
  if (::write(report, &opened, 1) != 1) ::_exit(4);
  for (size_t i = 0; i < plan.blocks.size(); ++i) {
    if (!submit_block(**store, plan.blocks[i], testing::kNow)) ::_exit(3);
    const auto byte = static_cast<uint8_t>(i);
    if (::write(report, &byte, 1) != 1) ::_exit(4);
  }
  ::_exit(0);
}

TEST(KZR_KILL_SUITE, ASubmittingProcessKilledAtRandom) {
  uint64_t seed = 0x6B11;
  if (const char* text = std::getenv("KZR_KILL_SEED")) seed = std::strtoull(text, nullptr, 0);
  std::printf("kill test seed %llu, %d rounds\n", static_cast<unsigned long long>(seed),
              KZR_KILL_ROUNDS);
  std::mt19937_64 rng(seed);
  const Plan plan = mine_plan();
  ASSERT_EQ(plan.blocks.size(), 7U);
  ASSERT_EQ(plan.tips.back(), hash_of(plan.blocks.back()));

  int in_flight_stored = 0;
  int in_flight_lost = 0;
  for (int round = 0; round < KZR_KILL_ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const TempDir dir;
    const auto path = dir.path() / "chain.vost";
    const size_t kill_after = rng() % plan.blocks.size();
    // Within the time one block takes, so that the kill may land in any of its steps.
    const auto delay = std::chrono::microseconds(rng() % (2 * plan.slowest.count() + 1));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      submit_all(path, plan, fds[1]);
    }
    ::close(fds[1]);
    // The kill comes after the file was created: a store whose creation is cut short has no
    // magic number yet and is no store at all (the store's own rule, not the chain's).
    uint8_t byte = 0;
    ASSERT_EQ(::read(fds[0], &byte, 1), 1);
    size_t reports = 0;
    while (reports < kill_after && ::read(fds[0], &byte, 1) == 1) ++reports;
    // The kill moment itself: a random point within the next block's processing.
    std::this_thread::sleep_for(delay);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Every report the child made before it died.
    while (::read(fds[0], &byte, 1) == 1) ++reports;
    ::close(fds[0]);
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0);
      ASSERT_EQ(reports, plan.blocks.size());
    }

    const auto store = testing::open_test_store(path);
    ASSERT_NE(store, nullptr);
    EXPECT_TABLES_AGREE(*store);
    const Hash256 tip = tip_hash(*store);
    if (reports == plan.blocks.size()) {
      EXPECT_EQ(tip, plan.tips.back());
      continue;
    }
    const core::Block& in_flight = plan.blocks[reports];
    EXPECT_TRUE(tip == plan.tips[reports] || tip == plan.tips[reports + 1]);
    if (must(has_header(*store, hash_of(in_flight)))) {
      ++in_flight_stored;
      EXPECT_EQ(tip, plan.tips[reports + 1]);
      EXPECT_EQ(pending_best(*store), std::nullopt);
    } else {
      ++in_flight_lost;
    }
  }
  std::printf("killed with the block in flight stored %d times, not yet stored %d times\n",
              in_flight_stored, in_flight_lost);
}

}  // namespace
}  // namespace kzr::storage::test
