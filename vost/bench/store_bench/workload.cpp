// The chain-shaped workload, run the same way on every store, and the report.
//   A  bulk load: random 36-byte keys with 57-byte values in one transaction (time, file size)
//   D  random point reads of loaded keys, each in its own read transaction, on 1 and 8 threads
//   E  a full forward and a full reverse scan of the loaded keys
//   B  block transactions: inserts, deletes of present keys and one large value each (median,
//      p99, final file size)
//   C  single-key durable commits per second, next to the file system's fdatasync rate
//   F  large values: one value per durable commit, of 256 KiB, 1, 2, 3 and 4 MB (block bodies),
//      each size several times (time per MB, median; file growth per value)
// (D and E run right after A so that they see exactly the bulk-loaded keys.) B also reports the
// bytes each block transaction wrote, from /proc/self/io: `wchar` (bytes handed to write calls)
// and `write_bytes` (bytes the process caused to be sent to storage).
// Options: --scale=F multiplies every count, --stores=a,b,... picks stores, --dir=PATH the parent
// of the temporary store directories, --seed=N, --skip=DEBCF leaves those workloads out (A always
// runs: the others work on its keys), for profiling one of them. KZR_BENCH_SMOKE=1 shrinks
// everything to a few thousand keys; the results are checked in every run (each read returns its
// key's value, each scan sees every key once in order), so the smoke run is a correctness test of
// the harness and of every store.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <latch>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "store.h"

namespace store_bench {
namespace {

constexpr size_t kKeySize = 36;
constexpr size_t kValueSize = 57;
constexpr size_t kBlobKeySize = 32;

using Key = std::array<uint8_t, kKeySize>;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void check(bool ok, std::string_view store, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "store_bench: %.*s: check failed: %s\n", static_cast<int>(store.size()),
                 store.data(), what.c_str());
    std::abort();
  }
}

struct Sizes {
  uint64_t bulk = 1'000'000;
  uint64_t blocks = 2'000;
  uint64_t block_inserts = 2'000;
  uint64_t block_deletes = 1'000;
  uint64_t blob_bytes = 256 * 1024;
  uint64_t commits = 10'000;
  uint64_t reads = 1'000'000;
  std::vector<unsigned> threads = {1, 8};
  std::vector<uint64_t> large_values = {256 * 1024, 1'000'000, 2'000'000, 3'000'000, 4'000'000};
  uint64_t large_repeats = 21;
  // Workloads left out (letters).
  std::string skip;
  [[nodiscard]] bool runs(char workload) const { return skip.find(workload) == std::string::npos; }
};

Sizes smoke_sizes() {
  Sizes s;
  s.bulk = 3'000;
  s.blocks = 6;
  s.block_inserts = 300;
  s.block_deletes = 150;
  s.blob_bytes = 16 * 1024;
  s.commits = 10;
  s.reads = 2'000;
  s.threads = {1, 4};
  s.large_values = {16 * 1024, 100'000, 200'000};
  s.large_repeats = 1;
  return s;
}

Sizes scaled(Sizes s, double f) {
  const auto scale = [f](uint64_t n) {
    return std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(static_cast<double>(n) * f)));
  };
  s.bulk = scale(s.bulk);
  s.blocks = scale(s.blocks);
  s.commits = scale(s.commits);
  s.reads = scale(s.reads);
  return s;
}

// splitmix64: small, fast and the same everywhere.
struct Rng {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  Key key() {
    Key k{};
    for (size_t i = 0; i < kKeySize; i += 8) {
      const uint64_t r = next();
      std::memcpy(k.data() + i, &r, std::min<size_t>(8, kKeySize - i));
    }
    return k;
  }
};

// A value names its key: its first 36 bytes are the key, the rest a pattern of the key.
std::array<uint8_t, kValueSize> value_of(const Key& key) {
  std::array<uint8_t, kValueSize> v{};
  std::memcpy(v.data(), key.data(), kKeySize);
  for (size_t i = kKeySize; i < kValueSize; ++i) v[i] = static_cast<uint8_t>(key[i % kKeySize] ^ i);
  return v;
}

uint64_t prefix64(Bytes key) {
  uint64_t p = 0;
  std::memcpy(&p, key.data(), std::min<size_t>(8, key.size()));
  return p;
}

uint64_t directory_bytes(const std::filesystem::path& dir) {
  uint64_t total = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

// Counts a scan's entries, checks their order, values and that the key set is the expected one
// (through an order-independent sum of key prefixes).
class CheckingVisitor final : public ScanVisitor {
 public:
  explicit CheckingVisitor(bool reverse) : reverse_(reverse) {}
  void entry(Bytes key, Bytes value) override {
    if (count_ > 0) {
      const int c = std::memcmp(previous_.data(), key.data(), kKeySize);
      ordered_ = ordered_ && key.size() == kKeySize && (reverse_ ? c > 0 : c < 0);
    }
    values_ok_ = values_ok_ && value.size() == kValueSize &&
                 std::memcmp(value.data(), key.data(), kKeySize) == 0;
    std::memcpy(previous_.data(), key.data(), std::min(kKeySize, key.size()));
    key_sum_ += prefix64(key);
    ++count_;
  }
  uint64_t count_ = 0;
  uint64_t key_sum_ = 0;
  bool ordered_ = true;
  bool values_ok_ = true;

 private:
  bool reverse_;
  Key previous_{};
};

uint64_t key_sum(const std::vector<Key>& keys) {
  uint64_t sum = 0;
  for (const auto& k : keys) sum += prefix64(k);
  return sum;
}

// The process's write counters from /proc/self/io (zero where the file cannot be read).
struct IoCounters {
  uint64_t wchar = 0;
  uint64_t write_bytes = 0;
};

IoCounters io_counters() {
  IoCounters counters;
  std::FILE* file = std::fopen("/proc/self/io", "r");
  if (file == nullptr) return counters;
  char name[64];
  unsigned long long value = 0;
  while (std::fscanf(file, "%63[^:]: %llu\n", name, &value) == 2) {
    if (std::string_view(name) == "wchar") counters.wchar = value;
    if (std::string_view(name) == "write_bytes") counters.write_bytes = value;
  }
  std::fclose(file);
  return counters;
}

// Figures of one store; absent ones were not measured.
using Figures = std::map<std::string, double>;

struct FigureRow {
  const char* id;
  const char* label;
  bool higher_is_better;
};

constexpr FigureRow kRows[] = {
    {"a_s", "A bulk load (s)", false},
    {"a_mb", "A file size (MB)", false},
    {"b_med_ms", "B block txn median (ms)", false},
    {"b_p99_ms", "B block txn p99 (ms)", false},
    {"b_mb", "B final file size (MB)", false},
    {"b_wchar_mb", "B written per txn, wchar (MB)", false},
    {"b_wbytes_mb", "B written per txn, storage (MB)", false},
    {"c_cps", "C durable commits/s", true},
    {"d1_mops", "D point reads 1 thread (M/s)", true},
    {"d8_mops", "D point reads N threads (M/s)", true},
    {"e_fwd_mkps", "E forward scan (M keys/s)", true},
    {"e_rev_mkps", "E reverse scan (M keys/s)", true},
    {"fsync_ps", "fdatasync/s just before C", true},
};

// Workload F's figures, one pair per value size: ids "f<size>_ms_per_mb" and "f<size>_growth_mb".
std::string large_id(uint64_t size, const char* what) {
  return "f" + std::to_string(size) + "_" + what;
}
std::string large_label(uint64_t size, const char* what) {
  const std::string name = size % 1'000'000 == 0 ? std::to_string(size / 1'000'000) + " MB"
                                                 : std::to_string(size / 1024) + " KiB";
  return "F " + name + " " + what;
}

void point_reads(Store& store, const std::vector<Key>& keys, const Sizes& sizes, uint64_t seed,
                 unsigned threads, Figures& out, const char* id) {
  std::vector<std::unique_ptr<Reader>> readers;
  for (unsigned t = 0; t < threads; ++t) readers.push_back(store.reader());
  std::atomic<uint64_t> misses{0};
  std::latch start(threads + 1);
  std::vector<std::thread> workers;
  const uint64_t per_thread = (sizes.reads + threads - 1) / threads;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      Rng rng{seed ^ (0xD1B54A32D192ED03ULL * (t + 1))};
      Reader& reader = *readers[t];
      std::array<uint8_t, kKeySize> prefix{};
      uint64_t bad = 0;
      start.arrive_and_wait();
      for (uint64_t i = 0; i < per_thread; ++i) {
        const Key& key = keys[rng.next() % keys.size()];
        uint64_t length = 0;
        const bool found = reader.get(TableId::Utxo, key, prefix, length);
        bad += static_cast<uint64_t>(!found || length != kValueSize ||
                                     std::memcmp(prefix.data(), key.data(), kKeySize) != 0);
      }
      misses += bad;
    });
  }
  const auto t0 = Clock::now();
  start.count_down();
  for (auto& w : workers) w.join();
  const double s = seconds_since(t0);
  check(misses == 0, store.name(),
        std::to_string(misses.load()) + " point reads missed or returned a wrong value");
  out[id] = static_cast<double>(per_thread * threads) / s / 1e6;
}

void scan(Store& store, const std::vector<Key>& keys, bool reverse, Figures& out, const char* id) {
  auto reader = store.reader();
  CheckingVisitor visitor(reverse);
  const auto t0 = Clock::now();
  reader->scan(TableId::Utxo, reverse, visitor);
  const double s = seconds_since(t0);
  check(visitor.count_ == keys.size(), store.name(),
        "scan saw " + std::to_string(visitor.count_) + " keys, expected " +
            std::to_string(keys.size()));
  check(visitor.ordered_, store.name(), "scan order");
  check(visitor.values_ok_, store.name(), "scanned values");
  check(visitor.key_sum_ == key_sum(keys), store.name(), "scanned key set");
  out[id] = static_cast<double>(visitor.count_) / s / 1e6;
}

// The physical limit of C: rewriting one page of a file and syncing it, `count` times.
double fdatasync_rate(const std::filesystem::path& dir, uint64_t count) {
  const auto path = dir / "fdatasync.probe";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  check(fd >= 0, "fdatasync", "open probe file");
  std::array<uint8_t, 4096> page{};
  const auto t0 = Clock::now();
  for (uint64_t i = 0; i < count; ++i) {
    page[0] = static_cast<uint8_t>(i);
    check(::pwrite(fd, page.data(), page.size(), 0) == static_cast<ssize_t>(page.size()),
          "fdatasync", "write");
    check(::fdatasync(fd) == 0, "fdatasync", "fdatasync");
  }
  const double rate = static_cast<double>(count) / seconds_since(t0);
  ::close(fd);
  std::filesystem::remove(path);
  return rate;
}

// The figures measured so far, for watching a long run.
void progress(const Figures& figures, const char* phase) {
  std::printf("  after %s:", phase);
  for (const auto& [id, value] : figures) std::printf(" %s=%.3f", id.c_str(), value);
  std::printf("\n");
  std::fflush(stdout);
}

Figures run_store(Store& store, const std::filesystem::path& dir, const Sizes& sizes,
                  uint64_t seed) {
  Figures out;
  store.open(dir);
  Rng rng{seed};

  // A: bulk load.
  std::vector<Key> keys;
  keys.reserve(sizes.bulk + sizes.blocks * sizes.block_inserts);
  for (uint64_t i = 0; i < sizes.bulk; ++i) keys.push_back(rng.key());
  {
    const auto t0 = Clock::now();
    store.begin();
    for (const auto& key : keys) store.put(TableId::Utxo, key, value_of(key));
    store.commit();
    out["a_s"] = seconds_since(t0);
    out["a_mb"] = static_cast<double>(directory_bytes(dir)) / 1e6;
    progress(out, "A");
  }

  // D and E over exactly the loaded keys.
  if (sizes.runs('D')) {
    point_reads(store, keys, sizes, seed, sizes.threads[0], out, "d1_mops");
    point_reads(store, keys, sizes, seed, sizes.threads[1], out, "d8_mops");
  }
  if (sizes.runs('E')) {
    scan(store, keys, false, out, "e_fwd_mkps");
    scan(store, keys, true, out, "e_rev_mkps");
  }
  progress(out, "D, E");

  // B: block transactions.
  if (sizes.runs('B')) {
    std::vector<double> ms;
    std::vector<uint8_t> blob(sizes.blob_bytes);
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i * 131 + 7);
    std::vector<Key> inserts(sizes.block_inserts);
    std::vector<Key> deletes(sizes.block_deletes);
    std::array<uint8_t, kBlobKeySize> blob_key{};
    const IoCounters io_before = io_counters();
    for (uint64_t b = 0; b < sizes.blocks; ++b) {
      for (auto& k : inserts) k = rng.key();
      for (auto& k : deletes) {  // distinct present keys: each is taken out of the live set
        const size_t at = rng.next() % keys.size();
        k = keys[at];
        keys[at] = keys.back();
        keys.pop_back();
      }
      for (size_t i = 0; i < 8; ++i)
        blob_key[kBlobKeySize - 1 - i] = static_cast<uint8_t>(b >> (8 * i));
      std::memcpy(blob.data(), &b, sizeof b);
      const auto t0 = Clock::now();
      store.begin();
      for (const auto& k : inserts) store.put(TableId::Utxo, k, value_of(k));
      for (const auto& k : deletes) store.del(TableId::Utxo, k);
      store.put(TableId::Blocks, blob_key, blob);
      store.commit();
      ms.push_back(seconds_since(t0) * 1e3);
      keys.insert(keys.end(), inserts.begin(), inserts.end());
    }
    const IoCounters io_after = io_counters();
    out["b_wchar_mb"] = static_cast<double>(io_after.wchar - io_before.wchar) / 1e6 /
                        static_cast<double>(sizes.blocks);
    out["b_wbytes_mb"] = static_cast<double>(io_after.write_bytes - io_before.write_bytes) / 1e6 /
                         static_cast<double>(sizes.blocks);
    std::sort(ms.begin(), ms.end());
    out["b_med_ms"] = ms[ms.size() / 2];
    out["b_p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    out["b_mb"] = static_cast<double>(directory_bytes(dir)) / 1e6;
    progress(out, "B");

    // The result: the last block's value whole, and every live key once.
    auto reader = store.reader();
    std::vector<uint8_t> head(16);
    uint64_t length = 0;
    check(reader->get(TableId::Blocks, blob_key, head, length) && length == blob.size() &&
              std::memcmp(head.data(), blob.data(), std::min(head.size(), blob.size())) == 0,
          store.name(), "last block value");
    CheckingVisitor visitor(false);
    reader->scan(TableId::Utxo, false, visitor);
    check(visitor.count_ == keys.size() && visitor.key_sum_ == key_sum(keys) && visitor.ordered_ &&
              visitor.values_ok_,
          store.name(), "entries after the block transactions");
  }

  // C: one key per durable commit, right after the file system's own rate (the disk is shared
  // and its speed drifts, so the limit is measured next to each store's run).
  if (sizes.runs('C')) {
    out["fsync_ps"] = fdatasync_rate(dir, std::min<uint64_t>(sizes.commits, 2000));
    const auto t0 = Clock::now();
    for (uint64_t i = 0; i < sizes.commits; ++i) {
      const Key k = rng.key();
      store.begin();
      store.put(TableId::Utxo, k, value_of(k));
      store.commit();
    }
    out["c_cps"] = static_cast<double>(sizes.commits) / seconds_since(t0);
  }

  store.close();
  return out;
}

// F: large values, one per durable commit, under keys of their own in the blocks table of a new
// store in `dir` (so that the file growth is the values' own).
void run_large_values(Store& store, const std::filesystem::path& dir, const Sizes& sizes,
                      Figures& out) {
  store.open(dir);
  std::vector<uint8_t> value;
  std::array<uint8_t, kBlobKeySize> key{};
  uint64_t serial = 0;
  for (const uint64_t size : sizes.large_values) {
    value.resize(size);
    for (size_t i = 0; i < size; ++i) value[i] = static_cast<uint8_t>(i * 251 + size);
    std::vector<double> ms;
    const uint64_t before = directory_bytes(dir);
    for (uint64_t r = 0; r < sizes.large_repeats; ++r) {
      ++serial;
      for (size_t i = 0; i < 8; ++i)
        key[kBlobKeySize - 1 - i] = static_cast<uint8_t>(serial >> (8 * i));
      std::memcpy(value.data(), &serial, sizeof serial);
      const auto t0 = Clock::now();
      store.begin();
      store.put(TableId::Blocks, key, value);
      store.commit();
      ms.push_back(seconds_since(t0) * 1e3);
    }
    const uint64_t after = directory_bytes(dir);
    // The last value reads back whole.
    auto reader = store.reader();
    std::vector<uint8_t> head(16);
    uint64_t length = 0;
    check(reader->get(TableId::Blocks, key, head, length) && length == size &&
              std::memcmp(head.data(), value.data(), head.size()) == 0,
          store.name(), "large value of " + std::to_string(size) + " bytes");
    reader.reset();
    std::sort(ms.begin(), ms.end());
    out[large_id(size, "ms_per_mb")] = ms[ms.size() / 2] / (static_cast<double>(size) / 1e6);
    out[large_id(size, "growth_mb")] = (static_cast<double>(after) - static_cast<double>(before)) /
                                       1e6 / static_cast<double>(sizes.large_repeats);
  }
  // Each size's time per MB against the smallest size's: flat when large values cost no more per
  // byte.
  for (const uint64_t size : sizes.large_values) {
    out[large_id(size, "vs_first")] =
        out[large_id(size, "ms_per_mb")] / out[large_id(sizes.large_values.front(), "ms_per_mb")];
  }
  store.close();
  progress(out, "F");
}

struct StoreKind {
  const char* name;
  std::function<std::unique_ptr<Store>()> make;
};

void print_report(const std::vector<std::pair<std::string, Figures>>& results, unsigned threads,
                  const std::vector<uint64_t>& large_values) {
  std::printf("\n%-32s", "figure");
  for (const auto& [name, _] : results) std::printf(" %12s", name.c_str());
  const Figures* vost = nullptr;
  for (const auto& [name, figures] : results) {
    if (name == "vost") vost = &figures;
  }
  if (vost != nullptr) {
    for (const auto& [name, _] : results) {
      if (name != "vost") std::printf(" %12s", ("vost/" + name).c_str());
    }
  }
  std::printf("  better\n");
  const auto print_row = [&](const std::string& id, const std::string& label, bool higher) {
    // A figure of a workload left out is missing from every store.
    if (!results.front().second.contains(id)) return;
    std::printf("%-32s", label.c_str());
    for (const auto& [name, figures] : results) std::printf(" %12.3f", figures.at(id));
    if (vost != nullptr) {
      for (const auto& [name, figures] : results) {
        if (name != "vost") std::printf(" %12.3f", vost->at(id) / figures.at(id));
      }
    }
    std::printf("  %s\n", higher ? "higher" : "lower");
  };
  for (const auto& row : kRows) {
    std::string label = row.label;
    if (std::string(row.id) == "d8_mops")
      label = "D point reads " + std::to_string(threads) + " threads (M/s)";
    print_row(row.id, label, row.higher_is_better);
  }
  for (const uint64_t size : large_values) {
    print_row(large_id(size, "ms_per_mb"), large_label(size, "ms per MB"), false);
  }
  for (size_t i = 1; i < large_values.size(); ++i) {
    print_row(large_id(large_values[i], "vs_first"),
              large_label(large_values[i], "per MB / first size"), false);
  }
  for (const uint64_t size : large_values) {
    print_row(large_id(size, "growth_mb"), large_label(size, "growth (MB)"), false);
  }
  if (!results.front().second.contains("c_cps")) return;
  std::printf("%-32s", "C / fdatasync rate");
  for (const auto& [name, figures] : results) {
    std::printf(" %12.3f", figures.at("c_cps") / figures.at("fsync_ps"));
  }
  std::printf("  higher\n");
}

int run(int argc, char** argv) {
  const bool smoke = std::getenv("KZR_BENCH_SMOKE") != nullptr;
  Sizes sizes = smoke ? smoke_sizes() : Sizes{};
  uint64_t seed = 20261214;
  std::string only;
  std::filesystem::path parent = std::filesystem::temp_directory_path();
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--scale=")) {
      sizes = scaled(sizes, std::strtod(std::string(arg.substr(8)).c_str(), nullptr));
    } else if (arg.starts_with("--stores=")) {
      only = "," + std::string(arg.substr(9)) + ",";
    } else if (arg.starts_with("--dir=")) {
      parent = std::string(arg.substr(6));
    } else if (arg.starts_with("--seed=")) {
      seed = std::strtoull(std::string(arg.substr(7)).c_str(), nullptr, 10);
    } else if (arg.starts_with("--skip=")) {
      sizes.skip = std::string(arg.substr(7));
    } else if (arg.starts_with("--threads=")) {
      sizes.threads[1] =
          static_cast<unsigned>(std::strtoul(std::string(arg.substr(10)).c_str(), nullptr, 10));
    } else if (arg.starts_with("--benchmark_")) {
      // Google Benchmark's options (the smoke run passes one) do not apply to this harness.
    } else {
      std::fprintf(stderr, "store_bench: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  const StoreKind kinds[] = {{"vost", make_vost_store},
                             {"lmdb", make_lmdb_store},
                             {"sqlite", make_sqlite_store},
                             {"rocksdb", make_rocksdb_store}};

  std::string tmpl = (parent / "store_bench-XXXXXX").string();
  check(::mkdtemp(tmpl.data()) != nullptr, "harness", "mkdtemp under " + parent.string());
  const std::filesystem::path root = tmpl;
  std::printf(
      "store_bench: seed %llu, dir %s, %llu keys, %llu blocks of %llu+%llu-%llu B value, "
      "%llu commits, %llu reads%s\n",
      static_cast<unsigned long long>(seed), root.c_str(),
      static_cast<unsigned long long>(sizes.bulk), static_cast<unsigned long long>(sizes.blocks),
      static_cast<unsigned long long>(sizes.block_inserts),
      static_cast<unsigned long long>(sizes.block_deletes),
      static_cast<unsigned long long>(sizes.blob_bytes),
      static_cast<unsigned long long>(sizes.commits), static_cast<unsigned long long>(sizes.reads),
      smoke ? " (smoke)" : "");

  std::vector<std::pair<std::string, Figures>> results;
  for (const auto& kind : kinds) {
    if (!only.empty() && only.find("," + std::string(kind.name) + ",") == std::string::npos)
      continue;
    const auto dir = root / kind.name;
    std::filesystem::create_directories(dir);
    auto store = kind.make();
    std::printf("running %s ...\n", kind.name);
    std::fflush(stdout);
    const auto t0 = Clock::now();
    Figures figures = run_store(*store, dir, sizes, seed);
    store.reset();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    store = kind.make();
    if (sizes.runs('F')) run_large_values(*store, dir, sizes, figures);
    results.emplace_back(kind.name, std::move(figures));
    std::printf("  %s done in %.1f s\n", kind.name, seconds_since(t0));
    std::fflush(stdout);
    store.reset();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::remove_all(root);
  print_report(results, sizes.threads[1], sizes.large_values);
  return 0;
}

}  // namespace
}  // namespace store_bench

int main(int argc, char** argv) { return store_bench::run(argc, argv); }
