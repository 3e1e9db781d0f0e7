// Power cuts during block acceptance, through the fault-injecting backend: the power is cut at
// each mutating call of the backend in turn while one block is offered, and three crash images of
// each cut (no unsynced change kept, all kept, a seeded random subset) are opened. Each must open,
// agree with its main-chain blocks, and hold the old tip or the new one; when the offered block
// was stored, the open must have finished its activation.
#include <gtest/gtest.h>

#include <cstdio>

#include "chain_fixture.h"
#include "vost/testing/fault_backend.h"

namespace kzr::storage::test {
namespace {

constexpr uint64_t kSeed = 0xC4A54;
constexpr uint64_t kTrillion = 1'000'000'000'000;

struct Scenario {
  std::vector<uint8_t> image;  // the closed file before the block is offered
  core::Block block;           // the block offered, more work than the tip
  Hash256 old_tip;
};

std::shared_ptr<ChainStore> open_on(const std::shared_ptr<vost::testing::SimulatedDisk>& disk) {
  auto store =
      open_chain_store_on(std::make_unique<vost::testing::FaultInjectingBackend>(disk), "disk",
                          core::Network::Localnet, testing::shared_randomx_cache());
  return store ? std::move(*store) : nullptr;
}

// Offers the block to a store on the disk; returns whether that went through without a fault.
bool offer(const std::shared_ptr<vost::testing::SimulatedDisk>& disk, const core::Block& block) {
  const auto store = open_on(disk);
  if (store == nullptr) return false;
  const auto outcome = submit_block(*store, block, testing::kNow);
  return outcome && outcome->kind == AcceptOutcome::Kind::NewTip;
}

void check_image(const std::vector<uint8_t>& image, const Scenario& scenario,
                 const std::string& what) {
  SCOPED_TRACE(what);
  const auto store =
      testing::open_memory_test_store(std::make_shared<vost::testing::MemoryFile>(image));
  ASSERT_NE(store, nullptr);
  EXPECT_TABLES_AGREE(*store);
  const Hash256 tip = tip_hash(*store);
  const Hash256 new_tip = hash_of(scenario.block);
  EXPECT_TRUE(tip == scenario.old_tip || tip == new_tip);
  if (must(has_header(*store, new_tip))) {
    EXPECT_EQ(tip, new_tip);
    EXPECT_EQ(pending_best(*store), std::nullopt);
  }
}

void run_matrix(const Scenario& scenario) {
  const auto clean = std::make_shared<vost::testing::SimulatedDisk>(scenario.image);
  ASSERT_TRUE(offer(clean, scenario.block));
  const uint64_t mutations = clean->mutations();
  std::printf("%llu mutations, crash images seed %llu\n",
              static_cast<unsigned long long>(mutations), static_cast<unsigned long long>(kSeed));
  ASSERT_GT(mutations, 6U);
  size_t stored = 0;
  for (uint64_t cut = 1; cut <= mutations; ++cut) {
    const auto disk = std::make_shared<vost::testing::SimulatedDisk>(scenario.image);
    disk->cut_power_at(cut);
    // Cuts in the close that follows the outcome leave the offer successful.
    static_cast<void>(offer(disk, scenario.block));
    const std::string at = "cut at mutation " + std::to_string(cut) + ", ";
    const std::pair<std::string, std::vector<uint8_t>> images[] = {
        {"nothing unsynced kept", disk->crash_image([](size_t) { return false; })},
        {"everything kept", disk->crash_image([](size_t) { return true; })},
        {"random subset", disk->crash_image_random(kSeed ^ cut)},
    };
    for (const auto& [name, image] : images) {
      check_image(image, scenario, at + name);
      if (::testing::Test::HasFatalFailure()) return;
    }
    const auto store = testing::open_memory_test_store(
        std::make_shared<vost::testing::MemoryFile>(images[1].second));
    if (store && must(has_header(*store, hash_of(scenario.block)))) ++stored;
  }
  // Some cuts come after the block was stored, some before.
  EXPECT_GT(stored, 0U);
  EXPECT_LT(stored, mutations);
}

// Closes the store and keeps its file.
std::vector<uint8_t> close_into_image(std::shared_ptr<ChainStore>& store,
                                      const std::shared_ptr<vost::testing::MemoryFile>& file) {
  store.reset();
  return file->bytes();
}

TEST(Crash, AnExtensionThatSpends) {
  auto file = std::make_shared<vost::testing::MemoryFile>();
  auto store = testing::open_memory_test_store(file);
  ASSERT_NE(store, nullptr);
  ChainBuilder b(*store);
  const auto key = testing::test_key(10);
  const core::Lock lock = testing::key_lock(key);
  const core::Transaction fund =
      testing::spend_treasury({pay(kTrillion, lock), pay(kTrillion, lock), pay(kTrillion, lock)});
  b.extend({fund}, BuildOptions::paying_fees(2 * kTrillion));
  Scenario scenario;
  scenario.old_tip = tip_hash(*store);
  scenario.block =
      b.build(scenario.old_tip,
              {testing::spend({testing::output_of(fund, 0), testing::output_of(fund, 1)},
                              {pay(kTrillion, lock), pay(kTrillion / 2, lock)}, key)},
              BuildOptions::paying_fees(kTrillion / 2));
  scenario.image = close_into_image(store, file);
  run_matrix(scenario);
}

TEST(Crash, ATwoBlockReorganisation) {
  auto file = std::make_shared<vost::testing::MemoryFile>();
  auto store = testing::open_memory_test_store(file);
  ASSERT_NE(store, nullptr);
  ChainBuilder b(*store);
  const auto key = testing::test_key(11);
  const core::Lock lock = testing::key_lock(key);
  const core::Transaction fund =
      testing::spend_treasury({pay(kTrillion, lock), pay(kTrillion, lock), pay(kTrillion, lock)});
  const core::Block a1 = b.extend({fund}, BuildOptions::paying_fees(2 * kTrillion));
  const auto spend_fund = [&](uint32_t index) {
    return testing::spend({testing::output_of(fund, index)}, {pay(kTrillion / 2, lock)}, key);
  };
  const BuildOptions half = BuildOptions::paying_fees(kTrillion / 2);
  b.extend({spend_fund(0)}, half);
  b.extend({spend_fund(1)}, half);
  const core::Block b2 = b.build(hash_of(a1), {spend_fund(1)}, half);
  ASSERT_EQ(b.submit(b2), outcome_of(AcceptOutcome::Kind::SideChain));
  const core::Block b3 = b.build(hash_of(b2), {spend_fund(2)}, half);
  ASSERT_EQ(b.submit(b3), outcome_of(AcceptOutcome::Kind::SideChain));
  Scenario scenario;
  scenario.old_tip = tip_hash(*store);
  scenario.block = b.build(hash_of(b3), {spend_fund(0)}, half);
  scenario.image = close_into_image(store, file);
  run_matrix(scenario);
}

}  // namespace
}  // namespace kzr::storage::test
