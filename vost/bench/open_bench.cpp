// Database open time on a real file in a temporary directory, for files of about 10 MB, 100 MB
// and 1 GB: after a clean close, and after a crash (the file as left by the last commit of a
// database that was never closed; the open repairs it). Reported as bytes of file per second.
// KZR_BENCH_SMOKE=1 uses one tiny file instead.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "bench_checks.h"
#include "vost/database.h"
#include "vost/file_backend.h"

namespace vost {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kValueBytes = 1000;

Database open_file(const fs::path& path, bool create) {
  DatabaseOptions options;
  auto backend = FileBackend::open(path, create);
  check(backend.has_value(), "file open");
  options.backend = std::move(*backend);
  options.cache_size = uint64_t{1} << 28;
  auto db = Database::open(std::move(options));
  check(db.has_value(), "database open");
  return std::move(*db);
}

// One prepared pair of files per size: a cleanly closed one and a crash image.
struct Prepared {
  fs::path clean;
  fs::path crashed;
  uint64_t rows = 0;
  uint64_t bytes = 0;
};

class Files {
 public:
  Files() {
    char pattern[] = "/tmp/vost-open-bench-XXXXXX";
    check(mkdtemp(pattern) != nullptr, "temp dir");
    dir_ = pattern;
  }
  ~Files() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  const fs::path& dir() const { return dir_; }

  const Prepared& get(uint64_t megabytes) {
    auto it = prepared_.find(megabytes);
    if (it != prepared_.end()) return it->second;
    Prepared p;
    p.clean = dir_ / ("clean-" + std::to_string(megabytes));
    p.crashed = dir_ / ("crashed-" + std::to_string(megabytes));
    const uint64_t target = smoke() ? uint64_t{64} << 10 : megabytes << 20;
    p.rows = target / (kValueBytes + 40);
    {
      Database db = open_file(p.clean, true);
      const std::string value(kValueBytes, 'v');
      constexpr uint64_t kBatch = 20000;
      for (uint64_t start = 0; start < p.rows; start += kBatch) {
        auto txn = db.begin_write();
        check(txn.has_value(), "begin_write");
        {
          auto table = txn->open_table<U64Key>("rows");
          check(table.has_value(), "open_table");
          for (uint64_t k = start; k < std::min(p.rows, start + kBatch); ++k) {
            check(table->insert(k, value).has_value(), "insert");
          }
        }
        check(txn->commit().has_value(), "commit");
      }
      // The file as a crash right after the last commit leaves it.
      fs::copy_file(p.clean, p.crashed, fs::copy_options::overwrite_existing);
      check(db.close().has_value(), "close");
    }
    p.bytes = fs::file_size(p.clean);
    return prepared_.emplace(megabytes, p).first->second;
  }

 private:
  fs::path dir_;
  std::map<uint64_t, Prepared> prepared_;
};

Files& files() {
  static Files instance;
  return instance;
}

void check_rows(Database& db, uint64_t rows) {
  auto read = db.begin_read();
  check(read.has_value(), "begin_read");
  auto table = read->open_table<U64Key>("rows");
  check(table.has_value() && table->len() == rows, "every row is there after open");
}

void BM_OpenAfterCleanClose(benchmark::State& state) {
  const Prepared& p = files().get(static_cast<uint64_t>(state.range(0)));
  bool checked = false;
  for (auto _ : state) {
    Database db = open_file(p.clean, false);
    state.PauseTiming();
    if (!checked) check_rows(db, p.rows);
    checked = true;
    check(db.close().has_value(), "close");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.bytes));
  state.counters["file_mb"] = static_cast<double>(p.bytes) / (1 << 20);
}

void BM_OpenAfterCrash(benchmark::State& state) {
  const Prepared& p = files().get(static_cast<uint64_t>(state.range(0)));
  const fs::path work = files().dir() / "work";
  bool checked = false;
  for (auto _ : state) {
    state.PauseTiming();
    fs::copy_file(p.crashed, work, fs::copy_options::overwrite_existing);
    state.ResumeTiming();
    Database db = open_file(work, false);
    state.PauseTiming();
    if (!checked) check_rows(db, p.rows);
    checked = true;
    check(db.close().has_value(), "close");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.bytes));
  state.counters["file_mb"] = static_cast<double>(p.bytes) / (1 << 20);
}

BENCHMARK(BM_OpenAfterCleanClose)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenAfterCrash)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vost
