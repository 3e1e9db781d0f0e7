// Crash scenarios through the public interface, one row each: a file as a crash (or damage) of
// that kind leaves it, opened with a repair callback that records its progress reports. A row
// either fails the open with an exact text, or opens to the state of a known commit with the
// expected reports; an opened file then takes a commit under the next transaction id, closes,
// and its saved allocator state must equal the allocators rebuilt from the trees (no page
// leaked or shared) and pass the integrity check.
//
// Covered elsewhere, not repeated here:
// - every cut point of a workload with crash images of kept, dropped, random and torn writes:
//   CrashMatrix.EveryMutationPointRecoversCommitNOrNPlusOne (crash_test.cpp);
// - a latest commit whose header landed but none of its pages: OpenRepair.
//   LostPagesOfTheLatestCommitFallBackToThePreviousOne (open_repair_test.cpp);
// - aborts at 0.0, 0.6 and 0.9 after a plain crash: OpenRepair.AbortedRepairChangesNothing;
// - a crash after a clean close with no commit since (the saved state is still trusted), and a
//   damaged saved state refused as "Primary is corrupted despite 2-phase commit":
//   SavedAllocatorState.CrashAfterCommitsRepairs and DamagedOrUntrustedStateRepairs
//   (allocator_state_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../page_store/page_store_fixture.h"
#include "db_fixture.h"
#include "page_store/layout.h"

namespace vost::test {
namespace {

using Image = std::vector<uint8_t>;
using Rows = std::map<uint64_t, Bytes>;
constexpr uint32_t PAGE = 512;
constexpr int COMMITS = 3;

// Commit `n` (from 1) of the workload: twenty keys of 90-byte values, a few removed again.
void commit_number(Database& db, int n) {
  auto txn = db.begin_write();
  ASSERT_TRUE(txn.has_value());
  {
    auto t = txn->open_table<U64Key>("t");
    ASSERT_TRUE(t.has_value());
    for (uint64_t k = 0; k < 20; ++k) {
      const uint64_t key = uint64_t(n) * 100 + k;
      ASSERT_TRUE(t->insert(key, std::string(90, static_cast<char>('a' + n))).has_value());
    }
    if (n > 1) {
      for (uint64_t k = 0; k < 20; k += 4) ASSERT_TRUE(t->remove(uint64_t(n - 1) * 100 + k));
    }
  }
  ASSERT_TRUE(txn->commit().has_value());
}

DatabaseOptions on_disk(const std::shared_ptr<testing::SimulatedDisk>& disk) {
  return small_options(std::make_unique<testing::FaultInjectingBackend>(disk));
}

uint64_t latest_id(const Image& image) {
  const DatabaseHeader header = header_on_file(image, PAGE);
  return header.slots[header.primary].transaction_id;
}

// A workload of `COMMITS` commits on a simulated disk; `rows[k]` and `ids[k]` are the table and
// the transaction id after k commits (`rows[0]`: nothing committed yet).
struct Workload {
  std::shared_ptr<testing::SimulatedDisk> disk = std::make_shared<testing::SimulatedDisk>();
  std::optional<Database> db;
  std::vector<Rows> rows;
  std::vector<uint64_t> ids;
};

void run_workload(Workload& w, int commits = COMMITS) {
  auto db = Database::open(on_disk(w.disk));
  ASSERT_TRUE(db.has_value()) << to_string(db.error());
  w.db.emplace(std::move(*db));
  w.rows = {{}};
  w.ids = {latest_id(w.disk->image())};
  for (int n = 1; n <= commits; ++n) {
    ASSERT_NO_FATAL_FAILURE(commit_number(*w.db, n));
    w.rows.push_back(read_all<U64Key>(*w.db, "t"));
    w.ids.push_back(latest_id(w.disk->image()));
  }
}

// One more commit whose only sync fails: its writes (pages, then the header naming them) all stay
// unsynced. The database is dropped, as the process would end.
void fail_next_commit(Workload& w, int n) {
  auto txn = w.db->begin_write();
  ASSERT_TRUE(txn.has_value());
  {
    auto t = txn->open_table<U64Key>("t");
    ASSERT_TRUE(t.has_value());
    for (uint64_t k = 0; k < 20; ++k) {
      ASSERT_TRUE(t->insert(uint64_t(n) * 100 + k, std::string(90, 'z')).has_value());
    }
  }
  w.disk->fail_sync(w.disk->syncs() + 1);
  ASSERT_FALSE(txn->commit().has_value());
  w.db.reset();
}

bool is_header_write(const testing::SimulatedDisk::Change& change) {
  return change.is_write && change.offset < DB_HEADER_SIZE;
}

// The durable image plus the unsynced changes, each passed through `edit` (nothing: dropped).
Image with_unsynced(const testing::SimulatedDisk& disk,
                    const std::function<std::optional<testing::SimulatedDisk::Change>(
                        testing::SimulatedDisk::Change)>& edit) {
  Image image = disk.durable_image();
  for (const auto& change : disk.unsynced()) {
    if (auto kept = edit(change)) testing::SimulatedDisk::apply(image, *kept);
  }
  return image;
}

// A failed commit after `COMMITS` good ones whose header landed whole and each of whose page
// writes reached the disk only in its first half.
Image torn_commit(Workload& w) {
  run_workload(w);
  fail_next_commit(w, COMMITS + 1);
  return with_unsynced(*w.disk, [](testing::SimulatedDisk::Change change) {
    if (!is_header_write(change) && change.is_write) change.bytes.resize(change.bytes.size() / 2);
    return std::optional(change);
  });
}

enum class Slot { Primary, Other };

// Flips one byte inside the page a commit slot's data root names.
void damage_data_root(Image& image, Slot which) {
  const DatabaseHeader header = header_on_file(image, PAGE);
  const auto& slot = header.slots[which == Slot::Primary ? header.primary : 1 - header.primary];
  ASSERT_TRUE(slot.data_root.has_value());
  const uint64_t offset = page_offset(slot.data_root->root, PAGE, header.region_header_pages,
                                      header.region_max_data_pages);
  ASSERT_LT(offset + 40, image.size());
  image[offset + 40] ^= 0x40;  // inside the used bytes of any table-directory page
}

Image closed_after_commits(Workload& w) {
  run_workload(w);
  EXPECT_TRUE(w.db->close().has_value());
  w.db.reset();
  return w.disk->durable_image();
}

Image crashed_after_commits(Workload& w) {
  run_workload(w);
  Image image = w.disk->durable_image();  // the process ends here, the database never closed
  w.db.reset();
  return image;
}

// The last crash image of a creation cut short whose header has no magic number yet.
Image creation_cut_before_magic(Workload&) {
  Image found;
  for (uint64_t cut = 1; cut < 64; ++cut) {
    auto disk = std::make_shared<testing::SimulatedDisk>();
    disk->cut_power_at(cut);
    if (Database::open(on_disk(disk)).has_value()) break;
    const Image image = disk->crash_image([](size_t) { return true; });
    if (image.size() >= 9 &&
        std::all_of(image.begin(), image.begin() + 9, [](uint8_t b) { return b == 0; })) {
      found = image;
    }
  }
  EXPECT_FALSE(found.empty()) << "no cut point falls before the magic number";
  return found;
}

// A new file whose only write transaction wrote but never committed.
Image uncommitted_write(Workload& w) {
  run_workload(w, 0);
  auto txn = w.db->begin_write();
  auto t = txn->open_table<U64Key>("t");
  EXPECT_TRUE(t->insert(1, std::string(300, 'u')).has_value());
  return w.disk->image();
}

// A failed commit whose page writes landed and whose header write did not.
Image pages_without_flip(Workload& w) {
  run_workload(w);
  fail_next_commit(w, COMMITS + 1);
  return with_unsynced(*w.disk, [](testing::SimulatedDisk::Change change) {
    return is_header_write(change) ? std::nullopt : std::optional(change);
  });
}

// A close whose two-phase commit made its pages and new slot durable, and whose flip of the
// primary slot (the second sync) failed.
Image close_without_flip(Workload& w) {
  run_workload(w);
  const uint64_t committed = w.ids.back();
  for (uint64_t extra = 1; extra < 8; ++extra) {
    Workload again;
    run_workload(again);
    again.disk->fail_sync(again.disk->syncs() + extra);
    (void)again.db->close();
    again.db.reset();
    const Image image = again.disk->durable_image();
    const DatabaseHeader header = header_on_file(image, PAGE);
    if (header.slots[1 - header.primary].transaction_id > committed &&
        header.slots[header.primary].transaction_id == committed) {
      return image;
    }
  }
  ADD_FAILURE() << "no sync of the close falls between its two header writes";
  return {};
}

// `make`'s image with `pages` whole pages added (or, negative, cut off) at its end.
std::function<Image(Workload&)> resized(Image (*make)(Workload&), int pages) {
  return [make, pages](Workload& w) {
    Image image = make(w);
    image.resize(image.size() + static_cast<int64_t>(pages) * PAGE);
    return image;
  };
}

// The torn commit's image with the previous commit's data root page damaged too.
Image torn_and_previous_root_damaged(Workload& w) {
  Image image = torn_commit(w);
  damage_data_root(image, Slot::Other);
  return image;
}

// The torn commit's image with the previous commit's header slot damaged too.
Image torn_and_previous_slot_damaged(Workload& w) {
  Image image = torn_commit(w);
  const DatabaseHeader header = header_on_file(image, PAGE);
  image[64 + 128 * (1 - header.primary) + 104] ^= 0xFF;  // the slot's transaction id
  return image;
}

// A clean close whose latest data root page was damaged afterwards.
Image closed_then_data_damaged(Workload& w) {
  Image image = closed_after_commits(w);
  EXPECT_TRUE(header_on_file(image, PAGE).two_phase_commit);
  damage_data_root(image, Slot::Primary);
  return image;
}

struct Scenario {
  const char* name;
  std::function<Image(Workload&)> make;
  // The open.
  std::optional<double> abort_at = std::nullopt;
  bool force_repair = false;
  // The outcome: an error text (of the image), or the state of commit `state` with those
  // reports.
  std::function<std::string(const Image&)> error = {};
  int state = COMMITS;
  std::vector<double> reports = {};
  bool repaired = true;              // the open committed the repaired roots under the next id
  uint64_t commits_after_state = 0;  // commits that changed no rows (the close's own)
  // A failed open changed the header only: the layout read from the file's length was written
  // back before the repair failed.
  bool header_rewritten = false;
};

std::function<std::string(const Image&)> text(const char* error) {
  return [error](const Image&) { return std::string(error); };
}

std::string truncated(const Image& image) {
  return "DB corrupted: File truncated below stored layout: file_len=" +
         std::to_string(image.size()) + ", layout_len=" + std::to_string(image.size() + PAGE);
}

const std::vector<double> REPAIR = {0.0, 0.6, 0.9};
const std::vector<double> FALLBACK = {0.0, 0.3, 0.6, 0.9};
constexpr const char* ALL_ROOTS =
    "DB corrupted: Failed to repair database. All roots are corrupted";

std::vector<Scenario> scenarios() {
  std::vector<Scenario> rows = {
      {.name = "creation cut before the magic number reached the disk",
       .make = creation_cut_before_magic,
       .error = text("I/O error: Not a vost database: magic number mismatch")},
      {.name = "crash with no commit", .make = uncommitted_write, .state = 0, .repaired = false},
      {.name = "crash after commits", .make = crashed_after_commits, .reports = REPAIR},
      {.name = "torn commit: header whole, every page write half",
       .make = torn_commit,
       .reports = FALLBACK},
      {.name = "crash before the slot flip: pages landed, header not",
       .make = pages_without_flip,
       .reports = REPAIR},
      {.name = "crash before the close's two-phase flip reached the disk",
       .make = close_without_flip,
       .reports = REPAIR,
       .commits_after_state = 1},
      {.name = "file grown by 8 pages after a clean close",
       .make = resized(closed_after_commits, 8),
       .repaired = false},
      {.name = "file grown by 8 pages after a crash",
       .make = resized(crashed_after_commits, 8),
       .reports = REPAIR},
      {.name = "file shrunk by a page after a clean close",
       .make = resized(closed_after_commits, -1),
       .error = truncated},
      {.name = "file shrunk by a (free) page after a crash",
       .make = resized(crashed_after_commits, -1),
       .reports = REPAIR},
      {.name = "file cut below its used pages after a crash: their reads fail",
       .make = resized(crashed_after_commits, -100),
       .error = text("I/O error: failed to fill whole buffer"),
       .reports = {0.0},
       .header_rewritten = true},
      {.name = "both slots damaged: torn commit, previous root page flipped",
       .make = torn_and_previous_root_damaged,
       .error = text(ALL_ROOTS),
       .reports = {0.0, 0.3}},
      {.name = "both slots damaged: torn commit, previous slot fails its checksum",
       .make = torn_and_previous_slot_damaged,
       .error = text(ALL_ROOTS),
       .reports = {0.0, 0.3}},
      {.name = "two-phase refusal: data page damaged after a clean close, repair forced",
       .make = closed_then_data_damaged,
       .force_repair = true,
       .error = text("DB corrupted: Primary is corrupted despite 2-phase commit"),
       .reports = {0.0}},
  };
  for (const double at : FALLBACK) {
    rows.push_back({.name = "repair of a torn commit aborted",
                    .make = torn_commit,
                    .abort_at = at,
                    .error = text("Database repair aborted."),
                    .reports = std::vector<double>(
                        FALLBACK.begin(), std::find(FALLBACK.begin(), FALLBACK.end(), at) + 1)});
  }
  return rows;
}

std::expected<Database, DatabaseError> open_image(const std::shared_ptr<testing::MemoryFile>& file,
                                                  const Scenario& row,
                                                  std::vector<double>& reports) {
  auto options = small_options(std::make_unique<testing::MemoryBackend>(file));
  options.force_repair = row.force_repair;
  options.repair_callback = [&reports, at = row.abort_at](RepairSession& session) {
    reports.push_back(session.progress);
    if (at == session.progress) session.aborted = true;
  };
  return Database::open(std::move(options));
}

// The opened file holds commit `row.state`, takes the next id, and closes exactly.
void check_opened(Database db, const std::shared_ptr<testing::MemoryFile>& file, const Image& image,
                  const Workload& w, const Scenario& row) {
  const DatabaseHeader crashed = header_on_file(image, PAGE);
  EXPECT_EQ(read_all<U64Key>(db, "t"), w.rows[row.state]);
  const DatabaseHeader opened = header_on_file(file->bytes(), PAGE);
  const uint64_t id = opened.slots[opened.primary].transaction_id;
  if (row.repaired) {
    EXPECT_EQ(id, w.ids[row.state] + row.commits_after_state + 1)
        << "the repair commits under the next id";
    EXPECT_TRUE(opened.two_phase_commit) << "the repair commit is two-phase";
  }
  EXPECT_TRUE(opened.recovery_required);
  ASSERT_NO_FATAL_FAILURE(commit_number(db, 9));
  // Ids go on from the opened commit: the open's own write transaction (it reads the savepoints,
  // then aborts) takes id + 2, so the first commit after it is id + 3, above every id the file
  // names (a torn commit's id is taken again by the repair commit, never by a later one).
  const DatabaseHeader next = header_on_file(file->bytes(), PAGE);
  EXPECT_EQ(next.slots[next.primary].transaction_id, id + 3);
  EXPECT_GT(next.slots[next.primary].transaction_id,
            std::max(crashed.slots[0].transaction_id, crashed.slots[1].transaction_id));
  const Rows after = read_all<U64Key>(db, "t");
  ASSERT_TRUE(db.close().has_value());
  ASSERT_NO_FATAL_FAILURE(expect_trusted_and_exact(file->bytes()));
  auto reopened = open_memory(file);
  ASSERT_TRUE(reopened.has_value()) << to_string(reopened.error());
  EXPECT_EQ(read_all<U64Key>(*reopened, "t"), after);
}

TEST(CrashScenarios, EachScenarioRepairsOrFailsAsExpected) {
  for (Scenario row : scenarios()) {
    SCOPED_TRACE(std::string(row.name) +
                 (row.abort_at ? " at " + std::to_string(*row.abort_at) : std::string()));
    Workload w;
    const Image image = row.make(w);
    if (HasFatalFailure()) return;
    ASSERT_FALSE(image.empty());
    const std::string error = row.error ? row.error(image) : "";
    auto file = std::make_shared<testing::MemoryFile>(image);
    std::vector<double> reports;
    auto db = open_image(file, row, reports);
    EXPECT_EQ(reports, row.reports);
    if (!error.empty()) {
      ASSERT_FALSE(db.has_value());
      EXPECT_EQ(to_string(db.error()), error);
      const Image after = file->bytes();
      ASSERT_EQ(after.size(), image.size());
      EXPECT_TRUE(
          std::equal(after.begin() + DB_HEADER_SIZE, after.end(), image.begin() + DB_HEADER_SIZE))
          << "a failed open changes no page";
      EXPECT_EQ(after == image, !row.header_rewritten) << "the header is rewritten only to fix up";
      if (row.abort_at.has_value()) {
        // Aborted, not refused: the next open repairs it as the torn commit's row does.
        Scenario plain = row;
        plain.abort_at.reset();
        reports.clear();
        auto again = open_image(file, plain, reports);
        ASSERT_TRUE(again.has_value()) << to_string(again.error());
        EXPECT_EQ(reports, FALLBACK);
        ASSERT_NO_FATAL_FAILURE(check_opened(std::move(*again), file, image, w, plain));
      }
      continue;
    }
    ASSERT_TRUE(db.has_value()) << to_string(db.error());
    ASSERT_NO_FATAL_FAILURE(check_opened(std::move(*db), file, image, w, row));
  }
}

}  // namespace
}  // namespace vost::test
