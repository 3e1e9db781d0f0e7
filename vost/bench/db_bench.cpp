// The database on the in-memory backend: durable commits per second (each writing a few rows
// into a table that already holds many), point reads per second through a read transaction, point
// reads each in its own read transaction (on 1 and 8 threads) and full scans through a range.
// KZR_BENCH_SMOKE=1 shrinks the table to a few hundred rows.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "bench_checks.h"
#include "vost/database.h"
#include "vost/testing/memory_backend.h"

namespace vost {
namespace {

std::string value_for(uint64_t key) {
  return "value-" + std::to_string(key) + std::string(40, 'v');
}

Database filled_database(uint64_t rows) {
  DatabaseOptions options;
  options.backend = std::make_unique<testing::MemoryBackend>();
  options.cache_size = uint64_t{1} << 28;
  auto db = Database::open(std::move(options));
  check(db.has_value(), "open");
  constexpr uint64_t kBatch = 10000;
  for (uint64_t start = 0; start < rows; start += kBatch) {
    auto txn = db->begin_write();
    check(txn.has_value(), "begin_write");
    {
      auto table = txn->open_table<U64Key>("rows");
      check(table.has_value(), "open_table");
      for (uint64_t k = start; k < std::min(rows, start + kBatch); ++k) {
        check(table->insert(k, value_for(k)).has_value(), "insert");
      }
    }
    check(txn->commit().has_value(), "commit");
  }
  return std::move(*db);
}

void BM_DbCommit(benchmark::State& state) {
  const uint64_t rows = smoke() ? 300 : 100000;
  Database db = filled_database(rows);
  std::mt19937_64 rng(7);
  uint64_t next = rows;
  for (auto _ : state) {
    auto txn = db.begin_write();
    {
      auto table = txn->open_table<U64Key>("rows");
      for (int i = 0; i < 4; ++i) {
        const uint64_t k = rng() % rows;
        check(table->insert(k, value_for(k + 1)).has_value(), "update");
      }
      check(table->insert(next, value_for(next)).has_value(), "append");
      ++next;
    }
    check(txn->commit().has_value(), "commit");
  }
  auto read = db.begin_read();
  auto table = read->open_table<U64Key>("rows");
  check(table->len() == next, "every appended row committed");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["commits_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DbCommit)->Unit(benchmark::kMicrosecond);

void BM_DbPointRead(benchmark::State& state) {
  const uint64_t rows = smoke() ? 300 : 100000;
  Database db = filled_database(rows);
  auto read = db.begin_read();
  check(read.has_value(), "begin_read");
  auto table = read->open_table<U64Key>("rows");
  check(table.has_value(), "open_table");
  auto probe = table->get(rows / 2);
  check(
      probe.has_value() && probe->has_value() && (*probe)->as_string_view() == value_for(rows / 2),
      "a stored row reads back");
  std::mt19937_64 rng(11);
  for (auto _ : state) {
    auto value = table->get(rng() % rows);
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_DbPointRead);

// One database shared by the threads of the benchmarks below.
Database& shared_database(uint64_t rows) {
  static Database db = filled_database(rows);
  return db;
}

uint64_t shared_rows() { return smoke() ? 300 : 100000; }

// begin_read, open_table and get per item, as a reader serving independent requests does.
void BM_DbReadTxnPointRead(benchmark::State& state) {
  const uint64_t rows = shared_rows();
  Database& db = shared_database(rows);
  std::mt19937_64 rng(11 + static_cast<uint64_t>(state.thread_index()));
  for (auto _ : state) {
    auto read = db.begin_read();
    auto table = read->open_table<U64Key>("rows");
    auto value = table->get(rng() % rows);
    check(value.has_value() && value->has_value(), "a stored row is found");
    benchmark::DoNotOptimize((**value).bytes().data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_DbReadTxnPointRead)->Threads(1)->Threads(8)->UseRealTime();

// A full scan of the table; arg 0: 0 ascending, 1 descending; arg 1: 0 shared entries (`next`),
// 1 borrowed entries (`next_view`).
void BM_DbScan(benchmark::State& state) {
  const uint64_t rows = shared_rows();
  Database& db = shared_database(rows);
  const bool reverse = state.range(0) == 1;
  const bool borrowed = state.range(1) == 1;
  uint64_t total = 0;
  for (auto _ : state) {
    auto read = db.begin_read();
    auto table = read->open_table<U64Key>("rows");
    auto range = table->range(RangeBound<U64Key>::unbounded(), RangeBound<U64Key>::unbounded());
    uint64_t count = 0;
    uint64_t sum = 0;
    for (;;) {
      if (borrowed) {
        const auto entry = reverse ? range.next_back_view() : range.next_view();
        check(entry.has_value(), "scan error");
        if (!entry->has_value()) break;
        sum += (*entry)->value[0] + (*entry)->key_bytes[0];
      } else {
        const auto entry = reverse ? range.next_back() : range.next();
        check(entry.has_value(), "scan error");
        if (!entry->has_value()) break;
        sum += (*entry)->value.bytes()[0] + (*entry)->key_bytes.bytes()[0];
      }
      ++count;
    }
    check(count == rows, "scan count");
    benchmark::DoNotOptimize(sum);
    total += count;
  }
  state.SetItemsProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_DbScan)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vost
