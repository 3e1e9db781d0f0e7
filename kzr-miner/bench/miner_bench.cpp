// The miner's hash rate against the RandomX library's own hashing loop.
//
// Both run on T threads (the processor count, at most 8) over the same key in fast mode, hashing
// the same 96-byte headers, in alternating rounds of a fixed duration within one process; the
// result is reported as hashes per second of each and their ratio (goal: at least 0.95). The
// smoke run (KZR_BENCH_SMOKE) uses light mode, one thread and a few hashes.
#include <benchmark/benchmark.h>
#include <randomx.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "kzr/miner/miner.h"

namespace kzr::miner {
namespace {

using Clock = std::chrono::steady_clock;

bool smoke() { return std::getenv("KZR_BENCH_SMOKE") != nullptr; }

const crypto::Hash256 kSeed =
    *crypto::Hash256::from_hex("6d696e65722062656e636800000000000000000000000000000000000000beef");
constexpr uint32_t kEasyBits = 0x207fffff;

core::BlockHeader bench_header() {
  core::BlockHeader header;
  header.height = 77;
  header.time = 1'800'000'000;
  header.bits = kEasyBits;
  return header;
}

// The library's own objects, built with its own calls over the same key.
class LibraryRandomX {
 public:
  explicit LibraryRandomX(bool full)
      : flags_(static_cast<randomx_flags>(randomx_get_flags() & ~RANDOMX_FLAG_LARGE_PAGES)) {
    cache_ = randomx_alloc_cache(flags_);
    randomx_init_cache(cache_, kSeed.span().data(), kSeed.span().size());
    if (!full) return;
    dataset_ = randomx_alloc_dataset(flags_);
    const auto ranges =
        pow::dataset_split(randomx_dataset_item_count(),
                           pow::dataset_thread_count(std::thread::hardware_concurrency()));
    std::vector<std::thread> threads;
    for (const pow::ItemRange& range : ranges) {
      threads.emplace_back([this, range] {
        randomx_init_dataset(dataset_, cache_, static_cast<unsigned long>(range.start),
                             static_cast<unsigned long>(range.count));
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  LibraryRandomX(const LibraryRandomX&) = delete;
  LibraryRandomX& operator=(const LibraryRandomX&) = delete;
  ~LibraryRandomX() {
    if (dataset_ != nullptr) randomx_release_dataset(dataset_);
    randomx_release_cache(cache_);
  }

  [[nodiscard]] randomx_vm* create_vm() const {
    if (dataset_ != nullptr) {
      return randomx_create_vm(static_cast<randomx_flags>(flags_ | RANDOMX_FLAG_FULL_MEM), nullptr,
                               dataset_);
    }
    return randomx_create_vm(flags_, cache_, nullptr);
  }

  [[nodiscard]] pow::PowHash hash(std::span<const uint8_t> input) const {
    randomx_vm* vm = create_vm();
    pow::PowHash out{};
    randomx_calculate_hash(vm, input.data(), input.size(), out.data());
    randomx_destroy_vm(vm);
    return out;
  }

  // Hashes on `threads` threads for `duration`, headers as the miner builds them (one nonce
  // after another, each thread 2^48 apart); the number of hashes.
  [[nodiscard]] uint64_t run(size_t threads, std::chrono::nanoseconds duration) const {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> hashes{0};
    std::vector<std::thread> workers;
    for (size_t i = 0; i < threads; ++i) {
      workers.emplace_back([this, i, &stop, &hashes] {
        randomx_vm* vm = create_vm();
        core::BlockHeader header = bench_header();
        header.nonce = first_nonce(0, i);
        uint64_t local = 0;
        pow::PowHash out{};
        while (!stop.load(std::memory_order_relaxed)) {
          const auto encoded = core::encode_header(header);
          randomx_calculate_hash(vm, encoded.data(), encoded.size(), out.data());
          benchmark::DoNotOptimize(out);
          ++header.nonce;
          ++local;
        }
        hashes += local;
        randomx_destroy_vm(vm);
      });
    }
    std::this_thread::sleep_for(duration);
    stop = true;
    for (std::thread& worker : workers) worker.join();
    return hashes.load();
  }

 private:
  randomx_flags flags_;
  randomx_cache* cache_ = nullptr;
  randomx_dataset* dataset_ = nullptr;
};

// The miner on a job it never solves, for `duration`; the number of hashes.
uint64_t run_miner(const pow::RandomXContext& context, size_t threads,
                   std::chrono::nanoseconds duration) {
  const auto counters = std::make_shared<MinerCounters>();
  MinerJob job{.header = bench_header(), .target = core::U256(0), .job_id = 1};
  Miner miner = Miner::start(job, context, threads, 100, counters, [](uint64_t, const auto&) {});
  std::this_thread::sleep_for(duration);
  miner.stop();
  return counters->hashes.load();
}

// The miner solves an easy job; the library's own hash of the reported header must meet it.
bool miner_agrees_with_library(const pow::RandomXContext& context, const LibraryRandomX& library) {
  const core::U256 target = *core::bits_to_target(kEasyBits);
  std::promise<core::BlockHeader> solved;
  MinerJob job{.header = bench_header(), .target = target, .job_id = 1};
  Miner miner = Miner::start(
      job, context, 1, 100, std::make_shared<MinerCounters>(),
      [&solved](uint64_t, const core::BlockHeader& header) { solved.set_value(header); });
  auto result = solved.get_future();
  const bool ready = result.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  miner.stop();
  return ready && pow::hash_meets_target(library.hash(core::encode_header(result.get())), target);
}

void BM_MinerVsLibraryLoop(benchmark::State& state) {
  const bool full = !smoke();
  const size_t threads = full ? std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8) : 1;
  const auto phase = full ? std::chrono::nanoseconds(std::chrono::seconds(5))
                          : std::chrono::nanoseconds(std::chrono::milliseconds(40));
  const int rounds = full ? 3 : 1;

  auto light = pow::RandomXContext::create(kSeed.span(), false);
  if (!light) {
    state.SkipWithError(pow::pow_error_text(light.error()).data());
    return;
  }
  auto context = full ? pow::randomx_full_context(*light) : light;
  if (!context) {
    state.SkipWithError(pow::pow_error_text(context.error()).data());
    return;
  }
  const LibraryRandomX library(full);
  if (!miner_agrees_with_library(*context, library)) {
    state.SkipWithError("the miner's solution does not meet the target under the library's hash");
    return;
  }

  uint64_t miner_hashes = 0;
  uint64_t library_hashes = 0;
  Clock::duration miner_time{};
  Clock::duration library_time{};
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      auto start = Clock::now();
      miner_hashes += run_miner(*context, threads, phase);
      miner_time += Clock::now() - start;
      start = Clock::now();
      library_hashes += library.run(threads, phase);
      library_time += Clock::now() - start;
    }
  }
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  const double miner_rate = static_cast<double>(miner_hashes) / seconds(miner_time);
  const double library_rate = static_cast<double>(library_hashes) / seconds(library_time);
  state.counters["threads"] = static_cast<double>(threads);
  state.counters["miner_hps"] = miner_rate;
  state.counters["library_hps"] = library_rate;
  state.counters["ratio"] = library_rate > 0 ? miner_rate / library_rate : 0.0;
  state.SetLabel(full ? "fast mode" : "light mode (smoke)");
}
BENCHMARK(BM_MinerVsLibraryLoop)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace kzr::miner
