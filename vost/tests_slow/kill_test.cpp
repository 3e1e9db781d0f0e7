// Killing a writer process on a real file: a child process runs a seeded random workload of write
// transactions over four tables on a `FileBackend` in a temporary directory and reports through a
// pipe when it is about to commit and each commit once `commit` has returned. The parent kills it
// with SIGKILL after a random number of those reports (so the kill lands inside a commit, between
// commits, or while a transaction is being filled), reaps it, reopens the file, and checks that the
// database equals the model after the last reported commit N or after N + 1 (the commit in
// flight), that it takes a further commit, and that the cleanly closed file passes the integrity
// check.
//
// The seed of the rounds is printed; `KZR_TEST_SEED` replays a run's workloads (the kill moment
// depends on timing and is not replayed).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../tests/test_seed.h"
#include "db/repair.h"
#include "page_store/page_manager.h"
#include "vost/database.h"
#include "vost/file_backend.h"

namespace vost::test {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr int ROUNDS = 30;
constexpr int TRANSACTIONS = 40;  // planned per round; the kill normally comes earlier
constexpr uint64_t PAGE_SIZE = 512;

// The tables of the workload: bytes keys, text keys, u64 keys with small values and u64 keys
// with values of several pages.
enum class TableId : uint8_t { ByteStrings, Text, Numbers, Large };
constexpr int TABLE_COUNT = 4;

struct Model {
  std::map<Bytes, Bytes> bytes;
  std::map<std::string, Bytes> text;
  std::map<uint64_t, Bytes> numbers;
  std::map<uint64_t, Bytes> large;
  friend bool operator==(const Model&, const Model&) = default;
};

struct Op {
  TableId table = TableId::ByteStrings;
  bool remove = false;
  uint64_t key = 0;
  Bytes value;
};

struct PlannedTransaction {
  std::vector<Op> ops;
  bool abort = false;       // aborted instead of committed: the model does not change
  bool pin_reader = false;  // a read transaction taken before it stays open for a while
};

Bytes bytes_key(uint64_t key) { return Bytes(1 + key % 9, static_cast<uint8_t>(key)); }
std::string text_key(uint64_t key) { return "row-" + std::to_string(key); }
uint64_t number_key(uint64_t key) { return key * 0x9E3779B97F4A7C15ULL; }

PlannedTransaction plan_transaction(std::mt19937_64& rng) {
  PlannedTransaction txn;
  txn.abort = rng() % 10 == 0;
  txn.pin_reader = rng() % 4 == 0;
  const int count = 1 + static_cast<int>(rng() % 60);
  for (int i = 0; i < count; ++i) {
    Op op;
    op.table = static_cast<TableId>(rng() % TABLE_COUNT);
    op.remove = rng() % 4 == 0;
    op.key = rng() % 300;
    if (!op.remove) {
      const size_t size = op.table == TableId::Large ? 500 + rng() % 3000 : rng() % 150;
      op.value.resize(size);
      for (auto& b : op.value) b = static_cast<uint8_t>(rng());
    }
    txn.ops.push_back(std::move(op));
  }
  return txn;
}

void apply(Model& model, const Op& op) {
  const auto put = [&](auto& map, const auto& key) {
    if (op.remove) {
      map.erase(key);
    } else {
      map[key] = op.value;
    }
  };
  switch (op.table) {
    case TableId::ByteStrings:
      put(model.bytes, bytes_key(op.key));
      break;
    case TableId::Text:
      put(model.text, text_key(op.key));
      break;
    case TableId::Numbers:
      put(model.numbers, number_key(op.key));
      break;
    case TableId::Large:
      put(model.large, op.key);
      break;
  }
}

DatabaseOptions file_options(const std::filesystem::path& path, bool create) {
  DatabaseOptions options;
  auto backend = FileBackend::open(path, create);
  if (backend) options.backend = std::move(*backend);
  options.page_size = PAGE_SIZE;
  options.cache_size = uint64_t{1} << 24;
  options.name = path.string();
  return options;
}

// ---- child side: no gtest, every failure ends the process with a message on the pipe ----

enum class Report : uint8_t { Committing = 1, Committed = 2, Failed = 3 };
struct Message {
  Report kind;
  uint8_t pad[3];
  uint32_t number;
};
static_assert(sizeof(Message) == 8);

void send(int fd, Report kind, uint32_t number) {
  const Message message{kind, {}, number};
  // One write of 8 bytes to a pipe is atomic; a failed report (the parent is gone) ends the child.
  if (::write(fd, &message, sizeof message) != static_cast<ssize_t>(sizeof message)) _exit(4);
}

[[noreturn]] void fail(int fd, int step) {
  send(fd, Report::Failed, static_cast<uint32_t>(step));
  _exit(3);
}

template <typename K, typename Key>
bool write_op(std::optional<Table<K>>& table, const Op& op, Key key) {
  auto done = op.remove ? table->remove(key) : table->insert(key, op.value);
  return done.has_value();
}

[[noreturn]] void run_child(const std::filesystem::path& path,
                            const std::vector<PlannedTransaction>& plan, int fd) {
  auto db = Database::open(file_options(path, true));
  if (!db) fail(fd, 0);
  uint32_t committed = 0;
  std::optional<ReadTransaction> pinned;
  int pinned_for = 0;
  for (size_t t = 0; t < plan.size(); ++t) {
    const PlannedTransaction& planned = plan[t];
    if (pinned && --pinned_for <= 0) pinned.reset();
    if (planned.pin_reader && !pinned) {
      auto reader = db->begin_read();
      if (!reader) fail(fd, 1);
      pinned.emplace(std::move(*reader));
      pinned_for = 1 + static_cast<int>(t % 4);
    }
    auto txn = db->begin_write();
    if (!txn) fail(fd, 2);
    {
      std::optional<Table<BytesKey>> bytes;
      std::optional<Table<TextKey>> text;
      std::optional<Table<U64Key>> numbers;
      std::optional<Table<U64Key>> large;
      const auto open = [&](auto& slot, auto shape, const char* name) {
        using K = decltype(shape);
        if (slot) return;
        auto table = txn->template open_table<K>(name);
        if (!table) fail(fd, 5);
        slot.emplace(std::move(*table));
      };
      for (const Op& op : planned.ops) {
        bool ok = false;
        switch (op.table) {
          case TableId::ByteStrings: {
            open(bytes, BytesKey{}, "bytes");
            const Bytes key = bytes_key(op.key);
            ok = write_op(bytes, op, std::span<const uint8_t>(key));
            break;
          }
          case TableId::Text: {
            open(text, TextKey{}, "text");
            const std::string key = text_key(op.key);
            ok = write_op(text, op, std::string_view(key));
            break;
          }
          case TableId::Numbers:
            open(numbers, U64Key{}, "numbers");
            ok = write_op(numbers, op, number_key(op.key));
            break;
          case TableId::Large:
            open(large, U64Key{}, "large");
            ok = write_op(large, op, op.key);
            break;
        }
        if (!ok) fail(fd, 6);
      }
    }  // the tables close here, before the commit
    if (planned.abort) {
      if (!txn->abort()) fail(fd, 7);
      continue;
    }
    send(fd, Report::Committing, committed + 1);
    if (!txn->commit()) fail(fd, 8);
    ++committed;
    send(fd, Report::Committed, committed);
  }
  pinned.reset();
  if (!db->close()) fail(fd, 9);
  _exit(0);
}

// ---- parent side ----

Model read_model(Database& db) {
  Model model;
  auto txn = db.begin_read();
  EXPECT_TRUE(txn.has_value());
  if (!txn) return model;
  const auto copy = [&](auto shape, const char* name, auto& out, auto to_key) {
    using K = decltype(shape);
    auto table = txn->template open_table<K>(name);
    if (!table) {
      EXPECT_EQ(table.error().kind(), TableError::Kind::TableDoesNotExist);
      return;
    }
    auto range = table->range(RangeBound<K>::unbounded(), RangeBound<K>::unbounded());
    for (int guard = 0; guard < 100'000; ++guard) {
      auto entry = range.next();
      EXPECT_TRUE(entry.has_value()) << (entry ? "" : to_string(entry.error()));
      if (!entry || !entry->has_value()) break;
      out.emplace(to_key((*entry)->key()), (*entry)->value.to_vector());
    }
  };
  copy(BytesKey{}, "bytes", model.bytes,
       [](std::span<const uint8_t> k) { return Bytes(k.begin(), k.end()); });
  copy(TextKey{}, "text", model.text, [](std::string_view k) { return std::string(k); });
  copy(U64Key{}, "numbers", model.numbers, [](uint64_t k) { return k; });
  copy(U64Key{}, "large", model.large, [](uint64_t k) { return k; });
  return model;
}

bool read_message(int fd, Message& message) {
  auto* out = reinterpret_cast<uint8_t*>(&message);
  size_t got = 0;
  while (got < sizeof message) {
    const ssize_t n = ::read(fd, out + got, sizeof message - got);
    if (n == 0) return false;  // the child has ended
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

struct RoundResult {
  uint32_t reported = 0;   // commits the child reported durable
  bool in_commit = false;  // the kill came after "committing" and before "committed"
  bool killed = false;
};

struct Totals {
  int running_commit_found = 0;
  int repaired = 0;
  int fallbacks = 0;
  int killed_in_commit = 0;
};

void run_round(uint64_t seed, const std::filesystem::path& dir, Totals& totals) {
  SCOPED_TRACE("round seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  std::vector<PlannedTransaction> plan;
  std::vector<Model> models(1);  // models[k]: after k commits
  for (int t = 0; t < TRANSACTIONS; ++t) {
    plan.push_back(plan_transaction(rng));
    if (plan.back().abort) continue;
    Model next = models.back();
    for (const Op& op : plan.back().ops) apply(next, op);
    models.push_back(std::move(next));
  }
  const int commits = static_cast<int>(models.size()) - 1;
  // Every commit sends two reports; the kill comes after a random number of them (0: while the
  // file is being created or the first transaction filled).
  const int kill_after = static_cast<int>(rng() % (2 * commits + 1));

  const std::filesystem::path path = dir / ("round-" + std::to_string(seed) + ".vost");
  std::filesystem::remove(path);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    run_child(path, plan, fds[1]);
  }
  ::close(fds[1]);

  RoundResult result;
  std::optional<uint32_t> child_failed;
  const auto take = [&](const Message& message) {
    switch (message.kind) {
      case Report::Committing:
        result.in_commit = true;
        break;
      case Report::Committed:
        result.in_commit = false;
        result.reported = message.number;
        break;
      case Report::Failed:
        child_failed = message.number;
        break;
    }
  };
  for (int seen = 0; seen < kill_after; ++seen) {
    Message message{};
    if (!read_message(fds[0], message)) break;
    take(message);
    if (child_failed) break;
  }
  ::kill(child, SIGKILL);
  int status = 0;
  pid_t waited = -1;
  do {
    waited = ::waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  // Whatever the child reported before it died is still in the pipe: the last commit it reported
  // durable is the last one in there.
  for (int guard = 0; guard < 4 * TRANSACTIONS + 4 && !child_failed; ++guard) {
    Message message{};
    if (!read_message(fds[0], message)) break;
    take(message);
  }
  ::close(fds[0]);
  ASSERT_EQ(waited, child);
  ASSERT_FALSE(child_failed.has_value()) << "the child failed at step " << *child_failed;
  if (WIFEXITED(status)) {
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the child ended with an error";
  } else {
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    result.killed = true;
  }
  if (result.in_commit) ++totals.killed_in_commit;

  if (!std::filesystem::exists(path) || std::filesystem::file_size(path) == 0) {
    // Killed before the file got its first bytes: nothing was committed.
    ASSERT_EQ(result.reported, 0u);
    std::printf("seed %llu: killed before the file was written\n",
                static_cast<unsigned long long>(seed));
    return;
  }

  int repairs = 0;
  bool fell_back = false;
  {
    auto options = file_options(path, false);
    ASSERT_NE(options.backend, nullptr);
    options.repair_callback = [&](RepairSession& session) {
      ++repairs;
      if (session.progress == 0.3) fell_back = true;
    };
    auto db = Database::open(std::move(options));
    if (!db && result.reported == 0) {
      // Creation was cut short before the file became a store.
      EXPECT_EQ(to_string(db.error()), "I/O error: Not a vost database: magic number mismatch");
      return;
    }
    ASSERT_TRUE(db.has_value()) << to_string(db.error());
    const Model found = read_model(*db);
    const uint32_t n = result.reported;
    const bool is_n = found == models[n];
    const bool is_next = n + 1 < models.size() && found == models[n + 1];
    ASSERT_TRUE(is_n || is_next) << "the reopened database matches neither commit " << n << " nor "
                                 << n + 1 << (result.in_commit ? " (killed in commit)" : "");
    if (!is_n) ++totals.running_commit_found;
    std::printf("seed %llu: %s after %d reports, %u commits reported, found commit %u%s%s\n",
                static_cast<unsigned long long>(seed), result.killed ? "killed" : "finished",
                kill_after, n, is_n ? n : n + 1, repairs > 0 ? ", repaired" : "",
                fell_back ? " (previous slot)" : "");
    // The reopened file takes a further commit and a clean close.
    auto txn = db->begin_write();
    ASSERT_TRUE(txn.has_value());
    {
      auto table = txn->open_table<U64Key>("numbers");
      ASSERT_TRUE(table.has_value());
      ASSERT_TRUE(table->insert(7, "after the kill").has_value());
    }
    ASSERT_TRUE(txn->commit().has_value());
    ASSERT_TRUE(db->close().has_value());
  }
  if (repairs > 0) ++totals.repaired;
  if (fell_back) ++totals.fallbacks;

  {
    auto backend = FileBackend::open(path, false);
    ASSERT_TRUE(backend.has_value());
    PageStoreOptions options;
    options.page_size = PAGE_SIZE;
    options.cache_bytes = uint64_t{1} << 24;
    auto memory = open_page_store(std::move(*backend), options);
    ASSERT_TRUE(memory.has_value()) << to_string(memory.error());
    auto checked = verify_integrity(*memory);
    EXPECT_TRUE(checked.has_value()) << to_string(checked.error());
  }
  std::filesystem::remove(path);
}

TEST(KillWriter, SigkillAtRandomMomentsRecoversCommitNOrNPlusOne) {
  const uint64_t base = test::test_seed(0x5eed0400);

  std::string dir_template = (std::filesystem::temp_directory_path() / "vost-kill-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir_template.data()), nullptr);
  const std::filesystem::path dir = dir_template;

  Totals totals;
  for (int round = 0; round < ROUNDS; ++round) {
    run_round(base + static_cast<uint64_t>(round), dir, totals);
    if (HasFatalFailure()) break;
  }
  std::printf(
      "%d rounds: %d killed inside a commit, %d found the commit in flight, %d repaired, "
      "%d fell back to the previous slot\n",
      ROUNDS, totals.killed_in_commit, totals.running_commit_found, totals.repaired,
      totals.fallbacks);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace vost::test
