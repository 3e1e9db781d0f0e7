// Crash matrix through the public interface: a seeded workload of transactions over three tables
// runs on the fault-injecting backend; the power is cut at every mutating call of the backend in
// turn; from what the disk holds then, several crash images are made (nothing unsynced kept,
// everything kept, random subsets, one write torn in half). Each image is reopened (which
// repairs it) and must equal the model after the last commit that returned success, or after
// the one that was running, must accept and keep a further commit, and once closed must pass the
// integrity check with its saved allocator state equal to the one rebuilt from its trees.
//
// A random subset of whole writes also stands for writes reordered by the disk: the image only
// depends on which writes landed, as the writes of one flush never overlap.
#include <cstdio>
#include <optional>

#include "../test_seed.h"
#include "workload.h"

namespace vost::test {
namespace {

constexpr int COMMITS = 5;
constexpr int OPERATIONS = 30;

struct WorkloadRun {
  std::vector<Model> models;  // models[k]: the state after k successful commits
  int committed = 0;
  bool opened = false;
};

// Runs the workload until it ends or the first failure.
WorkloadRun run_workload(const std::shared_ptr<testing::SimulatedDisk>& disk, uint64_t seed) {
  WorkloadRun run;
  run.models.emplace_back();
  std::mt19937_64 rng(seed);
  std::optional<ReadTransaction> pinned;
  auto db = Database::open(small_options(std::make_unique<testing::FaultInjectingBackend>(disk)));
  if (!db) return run;
  run.opened = true;
  for (int i = 0; i < COMMITS; ++i) {
    Model next = run.models.back();
    auto txn = db->begin_write();
    if (!txn) return run;
    if (!random_transaction(*txn, next, rng, OPERATIONS)) {
      run.models.push_back(std::move(next));
      return run;
    }
    run.models.push_back(std::move(next));
    if (!txn->commit()) return run;
    run.committed = i + 1;
    // A reader pins the state of commit 1 over the next two commits, so that their freed-page
    // lists wait; the commit after its end releases them all at once, and the cuts inside that
    // commit land between the release of those pages and the header that stops referring to them.
    if (i == 0) {
      auto reader = db->begin_read();
      if (!reader) return run;
      pinned.emplace(std::move(*reader));
    } else if (i == 2) {
      pinned.reset();
    }
  }
  return run;
}

// How often a reopened image fell back to the commit slot before the latest.
int fallbacks = 0;
// How often the state found was the one of the commit that was running at the cut.
int running_commit_found = 0;

void check_image(const std::vector<uint8_t>& image, const WorkloadRun& run,
                 const std::string& what) {
  SCOPED_TRACE(what);
  auto file = std::make_shared<testing::MemoryFile>(image);
  auto options = small_options(std::make_unique<testing::MemoryBackend>(file));
  options.repair_callback = [](RepairSession& session) {
    if (session.progress == 0.3) ++fallbacks;
  };
  auto db = Database::open(std::move(options));
  if (!run.opened && !db.has_value()) {
    // Creation was cut short: the file never got its magic number, so it is no database.
    EXPECT_EQ(to_string(db.error()), "I/O error: Not a vost database: magic number mismatch");
    return;
  }
  ASSERT_TRUE(db.has_value()) << to_string(db.error());
  const Model found = read_model(*db);
  const int k = run.committed;
  const bool matches = found == run.models[k] || (static_cast<size_t>(k + 1) < run.models.size() &&
                                                  found == run.models[k + 1]);
  ASSERT_TRUE(matches) << "state matches neither commit " << k << " nor " << k + 1;
  if (found != run.models[k]) ++running_commit_found;
  // The repaired file takes further commits and keeps them.
  {
    auto txn = db->begin_write();
    ASSERT_TRUE(txn.has_value());
    {
      auto t = txn->open_table<U64Key>("numbers");
      ASSERT_TRUE(t.has_value());
      ASSERT_TRUE(t->insert(7, "after the crash").has_value());
    }
    ASSERT_TRUE(txn->commit().has_value());
  }
  ASSERT_TRUE(db->close().has_value());
  // No page of the repaired and closed file is leaked or reachable twice.
  ASSERT_NO_FATAL_FAILURE(expect_trusted_and_exact(file->bytes()));
  auto again = open_memory(file);
  ASSERT_TRUE(again.has_value()) << to_string(again.error());
  EXPECT_EQ(read_all<U64Key>(*again, "numbers").at(7), bytes_of("after the crash"));
}

TEST(CrashMatrix, EveryMutationPointRecoversCommitNOrNPlusOne) {
  const uint64_t seed = test_seed(0x5EED0C4A5);
  auto clean = std::make_shared<testing::SimulatedDisk>();
  const WorkloadRun full = run_workload(clean, seed);
  ASSERT_EQ(full.committed, COMMITS);
  const uint64_t mutations = clean->mutations();
  ASSERT_GT(mutations, 20u);
  for (uint64_t cut = 1; cut <= mutations; ++cut) {
    auto disk = std::make_shared<testing::SimulatedDisk>();
    disk->cut_power_at(cut);
    const WorkloadRun run = run_workload(disk, seed);
    const std::string at = "cut at mutation " + std::to_string(cut);
    const size_t changes = disk->unsynced_changes();
    std::vector<std::pair<std::string, std::vector<uint8_t>>> images;
    images.emplace_back("nothing unsynced kept", disk->crash_image([](size_t) { return false; }));
    images.emplace_back("everything kept", disk->crash_image([](size_t) { return true; }));
    images.emplace_back("random subset", disk->crash_image_random(seed ^ cut));
    if (changes > 0) {
      // The last write torn: only its first half reached the disk.
      auto torn = disk->durable_image();
      const auto unsynced = disk->unsynced();
      for (size_t i = 0; i < unsynced.size(); ++i) {
        auto change = unsynced[i];
        if (i + 1 == unsynced.size() && change.is_write)
          change.bytes.resize(change.bytes.size() / 2);
        testing::SimulatedDisk::apply(torn, change);
      }
      images.emplace_back("last write torn", std::move(torn));
    }
    for (const auto& [name, image] : images) {
      if (image.empty()) continue;  // nothing of the file was durable: no database to open
      check_image(image, run, at + ", " + name);
      if (HasFatalFailure()) return;
    }
  }
  std::printf("%llu cut points, %d fallbacks to the previous slot, %d running commits found\n",
              static_cast<unsigned long long>(mutations), fallbacks, running_commit_found);
  // The matrix reaches both windows: a latest commit whose pages were lost, and one that landed.
  EXPECT_GT(fallbacks, 0);
  EXPECT_GT(running_commit_found, 0);
}

}  // namespace
}  // namespace vost::test
