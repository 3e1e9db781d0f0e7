// Crash matrix of the header commit: power is cut at every mutating call of a commit, and the
// store is reopened from what a crash could leave on disk (the synced image plus any subset of the
// later writes, whole, reordered or torn). It must find the previous commit or the new one, with
// an intact header; with two-phase commits a new commit it finds has all its pages.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "page_store/page_manager.h"
#include "page_store_fixture.h"

namespace vost {
namespace {

using test::raw_page_intact;
using test::small_options;
using test::write_raw_page;
using testing::SimulatedDisk;

constexpr uint64_t PAGE = 512;

struct Commit {
  BtreeHeader data;
  BtreeHeader system;
};

struct CommitRun {
  std::shared_ptr<SimulatedDisk> disk;
  Commit first;
  Commit second;
  uint64_t mutations_of_second = 0;
};

// Commits `first` (transaction 1), then writes the pages of `second` and commits it
// (transaction 2) with power cut at the given mutation of that commit (0: no cut).
CommitRun run(LockMode mode, bool two_phase, uint64_t cut) {
  CommitRun result;
  result.disk = std::make_shared<SimulatedDisk>();
  auto memory = test::open_on(std::make_unique<testing::FaultInjectingBackend>(result.disk),
                              small_options(mode));
  if (memory == nullptr) return result;
  memory->reset_allocators_for_repair();
  result.first = {write_raw_page(*memory, PAGE, 1), write_raw_page(*memory, 2 * PAGE, 2)};
  EXPECT_TRUE(
      memory->commit(result.first.data, result.first.system, 1, two_phase, ShrinkPolicy::Never));
  result.second = {write_raw_page(*memory, PAGE, 3), write_raw_page(*memory, 4 * PAGE, 4)};
  const uint64_t before = result.disk->mutations();
  if (cut != 0) result.disk->cut_power_at(before + cut);
  auto committed =
      memory->commit(result.second.data, result.second.system, 2, two_phase, ShrinkPolicy::Never);
  EXPECT_EQ(committed.has_value(), cut == 0);
  result.mutations_of_second = result.disk->mutations() - before;
  return result;
}

struct Image {
  std::string how;
  std::vector<uint8_t> bytes;
};

// What a crash may leave: the synced image plus unsynced changes kept whole, in order or
// reversed, or one of them torn after a prefix.
std::vector<Image> crash_images(const SimulatedDisk& disk) {
  const std::vector<SimulatedDisk::Change> changes = disk.unsynced();
  std::vector<Image> images;
  const auto build = [&](const std::function<void(std::vector<uint8_t>&)>& apply) {
    std::vector<uint8_t> image = disk.durable_image();
    apply(image);
    return image;
  };
  images.push_back({"synced only", disk.durable_image()});
  images.push_back({"everything", disk.image()});
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    images.push_back({"random subset " + std::to_string(seed), disk.crash_image_random(seed)});
  }
  images.push_back({"reversed", build([&](std::vector<uint8_t>& image) {
                      for (size_t i = changes.size(); i-- > 0;) {
                        SimulatedDisk::apply(image, changes[i]);
                      }
                    })});
  images.push_back({"reversed, odd ones", build([&](std::vector<uint8_t>& image) {
                      for (size_t i = changes.size(); i-- > 0;) {
                        if (i % 2 == 1) SimulatedDisk::apply(image, changes[i]);
                      }
                    })});
  for (size_t torn = 0; torn < changes.size(); ++torn) {
    if (!changes[torn].is_write) continue;
    const size_t len = changes[torn].bytes.size();
    std::vector<size_t> cuts = {1, len / 2, len - 1};
    if (changes[torn].offset == 0) cuts.insert(cuts.end(), {9, 10, 64 + 60, 192 + 60});
    for (const size_t keep : cuts) {
      if (keep == 0 || keep >= len) continue;
      SimulatedDisk::Change prefix = changes[torn];
      prefix.bytes.resize(keep);
      for (const bool others : {false, true}) {
        images.push_back({"write " + std::to_string(torn) + " torn at " + std::to_string(keep) +
                              (others ? " with the rest" : " after the earlier ones"),
                          build([&](std::vector<uint8_t>& image) {
                            for (size_t i = 0; i < changes.size(); ++i) {
                              if (i == torn) {
                                SimulatedDisk::apply(image, prefix);
                              } else if (i < torn || others) {
                                SimulatedDisk::apply(image, changes[i]);
                              }
                            }
                          })});
      }
    }
  }
  return images;
}

class CommitCrashMatrix
    : public ::testing::TestWithParam<std::tuple<LockMode, bool /* two_phase */>> {};

TEST_P(CommitCrashMatrix, ReopenFindsTheOldOrTheNewCommit) {
  const auto [mode, two_phase] = GetParam();
  const CommitRun complete = run(mode, two_phase, 0);
  ASSERT_GE(complete.mutations_of_second, two_phase ? 4u : 2u);
  size_t images_checked = 0;
  size_t found_new = 0;
  size_t new_with_lost_pages = 0;
  for (uint64_t cut = 1; cut <= complete.mutations_of_second + 1; ++cut) {
    const bool no_cut = cut == complete.mutations_of_second + 1;
    const CommitRun crashed = run(mode, two_phase, no_cut ? 0 : cut);
    ASSERT_NE(crashed.disk, nullptr);
    for (const Image& image : crash_images(*crashed.disk)) {
      SCOPED_TRACE("cut " + std::to_string(cut) + ", " + image.how);
      PageStoreOptions options = small_options(mode);
      options.allow_create = false;
      auto opened = open_page_store(std::make_unique<testing::MemoryBackend>(
                                        std::make_shared<testing::MemoryFile>(image.bytes)),
                                    options);
      ASSERT_TRUE(opened.has_value()) << to_string(opened.error());
      TransactionalMemory& memory = **opened;
      ++images_checked;
      const uint64_t id = *memory.latest_transaction_id();
      ASSERT_TRUE(id == 1 || id == 2) << id;
      const Commit& expected = id == 1 ? crashed.first : crashed.second;
      EXPECT_EQ(memory.get_data_root(), expected.data);
      EXPECT_EQ(memory.get_system_root(), expected.system);
      EXPECT_FALSE(memory.header().provisional_primary);
      // The previous commit's pages are never touched by the next one.
      EXPECT_TRUE(raw_page_intact(memory, crashed.first.data));
      EXPECT_TRUE(raw_page_intact(memory, crashed.first.system));
      if (id == 2) {
        ++found_new;
        const bool pages = raw_page_intact(memory, crashed.second.data) &&
                           raw_page_intact(memory, crashed.second.system);
        // Without two phases the header may land before the pages; the page checksums in the
        // roots tell (the open's repair then goes back to the previous commit).
        if (two_phase) {
          EXPECT_TRUE(pages);
        }
        if (!pages) ++new_with_lost_pages;
      }
      if (no_cut && image.how == "synced only") {
        EXPECT_EQ(id, 2u) << "a finished commit is durable";
      }
    }
  }
  std::printf("%zu crash images, %zu with the new commit, %zu of them with lost pages\n",
              images_checked, found_new, new_with_lost_pages);
  EXPECT_GT(found_new, 0u);
  EXPECT_LT(found_new, images_checked);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, CommitCrashMatrix,
    ::testing::Combine(::testing::Values(LockMode::Single, LockMode::MultiExclusive),
                       ::testing::Bool()),
    [](const auto& param_info) {
      return std::string(std::get<0>(param_info.param) == LockMode::Single ? "Single" : "Multi") +
             (std::get<1>(param_info.param) ? "TwoPhase" : "OnePhase");
    });

}  // namespace
}  // namespace vost
